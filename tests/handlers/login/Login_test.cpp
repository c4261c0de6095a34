// End-to-end tests of login and the agreement: old and new clients, guest, letter case,
// nicknames, accUseAnyName, accNoAgreement and the banner by client version.
#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "accounts/UAccess.h"
#include "accounts/UAccounts.h"
#include "accounts/UPassword.h"
#include "persistence/UPreferences.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// The handshake is checked with EXPECT because an ASSERT needs a function returning void. A failed
// handshake is therefore reported here, but the caller still gets the client and goes on.
std::unique_ptr<CTestClient> Ready(CServerHarness& server) {
    auto client = std::make_unique<CTestClient>(server.Port());
    EXPECT_EQ(client->Handshake(), 0);
    return client;
}

// The nickname another logged-in client sees for the next user who logs in.
std::string SeenName(CTestClient& watcher) {
    // The wait takes the notice off the client's queue, so repeated calls give successive logins.
    // The watcher must be logged in before the user it is to see.
    auto notice = watcher.WaitFor(kTxUserChanged);
    // A missing notice and a notice without a name both give an empty string. Where the difference
    // matters, a test has to look at the notice itself.
    return notice && notice->Text(kFldUserName) ? *notice->Text(kFldUserName) : std::string();
}

CServerHarness::SOptions WithAgreement(const std::string& text) {
    CServerHarness::SOptions options;
    // The text is captured by value: the callback runs after this function has returned, so a
    // reference would depend on how long the caller's string lives.
    options.setup = [text](CTempFolder& folder) { folder.WriteFile("Agreement.txt", text); };
    return options;
}

}  // namespace

// An old client sends its nickname along with the login, so the access bits, the agreement and the
// notice to others all follow without an Agree step.
TEST(Login, OldClientIsLoggedInAtOnceAndAnnounced) {
    CServerHarness server(WithAgreement("Be nice.\nThanks."));
    auto watcher = Ready(server);
    ASSERT_TRUE(watcher->LoginOld("admin", "adminpw", "watch", 1));
    server.AddAccount("member", "pw", "Member", {accUseAnyName, accReadChat});
    auto client = Ready(server);
    auto reply = client->LoginOld("MEMBER", "pw", "newbie", 7);  // letter case is ignored
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0u);
    EXPECT_EQ(reply->Int(kFldVersion), 151);
    EXPECT_EQ(reply->Int(kFldServerValue), 0);
    auto access = client->WaitFor(kTxUserAccess);
    ASSERT_TRUE(access);
    // Privilege bits count from the top of the first byte: bit 9 (accReadChat) is 0x40 in the
    // second byte, bit 26 (accUseAnyName) is 0x20 in the fourth. The length is given because the
    // first byte is zero and would otherwise end the string.
    EXPECT_EQ(access->Text(kFldUserAccess), std::string("\x00\x40\x00\x20\x00\x00\x00\x00", 8));
    auto agreement = client->WaitFor(kTxShowAgreement);
    ASSERT_TRUE(agreement);
    // The line feed in the file reaches the client as a carriage return.
    EXPECT_EQ(agreement->Text(kFldData), "Be nice.\rThanks.");
    EXPECT_EQ(SeenName(*watcher), "newbie");  // the account holds accUseAnyName
    EXPECT_TRUE(server.WaitForLog("Login successful"));
}

// A new client's login carries no nickname. The server answers it and shows the agreement, but
// holds back the access bits and the announcement until Agree supplies the name.
TEST(Login, NewClientWaitsForAgreedBeforeAnything) {
    CServerHarness server;
    auto watcher = Ready(server);
    ASSERT_TRUE(watcher->LoginOld("admin", "adminpw", "watch", 1));
    auto client = Ready(server);
    auto reply = client->LoginNew("admin", "adminpw");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0u);
    EXPECT_TRUE(client->WaitFor(kTxShowAgreement));
    // The agreement has already arrived, so the login has been handled. Absence can be tested only
    // by waiting for a limited time, which a passing run spends in full.
    EXPECT_FALSE(client->Receives(kTxUserAccess, 200));
    EXPECT_FALSE(watcher->Receives(kTxUserChanged, 100));

    auto agreed = client->Agree("fresh", 3);
    ASSERT_TRUE(agreed);
    EXPECT_TRUE(agreed->fields.empty());
    EXPECT_TRUE(client->WaitFor(kTxUserAccess));
    EXPECT_EQ(SeenName(*watcher), "fresh");
}

