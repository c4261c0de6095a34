// corvane-admin run as a program on a temporary server folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "accounts/UAccounts.h"
#include "platform/UServiceManager.h"
#include "support/AdminTool.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

// Runs init on an empty folder and takes the printed password back through UAccounts::CheckLogin,
// so the tool's output and the stored record are checked against each other.
TEST(CorvaneAdmin, InitMakesTheFoldersAGuestAndAnAdminWithAPrintedPassword) {
    CTempFolder dir;
    SAdminRun init = RunAdmin(dir, "init");
    ASSERT_EQ(init.status, 0) << init.output;
    for (const char* folder : {"Users", "Files", "News"})
        EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;

    std::smatch m;
    // ASSERT and not EXPECT, because m[1] below has a password in it only after a match.
    ASSERT_TRUE(std::regex_search(init.output, m, std::regex("Password for admin: (\\S+)")))
        << init.output;
    std::string password = m[1];
    EXPECT_GE(password.size(), 16u);
    // Stored only hashed.
    EXPECT_EQ(dir.ReadFile("Users/admin/UserData").find(password), std::string::npos);

    auto admin = UAccounts::CheckLogin(dir.Path(), "admin", password);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->access, (SAccessSet{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "admin", ""));

    auto guest = UAccounts::CheckLogin(dir.Path(), "guest", "");
    ASSERT_TRUE(guest);
    // Goes through every bit number instead of the four expected ones, so a privilege given to
    // guest by mistake fails too.
    for (int bit = 0; bit < kAccessBitCount; ++bit) {
        bool expected = bit == accReadChat || bit == accParticipateInChat ||
                        bit == accReadArticles || bit == accDownloadFiles;
        EXPECT_EQ(HasPrivilege(guest->access, bit), expected) << bit;
    }

    // A second init changes no account.
    std::string before = dir.ReadFile("Users/admin/UserData");
    SAdminRun again = RunAdmin(dir, "init");
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("exists"), std::string::npos);
    // Init prints a random password, so unchanged record bytes and a still valid old password show
    // that the second run did not make a new one.
    EXPECT_EQ(dir.ReadFile("Users/admin/UserData"), before);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "admin", password));
}

// Takes accounts from creation to removal. Logins are given in changing letter case (Carol, CAROL,
// carol) and must all reach the one folder Users/carol.
TEST(CorvaneAdmin, AddPasswdListRemove) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);

    // The list applies from left to right: guest sets its four bits, UploadFiles adds one,
    // -ReadChat takes one of guest's away and 40 sets a bit by its number.
    SAdminRun add = RunAdmin(dir,
                             "account add Carol --name 'Carol C\xC3\xA9' --password s3cret "
                             "--privileges guest,UploadFiles,-ReadChat,40");
    ASSERT_EQ(add.status, 0) << add.output;
    ASSERT_TRUE(fs::is_directory(dir / "Users/carol"));
    auto carol = UAccounts::CheckLogin(dir.Path(), "carol", "s3cret");
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->login, "Carol");
    EXPECT_EQ(carol->name, "Carol C\x8E");  // Mac OS Roman in the record
    EXPECT_TRUE(HasPrivilege(carol->access, accUploadFiles));
    EXPECT_TRUE(HasPrivilege(carol->access, accDownloadFiles));
    EXPECT_FALSE(HasPrivilege(carol->access, accReadChat));
    EXPECT_TRUE(HasPrivilege(carol->access, 40));

    // Status 1 is a well-formed command that could not be done, here a login already taken in
    // another letter case; status 2 is a bad command line, which must leave no folder for dave.
    EXPECT_EQ(RunAdmin(dir, "account add CAROL --password x").status, 1);
    EXPECT_EQ(RunAdmin(dir, "account add dave --password x --privileges NoSuchThing").status, 2);
    EXPECT_FALSE(fs::exists(dir / "Users/dave"));

    // A password from standard input, as a script gives it.
    SAdminRun passwd = RunAdmin(dir, "account passwd CAROL", "n3w pass\n");
    ASSERT_EQ(passwd.status, 0) << passwd.output;
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "carol", "n3w pass"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "carol", "s3cret"));
    // A new password must leave the other fields of the record as they were.
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "carol").name, "Carol C\x8E");
    EXPECT_EQ(RunAdmin(dir, "account passwd nobody --password x").status, 1);

    SAdminRun random = RunAdmin(dir, "account add erin --random-password");
    ASSERT_EQ(random.status, 0) << random.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(random.output, m, std::regex("Password for \\S+: (\\S+)")));
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "erin", m[1].str()));

    SAdminRun list = RunAdmin(dir, "account list");
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\nadmin +Administrator +hashed +all\n")))
        << list.output;
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\ncarol +Carol C\xC3\xA9 +hashed +"
                                                          "UploadFiles,DownloadFiles,")))
        << list.output;
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\nguest +Guest +empty ")));

    SAdminRun show = RunAdmin(dir, "account show CAROL");
    ASSERT_EQ(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("name:       Carol C\xC3\xA9\n"), std::string::npos) << show.output;
    // Bit 0 is the top bit of the first byte: 0x60 holds bits 1 and 2, 0x20 in the second byte is
    // bit 10, 0x08 in the third is bit 20 and 0x80 in the sixth is bit 40. ReadChat leaves no
    // trace.
    EXPECT_NE(show.output.find("privileges: 6020080000800000 "), std::string::npos) << show.output;
    // Argon2id hash strings begin with this text, so its absence shows that the hash is not
    // printed.
    EXPECT_EQ(show.output.find("$argon2id"), std::string::npos);

    EXPECT_EQ(RunAdmin(dir, "account remove Carol").status, 0);
    EXPECT_FALSE(fs::exists(dir / "Users/carol"));
    EXPECT_EQ(RunAdmin(dir, "account remove carol").status, 1);
    EXPECT_TRUE(fs::exists(dir / "Users/admin/UserData"));
}

