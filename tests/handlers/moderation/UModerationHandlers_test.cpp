// End-to-end tests of disconnecting users (the three kinds, protected users, bans that follow), the
// client information text and the client's own information changes with their window.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "accounts/UAccess.h"
#include "accounts/UBans.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// The user id of the next user that logs in, as another logged-in client is told.
uint16_t IdOf(CTestClient& watcher, const std::string& nick) {
    for (int i = 0; i < 10; ++i) {
        auto notice = watcher.WaitFor(kTxUserChanged);
        if (!notice) break;
        if (notice->Text(kFldUserName) == nick)
            return static_cast<uint16_t>(*notice->Int(kFldUserId));
    }
    ADD_FAILURE() << "no id for " << nick;
    return 0;
}

bool EmptyReply(const std::optional<STestTransaction>& reply) {
    return reply && reply->errorCode == 0 && reply->fields.empty();
}

// True when a connection from the address gets through the accept checks: the server answers its
// handshake.
bool CanConnect(CServerHarness& server, const char* source) {
    CTestClient probe(server.Port(), source);
    return probe.Handshake() == 0;
}

// Moves the server's clock and makes sure that every pass from now on reads the new time: a pass
// reads the clock once when it starts, and the first client of the list (`first`) is served once
// per pass, so its second answer comes from a pass that began after the move.
void MoveClock(CServerHarness& server, CTestClient& first, uint32_t seconds) {
    server.Clock().AdvanceSeconds(seconds);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(first.Call(kTxGetUserNameList));
}

// A server with a moderator (disconnects, not protected) and plain users.
struct SModerated {
    CServerHarness server;
    std::unique_ptr<CTestClient> moderator;
    SModerated() {
        server.AddAccount(
            "mod", "pw", "Moderator",
            {accDisconnectUsers, accGetClientInformation, accUseAnyName, accReadChat});
        server.AddAccount("user", "pw", "User", {accUseAnyName, accReadChat});
        server.AddAccount("shield", "pw", "Shield", {accUseAnyName, accUserIsProtected});
        moderator = CTestClient::LoginAs(server.Port(), "mod", "pw", "mod",
                                         "127.0.0.1");  // first in the list
    }
};

// The subject and message columns of a log line about a nickname, as the log file has them (UTF-8,
// so the curly quotes are three bytes each).
std::string LogLine(const std::string& subject, const std::string& action,
                    const std::string& nick) {
    return subject + std::string(21 - subject.size(), ' ') + action + "\xE2\x80\x9C" + nick +
           "\xE2\x80\x9D";
}

}  // namespace

// A permanent ban that cannot be written (here "Banned" is a folder the list cannot replace)
// still disconnects the user and bans it for 30 minutes; the moderator is told the ban was not
// saved, and the log says so.
TEST(ModerationHandlers, APermanentBanThatCannotBeSavedStillDisconnectsAndSaysSo) {
    SModerated s;
    std::filesystem::create_directories(s.server.Folder() / "Banned/in the way");
    auto victim = CTestClient::LoginAs(s.server.Port(), "user", "pw", "victim", "127.0.0.8");
    const uint16_t id = IdOf(*s.moderator, "victim");
    STestFields fields;
    fields.Int(kFldUserId, id).Int(kFldOptions, 2).Text(kFldData, "spamming");
    const std::string error = CTestClient::ErrorText(s.moderator->Call(kTxDisconnectUser, fields));
    EXPECT_NE(error.find("could not be saved"), std::string::npos) << error;
    EXPECT_EQ(error.find(".cpp"), std::string::npos) << "no source location for clients";
    EXPECT_TRUE(victim->WaitClosed());
    EXPECT_TRUE(s.server.WaitForLog("(the permanent ban could not be saved)"));
    EXPECT_FALSE(CanConnect(s.server, "127.0.0.8")) << "banned for now";
    MoveClock(s.server, *s.moderator, 1801);
    EXPECT_TRUE(CanConnect(s.server, "127.0.0.8"));
}

