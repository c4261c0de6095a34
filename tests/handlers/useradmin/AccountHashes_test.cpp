// The password hash of a new account, and of a new password for an account, is made off the
// loop: a slow hash holds up no other client, and the record is written with the right password
// once it is done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "support/HashGate.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

// While the hash of an administrator's txNewUser or txSetUser is held open, another client's
// chat line reaches its receiver and the request stays unanswered; once the hash finishes the
// request succeeds, and the administrator's next request is answered after it, in order. The
// stored record then has the new password.
TEST(AccountHashes, ASlowHashDoesNotDelayAnotherClientsChatAndStoresThePassword) {
    struct {
        uint16_t type;
        bool accountExists;
    } cases[] = {{kTxNewUser, false}, {kTxSetUser, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        CServerHarness::SOptions options;
        options.started = [&](CMyApplication&) { UHashGate::Install(gate[0]); };
        CServerHarness server(options);
        if (c.accountExists) server.AddAccount("target", "old", "Target", {accReadChat});
        auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin");
        auto alice = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "alice");
        auto bob = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "bob");
        ASSERT_TRUE(admin && alice && bob);

        SAccessSet access{};
        SetPrivilege(access, accReadChat);
        STestFields fields;
        fields.Text(kFldUserName, "Target").Text(kFldUserExtraText, "");
        fields.Text(kFldUserLogin, CTestClient::Complement("target"));
        fields.Text(kFldUserPassword, "slow");
        fields.Text(kFldUserAccess, std::string(access.begin(), access.end()));
        const uint32_t requestId = admin->Send(c.type, fields);
        STestFields lookup;
        lookup.Text(kFldUserLogin, "target");
        const uint32_t nextId = admin->Send(kTxGetUser, lookup);

        STestFields line;
        line.Text(kFldData, "hello while a hash runs");
        alice->Send(kTxChatSend, line);
        ASSERT_TRUE(bob->WaitFor(kTxChatMessage)) << "the chat line waited for the slow hash";
        EXPECT_FALSE(admin->ReplyTo(requestId, 0)) << "answered before its hash was made";

        ASSERT_EQ(::write(gate[1], "x", 1), 1);  // the hash may finish now
        auto reply = admin->ReplyTo(requestId);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 0u);
        EXPECT_FALSE(reply->Text(kFldErrorText));
        auto next = admin->ReplyTo(nextId);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->errorCode, 0u) << "the request sent after it saw the account";

        const SAccountRecord stored = UAccounts::ReadAccount(server.Folder().Path(), "target");
        EXPECT_TRUE(stored.passwordHashed);
        EXPECT_TRUE(UAccountRecord::PasswordMatches(stored, "slow"));
        EXPECT_FALSE(UAccountRecord::PasswordMatches(stored, "old"));
        EXPECT_EQ(stored.name, "Target");
        ::close(gate[0]);
        ::close(gate[1]);
    }
}

// Account requests that hash are not counted over time: an administrator making one change
// after another is never told the server is busy (it was after five within a minute).
TEST(AccountHashes, RequestsThatHashAreNeverCountedOverTime) {
    CServerHarness server;
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin");
    ASSERT_TRUE(admin);
    for (int i = 0; i < 12; ++i) {
        const std::string login = "user" + std::to_string(i);
        STestFields fields;
        fields.Text(kFldUserName, login).Text(kFldUserExtraText, "");
        fields.Text(kFldUserLogin, CTestClient::Complement(login));
        fields.Text(kFldUserPassword, "pw");
        fields.Text(kFldUserAccess, std::string(8, '\0'));
        auto reply = admin->Call(kTxNewUser, fields);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 0u) << i << ": " << CTestClient::ErrorText(reply);
        EXPECT_TRUE(UAccounts::AccountFolderPath(server.Folder().Path(), login)) << login;
    }
}

// Five administrators on one address (as many connections as an address may have) each ask
// for a hash at once: two run, the others wait their turn instead of being refused, and every
// one is done once the hashes may finish.
TEST(AccountHashes, HashesBeyondTwoOfAnAddressWaitTheirTurn) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    CServerHarness::SOptions options;
    options.started = [&](CMyApplication&) { UHashGate::Install(gate[0]); };
    CServerHarness server(options);
    std::vector<std::unique_ptr<CTestClient>> admins;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) {
        admins.push_back(
            CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin" + std::to_string(i)));
        ASSERT_TRUE(admins.back());
    }
    for (int i = 0; i < 5; ++i) {
        const std::string login = "made" + std::to_string(i);
        STestFields fields;
        fields.Text(kFldUserName, login).Text(kFldUserExtraText, "");
        fields.Text(kFldUserLogin, CTestClient::Complement(login));
        fields.Text(kFldUserPassword, "slow");
        fields.Text(kFldUserAccess, std::string(8, '\0'));
        ids.push_back(admins[i]->Send(kTxNewUser, fields));
    }
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(admins[i]->ReplyTo(ids[i], 0)) << i;
    ASSERT_EQ(::write(gate[1], "xxxxx", 5), 5);
    for (int i = 0; i < 5; ++i) {
        auto reply = admins[i]->ReplyTo(ids[i]);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->errorCode, 0u) << i << ": " << CTestClient::ErrorText(reply);
        EXPECT_TRUE(admins[i]->Call(kTxGetUserNameList)) << "its next request is served";
    }
    ::close(gate[0]);
    ::close(gate[1]);
}
