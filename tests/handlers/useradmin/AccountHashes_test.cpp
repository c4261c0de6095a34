// The password hash of a new account, and of a new password for an account, is made off the
// loop: a slow hash holds up no other client, and the record is written with the right password
// once it is done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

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

// Each account request that hashes counts for its address: after 5 within 60 s the next are
// refused unhashed with the "busy" text for a growing delay, and the address is not banned.
TEST(AccountHashes, RequestsThatHashAreThrottledPerAddressButNeverBanned) {
    CServerHarness server;
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin");
    ASSERT_TRUE(admin);
    auto create = [&](const std::string& login) {
        STestFields fields;
        fields.Text(kFldUserName, login).Text(kFldUserExtraText, "");
        fields.Text(kFldUserLogin, CTestClient::Complement(login));
        fields.Text(kFldUserPassword, "pw");
        fields.Text(kFldUserAccess, std::string(8, '\0'));
        return admin->Call(kTxNewUser, fields);
    };
    for (int i = 0; i < 5; ++i) {
        auto reply = create("user" + std::to_string(i));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 0u) << i;
    }
    auto refused = create("user5");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->errorCode, 0u);
    EXPECT_EQ(refused->Text(kFldErrorText),
              "Cannot create user \xD2user5\xD3: the server is busy. Please try again later.");
    EXPECT_FALSE(UAccounts::AccountFolderPath(server.Folder().Path(), "user5"));

    server.Clock().AdvanceSeconds(30);
    auto later = create("user5");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->errorCode, 0u) << "still refused after the delay";
    EXPECT_TRUE(admin->Call(kTxGetUserNameList)) << "the address was banned";
}
