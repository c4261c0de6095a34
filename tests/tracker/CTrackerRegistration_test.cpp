/*
 * Tests how a server announces itself to its trackers. Round reads the host's preferences, builds
 * a datagram for each used entry and passes it to the sender, at once for dotted addresses and
 * after a lookup for names. Fakes for the host, sender and resolver let a test hold a lookup open,
 * change the host in between or force a send error. ApplySchedule runs the same rounds from a
 * timer, which the fixture drives with fake time. The last fixture repeats a round over real UDP.
 */
#include "tracker/CTrackerRegistration.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/UTransport.h"
#include "persistence/UPreferences.h"
#include "platform/UEventLoop.h"
#include "support/CTimerSchedule.h"
#include "support/SError.h"
#include "support/UClock.h"
#include "support/UMessageQueue.h"
#include "support/UTimer.h"
#include "tracker/UTrackerDatagram.h"

namespace {

// inet_addr returns the address in network byte order, the form in which the sender and the
// resolver callbacks pass addresses here.
uint32_t Dotted(const char* text) { return ::inet_addr(text); }

// Preferences returns a reference to the public member, so what a test changes is what the next
// call sees.
class CFakeHost final : public CTrackerHost {
public:
    const SPreferences& Preferences() const override { return prefs; }
    uint16_t ListeningPort() const override { return port; }
    uint32_t ConnectedCount() const override { return connected; }
    SPreferences prefs;
    uint16_t port = 5500;
    uint32_t connected = 0;
};

struct SSent {
    uint32_t address;
    uint16_t port;
    std::vector<uint8_t> bytes;
};

class CRecordingSender final : public CTrackerSender {
public:
    void Send(uint32_t address, uint16_t port, std::span<const uint8_t> datagram) override {
        // Raised before recording, so sent holds just the datagrams that went out. Zero turns the
        // failure off.
        if (failOn != 0 && address == failOn) Raise(kErrNetwork, 100);
        sent.push_back({address, port, {datagram.begin(), datagram.end()}});
    }
    std::vector<SSent> sent;
    uint32_t failOn = 0;  // raise for this address
};

// Lookups that wait until the test answers them.
class CFakeResolver final : public CTrackerResolver {
public:
    uint64_t Start(const std::string& host, UNameLookup::Callback callback) override {
        uint64_t id = nextId++;
        // The callback is kept and not called here, so the lookup is still pending when Round
        // returns.
        waiting[id] = {host, std::move(callback)};
        return id;
    }
    void Cancel(uint64_t id) override {
        waiting.erase(id);
        ++cancelled;
    }
    // Answers the oldest lookup of the host; false when none waits.
    bool Answer(const std::string& host, bool found, uint32_t address = 0) {
        // Ids grow and the map is ordered by id, so the first match is the oldest.
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->second.first != host) continue;
            // Taken out and erased before the call, because the callback may start or cancel
            // lookups and so change the map under the iterator.
            auto callback = std::move(it->second.second);
            waiting.erase(it);
            callback(found, address);
            return true;
        }
        return false;
    }
    std::map<uint64_t, std::pair<std::string, UNameLookup::Callback>> waiting;
    uint64_t nextId = 1;
    int cancelled = 0;
};

class TrackerRound : public ::testing::Test {
protected:
    // Sets what a round needs apart from a tracker and a sender: a server name and the announce
    // option. Tests take these away to stop a round.
    void SetUp() override {
        UMessageQueue::Clear();
        UTimer::SetPlatform(&schedule_);
        host_.prefs.serverName = "Alpha";
        host_.prefs.serverDescription = "0123456789";
        host_.prefs.serverId = 0x01020304;
        host_.prefs.options |= kOptionAnnounce;
    }
    void TearDown() override {
        UTimer::SetPlatform(nullptr);
        UMessageQueue::Clear();
    }
    void SetTracker(size_t index, const std::string& address, const std::string& password = "") {
        host_.prefs.trackers[index].address = address;
        host_.prefs.trackers[index].password = password;
        UPreferences::UpdateTrackerPort(host_.prefs.trackers[index]);
    }
    size_t DeliverAll() {
        size_t n = 0;
        while (UMessageQueue::DeliverOne()) ++n;
        return n;
    }
    void AdvanceSeconds(uint32_t s) {
        clock_.AdvanceSeconds(s);
        schedule_.FireDue();
        // Firing just queues the tick; delivering it runs the round before this returns.
        DeliverAll();
    }
    // Built from the host's present values, so a test must call it before changing them. The bytes
    // come from UTrackerDatagram, so a comparison with this result shows which values went in and
    // does not check the layout independently.
    std::vector<uint8_t> Expected(const std::string& password) const {
        return UTrackerDatagram::WithPassword(
            UTrackerDatagram::BuildCommon(host_.port, host_.connected, host_.prefs.serverId,
                                          host_.prefs.serverName, host_.prefs.serverDescription),
            password);
    }

