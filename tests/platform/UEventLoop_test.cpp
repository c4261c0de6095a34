/*
 * Drives the program's event loop with real pipes, timers and signals. The loop calls a watcher
 * when its descriptor is ready, the watcher may post a message, and the loop then delivers that
 * message to its handler; tests turn the loop with RunOnce or RunUntil until a counter or record
 * changes. Loop and queue are shared by the whole process and hold plain pointers to objects local
 * to a test. Descriptors are therefore unwatched before a test ends, and the queue is emptied
 * around each one.
 */
#include "platform/UEventLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/UTimer.h"

namespace {

class EventLoop : public ::testing::Test {
protected:
    void SetUp() override { UMessageQueue::Clear(); }
    // Some tests end with a message still queued whose context is a local of the test body. It has
    // to go before another test turns the loop and delivers it to a dead object.
    void TearDown() override { UMessageQueue::Clear(); }
};

// Owns both ends of a pipe. The ends do not block, so a loop that reads until nothing is left
// returns instead of hanging. An end closed early must be set to -1, or the destructor closes its
// number a second time, by when it may belong to another descriptor. A copy would close both ends
// twice too.
struct SPipe {
    int fds[2] = {-1, -1};
    SPipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK), 0); }
    ~SPipe() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
};

// Posts one message per readiness report, as a transport does.
struct SPoster final : CEventWatcher {
    std::vector<uint32_t> events;
    // Counts delivered messages, while events grows already when readiness is reported; the two
    // differ as long as a message waits in the queue.
    int seen = 0;
    bool drain = true;
    int alsoUnwatch = -1;
    void HandleEvents(int fd, uint32_t ev) override {
        events.push_back(ev);
        if (drain) {
            char buf[64];
            // Ends both on an empty pipe (-1) and at the end of the data (0), so a hangup does not
            // spin here.
            while (read(fd, buf, sizeof buf) > 0) {
            }
        }
        if (alsoUnwatch >= 0) UEventLoop::Unwatch(alsoUnwatch);
        // The poster itself is the context, so it has to live until the message is delivered or
        // cleared.
        UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork, &Handle, this, nullptr);
    }
    static void Handle(void* context, void*, uint32_t, const uint8_t*, size_t) {
        ++static_cast<SPoster*>(context)->seen;
    }
};

TEST_F(EventLoop, ReadinessBecomesDeliveredMessage) {
    SPipe p;
    SPoster poster;
    UEventLoop::Watch(p.fds[0], kEventRead, &poster);
    // Written before the loop turns, so the byte is already waiting when the loop first looks.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return poster.seen == 1; }));
    EXPECT_EQ(poster.events[0] & kEventRead, kEventRead);
    // Nothing more happens: a round with a zero wait finds nothing.
    EXPECT_FALSE(UEventLoop::RunOnce(0));
    // Closing the write end is an event of its own: the reader gets a hangup though no byte
    // arrives.
    close(p.fds[1]);
    // Tells the destructor that this end is already closed.
    p.fds[1] = -1;
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return poster.seen == 2; }));
    EXPECT_NE(poster.events.back() & kEventHangup, 0u);
    UEventLoop::Unwatch(p.fds[0]);
    EXPECT_FALSE(UEventLoop::IsWatched(p.fds[0]));
}

TEST_F(EventLoop, EdgeTriggeredReportsEachArrivalOnce) {
    SPipe p;
    SPoster poster;
    poster.drain = false;  // the bytes stay unread: level triggering would report every round
    UEventLoop::Watch(p.fds[0], kEventRead, &poster, true);
    ASSERT_EQ(write(p.fds[1], "a", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return poster.seen == 1; }));
    // The first byte is still unread, yet there is no new arrival and so no report.
    EXPECT_FALSE(UEventLoop::RunOnce(0));
    // A second arrival makes a second edge, even with the first byte still in the pipe.
    ASSERT_EQ(write(p.fds[1], "b", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return poster.seen == 2; }));
    UEventLoop::Unwatch(p.fds[0]);
}

TEST_F(EventLoop, DescriptorUnwatchedDuringDispatchGetsNoEvents) {
    SPipe a, b;
    SPoster pa, pb;
    // Each watcher removes the other, so the test holds whichever descriptor the loop serves
    // first.
    pa.alsoUnwatch = b.fds[0];
    pb.alsoUnwatch = a.fds[0];
    UEventLoop::Watch(a.fds[0], kEventRead, &pa);
    UEventLoop::Watch(b.fds[0], kEventRead, &pb);
    ASSERT_EQ(write(a.fds[1], "x", 1), 1);
    // Both pipes are filled before the loop turns, so both can be ready in the same round; the
    // second must then be dropped although it was already gathered.
    ASSERT_EQ(write(b.fds[1], "x", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return pa.seen + pb.seen >= 1; }));
    EXPECT_EQ(pa.seen + pb.seen, 1);  // whichever came first unwatched the other
    // One of the two is no longer watched by now, so Unwatch has to accept a descriptor it does
    // not know.
    UEventLoop::Unwatch(a.fds[0]);
    UEventLoop::Unwatch(b.fds[0]);
}