TEST(Login, AgreedWithoutASuccessfulLoginDoesNothing) {
    CServerHarness server;
    auto client = Ready(server);
    auto agreed = client->Agree("nobody", 3);
    ASSERT_TRUE(agreed);
    EXPECT_EQ(agreed->errorCode, 0u);
    EXPECT_FALSE(client->Receives(kTxUserAccess, 200));
    // Still not logged in: a user list request gets no reply.
    uint32_t id = client->Send(kTxGetUserNameList);
    EXPECT_FALSE(client->ReplyTo(id, 300));
}

TEST(Login, FailuresSayIncorrectLogin) {
    CServerHarness::SOptions noGuest;
    // Without the standard accounts there is no guest to fall back on, so the empty login in the
    // first case fails just like an unknown name.
    noGuest.standardAccounts = false;
    noGuest.setup = [](CTempFolder&) {};
    CServerHarness server(noGuest);
    auto client = Ready(server);
    struct {
        const char* login;
        const char* password;
    } cases[] = {{"", ""}, {"nosuch", "x"}};
    // Failures are counted per address, and the fifth within a minute brings a refusal with
    // another text. Two failures here and one below stay under that; further cases could make the
    // correct login at the end fail.
    for (const auto& c : cases) {
        auto reply = client->LoginNew(c.login, c.password);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 1u) << c.login;
        EXPECT_EQ(reply->Text(kFldErrorText), "Incorrect login.") << c.login;
    }
    server.AddAccount("carol", "right", "Carol", {accReadChat});
    auto wrong = client->LoginNew("carol", "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->Text(kFldErrorText), "Incorrect login.");
    // The log wording differs from what the client is told, which is "Incorrect login." for an
    // unknown account and a wrong password alike.
    EXPECT_TRUE(server.WaitForLog("Login failed"));
    // The client stays connected and may try again.
    auto right = client->LoginNew("Carol", "right");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->errorCode, 0u);
}

TEST(Login, EmptyLoginIsGuest) {
    CServerHarness server;
    auto watcher = Ready(server);
    ASSERT_TRUE(watcher->LoginOld("admin", "adminpw", "watch", 1));
    auto client = Ready(server);
    auto reply = client->LoginOld("", "", "whoever", 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 0u);
    // The guest account lacks accUseAnyName: it is shown under the account's name.
    EXPECT_EQ(SeenName(*watcher), "Guest");
}

TEST(Login, NicknamesAreMaskedAndCut) {
    CServerHarness server;
    auto watcher = Ready(server);
    ASSERT_TRUE(watcher->LoginOld("admin", "adminpw", "watch", 1));
    // Masking replaces byte for byte, so the tab and the byte 0x8E each become one asterisk and
    // the length stays the same. Cutting keeps the first 31 of the 40 characters.
    struct {
        std::string sent;
        std::string shown;
    } cases[] = {
        {"tab\there", "tab*here"},
        {"caf\x8E", "caf*"},
        {std::string(40, 'n'), std::string(31, 'n')},
    };
    for (const auto& c : cases) {
        auto client = Ready(server);
        // The admin account is used because it may choose its nickname; an account without
        // accUseAnyName would show its own name and hide the masking.
        ASSERT_TRUE(client->LoginNew("admin", "adminpw"));
        ASSERT_TRUE(client->Agree(c.sent, 2));
        EXPECT_EQ(SeenName(*watcher), c.shown);
    }
}

TEST(Login, AccountsWithoutUseAnyNameShowTheirNameAndEmptyFieldsClearOptions) {
    CServerHarness server;
    server.AddAccount("plain", "pw", "Plain Name", {accReadChat});
    auto watcher = Ready(server);
    ASSERT_TRUE(watcher->LoginOld("admin", "adminpw", "watch", 1));
    auto client = Ready(server);
    ASSERT_TRUE(client->LoginNew("plain", "pw"));
    ASSERT_TRUE(client->Agree("chosen", 2, 3));
    auto notice = watcher->WaitFor(kTxUserChanged);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Text(kFldUserName), "Plain Name");
    EXPECT_EQ(notice->Int(kFldUserFlags), 4 + 8);  // refuses messages and chats

    // A holder of accUseAnyName without fldUserName ends with no nickname; no fldOptions
    // clears the options.
    auto bare = Ready(server);
    ASSERT_TRUE(bare->LoginNew("admin", "adminpw"));
    ASSERT_TRUE(bare->Call(kTxAgreed, STestFields().Int(kFldUserIcon, 9)));
    auto empty = watcher->WaitFor(kTxUserChanged);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->Text(kFldUserName));
    EXPECT_EQ(empty->Int(kFldUserFlags), 2);
}