TEST(ModerationHandlers, DisconnectKindsAndTheBansThatFollow) {
    struct {
        int64_t kind;
        const char* logLine;
        bool temporaryBan;
        bool permanentBan;
    } cases[] = {
        {0, "Disconnect ", false, false},
        {7, "Disconnect ", false, false},
        {1, "Disconnect & temporary ban ", true, false},
        {2, "Disconnect & permanent ban ", false, true},
    };
    for (const auto& c : cases) {
        SModerated s;
        auto victim = CTestClient::LoginAs(s.server.Port(), "user", "pw", "victim", "127.0.0.7");
        const uint16_t id = IdOf(*s.moderator, "victim");
        STestFields fields;
        fields.Int(kFldUserId, id).Int(kFldOptions, c.kind).Text(kFldData, "spamming");
        auto reply = s.moderator->Call(kTxDisconnectUser, fields);
        // A permanent ban's reply says how many other connections it closed.
        if (c.permanentBan) {
            ASSERT_TRUE(reply && reply->errorCode == 0) << c.kind;
            EXPECT_EQ(reply->Text(kFldData),
                      "Banned for good. No other connections from 127.0.0.7 were closed.");
        } else {
            EXPECT_TRUE(EmptyReply(reply)) << c.kind;
        }
        EXPECT_TRUE(victim->WaitClosed()) << c.kind;
        auto left = s.moderator->WaitFor(kTxUserLeft);
        ASSERT_TRUE(left) << c.kind;
        EXPECT_EQ(left->Int(kFldUserId), id);
        EXPECT_TRUE(s.server.WaitForLog(LogLine("mod", c.logLine, "victim"))) << c.kind;

        EXPECT_EQ(CanConnect(s.server, "127.0.0.7"), !c.temporaryBan && !c.permanentBan) << c.kind;
        const auto bans = UBans::ReadBanList(s.server.Folder().Path());
        ASSERT_EQ(bans.size(), c.permanentBan ? 1u : 0u) << c.kind;
        if (c.permanentBan) {
            EXPECT_EQ(bans[0].state, 1);
            EXPECT_EQ(bans[0].address, 0x7F000007u);
            EXPECT_EQ(bans[0].reason, "spamming");
        }
        if (c.temporaryBan) {
            // Thirty minutes later the address may come back.
            MoveClock(s.server, *s.moderator, 1801);
            EXPECT_TRUE(CanConnect(s.server, "127.0.0.7"));
        }
        // The moderator's own address is not touched.
        EXPECT_TRUE(CanConnect(s.server, "127.0.0.1")) << c.kind;
    }
}

TEST(ModerationHandlers, ProtectedUsersAreNeitherDisconnectedNorBanned) {
    SModerated s;
    auto shield = CTestClient::LoginAs(s.server.Port(), "shield", "pw", "wall", "127.0.0.8");
    const uint16_t id = IdOf(*s.moderator, "wall");
    for (int64_t kind : {0, 1, 2}) {
        auto reply = s.moderator->Call(kTxDisconnectUser,
                                       STestFields().Int(kFldUserId, id).Int(kFldOptions, kind));
        EXPECT_EQ(CTestClient::ErrorText(reply),
                  "You are not allowed to disconnect user "
                  "\xD2wall\xD3 (user is protected).")
            << kind;
    }
    EXPECT_FALSE(shield->WaitClosed(200));
    EXPECT_TRUE(CanConnect(s.server, "127.0.0.8"));
    EXPECT_FALSE(s.server.Folder().Exists("Banned"));
}

TEST(ModerationHandlers, DisconnectRefusalsAndMissingTargets) {
    SModerated s;
    auto plain = CTestClient::LoginAs(s.server.Port(), "user", "pw", "plain", "127.0.0.9");
    const uint16_t plainId = IdOf(*s.moderator, "plain");
    // Without the privilege.
    EXPECT_EQ(CTestClient::ErrorText(
                  plain->Call(kTxDisconnectUser, STestFields().Int(kFldUserId, plainId))),
              "You are not allowed to disconnect users.");
    // No such user: an empty reply and nothing else.
    for (int64_t id : {0, 999, 0x10000 + plainId}) {
        EXPECT_TRUE(EmptyReply(s.moderator->Call(
            kTxDisconnectUser, STestFields().Int(kFldUserId, id).Int(kFldOptions, 1))))
            << id;
    }
    EXPECT_FALSE(plain->WaitClosed(200));
    EXPECT_TRUE(CanConnect(s.server, "127.0.0.9"));
}

