// End-to-end tests of the account requests over the real protocol: privileges, the creator's access
// ceiling, the password placeholder and keeping a password, pushing a modified set to logged-in
// clients, the log rows, the error texts, and logins that name no account.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "persistence/UPreferences.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// Packs the listed privilege bits into the raw bytes that the kFldUserAccess field carries and
// that stored records are compared with. An empty list gives a string of zero bytes and not an
// empty string, so Access({}) still sends a full set that grants nothing.
std::string Access(std::initializer_list<int> bits) {
    SAccessSet set{};
    for (int bit : bits) SetPrivilege(set, bit);
    return std::string(set.begin(), set.end());
}

// The fields of a create or modify request.
STestFields AccountFields(const std::string& login, const std::string& password,
                          const std::string& access, const std::string& name = "Some One") {
    STestFields fields;
    fields.Text(kFldUserName, name).Text(kFldUserExtraText, "extra");
    // An empty login or password leaves its field out of the request altogether, which is how the
    // tests send a request without one. A password of std::string(1, '\0') has length 1, so it is
    // not empty here and is sent as one zero byte.
    if (!login.empty()) fields.Text(kFldUserLogin, CTestClient::Complement(login));
    if (!password.empty()) fields.Text(kFldUserPassword, password);
    fields.Text(kFldUserAccess, access);
    return fields;
}

// Asks for a reply, a zero error code and no error text together. A reply that never came counts
// as a failure, so this can be called on the result of Call without a check first.
bool Succeeded(const std::optional<STestTransaction>& reply) {
    return reply && reply->errorCode == 0 && !reply->Text(kFldErrorText);
}

// Reads the record from the server's folder on disk, so a test compares what was really stored and
// not what a reply claims.
SAccountRecord Stored(CServerHarness& server, const std::string& login) {
    return UAccounts::ReadAccount(server.Folder().Path(), login);
}

CServerHarness::SOptions WithAccountLog() {
    CServerHarness::SOptions options;
    // The bit is added with |= so that the other options the harness starts with keep their
    // values.
    options.prefs = [](SPreferences& prefs) { prefs.options |= kOptionLogAccounts; };
    return options;
}

}  // namespace

