// A headless server's settings changed with corvane-admin while it runs: SIGHUP applies them
// at once, and quitting never undoes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "persistence/UPrefsMerge.h"
#include "support/AdminTool.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

SPreferences Stored(CServerHarness& server) {
    SPreferences prefs;
    EXPECT_TRUE(UPrefsMerge::ReadStored(server.Folder().Path(), prefs));
    return prefs;
}

TEST(PrefsReload, SighupAppliesTheBannerAndTheLogSwitchesTheToolWrote) {
    CServerHarness server;
    ASSERT_EQ(RunAdmin(server.Folder(),
                       "prefs set banner remote banner-url http://example.invalid/b.gif "
                       "log-connects on")
                  .status,
              0);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("Reloaded news"));

    CTestClient client(server.Port());
    ASSERT_EQ(client.Handshake(), 0);
    ASSERT_TRUE(client.LoginNew("admin", "adminpw", 150));  // a version that takes the banner here
    auto agreement = client.WaitFor(kTxShowAgreement);
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->Int(kFldBannerType), 1);
    EXPECT_EQ(agreement->Text(kFldBannerUrl), "http://example.invalid/b.gif");
    ASSERT_TRUE(client.Agree("op", 1));
    // The connect log switch is on now: the completed login has its row.
    for (int i = 0; i < 100 && !server.Folder().Exists("Connect Log.txt"); ++i) ::usleep(20000);
    EXPECT_TRUE(server.Folder().Exists("Connect Log.txt"));
    EXPECT_EQ(server.Stop(), 0);
}

TEST(PrefsReload, QuitDoesNotUndoWhatTheToolWroteWithoutAReload) {
    CServerHarness server;
    ASSERT_TRUE(server.Started());
    uint32_t id = Stored(server).serverId;
    ASSERT_EQ(
        RunAdmin(server.Folder(), "prefs set name Gamma log-uploads on max-downloads 3").status, 0);
    EXPECT_EQ(server.Stop(), 0);
    SPreferences after = Stored(server);
    EXPECT_EQ(after.serverName, "Gamma");
    EXPECT_TRUE(after.options & kOptionLogUploads);
    EXPECT_EQ(after.maxDownloads, 3);
    EXPECT_EQ(after.serverId, id);
}

TEST(PrefsReload, ADamagedPrefsAtSighupLeavesTheSettingsAsTheyWere) {
    CServerHarness::SOptions options;
    options.prefs = [](SPreferences& p) { p.serverName = "Alpha"; };
    CServerHarness server(options);
    ASSERT_TRUE(server.Started());
    server.Folder().WriteFile("Prefs", std::string("\x00\x05", 2));
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Prefs could not be read; the settings stay as they were"));
    EXPECT_EQ(server.Stop(), 0);
    // The damaged file is replaced at quit by the settings in force, not by defaults.
    EXPECT_EQ(Stored(server).serverName, "Alpha");
}

}  // namespace

namespace {

// Settings.conf is read at start (its bad lines logged by number) and again on SIGHUP, which
// names what changed.
TEST(PrefsReload, SighupReadsTheSideSettingsAndNamesWhatChanged) {
    CServerHarness::SOptions options;
    CServerHarness server(options);
    ASSERT_TRUE(server.Started());
    server.Folder().WriteFile("Settings.conf", "web.port 0\nweb on\n");
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Settings.conf line 1: web.port takes a whole number"));
    EXPECT_TRUE(server.WaitForLog("Settings.conf reloaded: web"));
    EXPECT_EQ(server.Stop(), 0);
}

// Waits (bounded) for a log line that ends with the text.
bool WaitForLineEnding(CServerHarness& server, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
        for (const std::string& line : server.LogLines())
            if (line.ends_with(text)) return true;
        server.WaitForLog("\x01 a line that never comes", 50);
    }
    return false;
}

// A reload says what it did: one line per file read again, naming what changed.
TEST(PrefsReload, EachReloadLineSaysWhatChanged) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) { folder.WriteFile("Agreement.txt", "Be kind.\n"); };
    CServerHarness server(options);
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("Reloaded news"));
    EXPECT_TRUE(server.WaitForLog("Prefs reloaded: no change"));
    EXPECT_TRUE(server.WaitForLog("Agreement reloaded, unchanged"));
    EXPECT_TRUE(server.WaitForLog("Banned reloaded: 0 in force, no change"));

    ASSERT_EQ(RunAdmin(server.Folder(), "prefs set name Gamma tracker2.address tracker.example.net")
                  .status,
              0);
    server.Folder().WriteFile("Agreement.txt", "Be kinder.\n");
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Prefs reloaded: name, tracker 2"));
    EXPECT_TRUE(WaitForLineEnding(server, "Agreement reloaded"));

    std::filesystem::remove(server.Folder() / "Agreement.txt");
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("no Agreement.txt: logins get none"));
}

// Bans made with corvane-admin while the server runs take effect on SIGHUP: a client at a
// newly banned address goes, and a removed ban lets the address in again.
TEST(PrefsReload, SighupReadsBannedAgainAndAppliesIt) {
    CServerHarness server;
    auto victim = CTestClient::LoginAs(server.Port(), "guest", "", "victim", "127.0.0.51");
    ASSERT_EQ(RunAdmin(server.Folder(), "ban add 127.0.0.51 --reason testing").status, 0);
    EXPECT_FALSE(victim->WaitClosed(100)) << "the ban acted before the reload";
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Banned reloaded: 1 in force, 1 added, 0 removed"));
    EXPECT_TRUE(victim->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Disconnect & permanent ban"));
    CTestClient refused(server.Port(), "127.0.0.51");
    EXPECT_NE(refused.Handshake(), 0);

    ASSERT_EQ(RunAdmin(server.Folder(), "ban remove 127.0.0.51").status, 0);
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Banned reloaded: 0 in force, 0 added, 1 removed"));
    CTestClient back(server.Port(), "127.0.0.51");
    EXPECT_EQ(back.Handshake(), 0);
}

// A timed ban the tool wrote (--for) is in force after the reload too, as it says.
TEST(PrefsReload, ATimedBanFromTheToolIsInForceAfterTheReload) {
    CServerHarness server;
    auto victim = CTestClient::LoginAs(server.Port(), "guest", "", "victim", "127.0.0.52");
    ASSERT_EQ(RunAdmin(server.Folder(), "ban add 127.0.0.52 --for 30m").status, 0);
    server.Signal(SIGHUP);
    EXPECT_TRUE(server.WaitForLog("Banned reloaded: 1 in force, 1 added, 0 removed"));
    EXPECT_TRUE(victim->WaitClosed());
    CTestClient refused(server.Port(), "127.0.0.52");
    EXPECT_NE(refused.Handshake(), 0);
}

}  // namespace