// A descriptor closed and unwatched during a dispatch and watched again under the same number
// (the next socket gets it) hears only of its own events, none of those gathered before.
TEST_F(EventLoop, AReusedDescriptorHearsNothingOfItsPredecessor) {
    SPipe a, b;
    struct SReplacer final : CEventWatcher {
        int* victim = nullptr;  // the other pipe's read end, replaced at the first event
        SPoster* successor = nullptr;
        int* successorWriter = nullptr;
        int fired = 0;
        void HandleEvents(int fd, uint32_t) override {
            char byte;
            // Without draining, a level-triggered descriptor would be reported again in the next
            // round and the count of fired events would rise past one.
            while (read(fd, &byte, 1) > 0) {
            }
            // Counts each call but replaces only on the first.
            if (fired++ != 0 || *victim < 0) return;
            // Unwatched while the number still names the old pipe; after the close it could
            // already mean something else.
            UEventLoop::Unwatch(*victim);
            const int number = *victim;
            ::close(number);
            // A fresh pipe whose read end takes the number, with nothing to read.
            int fresh[2];
            ASSERT_EQ(pipe2(fresh, O_NONBLOCK), 0);
            // A new descriptor takes the lowest free number, so the read end often has the right
            // one at once. If another number was free below it, dup2 puts the read end on the
            // wanted number and the spare is closed.
            if (fresh[0] != number) {
                ASSERT_EQ(dup2(fresh[0], number), number);
                ::close(fresh[0]);
            }
            *successorWriter = fresh[1];  // kept open: nothing happens on the new pipe
            // Registered in the middle of a dispatch: an event gathered for this number before
            // belongs to the old pipe and must not reach the successor.
            UEventLoop::Watch(number, kEventRead, successor);
        }
    };
    SPoster successor;
    int successorWriter = -1;
    SReplacer ra, rb;
    // Points into the other SPipe, which keeps the same number. Its destructor thus closes the
    // replacement's read end, while the new write end is closed by hand at the end of the test.
    ra.victim = &b.fds[0];
    rb.victim = &a.fds[0];
    ra.successor = rb.successor = &successor;
    ra.successorWriter = rb.successorWriter = &successorWriter;
    UEventLoop::Watch(a.fds[0], kEventRead, &ra);
    UEventLoop::Watch(b.fds[0], kEventRead, &rb);
    ASSERT_EQ(write(a.fds[1], "x", 1), 1);
    ASSERT_EQ(write(b.fds[1], "x", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return ra.fired + rb.fired >= 1; }));
    // One more round gives a stray event the chance to arrive before the checks.
    UEventLoop::RunOnce(0);
    // Whichever came first replaced the other; the other's gathered event went nowhere.
    EXPECT_EQ(ra.fired + rb.fired, 1);
    EXPECT_TRUE(successor.events.empty());
    UEventLoop::Unwatch(a.fds[0]);
    UEventLoop::Unwatch(b.fds[0]);
    if (successorWriter >= 0) ::close(successorWriter);
}

TEST_F(EventLoop, HandlersThatKeepPostingDoNotStarveSockets) {
    // Each delivery posts the next message, so the queue never runs empty. A loop that looked at
    // descriptors only once the queue was empty would never reach the pipe.
    struct SChain {
        uint64_t count = 0;
        static void Handle(void* context, void*, uint32_t, const uint8_t*, size_t) {
            auto* self = static_cast<SChain*>(context);
            ++self->count;
            UMessageQueue::Post(msgDataSent, nullptr, 0, kPriorityNetwork, &SChain::Handle, self,
                                nullptr);
        }
    } chain;
    UMessageQueue::Post(msgDataSent, nullptr, 0, kPriorityNetwork, &SChain::Handle, &chain,
                        nullptr);
    SPipe p;
    SPoster poster;
    UEventLoop::Watch(p.fds[0], kEventRead, &poster);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return poster.seen == 1; }));
    // The chain ran as well, so the pipe was served beside the messages and not in place of them.
    EXPECT_GT(chain.count, 0u);
    UEventLoop::Unwatch(p.fds[0]);
}