// Each request is refused without its privilege (with no privileges, and with every other one),
// and its privilege alone is enough to get past the refusal.
TEST(AccountHandlers, EachRequestNeedsItsPrivilegeAndThatBitAloneGrantsIt) {
    CServerHarness server;
    server.AddAccount("nobody", "pw", "Nobody", {accReadChat});
    auto client = CTestClient::LoginAs(server.Port(), "nobody", "pw", "n");
    // The order of the rows matters in the last loop, where the requests get past the refusal: the
    // delete names guest before the read and the modify do. Those two may then find no such
    // account, which is why that loop asks only for a text other than the refusal and not for
    // success.
    struct {
        uint16_t type;
        int privilege;
        STestFields fields;
        const char* refusal;
    } cases[] = {
        {kTxNewUser, accCreateNewUsers, AccountFields("x1", "p", Access({})),
         "You are not allowed to create new users."},
        {kTxDeleteUser, accDeleteUsers,
         STestFields().Text(kFldUserLogin, CTestClient::Complement("guest")),
         "You are not allowed to delete users."},
        {kTxGetUser, accGetUserInformation, STestFields().Text(kFldUserLogin, "guest"),
         "You are not allowed to get user information."},
        {kTxSetUser, accModifyUserInformation, AccountFields("guest", "p", Access({})),
         "You are not allowed to modify user information."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTestClient::ErrorText(client->Call(c.type, c.fields)), c.refusal) << c.type;
    int source = 2;  // one address each: five connections per address at most
    for (const auto& c : cases) {
        // Holding every other privilege shows that no other bit, alone or in combination, stands
        // in for the one the request needs.
        std::vector<int> others;
        for (int bit : CServerHarness::AllPrivileges())
            if (bit != c.privilege) others.push_back(bit);
        const std::string login = "allbut" + std::to_string(c.privilege);
        server.AddAccount(login, "pw", "All But One", others);
        const std::string from = "127.0.0." + std::to_string(source++);
        auto allBut = CTestClient::LoginAs(server.Port(), login, "pw", "n", from.c_str());
        EXPECT_EQ(CTestClient::ErrorText(allBut->Call(c.type, c.fields)), c.refusal) << c.type;
    }
    // Checks that the refused requests had no effect. This has to come before the next loop, whose
    // create request is accepted and makes x1.
    EXPECT_TRUE(server.Folder().Exists("Users/guest/UserData"));
    EXPECT_FALSE(server.Folder().Exists("Users/x1"));
    for (const auto& c : cases) {
        const std::string login = "only" + std::to_string(c.privilege);
        server.AddAccount(login, "pw", "Only One", {c.privilege});
        const std::string from = "127.0.0." + std::to_string(source++);
        auto only = CTestClient::LoginAs(server.Port(), login, "pw", "n", from.c_str());
        EXPECT_NE(CTestClient::ErrorText(only->Call(c.type, c.fields)), c.refusal) << c.type;
    }
    // The new account asks for an empty access set, so a creator that holds nothing but
    // accCreateNewUsers stays within its own access and the account is really made.
    EXPECT_TRUE(server.Folder().Exists("Users/x1/UserData"));
}

TEST(AccountHandlers, CreatorCannotGrantMoreAccessThanItHoldsExceptNoAgreement) {
    CServerHarness server;
    const std::initializer_list<int> own = {accCreateNewUsers, accDownloadFiles, accReadChat};
    server.AddAccount("creator", "pw", "Creator", own);
    auto client = CTestClient::LoginAs(server.Port(), "creator", "pw", "n");
    // The rows go from a set equal to the creator's, through a smaller one, to sets with one bit
    // too many. accNoAgreement is not among the creator's bits and is still accepted, while bit
    // 50, which the creator does not hold either, is refused like accUploadFiles.
    struct {
        const char* login;
        std::string access;
        bool created;
    } cases[] = {
        {"same", Access(own), true},
        {"less", Access({accReadChat}), true},
        {"noagree", Access({accReadChat, accNoAgreement}), true},
        {"more", Access({accReadChat, accUploadFiles}), false},
        {"unused", Access({accReadChat, 50}), false},
    };
    for (const auto& c : cases) {
        auto reply = client->Call(kTxNewUser, AccountFields(c.login, "secret", c.access));
        if (c.created) {
            EXPECT_TRUE(Succeeded(reply)) << c.login << ": " << CTestClient::ErrorText(reply);
            const SAccountRecord record = Stored(server, c.login);
            // The stored set must equal the requested one byte for byte: an accepted request is
            // not trimmed to the creator's own bits, so accNoAgreement is still there in the
            // "noagree" account.
            EXPECT_EQ(std::string(record.access.begin(), record.access.end()), c.access);
            EXPECT_EQ(record.name, "Some One");
            EXPECT_EQ(record.extraText, "extra");
            EXPECT_TRUE(UAccountRecord::PasswordMatches(record, "secret"));
        } else {
            EXPECT_EQ(CTestClient::ErrorText(reply),
                      "Cannot create user with more access than yourself.")
                << c.login;
            // The refusal must come before anything is written, so not even an empty folder may be
            // left behind.
            EXPECT_FALSE(server.Folder().Exists(std::string("Users/") + c.login)) << c.login;
        }
    }
}

TEST(AccountHandlers, ModifierCannotGrantMoreAccessThanItHolds) {
    CServerHarness server;
    const std::initializer_list<int> own = {accModifyUserInformation, accReadChat};
    server.AddAccount("mod", "pw", "Mod", own);
    auto client = CTestClient::LoginAs(server.Port(), "mod", "pw", "n");
    // Giving its own account every privilege is refused and changes nothing.
    auto reply = client->Call(kTxSetUser, AccountFields("mod", "pw", std::string(8, '\xFF')));
    EXPECT_EQ(CTestClient::ErrorText(reply), "Cannot modify user with more access than yourself.");
    // The stored set has to be read before the accepted change below. That change replaces the
    // account's own set with accReadChat and accNoAgreement, which takes accModifyUserInformation
    // away from it, so it must stay the last request of this test.
    const SAccessSet stored = Stored(server, "mod").access;
    EXPECT_EQ(std::string(stored.begin(), stored.end()), Access(own));
    EXPECT_TRUE(Succeeded(client->Call(
        kTxSetUser, AccountFields("mod", "pw", Access({accReadChat, accNoAgreement})))));
}

TEST(AccountHandlers, CreatingAnExistingLoginFailsAndKeepsTheOldRecord) {
    CServerHarness server;
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    ASSERT_TRUE(
        Succeeded(admin->Call(kTxNewUser, AccountFields("Bob", "pw", Access({}), "First"))));
    // The first account was created as "Bob" and this one asks for "bob". Logins that differ only
    // in case name the same account, so the second request must collide.
    auto again = admin->Call(kTxNewUser, AccountFields("bob", "other", Access({}), "Second"));
    // \xD2 and \xD3 are the curly quotes in Mac Roman. The literal is split after \xD2 because a
    // hex escape takes in every hex digit that follows, and the b of "bob" is one.
    EXPECT_EQ(CTestClient::ErrorText(again),
              "Cannot create user \xD2"
              "bob\xD3 because there is already a user with that login.");
    const SAccountRecord record = Stored(server, "bob");
    EXPECT_EQ(record.name, "First");
    EXPECT_TRUE(UAccountRecord::PasswordMatches(record, "pw"));
}

TEST(AccountHandlers, ReadShowsAPlaceholderAndModifyKeepsThePasswordOnOneZeroByte) {
    CServerHarness server;
    server.AddAccount("withpw", "secret", "With Password", {accReadChat, accDownloadFiles});
    server.AddAccount("nopw", "", "No Password", {accReadChat});
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");

    // The read request carries the login as plain text, while the reply below returns it
    // complemented, the form that create and modify requests send.
    auto read = admin->Call(kTxGetUser, STestFields().Text(kFldUserLogin, "withpw"));
    ASSERT_TRUE(Succeeded(read)) << CTestClient::ErrorText(read);
    EXPECT_EQ(read->Text(kFldUserName), "With Password");
    EXPECT_EQ(read->Text(kFldUserLogin), CTestClient::Complement("withpw"));
    // The reply shows a fixed "x" in place of the password, so a client learns that there is one
    // but not what it is.
    EXPECT_EQ(read->Text(kFldUserPassword), "x");
    EXPECT_EQ(read->Text(kFldUserAccess), Access({accReadChat, accDownloadFiles}));
    EXPECT_FALSE(read->Text(kFldUserExtraText));

    auto empty = admin->Call(kTxGetUser, STestFields().Text(kFldUserLogin, "nopw"));
    ASSERT_TRUE(Succeeded(empty));
    // For an account without a password the field is missing and not just empty, which lets a
    // client tell the two kinds of account apart.
    EXPECT_FALSE(empty->Field(kFldUserPassword));

    // Sending the record back with a password of one zero byte keeps the stored password.
    auto keep = admin->Call(kTxSetUser, AccountFields("withpw", std::string(1, '\0'),
                                                      Access({accReadChat}), "Renamed"));
    ASSERT_TRUE(Succeeded(keep)) << CTestClient::ErrorText(keep);
    // Name and access must change while the password stays, which shows that the zero byte holds
    // back the password alone and not the rest of the modification.
    SAccountRecord record = Stored(server, "withpw");
    EXPECT_EQ(record.name, "Renamed");
    EXPECT_EQ(std::string(record.access.begin(), record.access.end()), Access({accReadChat}));
    EXPECT_TRUE(UAccountRecord::PasswordMatches(record, "secret"));
    CTestClient::LoginAs(server.Port(), "withpw", "secret", "n");

    // Any other password replaces it.
    ASSERT_TRUE(Succeeded(admin->Call(kTxSetUser, AccountFields("WITHPW", "fresh", Access({})))));
    // The modification was sent for "WITHPW" and is found under "withpw", so it changed the
    // existing account.
    record = Stored(server, "withpw");
    EXPECT_TRUE(UAccountRecord::PasswordMatches(record, "fresh"));
    EXPECT_FALSE(UAccountRecord::PasswordMatches(record, "secret"));
}

TEST(AccountHandlers, MissingAccountsAreNamedWithTheLoweredLogin) {
    CServerHarness server;
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    // Delete and modify lower the login before they look it up, so "GHOST" comes back as "ghost"
    // in the text. Modify is tried with a new password and with the zero byte that keeps the old
    // one, and both must give the same answer.
    struct {
        uint16_t type;
        STestFields fields;
        const char* text;
    } cases[] = {
        {kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement("GHOST")),
         "No user with login \xD2"
         "ghost\xD3."},
        {kTxSetUser, AccountFields("Ghost", "p", Access({})),
         "No user with login \xD2"
         "ghost\xD3."},
        {kTxSetUser, AccountFields("Ghost", std::string(1, '\0'), Access({})),
         "No user with login \xD2"
         "ghost\xD3."},
        // Read takes the login as it is sent.
        {kTxGetUser, STestFields().Text(kFldUserLogin, "Ghost"),
         "No user with login \xD2"
         "Ghost\xD3."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTestClient::ErrorText(admin->Call(c.type, c.fields)), c.text) << c.type;
    // A modification of a missing account must not create it.
    EXPECT_FALSE(server.Folder().Exists("Users/ghost"));
}

TEST(AccountHandlers, EmptyLoginNamesNoAccountAndLeavesUsersAlone) {
    CServerHarness server;
    server.AddAccount("keep", "pw", "Keep", {accReadChat});
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    // With no login the text has nothing between its quotes. A delete or read without the login
    // field and a modify without it must all end here, and not at the Users folder itself, which
    // an empty name appended to its path would give.
    const std::string noUser = "No user with login \xD2\xD3.";
    struct {
        uint16_t type;
        STestFields fields;
    } cases[] = {
        {kTxDeleteUser, STestFields()},
        {kTxDeleteUser, STestFields().Text(kFldUserName, "x")},
        {kTxGetUser, STestFields()},
        {kTxSetUser, AccountFields("", "p", Access({}))},
        {kTxSetUser, AccountFields("", std::string(1, '\0'), Access({}))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CTestClient::ErrorText(admin->Call(c.type, c.fields)), noUser) << c.type;

    // Logins that try to reach Users itself or its siblings name no folder of theirs.
    for (const std::string login : {".", "..", "../files", "/", "keep/userdata", "../news"}) {
        // Each login in the list is already in lower case, so the lowering that delete applies
        // leaves it as it is and the text can be compared with the login as sent.
        const std::string text = CTestClient::ErrorText(admin->Call(
            kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement(login))));
        EXPECT_EQ(text, "No user with login \xD2" + login + "\xD3.") << login;
    }

    // Creating an account needs a login that names a folder.
    auto create = admin->Call(kTxNewUser, AccountFields("", "p", Access({})));
    // Only the start of the text is compared: rfind with position 0 matches nowhere but at the
    // beginning. What follows the carriage return is left open.
    EXPECT_EQ(CTestClient::ErrorText(create).rfind("Cannot create user \xD2\xD3:\r", 0), 0u)
        << CTestClient::ErrorText(create);

    for (const char* path : {"Users", "Users/keep/UserData", "Users/admin/UserData",
                             "Users/guest/UserData", "Prefs", "Files", "News"}) {
        EXPECT_TRUE(server.Folder().Exists(path)) << path;
    }
    // The first check allows 100 ms for a late row to turn up. That wait has covered the second
    // check as well, so it needs only 1 ms.
    EXPECT_FALSE(server.WaitForLog("Delete user", 100));
    EXPECT_FALSE(server.WaitForLog("Modify user", 1));
}

TEST(AccountHandlers, ChangesAreLoggedToTheWindowAndTheAccountLog) {
    CServerHarness server(WithAccountLog());
    // The three changes spell the login "carol", "Carol" and "CAROL", while the rows expected
    // below all have "carol", so the log must show the lowered login.
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "boss");
    ASSERT_TRUE(Succeeded(admin->Call(kTxNewUser, AccountFields("carol", "pw", Access({})))));
    ASSERT_TRUE(Succeeded(admin->Call(kTxSetUser, AccountFields("Carol", "pw2", Access({})))));
    ASSERT_TRUE(Succeeded(admin->Call(
        kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement("CAROL")))));
    EXPECT_FALSE(server.Folder().Exists("Users/carol"));
    // A read is not logged; a failed request neither.
    ASSERT_TRUE(Succeeded(admin->Call(kTxGetUser, STestFields().Text(kFldUserLogin, "guest"))));
    // The account is already gone, so this delete fails and must add no row to the log, which the
    // count at the end confirms.
    ASSERT_FALSE(Succeeded(admin->Call(
        kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement("carol")))));

    // The window log is UTF-8, so its curly quotes take three bytes each, unlike the single bytes
    // in reply texts. The literals are split because the c of "carol" would otherwise be read as
    // part of the hex escape.
    EXPECT_TRUE(
        server.WaitForLog("Create user \xE2\x80\x9C"
                          "carol\xE2\x80\x9D"));
    EXPECT_TRUE(
        server.WaitForLog("Modify user \xE2\x80\x9C"
                          "carol\xE2\x80\x9D"));
    EXPECT_TRUE(
        server.WaitForLog("Delete user \xE2\x80\x9C"
                          "carol\xE2\x80\x9D"));

    const std::string log = server.Folder().ReadFile("Account Log.txt");
    ASSERT_EQ(log.rfind("Date/time\tAddress\tAccount\tName\tAction\tAffected Account\n", 0), 0u)
        << log;
    size_t rows = 0;
    for (const char* action :
         {"\t127.0.0.1\tadmin\tboss\tCreate\tcarol\n", "\t127.0.0.1\tadmin\tboss\tModify\tcarol\n",
          "\t127.0.0.1\tadmin\tboss\tDelete\tcarol\n"}) {
        EXPECT_NE(log.find(action), std::string::npos) << action << "\n" << log;
    }
    // Four line ends are the header and one row each for create, modify and delete. A row for the
    // read or for the failed delete would make it five.
    for (char ch : log) rows += ch == '\n';
    EXPECT_EQ(rows, 4u) << log;
}