TEST(CorvaneAdmin, UnknownCommandsSuggestTheNearestAndBadLoginsAreRefused) {
    CTempFolder dir;
    SAdminRun typo = RunAdmin(dir, "acount lsit");
    EXPECT_EQ(typo.status, 2);
    // The literal is split because a hex escape runs on through all hex digits that follow and
    // would swallow the first letters of account.
    EXPECT_NE(typo.output.find("did you mean \xE2\x80\x9C"
                               "account list\xE2\x80\x9D"),
              std::string::npos)
        << typo.output;
    EXPECT_NE(RunAdmin(dir, "int").output.find("\xE2\x80\x9Cinit\xE2\x80\x9D"), std::string::npos);

    EXPECT_NE(RunAdmin(dir, "account list").status, 0);  // no Users folder yet
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    EXPECT_EQ(RunAdmin(dir, "account add '' --password x").status, 2);
    EXPECT_EQ(RunAdmin(dir, "account remove ''").status, 2);
    // A record has 32 bytes for the login, so 33 letters are one too many. The tool refuses them,
    // whereas UAccountRecord::BuildFromRequest cuts a login to 32.
    EXPECT_EQ(RunAdmin(dir, "account add " + std::string(33, 'a') + " --password x").status, 1);
    EXPECT_EQ(RunAdmin(dir, "account add bob --password " + std::string(33, 'p')).status, 1);
    // A login of separators names one folder inside Users, never Users or its siblings.
    ASSERT_EQ(RunAdmin(dir, "account add ../Files --password x").status, 0);
    // The leading dot and the slash each become '-', the second dot stays and the letters are
    // lowered: ../Files gives -.-files.
    EXPECT_TRUE(fs::is_directory(dir / "Users/-.-files"));
    // The login .. stands for the folder -. inside Users, which does not exist here, so the
    // command fails and the parent folder is left alone.
    EXPECT_EQ(RunAdmin(dir, "account remove ..").status, 1);
    EXPECT_EQ(RunAdmin(dir, "account remove ../Files").status, 0);
    EXPECT_TRUE(fs::is_directory(dir / "Files"));
    EXPECT_TRUE(fs::is_directory(dir / "Users"));
}

// While a server holds the folder's lock, each writing command says when the server sees the
// change; commands that only read say nothing of it, and without a server nothing is said.
TEST(CorvaneAdmin, WritingCommandsSayWhenARunningServerSeesTheChange) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    const std::string kAtOnce = "from the next login or account request on";
    const std::string kOnReload = "at its next reload";
    EXPECT_EQ(RunAdmin(dir, "account add ann --password x").output.find("A server runs"),
              std::string::npos);

    // No server is started: holding the folder's lock is enough for the tool to report one. It is
    // taken only now because the commands above must run without the note.
    UServiceManager::CFolderLock server;
    ASSERT_TRUE(server.Acquire(dir.Path()));
    struct SCase {
        const char* args;
        const std::string* note;  // nullptr: none expected
    } cases[] = {
        {"account add bob --password x", &kAtOnce},
        {"account passwd bob --password y", &kAtOnce},
        {"account remove bob", &kAtOnce},
        {"prefs set name Shore", &kOnReload},
        {"account list", nullptr},
        {"prefs show", nullptr},
    };
    // The order of the cases matters, since they share one folder: bob must be added before his
    // password is changed, and removed last.
    for (const auto& c : cases) {
        SAdminRun run = RunAdmin(dir, c.args);
        EXPECT_EQ(run.status, 0) << c.args << "\n" << run.output;
        if (c.note)
            EXPECT_NE(run.output.find(*c.note), std::string::npos) << c.args << "\n" << run.output;
        else
            EXPECT_EQ(run.output.find("A server runs"), std::string::npos) << c.args;
    }
}
