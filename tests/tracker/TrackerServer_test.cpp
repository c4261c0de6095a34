// The real server announcing itself to a local UDP socket standing in for a tracker, and the
// operator changing its settings with corvane-admin while it runs.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "net/UTransport.h"
#include "persistence/UPreferences.h"
#include "persistence/UPrefsMerge.h"
#include "platform/UEventLoop.h"
#include "support/AdminTool.h"
#include "support/ServerHarness.h"
#include "tracker/UTrackerDatagram.h"

namespace {

class CLocalTracker {
public:
    CLocalTracker() : socket_(UTransport::New(UTransport::kDatagram)) {
        socket_->Listen(SNetAddress::Make(0, 0x7F000001));
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(socket_->GetLocalPort()); }
    // The next datagram, or nothing after a few seconds.
    std::vector<uint8_t> Next(int timeoutMs = 5000) {
        if (!UEventLoop::RunUntil([&] { return socket_->GetReceiveSize() > 0; }, timeoutMs))
            return {};
        uint8_t buf[1024];
        size_t n = socket_->Receive(buf, sizeof buf);
        return {buf, buf + n};
    }

private:
    std::unique_ptr<UTransport> socket_;
};

SPreferences Stored(const CServerHarness& server) {
    SPreferences prefs;
    EXPECT_TRUE(
        UPrefsMerge::ReadStored(const_cast<CServerHarness&>(server).Folder().Path(), prefs));
    return prefs;
}

TEST(TrackerServer, AnnouncesAtStartUpWithItsListeningPort) {
    CLocalTracker tracker;
    CServerHarness::SOptions options;
    options.prefs = [&](SPreferences& p) {
        p.serverName = "Alpha";
        p.serverDescription = "A test server";
        p.trackers[2].address = tracker.Address();
        p.trackers[2].password = "pw";
        p.options |= kOptionAnnounce;
    };
    CServerHarness server(options);
    ASSERT_TRUE(server.Started());
    std::vector<uint8_t> got = tracker.Next();
    uint32_t id = Stored(server).serverId;
    EXPECT_EQ(
        got,
        UTrackerDatagram::WithPassword(
            UTrackerDatagram::BuildCommon(server.Port(), 0, id, "Alpha", "A test server"), "pw"));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(TrackerServer, ANewInstallationAnnouncesNowhere) {
    CServerHarness server;
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(server.Stop(), 0);
    SPreferences prefs = Stored(server);
    for (const STrackerEntry& entry : prefs.trackers) EXPECT_EQ(entry.address, "");
    EXPECT_FALSE(prefs.options & kOptionAnnounce);
}

TEST(TrackerServer, SighupTakesTheToolsSettingsAndQuitKeepsThem) {
    CLocalTracker tracker;
    CServerHarness server;
    ASSERT_TRUE(server.Started());
    uint16_t newPort = static_cast<uint16_t>(server.Port() + 10);
    SAdminRun set = RunAdmin(server.Folder(),
                             "prefs set name Beta description 'From the tool' max-downloads 7 "
                             "tracker1.address " +
                                 tracker.Address() + " tracker1.password pw announce on port " +
                                 std::to_string(newPort));
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_TRUE(tracker.Next(300).empty());  // nothing until the server is told

    server.Signal(SIGHUP);
    std::vector<uint8_t> got = tracker.Next();
    uint32_t id = Stored(server).serverId;
    // The round goes out at once, from the port the server listens on, not the new one.
    EXPECT_EQ(got, UTrackerDatagram::WithPassword(
                       UTrackerDatagram::BuildCommon(server.Port(), 0, id, "Beta", "From the tool"),
                       "pw"));
    EXPECT_TRUE(server.WaitForLog("The server port " + std::to_string(newPort) +
                                  " takes effect at the next start"));

    EXPECT_EQ(server.Stop(), 0);
    SPreferences after = Stored(server);
    EXPECT_EQ(after.serverName, "Beta");
    EXPECT_EQ(after.serverDescription, "From the tool");
    EXPECT_EQ(after.maxDownloads, 7);
    EXPECT_EQ(after.serverPort, newPort);
    EXPECT_EQ(after.trackers[0].address, tracker.Address());
    EXPECT_TRUE(after.options & kOptionAnnounce);
    EXPECT_EQ(after.serverId, id);
}

TEST(TrackerServer, SighupWithAnnouncingTurnedOffSendsNoRound) {
    CLocalTracker tracker;
    CServerHarness::SOptions options;
    options.prefs = [&](SPreferences& p) {
        p.serverName = "Alpha";
        p.trackers[0].address = tracker.Address();
        p.options |= kOptionAnnounce;
    };
    CServerHarness server(options);
    ASSERT_TRUE(server.Started());
    ASSERT_FALSE(tracker.Next().empty());
    ASSERT_EQ(RunAdmin(server.Folder(), "prefs set announce off").status, 0);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("Reloaded news"));
    // With the switch on, a reload sends a round at once (above); off, it sends none. (The
    // 300 s period is driven with the fake clock in CTrackerRegistration's tests.)
    EXPECT_TRUE(tracker.Next(500).empty());
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
