/*
 * Drives timers with a fake clock, so no test has to wait. Advance moves the clock and fires what
 * is due; firing queues a tick message, and the handler runs when the queue delivers it. Tests can
 * therefore look at the state between firing and delivery. The queue and the timer platform are
 * shared static state, which the fixture resets before and after each test.
 */
#include "support/UTimer.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/CTimerSchedule.h"
#include "support/UClock.h"

namespace {

struct STicks {
    std::vector<void*> objects;
    static void Handle(void* context, void* object, uint32_t number, const uint8_t*, size_t) {
        EXPECT_EQ(number, uint32_t{msgTimer});
        static_cast<STicks*>(context)->objects.push_back(object);
    }
};

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        UTimer::SetPlatform(&schedule_);
    }
    // Timers local to a test body are already destroyed here, while the schedule was still in
    // place. It is detached before the fixture destroys it.
    void TearDown() override {
        UTimer::SetPlatform(nullptr);
        UMessageQueue::Clear();
    }
    // Moves the test clock and lets the schedule fire what is due, as the event loop would.
    void Advance(uint64_t ms) {
        clock_.AdvanceMilliseconds(ms);
        schedule_.FireDue();
    }
    size_t DeliverAll() {
        size_t n = 0;
        while (UMessageQueue::DeliverOne()) ++n;
        return n;
    }

    CFakeClock clock_;
    // Declared after clock_ because it is built from it.
    CTimerSchedule schedule_{clock_};
    STicks ticks_;
};

TEST_F(Timer, OneShotTicksOnce) {
    auto timer = UTimer::NewStarted(&STicks::Handle, &ticks_, 1000, false);
    EXPECT_TRUE(timer->IsRunning());
    Advance(999);
    EXPECT_EQ(DeliverAll(), 0u);
    Advance(1);
    // A one-shot timer stops running when it fires, even though its tick is still undelivered.
    EXPECT_FALSE(timer->IsRunning());
    EXPECT_EQ(DeliverAll(), 1u);
    Advance(5000);
    EXPECT_EQ(DeliverAll(), 0u);
    ASSERT_EQ(ticks_.objects.size(), 1u);
    EXPECT_EQ(ticks_.objects[0], timer.get());
    EXPECT_EQ(schedule_.RunningCount(), 0u);
}

TEST_F(Timer, PeriodicTicksEveryInterval) {
    auto timer = UTimer::NewStarted(&STicks::Handle, &ticks_, 300, true);
    for (int i = 0; i < 3; ++i) {
        Advance(300);
        EXPECT_EQ(DeliverAll(), 1u);
    }
    EXPECT_TRUE(timer->IsRunning());
    EXPECT_EQ(schedule_.MillisecondsUntilNext(), 300);
}

TEST_F(Timer, WaitingTickCoalesces) {
    auto timer = UTimer::NewStarted(&STicks::Handle, &ticks_, 100, true);
    Advance(100);
    Advance(100);
    Advance(1000);  // far behind: still one waiting tick
    timer->FireNow();
    // Twelve intervals have passed and FireNow was called, yet one message waits.
    EXPECT_EQ(UMessageQueue::Count(), 1u);
    EXPECT_EQ(DeliverAll(), 1u);
}

TEST_F(Timer, TicksComeAfterNetworkEvents) {
    auto timer = UTimer::NewStarted(&STicks::Handle, &ticks_, 10, true);
    Advance(10);
    std::vector<uint32_t> order;
    struct SNet {
        static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
            static_cast<std::vector<uint32_t>*>(context)->push_back(number);
        }
    };
    // Posted after the tick was queued, yet delivered first because of its priority.
    UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork, &SNet::Handle, &order,
                        nullptr);
    ASSERT_TRUE(UMessageQueue::DeliverOne());
    EXPECT_EQ(order.size(), 1u);
    EXPECT_TRUE(ticks_.objects.empty());
    ASSERT_TRUE(UMessageQueue::DeliverOne());
    EXPECT_EQ(ticks_.objects.size(), 1u);
}

TEST_F(Timer, StopKeepsWaitingTickDisposeRemovesIt) {
    auto a = UTimer::NewStarted(&STicks::Handle, &ticks_, 50, true);
    auto b = UTimer::NewStarted(&STicks::Handle, &ticks_, 50, true);
    Advance(50);
    a->Stop();
    EXPECT_FALSE(a->IsRunning());
    Advance(50);  // b ticks again (still one waiting), a no more
    EXPECT_EQ(UMessageQueue::Count(), 2u);
    UTimer::Dispose(b);
    // Disposing b takes its queued tick away and leaves the one a had queued before Stop.
    EXPECT_EQ(UMessageQueue::Count(), 1u);
    EXPECT_EQ(DeliverAll(), 1u);
    EXPECT_EQ(ticks_.objects[0], a.get());
    EXPECT_EQ(schedule_.RunningCount(), 0u);
}

TEST_F(Timer, FireNowWorksStoppedAndStartRestarts) {
    auto timer = UTimer::New(&STicks::Handle, &ticks_);
    EXPECT_FALSE(timer->IsRunning());
    timer->FireNow();
    EXPECT_EQ(DeliverAll(), 1u);
    timer->Start(1000, true);
    Advance(600);
    timer->Start(1000, true);  // restart: the interval counts from now
    // The first start would have ticked at 1000 ms. The restart at 600 moves that to 1600, so
    // nothing is due at 1200.
    Advance(600);
    EXPECT_EQ(DeliverAll(), 0u);
    Advance(400);
    EXPECT_EQ(DeliverAll(), 1u);
    EXPECT_EQ(schedule_.RunningCount(), 1u);
}

TEST_F(Timer, RefusedPlatformTimerRaisesMemoryError) {
    struct SRefusing final : CPlatformTimers {
        // A handle of 0 tells UTimer that no timer could be made.
        uint64_t Create(uint32_t, bool) override { return 0; }
        void Cancel(uint64_t) override {}
        int64_t MillisecondsUntilNext() const override { return -1; }
        void FireDue() override {}
    } refusing;
    UTimer::SetPlatform(&refusing);
    try {
        auto timer = UTimer::NewStarted(&STicks::Handle, &ticks_, 10, false);
        // Reached just when NewStarted returned without throwing.
        FAIL() << "no error";
    } catch (const SError& e) {
        EXPECT_EQ(e.type, kErrMemory);
        EXPECT_EQ(e.id, kErrNoMemory);
    }
}

TEST_F(Timer, UnknownHandleIsIgnored) {
    // This test makes no timer, so the handle matches nothing and no message may be queued.
    UTimer::Tick(987654);
    EXPECT_EQ(UMessageQueue::Count(), 0u);
}

}  // namespace