TEST_F(EventLoop, BulkDescriptorsComeAfterOthersAFewPerRound) {
    // Records the order of dispatch across every watcher.
    struct SRecorder final : CEventWatcher {
        std::vector<int>* order = nullptr;
        void HandleEvents(int fd, uint32_t) override {
            char buf[8];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            order->push_back(fd);
        }
    };
    std::vector<int> order;
    // Two more than one round serves, which leaves exactly two for the second round.
    constexpr int kBulk = UEventLoop::kBulkBatch + 2;
    // Created at its full size and never grown: moving the elements would copy descriptors and
    // close them twice.
    std::vector<SPipe> bulk(kBulk);
    std::vector<SRecorder> recorders(kBulk + 1);
    for (SRecorder& r : recorders) r.order = &order;
    for (int i = 0; i < kBulk; ++i) {
        // The last argument marks the descriptor as bulk; the control pipe below is watched
        // without it.
        UEventLoop::Watch(bulk[i].fds[0], kEventRead, &recorders[i], true, true);
        ASSERT_EQ(write(bulk[i].fds[1], "x", 1), 1);
    }
    SPipe control;
    UEventLoop::Watch(control.fds[0], kEventRead, &recorders[kBulk], true);
    ASSERT_EQ(write(control.fds[1], "x", 1), 1);

    EXPECT_TRUE(UEventLoop::RunOnce(0));
    // One full batch of bulk descriptors plus the control pipe.
    ASSERT_EQ(order.size(), static_cast<size_t>(UEventLoop::kBulkBatch) + 1);
    EXPECT_EQ(order[0], control.fds[0]);  // ready last, served first
    EXPECT_TRUE(UEventLoop::RunOnce(0));  // the two left over
    EXPECT_EQ(order.size(), static_cast<size_t>(kBulk) + 1);
    // Leaves out the control pipe at the front, so only bulk descriptors are compared.
    std::vector<int> bulkSeen(order.begin() + 1, order.end());
    std::sort(bulkSeen.begin(), bulkSeen.end());
    // After sorting, equal numbers would be neighbours. None are, and with the total checked above
    // this means that each bulk descriptor had exactly one turn.
    EXPECT_EQ(std::adjacent_find(bulkSeen.begin(), bulkSeen.end()), bulkSeen.end());
    for (SPipe& p : bulk) UEventLoop::Unwatch(p.fds[0]);
    UEventLoop::Unwatch(control.fds[0]);
}

// A bulk watcher that stopped short of what its descriptor takes asks for another turn: it
// gets one in the next round, after the round's messages, once however often it asked.
TEST_F(EventLoop, ServeAgainGivesABulkDescriptorOneTurnAfterTheRoundsMessages) {
    struct SLog final : CEventWatcher {
        // Turns and messages go into one list, so that their order relative to each other can be
        // checked.
        std::vector<std::string> entries;
        std::vector<uint32_t> turnEvents;
        void HandleEvents(int, uint32_t events) override {
            entries.push_back("turn");
            turnEvents.push_back(events);
        }
        static void Handle(void* context, void*, uint32_t, const uint8_t*, size_t) {
            static_cast<SLog*>(context)->entries.push_back("message");
        }
    } log;
    SPipe quiet, other;  // nothing is ever written: no edge comes from either
    UEventLoop::Watch(quiet.fds[0], kEventRead, &log, true, true);
    UEventLoop::Watch(other.fds[0], kEventRead, &log, true);

    UEventLoop::ServeAgain(quiet.fds[0], kEventWrite);
    // A second request before the turn adds its events to the first: one turn follows, carrying
    // write and read together.
    UEventLoop::ServeAgain(quiet.fds[0], kEventRead);
    UEventLoop::ServeAgain(other.fds[0], kEventWrite);  // not bulk: ignored
    // Posted after the turns were asked for and still delivered first.
    UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork, &SLog::Handle, &log, nullptr);
    EXPECT_TRUE(UEventLoop::RunOnce(0));
    EXPECT_EQ(log.entries, (std::vector<std::string>{"message", "turn"}));
    EXPECT_EQ(log.turnEvents, (std::vector<uint32_t>{kEventWrite | kEventRead}));
    // The turn used up the request; without a new one the round has nothing to do.
    EXPECT_FALSE(UEventLoop::RunOnce(0));  // no turn asked for, none given

    // A turn asked for by a descriptor unwatched since is dropped.
    UEventLoop::ServeAgain(quiet.fds[0], kEventWrite);
    UEventLoop::Unwatch(quiet.fds[0]);
    EXPECT_FALSE(UEventLoop::RunOnce(0));
    // Still the single turn from before, so the dropped request reached nobody.
    EXPECT_EQ(log.turnEvents.size(), 1u);
    UEventLoop::Unwatch(other.fds[0]);
}