TEST(ModerationHandlers, PermanentBanAlsoEndsOtherConnectionsFromTheAddress) {
    SModerated s;
    auto first = CTestClient::LoginAs(s.server.Port(), "user", "pw", "twin", "127.0.0.10");
    const uint16_t id = IdOf(*s.moderator, "twin");
    auto second = CTestClient::LoginAs(s.server.Port(), "user", "pw", "other", "127.0.0.10");
    IdOf(*s.moderator, "other");
    auto bystander = CTestClient::LoginAs(s.server.Port(), "user", "pw", "bystander", "127.0.0.11");
    auto reply =
        s.moderator->Call(kTxDisconnectUser, STestFields().Int(kFldUserId, id).Int(kFldOptions, 2));
    ASSERT_TRUE(reply && reply->errorCode == 0);
    EXPECT_EQ(reply->Text(kFldData),
              "Banned for good. 1 other connection from 127.0.0.10 was closed.");
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(second->WaitClosed());
    EXPECT_FALSE(bystander->WaitClosed(200));
    EXPECT_TRUE(s.server.WaitForLog(LogLine("mod", "Disconnect & permanent ban ", "twin")));
    EXPECT_TRUE(s.server.WaitForLog(LogLine("other", "Disconnect & permanent ban ", "other")));
    // The reason is empty when none was given.
    const auto bans = UBans::ReadBanList(s.server.Folder().Path());
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].reason, "");
}

// The administrator who bans is never thrown off by the ban, even from the same address; the
// reply says how many other connections from it were closed.
TEST(ModerationHandlers, APermanentBanNeverDisconnectsTheBanningAdministrator) {
    SModerated s;  // the moderator is on 127.0.0.1
    auto target = CTestClient::LoginAs(s.server.Port(), "user", "pw", "target", "127.0.0.1");
    const uint16_t id = IdOf(*s.moderator, "target");
    auto twin = CTestClient::LoginAs(s.server.Port(), "user", "pw", "twin", "127.0.0.1");
    IdOf(*s.moderator, "twin");
    auto plain = CTestClient::LoginAs(s.server.Port(), "user", "pw", "plain", "127.0.0.1");
    IdOf(*s.moderator, "plain");
    auto reply =
        s.moderator->Call(kTxDisconnectUser, STestFields().Int(kFldUserId, id).Int(kFldOptions, 2));
    ASSERT_TRUE(reply && reply->errorCode == 0);
    EXPECT_EQ(reply->Text(kFldData),
              "Banned for good. 2 other connections from 127.0.0.1 were closed.");
    EXPECT_TRUE(target->WaitClosed());
    EXPECT_TRUE(twin->WaitClosed());
    EXPECT_TRUE(plain->WaitClosed());
    EXPECT_TRUE(s.moderator->Call(kTxGetUserNameList)) << "the moderator was disconnected";
    EXPECT_FALSE(CanConnect(s.server, "127.0.0.1"));

    // Alone at the address: none.
    SModerated alone;
    auto single = CTestClient::LoginAs(alone.server.Port(), "user", "pw", "single", "127.0.0.12");
    const uint16_t singleId = IdOf(*alone.moderator, "single");
    auto only = alone.moderator->Call(kTxDisconnectUser,
                                      STestFields().Int(kFldUserId, singleId).Int(kFldOptions, 2));
    ASSERT_TRUE(only);
    EXPECT_EQ(only->Text(kFldData),
              "Banned for good. No other connections from 127.0.0.12 were closed.");
}