// An agreement goes out in one field, which holds 65535 bytes: a file of that size is sent
// whole, one byte more is refused with the operator's alert and logins go on without it.
TEST(Login, AnAgreementOf65535BytesIsSentWholeAndOneByteMoreGivesTheAlert) {
    for (size_t size : {size_t{65535}, size_t{65536}}) {
        SCOPED_TRACE(size);
        const bool fits = size <= 65535;
        // Each size gets its own server, because the agreement is read at start and not again for
        // each login.
        CServerHarness server(WithAgreement(std::string(size, 'a')));
        auto client = Ready(server);
        auto reply = client->LoginNew("guest", "");  // the guest is shown the agreement
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorCode, 0u);
        // The transaction arrives for both sizes; what tells them apart is whether it holds the
        // text.
        auto agreement = client->WaitFor(kTxShowAgreement);
        ASSERT_TRUE(agreement);
        // Compared without printing 64 KiB on a failure.
        const std::optional<std::string> text = agreement->Text(kFldData);
        EXPECT_EQ(text.has_value(), fits);
        if (text) {
            EXPECT_TRUE(*text == std::string(size, 'a'))
                << "a text of " << text->size() << " bytes";
        }
        // Both sides are booleans: at 65535 bytes the alert must be absent, at 65536 it must be
        // present.
        EXPECT_EQ(server.Alerts().find("larger that 65535 bytes") != std::string::npos, !fits);
        ASSERT_TRUE(client->Agree("reader", 1));
        EXPECT_TRUE(client->WaitFor(kTxUserAccess));
    }
}

TEST(Login, NoAgreementPrivilegeSendsOnlyTheFlag) {
    // The file does hold a text, so its absence from the reply is due to the privilege and not to
    // a missing agreement.
    CServerHarness server(WithAgreement("terms"));
    server.AddAccount("vip", "pw", "VIP", {accNoAgreement});
    auto client = Ready(server);
    ASSERT_TRUE(client->LoginNew("vip", "pw"));
    auto agreement = client->WaitFor(kTxShowAgreement);
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->Int(kFldNoAgreement), 1);
    EXPECT_FALSE(agreement->Text(kFldData));
}

TEST(Login, BannerByClientVersion) {
    CServerHarness::SOptions options;
    options.prefs = [](SPreferences& prefs) {
        prefs.options &= ~kOptionLocalBanner;
        prefs.bannerUrl = "http://example.invalid/banner.jpg";
    };
    CServerHarness server(options);
    // Version 0 gets no banner, 150 finds it inside the agreement, and 151 receives it as a
    // transaction of its own once it has agreed.
    struct {
        uint32_t version;
        bool inAgreement;
        bool separate;
    } cases[] = {{0, false, false}, {150, true, false}, {151, false, true}};
    for (const auto& c : cases) {
        auto client = Ready(server);
        ASSERT_TRUE(client->LoginNew("admin", "adminpw", c.version));
        auto agreement = client->WaitFor(kTxShowAgreement);
        ASSERT_TRUE(agreement);
        EXPECT_EQ(agreement->Int(kFldBannerType).has_value(), c.inAgreement) << c.version;
        if (c.inAgreement) {
            EXPECT_EQ(agreement->Int(kFldBannerType), 1);
            EXPECT_EQ(agreement->Text(kFldBannerUrl), "http://example.invalid/banner.jpg");
        }
        ASSERT_TRUE(client->Agree("v", 1));
        // An expected banner gets a generous limit and returns as soon as it arrives. An absent
        // one uses up the whole wait, so that limit is short.
        auto banner = client->WaitFor(kTxServerBanner, c.separate ? 5000 : 200);
        EXPECT_EQ(banner.has_value(), c.separate) << c.version;
        if (banner) {
            // The type is the number 1 inside the agreement, but the four characters "URL ", with
            // the trailing space, in the separate transaction.
            EXPECT_EQ(banner->Text(kFldBannerType), "URL ");
            EXPECT_EQ(banner->Text(kFldBannerUrl), "http://example.invalid/banner.jpg");
        }
    }
}