TEST(AccountHandlers, ModifyPushesTheNewSetToClientsOfThatLoginAtOnce) {
    CServerHarness server;
    server.AddAccount("staff", "pw", "Staff", {accReadChat, accUseAnyName});
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    // The same account is logged in twice, once as "STAFF", so the push has to reach every client
    // of the login whatever the case it was typed in. The guest client is there to show that
    // others get nothing.
    auto first = CTestClient::LoginAs(server.Port(), "staff", "pw", "one");
    auto second = CTestClient::LoginAs(server.Port(), "STAFF", "pw", "two");
    auto other = CTestClient::LoginAs(server.Port(), "guest", "", "n");
    // Every client receives its access set at login as well. That notice is awaited and the list
    // cleared, or the waits below could be met by the old set instead of the pushed one.
    for (auto* c : {first.get(), second.get(), other.get()}) {
        ASSERT_TRUE(c->WaitFor(kTxUserAccess));
        c->Notices().clear();
    }
    // Without accGetUserInformation the read is refused...
    EXPECT_EQ(
        CTestClient::ErrorText(first->Call(kTxGetUser, STestFields().Text(kFldUserLogin, "guest"))),
        "You are not allowed to get user information.");

    // The new set adds accGetUserInformation and drops accUseAnyName, so the push must carry the
    // whole replaced set and not just the added bit.
    const std::string granted = Access({accReadChat, accGetUserInformation});
    ASSERT_TRUE(Succeeded(admin->Call(kTxSetUser, AccountFields("Staff", "pw", granted))));
    for (auto* c : {first.get(), second.get()}) {
        auto pushed = c->WaitFor(kTxUserAccess);
        ASSERT_TRUE(pushed);
        EXPECT_EQ(pushed->Text(kFldUserAccess), granted);
    }
    EXPECT_FALSE(other->Receives(kTxUserAccess, 200));
    // ...and allowed right after, with no change seen by others.
    EXPECT_TRUE(Succeeded(first->Call(kTxGetUser, STestFields().Text(kFldUserLogin, "guest"))));
    EXPECT_FALSE(other->Receives(kTxUserChanged, 100));
}