    CFakeClock clock_;
    CTimerSchedule schedule_{clock_};
    CFakeHost host_;
    CRecordingSender sender_;
    CFakeResolver resolver_;
};

TEST_F(TrackerRound, NothingIsSentWithoutSocketNameOrSwitch) {
    SetTracker(0, "127.0.0.1");
    struct SCase {
        const char* what;
        bool socket;
        const char* name;
        bool on;
    };
    // Each case takes away one of the three conditions and keeps the other two.
    for (SCase c : {SCase{"no socket", false, "Alpha", true}, SCase{"no name", true, "", true},
                    SCase{"switch off", true, "Alpha", false}}) {
        host_.prefs.serverName = c.name;
        host_.prefs.options = c.on ? uint32_t{kOptionAnnounce} : 0u;
        CTrackerRegistration tracker(host_, c.socket ? &sender_ : nullptr, resolver_);
        tracker.Round();
        // A round that may not send is not counted either.
        EXPECT_EQ(tracker.Counters().rounds, 0u) << c.what;
        EXPECT_EQ(tracker.Counters().datagrams, 0u) << c.what;
    }
    EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(TrackerRound, EntriesGoInOrderWithTheirPortsAndPasswords) {
    SetTracker(0, "127.0.0.1", "one");
    SetTracker(1, "");  // unused: skipped
    SetTracker(2, "127.0.0.3:6001", "three");
    SetTracker(3, "127.0.0.4");
    SetTracker(4, "127.0.0.5:65535");
    host_.connected = 70000;
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    tracker.Round();
    // The entry at index 1 is empty, so sent[1] belongs to the entry at index 2, and so on.
    ASSERT_EQ(sender_.sent.size(), 4u);
    EXPECT_EQ(sender_.sent[0].address, Dotted("127.0.0.1"));
    EXPECT_EQ(sender_.sent[0].port, 5499);
    EXPECT_EQ(sender_.sent[0].bytes, Expected("one"));
    EXPECT_EQ(sender_.sent[1].address, Dotted("127.0.0.3"));
    EXPECT_EQ(sender_.sent[1].port, 6001);
    EXPECT_EQ(sender_.sent[1].bytes, Expected("three"));
    EXPECT_EQ(sender_.sent[2].port, 5499);
    EXPECT_EQ(sender_.sent[2].bytes, Expected(""));
    EXPECT_EQ(sender_.sent[3].port, 65535);
    // 70000 is 0x11170; the low half, 0x1170, is stored high byte first.
    EXPECT_EQ(sender_.sent[0].bytes[4], 0x11);  // 70000 as its low 16 bits
    EXPECT_EQ(sender_.sent[0].bytes[5], 0x70);
    EXPECT_EQ(tracker.Counters().rounds, 1u);
    EXPECT_EQ(tracker.Counters().datagrams, 4u);
    EXPECT_TRUE(resolver_.waiting.empty());
}

TEST_F(TrackerRound, NamesAreLookedUpAndSendTheDatagramOfTheirRound) {
    SetTracker(0, "tracker-a.test", "a");
    SetTracker(1, "127.0.0.2");
    SetTracker(2, "tracker-b.test:7000", "b");
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    tracker.Round();
    // The dotted entry went at once; both names wait without holding up the round.
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(resolver_.waiting.size(), 2u);
    EXPECT_EQ(tracker.PendingLookups(), 2u);
    // Taken now, while the host still has the values the round used.
    std::vector<uint8_t> ofTheRound = Expected("b");
    host_.connected = 9;  // changes after the round do not reach its datagrams
    host_.prefs.serverName = "Changed";
    // Answered in reverse order: a datagram goes out when its own answer arrives, not in entry
    // order.
    ASSERT_TRUE(resolver_.Answer("tracker-b.test", true, Dotted("127.0.0.22")));
    ASSERT_TRUE(resolver_.Answer("tracker-a.test", true, Dotted("127.0.0.11")));
    ASSERT_EQ(sender_.sent.size(), 3u);
    EXPECT_EQ(sender_.sent[1].address, Dotted("127.0.0.22"));
    EXPECT_EQ(sender_.sent[1].port, 7000);
    EXPECT_EQ(sender_.sent[1].bytes, ofTheRound);
    EXPECT_EQ(sender_.sent[2].port, 5499);
    EXPECT_EQ(tracker.PendingLookups(), 0u);
    EXPECT_EQ(tracker.Counters().datagrams, 3u);
}

TEST_F(TrackerRound, AFailedLookupSkipsOnlyThatEntryForThatRound) {
    SetTracker(0, "127.0.0.1");
    SetTracker(1, "nowhere.test");
    SetTracker(2, "somewhere.test");
    SetTracker(3, "127.0.0.4");
    SetTracker(4, "127.0.0.5");
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    tracker.Round();
    resolver_.Answer("nowhere.test", false);
    resolver_.Answer("somewhere.test", true, Dotted("127.0.0.3"));
    EXPECT_EQ(sender_.sent.size(), 4u);
    EXPECT_EQ(tracker.Counters().failedLookups, 1u);
    // The next round tries the name again.
    tracker.Round();
    EXPECT_EQ(resolver_.waiting.size(), 2u);
    resolver_.Answer("nowhere.test", true, Dotted("127.0.0.2"));
    // Four from the first round, the three dotted entries again, and nowhere.test; somewhere.test
    // is still waiting.
    EXPECT_EQ(sender_.sent.size(), 8u);
    EXPECT_EQ(sender_.sent.back().address, Dotted("127.0.0.2"));
}

TEST_F(TrackerRound, ASendErrorEndsTheRoundAndReachesTheErrorHook) {
    SetTracker(0, "127.0.0.1");
    SetTracker(1, "127.0.0.2");
    SetTracker(2, "127.0.0.3");
    sender_.failOn = Dotted("127.0.0.2");
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    EXPECT_THROW(tracker.Round(), SError);
    EXPECT_EQ(sender_.sent.size(), 1u);  // entry 3 waits for the next round

    // From the timer's tick, the escaped error becomes msgError for the default handler.
    std::vector<SError> errors;
    // Without captures the lambda converts to a plain function pointer, so the vector travels
    // through context.
    auto hook = [](void* context, void*, uint32_t number, const uint8_t* data, size_t length) {
        SError e;
        if (number == msgError && UMessageQueue::ErrorFromMessage(data, length, e))
            static_cast<std::vector<SError>*>(context)->push_back(e);
    };
    UMessageQueue::SetDefaultHandler(hook, &errors);
    tracker.ApplySchedule();
    // The same loop delivers the tick and then the error message that the failing round leaves in
    // the queue.
    DeliverAll();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, kErrNetwork);
    EXPECT_EQ(sender_.sent.size(), 2u);
}