TEST(Login, ReloadReadsTheAgreementAgain) {
    CServerHarness server(WithAgreement("first"));
    server.AddAccount("member", "pw", "Member", {accReadChat});
    auto before = Ready(server);
    ASSERT_TRUE(before->LoginNew("member", "pw"));
    auto first = before->WaitFor(kTxShowAgreement);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text(kFldData), "first");

    std::filesystem::remove(server.Folder() / "Agreement.txt");
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForLog("Reloaded news"));
    EXPECT_TRUE(server.WaitForLog("no Agreement.txt: logins get none"));
    auto after = Ready(server);
    ASSERT_TRUE(after->LoginNew("member", "pw"));
    auto none = after->WaitFor(kTxShowAgreement);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->Text(kFldData));
    EXPECT_FALSE(none->Int(kFldNoAgreement));
}

// A login of 32 characters is allowed by the account store, but the client record keeps only
// 31 of them. The agreement step and account modification must still find the account that
// was logged in to, not the one named by the first 31 characters.
TEST(Login, ThirtyTwoCharacterLoginKeepsItsOwnAccount) {
    const std::string longLogin(32, 'q');
    const std::string prefix(31, 'q');
    CServerHarness server;
    server.AddAccount(longLogin, "pw", "Long", {accReadChat});
    server.AddAccount(prefix, "secret", "Prefix", CServerHarness::AllPrivileges());

    auto client = Ready(server);
    auto reply = client->LoginNew(longLogin, "pw");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->errorCode, 0u);
    ASSERT_TRUE(client->Agree("long", 1));
    auto access = client->WaitFor(kTxUserAccess);
    ASSERT_TRUE(access);
    // accReadChat (bit 9) only, never the prefix account's full set.
    EXPECT_EQ(access->Text(kFldUserAccess), std::string("\x00\x40\x00\x00\x00\x00\x00\x00", 8));

    // Modifying the long account reaches the client logged in with it.
    auto admin = Ready(server);
    ASSERT_TRUE(admin->LoginOld("admin", "adminpw", "boss", 1));
    STestFields fields;
    fields.Text(kFldUserName, "Long")
        .Text(kFldUserLogin, CTestClient::Complement(longLogin))
        .Text(kFldUserPassword, std::string(1, '\0'))
        .Text(kFldUserAccess, std::string("\x00\x60\x00\x00\x00\x00\x00\x00", 8));
    auto set = admin->Call(kTxSetUser, fields);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->errorCode, 0u) << set->Text(kFldErrorText).value_or("");
    auto changed = client->WaitFor(kTxUserAccess);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->Text(kFldUserAccess), std::string("\x00\x60\x00\x00\x00\x00\x00\x00", 8));
}

namespace {

// A record written before empty passwords were stored without a hash holds an Argon2id hash
// of the empty password: the first login with it replaces that by the form without a hash,
// and later logins need no hash at all.
TEST(Login, AnOldHashOfTheEmptyPasswordIsReplacedAtTheFirstLogin) {
    CServerHarness server;
    server.AddAccount("visitor", "", "Visitor", {accReadChat});
    SAccountRecord record = UAccounts::ReadAccount(server.Folder().Path(), "visitor");
    ASSERT_EQ(record.password, UPassword::kNoPassword);
    char old[crypto_pwhash_STRBYTES] = {};
    ASSERT_EQ(crypto_pwhash_str(old, "", 0, UPassword::kOpsLimit, UPassword::kMemLimit), 0);
    record.password = old;
    UAccounts::WriteAccount(server.Folder().Path(), record);

    for (int round = 0; round < 2; ++round) {
        CTestClient client(server.Port());
        ASSERT_EQ(client.Handshake(), 0);
        auto reply = client.LoginOld("visitor", "", "v", 1);
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_EQ(reply->errorCode, 0u) << "round " << round;
        EXPECT_EQ(UAccounts::ReadAccount(server.Folder().Path(), "visitor").password,
                  UPassword::kNoPassword)
            << "round " << round;
    }
    CTestClient wrong(server.Port());
    ASSERT_EQ(wrong.Handshake(), 0);
    auto refused = wrong.LoginOld("visitor", "guess", "v", 1);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->errorCode, 0u);
}

}  // namespace