TEST(AccountHandlers, StoreFailuresCarryTheErrorsTexts) {
    CServerHarness server;
    server.AddAccount("short", "pw", "Short", {});
    // A record one byte short cannot be read (1/8).
    const std::string bytes = server.Folder().ReadFile("Users/short/UserData");
    server.Folder().WriteFile("Users/short/UserData", bytes.substr(0, bytes.size() - 1));
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    // The read repeats "Short" as it was sent, while modify names the lowered "short". The modify
    // row uses the zero-byte password because keeping the stored password means reading the
    // damaged record first.
    struct {
        uint16_t type;
        STestFields fields;
        std::string prefix;
    } cases[] = {
        {kTxGetUser, STestFields().Text(kFldUserLogin, "Short"),
         "Cannot read user \xD2Short\xD3:\r"},
        {kTxSetUser, AccountFields("short", std::string(1, '\0'), Access({})),
         "Cannot read user \xD2short\xD3:\r"},
    };
    for (const auto& c : cases) {
        const std::string text = CTestClient::ErrorText(admin->Call(c.type, c.fields));
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_NE(text.find("\rID 1/8"), std::string::npos) << text;
        // The text carries the cause and the error number besides its prefix, and must still fit
        // in 1024 bytes.
        EXPECT_LE(text.size(), 1024u);
    }
}

TEST(AccountHandlers, ClientsOfADeletedAccountStayConnected) {
    CServerHarness server;
    server.AddAccount("temp", "pw", "Temp", {accReadChat});
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "n");
    auto user = CTestClient::LoginAs(server.Port(), "temp", "pw", "n");
    ASSERT_TRUE(Succeeded(admin->Call(
        kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement("temp")))));
    EXPECT_FALSE(server.Folder().Exists("Users/temp"));
    // The deletion must not close the connection within 200 ms, and the request after it shows
    // that the session is still served and not merely left open.
    EXPECT_FALSE(user->WaitClosed(200));
    auto list = user->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->errorCode, 0u);
    // A second delete finds nothing.
    EXPECT_EQ(
        CTestClient::ErrorText(admin->Call(
            kTxDeleteUser, STestFields().Text(kFldUserLogin, CTestClient::Complement("temp")))),
        "No user with login \xD2temp\xD3.");
}