TEST(ModerationHandlers, ClientInfoTextOfATargetWithoutTransfers) {
    SModerated s;
    auto target = CTestClient::LoginAs(s.server.Port(), "user", "pw", "bob", "127.0.0.12");
    const uint16_t id = IdOf(*s.moderator, "bob");
    auto reply = s.moderator->Call(kTxGetClientInfoText, STestFields().Int(kFldUserId, id));
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    EXPECT_EQ(reply->Text(kFldData),
              "Nickname:   bob\r"
              "Name:       User\r"
              "Account:    user\r"
              "Address:    127.0.0.12\r"
              "\r"
              "----------- Downloads -----------\r"
              "\r"
              "None.\r"
              "\r"
              "------------ Uploads ------------\r"
              "\r"
              "None.\r");
    EXPECT_EQ(reply->Text(kFldUserName), "bob");
    ASSERT_EQ(reply->fields.size(), 2u);
    EXPECT_EQ(reply->fields[0].id, kFldData);

    EXPECT_EQ(CTestClient::ErrorText(
                  s.moderator->Call(kTxGetClientInfoText, STestFields().Int(kFldUserId, 4242))),
              "Cannot get info for the specified client because it does not exist.");
    EXPECT_EQ(CTestClient::ErrorText(
                  target->Call(kTxGetClientInfoText, STestFields().Int(kFldUserId, id))),
              "You are not allowed to get client information.");
}

TEST(ModerationHandlers, SetClientUserInfoChangesWhatOthersSeeWithoutAReply) {
    SModerated s;
    auto client = CTestClient::LoginAs(s.server.Port(), "user", "pw", "before", "127.0.0.13");
    const uint16_t id = IdOf(*s.moderator, "before");
    const uint32_t request =
        client->Send(kTxSetClientUserInfo, STestFields()
                                               .Text(kFldUserName, "after\tnow")
                                               .Int(kFldUserIcon, 77)
                                               .Int(kFldOptions, 1 | 2));
    auto notice = s.moderator->WaitFor(kTxUserChanged);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Int(kFldUserId), id);
    EXPECT_EQ(notice->Int(kFldUserIcon), 77);
    EXPECT_EQ(notice->Int(kFldUserFlags), 4 + 8);
    EXPECT_EQ(notice->Text(kFldUserName), "after*now");
    EXPECT_FALSE(client->ReplyTo(request, 200));
}

TEST(ModerationHandlers, TwentySeventhInformationChangeInAMinuteBans) {
    SModerated s;
    auto client = CTestClient::LoginAs(s.server.Port(), "user", "pw", "fidget", "127.0.0.14");
    IdOf(*s.moderator, "fidget");
    const auto change = [&](int i) {
        client->Send(kTxSetClientUserInfo,
                     STestFields().Text(kFldUserName, "fidget").Int(kFldUserIcon, i));
    };
    // 26 in the first minute, then the window restarts after more than 60 seconds.
    for (int i = 1; i <= 26; ++i) change(i);
    for (int i = 1; i <= 26; ++i) ASSERT_TRUE(s.moderator->WaitFor(kTxUserChanged)) << i;
    MoveClock(s.server, *s.moderator, 61);
    for (int i = 1; i <= 26; ++i) change(100 + i);
    for (int i = 1; i <= 26; ++i) ASSERT_TRUE(s.moderator->WaitFor(kTxUserChanged)) << i;
    change(999);  // the 27th of this window
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(s.server.WaitForLog("Autobanned for flooding"));
    EXPECT_FALSE(CanConnect(s.server, "127.0.0.14"));
    EXPECT_TRUE(CanConnect(s.server, "127.0.0.1"));
}

TEST(ModerationHandlers, AModeratorThrowingItselfOffIsAnsweredFirst) {
    SModerated s;
    auto watcher = CTestClient::LoginAs(s.server.Port(), "user", "pw", "watcher", "127.0.0.15");
    auto self = CTestClient::LoginAs(s.server.Port(), "mod", "pw", "selfish", "127.0.0.16");
    const uint16_t id = IdOf(*watcher, "selfish");
    EXPECT_TRUE(EmptyReply(self->Call(kTxDisconnectUser, STestFields().Int(kFldUserId, id))));
    EXPECT_TRUE(self->WaitClosed());
    EXPECT_TRUE(s.server.WaitForLog(LogLine("selfish", "Disconnect ", "selfish")));
}