TEST_F(TrackerRound, AnAddressEndingInAColonWithoutAPortIsASendError) {
    SetTracker(0, "127.0.0.1");
    SetTracker(1, "127.0.0.2:");
    SetTracker(2, "127.0.0.3");
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    try {
        tracker.Round();
        FAIL() << "no error";
    } catch (const SError& e) {
        EXPECT_EQ(e.type, kErrNetwork);
        EXPECT_EQ(e.id, kErrHostNotFound);
    }
    // The first entry had gone out before the error; the third was not tried.
    EXPECT_EQ(sender_.sent.size(), 1u);
}

TEST_F(TrackerRound, TurningOnSendsARoundAtOnceThenEvery300Seconds) {
    SetTracker(0, "127.0.0.1");
    CTrackerRegistration tracker(host_, &sender_, resolver_);
    tracker.ApplySchedule();
    EXPECT_TRUE(tracker.IsScheduled());
    // ApplySchedule just queues the first round, which runs on delivery.
    DeliverAll();
    EXPECT_EQ(tracker.Counters().rounds, 1u);
    AdvanceSeconds(299);
    EXPECT_EQ(tracker.Counters().rounds, 1u);
    AdvanceSeconds(1);
    EXPECT_EQ(tracker.Counters().rounds, 2u);
    AdvanceSeconds(300);
    EXPECT_EQ(tracker.Counters().rounds, 3u);

    // Off: the timer stops and no more rounds go out.
    host_.prefs.options &= ~uint32_t{kOptionAnnounce};
    // Changing the field notifies nobody, so ApplySchedule must be called to stop the timer.
    tracker.ApplySchedule();
    EXPECT_FALSE(tracker.IsScheduled());
    AdvanceSeconds(900);
    EXPECT_EQ(tracker.Counters().rounds, 3u);

    // On again: at once, and the 300 s count starts from now.
    host_.prefs.options |= kOptionAnnounce;
    // Moves off the old 300 s grid. The clock is now at 1517 s; the old timer would have been due
    // at 1800, within the 299 s checked below, and the new one is due at 1817.
    AdvanceSeconds(17);
    tracker.ApplySchedule();
    DeliverAll();
    EXPECT_EQ(tracker.Counters().rounds, 4u);
    AdvanceSeconds(299);
    EXPECT_EQ(tracker.Counters().rounds, 4u);
    AdvanceSeconds(1);
    EXPECT_EQ(tracker.Counters().rounds, 5u);
    EXPECT_EQ(sender_.sent.size(), 5u);
}

