// SIGTERM, as a service manager stops the server: the users are told (the polite-quit
// broadcast, its text a setting), the server waits for them at most 2 s of its clock, then
// quits with status 0 and the preferences saved. A second SIGTERM, or SIGINT, quits at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "persistence/UPreferences.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

TEST(SigtermQuit, UsersAreToldAndTheServerEndsWhenTheyHaveGone) {
    CServerHarness server;
    auto user = CTestClient::LoginAs(server.Port(), "guest", "", "leaver", "127.0.0.41");
    server.Signal(SIGTERM);
    auto notice = user->WaitFor(kTxShutdownMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Text(kFldData), "The server is shutting down.");
    EXPECT_TRUE(server.WaitForLog("Quitting (SIGTERM)"));
    EXPECT_EQ(server.WaitForExit(200), -2) << "the server did not wait for its user";
    user.reset();  // the user leaves
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST(SigtermQuit, AUserWhoStaysIsWaitedForTwoSecondsAtMost) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        folder.WriteFile("Settings.conf", "quit-message Back at nine \xC3\xA9t\xC3\xA9\n");
    };
    CServerHarness server(options);
    std::filesystem::remove(server.Folder() / "Prefs");
    auto stayer = CTestClient::LoginAs(server.Port(), "guest", "", "stayer", "127.0.0.42");
    server.Signal(SIGTERM);
    auto notice = stayer->WaitFor(kTxShutdownMessage);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Text(kFldData), "Back at nine \x8Et\x8E");  // Mac OS Roman on the wire
    server.Clock().AdvanceMilliseconds(1500);
    EXPECT_EQ(server.WaitForExit(300), -2) << "quit before the grace was over";
    server.Clock().AdvanceMilliseconds(600);
    EXPECT_EQ(server.WaitForExit(), 0);
    EXPECT_TRUE(stayer->WaitClosed());
    SPreferences prefs;
    EXPECT_TRUE(UPreferences::ReadPreferences(server.Folder().Path(), prefs)) << "not saved";
}

TEST(SigtermQuit, WithNobodyLoggedInOrASecondSignalTheServerQuitsAtOnce) {
    {
        CServerHarness server;
        CTestClient unlogged(server.Port(), "127.0.0.43");
        ASSERT_EQ(unlogged.Handshake(), 0);
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitForExit(), 0);
    }
    CServerHarness server;
    auto stayer = CTestClient::LoginAs(server.Port(), "guest", "", "stayer", "127.0.0.44");
    server.Signal(SIGTERM);
    ASSERT_TRUE(stayer->WaitFor(kTxShutdownMessage));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

}  // namespace

namespace {

// logrotate's postrotate "kill -USR1": the server keeps no log file open, goes on serving, and
// the next log line lands in a new file once the old one was moved away.
TEST(SigtermQuit, SigusrOneNeverEndsTheServerAndRotatedLogsStartAfresh) {
    CServerHarness::SOptions options;
    options.prefs = [](SPreferences& prefs) { prefs.options |= kOptionLogConnects; };
    CServerHarness server(options);
    auto first = CTestClient::LoginAs(server.Port(), "guest", "", "first", "127.0.0.45");
    ASSERT_TRUE(server.WaitForLog("Login successful"));
    ASSERT_TRUE(server.Folder().Exists("Connect Log.txt"));
    std::filesystem::rename(server.Folder() / "Connect Log.txt",
                            server.Folder() / "Connect Log.txt.1");
    server.Signal(SIGUSR1);
    ASSERT_TRUE(first->Call(kTxGetUserNameList)) << "the server ended on SIGUSR1";
    auto second = CTestClient::LoginAs(server.Port(), "guest", "", "second", "127.0.0.46");
    ASSERT_TRUE(second->Call(kTxGetUserNameList));
    EXPECT_EQ(server.WaitForExit(100), -2);
    EXPECT_NE(server.Folder().ReadFile("Connect Log.txt").find("127.0.0.46"), std::string::npos);
    EXPECT_EQ(server.Folder().ReadFile("Connect Log.txt.1").find("127.0.0.46"), std::string::npos);
}

}  // namespace
