// The flood and throttle limits as settings (Settings.conf): each limit follows its setting,
// the ban lasts flood.ban-length, and an exempt address is never banned by a limit, but still
// needs its privileges.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

CServerHarness::SOptions WithSettings(const std::string& text) {
    CServerHarness::SOptions options;
    options.setup = [text](CTempFolder& folder) { folder.WriteFile("Settings.conf", text); };
    return options;
}

size_t CountLog(const CServerHarness& server, const std::string& text) {
    size_t n = 0;
    for (const auto& line : server.LogLines()) n += line.find(text) != std::string::npos;
    return n;
}

// Opens connections from the address, each shaking hands, until one is closed at once.
// Returns how many were answered.
int AnsweredConnections(CServerHarness& server, const char* from, int atMost,
                        std::vector<std::unique_ptr<CTestClient>>& kept) {
    for (int i = 0; i < atMost; ++i) {
        auto client = std::make_unique<CTestClient>(server.Port(), from);
        if (client->Handshake() != 0) return i;
        kept.push_back(std::move(client));
        kept.erase(kept.begin());  // one open at a time: the per-address cap plays no part
    }
    return atMost;
}

// Moves the server's clock so that every pass from now on reads the new time: a pass reads
// the clock once when it starts, and `watcher` (first in the list) is served once per pass, so
// its second answer comes from a pass that began after the move.
void MoveClock(CServerHarness& server, CTestClient& watcher, uint32_t seconds) {
    server.Clock().AdvanceSeconds(seconds);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(watcher.Call(kTxGetUserNameList));
}

TEST(FloodSettings, TheConnectionFloodAndTheBanLengthFollowTheirSettings) {
    CServerHarness server(WithSettings("flood.connections 3\nflood.ban-length 2m\n"));
    auto watcher = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "watcher", "127.0.0.20");
    std::vector<std::unique_ptr<CTestClient>> kept;
    kept.push_back(std::make_unique<CTestClient>(server.Port(), "127.0.0.21"));
    ASSERT_EQ(kept.back()->Handshake(), 0);
    // The first made three; the fourth within the window is the flood.
    EXPECT_EQ(AnsweredConnections(server, "127.0.0.21", 10, kept), 2);
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    CTestClient during(server.Port(), "127.0.0.21");
    EXPECT_NE(during.Handshake(), 0);
    // Two minutes, not thirty.
    MoveClock(server, *watcher, 121);
    CTestClient after(server.Port(), "127.0.0.21");
    EXPECT_EQ(after.Handshake(), 0);
}

TEST(FloodSettings, TheRequestLimitFollowsItsSetting) {
    CServerHarness server(WithSettings("flood.requests-per-minute 10\n"));
    CTestClient client(server.Port(), "127.0.0.22");
    ASSERT_EQ(client.Handshake(), 0);
    ASSERT_TRUE(client.LoginOld("admin", "adminpw", "busy", 1));  // request 1
    for (int i = 2; i <= 10; ++i) ASSERT_TRUE(client.Call(kTxGetUserNameList)) << i;
    EXPECT_FALSE(client.WaitClosed(100));
    client.Send(kTxGetUserNameList);  // the 11th
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
}

TEST(FloodSettings, FailedLoginsDelayAndBanByTheirSettings) {
    CServerHarness server(
        WithSettings("login.failures-before-delay 2\nlogin.failures-before-ban 3\n"));
    server.AddAccount("victim", "secret", "Victim", {});
    CTestClient guesser(server.Port(), "127.0.0.23");
    ASSERT_EQ(guesser.Handshake(), 0);
    auto guess = [&] {
        STestFields f;
        f.Text(kFldUserLogin, CTestClient::Complement("victim")).Text(kFldUserPassword, "wrong");
        return guesser.Call(kTxLogin, f);
    };
    EXPECT_EQ(CTestClient::ErrorText(guess()), "Incorrect login.");
    EXPECT_EQ(CTestClient::ErrorText(guess()), "Incorrect login.");
    // Two failures within a minute: the next is refused unchecked for a second.
    EXPECT_EQ(CTestClient::ErrorText(guess()).rfind("Login failed: too many failed logins", 0), 0u);
    server.Clock().AdvanceSeconds(2);
    STestFields f;
    f.Text(kFldUserLogin, CTestClient::Complement("victim")).Text(kFldUserPassword, "wrong");
    guesser.Send(kTxLogin, f);  // the third failure
    EXPECT_TRUE(guesser.WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for too many failed logins"));
}

// An exempt address passes every limit that would ban it; the limits still hold for others,
// and exemption gives no privilege.
TEST(FloodSettings, AnExemptAddressIsNeverBannedButKeepsItsPrivileges) {
    CServerHarness server(WithSettings(
        "flood.connections 2\nflood.requests-per-minute 5\nflood.exempt 127.0.0.30/31\n"));
    std::vector<std::unique_ptr<CTestClient>> kept;
    kept.push_back(std::make_unique<CTestClient>(server.Port(), "127.0.0.31"));
    ASSERT_EQ(kept.back()->Handshake(), 0);
    EXPECT_EQ(AnsweredConnections(server, "127.0.0.31", 8, kept), 8);
    // Seven clients at once, over the five per address.
    std::vector<std::unique_ptr<CTestClient>> many;
    for (int i = 0; i < 7; ++i) {
        many.push_back(std::make_unique<CTestClient>(server.Port(), "127.0.0.30"));
        EXPECT_EQ(many.back()->Handshake(), 0) << i;
    }
    auto guest = std::make_unique<CTestClient>(server.Port(), "127.0.0.31");
    ASSERT_EQ(guest->Handshake(), 0);
    ASSERT_TRUE(guest->LoginOld("guest", "", "steady", 1));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(guest->Call(kTxGetUserNameList)) << i;
    // Still only the guest: an administrator's request is refused.
    auto refused = guest->Call(kTxDisconnectUser, STestFields().Int(kFldUserId, 1));
    EXPECT_EQ(CTestClient::ErrorText(refused), "You are not allowed to disconnect users.");
    EXPECT_EQ(CountLog(server, "Autobanned"), 0u);

    // Another address is held to the limits.
    std::vector<std::unique_ptr<CTestClient>> other;
    other.push_back(std::make_unique<CTestClient>(server.Port(), "127.0.0.32"));
    ASSERT_EQ(other.back()->Handshake(), 0);
    EXPECT_EQ(AnsweredConnections(server, "127.0.0.32", 8, other), 1);
}

}  // namespace