TEST_F(TrackerRound, DestroyingCancelsLookupsInFlight) {
    SetTracker(0, "slow.test");
    SetTracker(1, "slower.test");
    {
        // The inner scope ends the tracker's life while both lookups wait and resolver_ still
        // exists.
        CTrackerRegistration tracker(host_, &sender_, resolver_);
        tracker.Round();
        EXPECT_EQ(resolver_.waiting.size(), 2u);
    }
    // Both lookups were cancelled, so their callbacks cannot reach the destroyed tracker.
    EXPECT_EQ(resolver_.cancelled, 2);
    EXPECT_TRUE(resolver_.waiting.empty());
}

// The real tracker socket and the real resolver against a local UDP socket as the tracker.
class TrackerOverUdp : public TrackerRound {
protected:
    void SetUp() override {
        TrackerRound::SetUp();
        tracker_ = UTransport::New(UTransport::kDatagram);
        // Port 0 lets the system pick a free port, which is read back next; 0x7F000001 is
        // 127.0.0.1.
        tracker_->Listen(SNetAddress::Make(0, 0x7F000001));
        port_ = tracker_->GetLocalPort();
    }
    std::vector<uint8_t> NextDatagram() {
        // Waiting runs the event loop, which also lets a pending name lookup finish. After 10
        // seconds an empty result is returned, and the comparison in the test then fails.
        if (!UEventLoop::RunUntil([&] { return tracker_->GetReceiveSize() > 0; }, 10000)) return {};
        uint8_t buf[1024];
        size_t n = tracker_->Receive(buf, sizeof buf);
        return {buf, buf + n};
    }
    std::unique_ptr<UTransport> tracker_;
    uint16_t port_ = 0;
};

TEST_F(TrackerOverUdp, DatagramsArriveByteForByte) {
    std::string at = ":" + std::to_string(port_);
    SetTracker(0, "127.0.0.1" + at, "pw1");
    SetTracker(1, "localhost" + at, "pw2");  // through c-ares (the hosts file)
    SetTracker(3, "127.0.0.1" + at);
    host_.connected = 65537;
    CTransportTrackerSender sender;
    CAresTrackerResolver resolver;
    // Declared after the sender and the resolver, so it is destroyed before them and can still
    // cancel lookups.
    CTrackerRegistration tracker(host_, &sender, resolver);
    tracker.Round();
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 3; ++i) got.push_back(NextDatagram());
    std::vector<std::vector<uint8_t>> expected = {Expected("pw1"), Expected("pw2"), Expected("")};
    // The named entry may arrive after the dotted ones; each arrives exactly as built.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(tracker.Counters().datagrams, 3u);
    // Nothing is left over, so no entry was sent twice.
    EXPECT_EQ(tracker_->GetReceiveSize(), 0u);
}

}  // namespace