TEST_F(EventLoop, PlatformTimersTickThroughTheLoop) {
    struct STicks {
        int count = 0;
        static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
            if (number == msgTimer) ++static_cast<STicks*>(context)->count;
        }
    } ticks;
    // The timers are declared after the counter they point to and so are destroyed before it.
    auto oneShot = UTimer::NewStarted(&STicks::Handle, &ticks, 1, false);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return ticks.count == 1; }));
    EXPECT_FALSE(oneShot->IsRunning());
    auto periodic = UTimer::NewStarted(&STicks::Handle, &ticks, 1, true);
    // The count stands at 1 from the one-shot timer, so this waits for three more ticks. It
    // accepts more than 4 because one round may deliver several.
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return ticks.count >= 4; }));
}

TEST_F(EventLoop, StopEndsRunAfterCurrentMessage) {
    struct SStopper {
        std::vector<uint32_t> seen;
        static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
            static_cast<SStopper*>(context)->seen.push_back(number);
            // Stop is called while message 3 is being handled: that handler finishes, and message
            // 4 is not delivered any more.
            if (number == 3) UEventLoop::Stop();
        }
    } s;
    UMessageQueue::Post(3, nullptr, 0, 0, &SStopper::Handle, &s, nullptr);
    UMessageQueue::Post(4, nullptr, 0, 0, &SStopper::Handle, &s, nullptr);
    UEventLoop loop;  // an object only stands for the program's one loop
    UEventLoop* handedIn = &loop;
    handedIn->Run();
    EXPECT_EQ(s.seen, std::vector<uint32_t>{3});
    // The request to stop is cleared by the time Run returns, so it does not end a later run at
    // once.
    EXPECT_FALSE(UEventLoop::IsStopping());
    // Message 4 was kept, not thrown away.
    EXPECT_EQ(UMessageQueue::Count(), 1u);
}

TEST_F(EventLoop, ModalRunServesMessagesUntilItsFlag) {
    // A handler opens a "dialog": the inner run keeps delivering until the flag is set.
    struct SModal {
        bool done = false;
        std::vector<uint32_t> seen;
        static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
            auto* self = static_cast<SModal*>(context);
            self->seen.push_back(number);
            if (number == 10) {
                UMessageQueue::Post(11, nullptr, 0, 0, &SModal::Handle, self, nullptr);
                UMessageQueue::Post(12, nullptr, 0, 0, &SModal::Handle, self, nullptr);
                // Runs a nested loop inside the handler of message 10. Message 11 sets the flag,
                // the nested loop returns before it delivers 12, and 99 marks the return.
                UEventLoop::RunModal(self->done);
                self->seen.push_back(99);
            } else if (number == 11) {
                self->done = true;
            }
        }
    } m;
    UMessageQueue::Post(10, nullptr, 0, 0, &SModal::Handle, &m, nullptr);
    EXPECT_TRUE(UEventLoop::RunOnce(0));
    // Message 12 follows 99 because the outer round delivers it once the handler of 10 is done.
    EXPECT_EQ(m.seen, (std::vector<uint32_t>{10, 11, 99, 12}));
}

TEST_F(EventLoop, SignalsArriveAsMessages) {
    struct SSignals {
        std::vector<int32_t> seen;
        static void Handle(void* context, void*, uint32_t number, const uint8_t* data,
                           size_t length) {
            ASSERT_EQ(number, uint32_t{msgSignal});
            ASSERT_EQ(length, sizeof(int32_t));
            int32_t signo;
            // Copied out because a byte buffer promises no alignment for an int32_t.
            std::memcpy(&signo, data, sizeof signo);
            static_cast<SSignals*>(context)->seen.push_back(signo);
        }
    } s;
    // Has to come before the first raise: by default either signal would end the test process.
    UEventLoop::WatchSignals(&SSignals::Handle, &s);
    ASSERT_EQ(raise(SIGHUP), 0);
    // Waits for the first signal before raising the second, so the order seen does not depend on
    // how two pending signals are handed over.
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return s.seen.size() == 1; }));
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return s.seen.size() == 2; }));
    EXPECT_EQ(s.seen, (std::vector<int32_t>{SIGHUP, SIGTERM}));
    // The handler's context is a local, so watching ends before it goes out of scope.
    UEventLoop::StopWatchingSignals();
}

}  // namespace
