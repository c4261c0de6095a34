// corvane-admin run as a program on a temporary server folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "platform/UServiceManager.h"
#include "support/AdminTool.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

// Reads the generated password from the tool's output and logs in with it through UAccounts, so
// the printed text and the stored record are checked against each other.
TEST(CorvaneAdmin, InitMakesTheFoldersAGuestAndAnAdminWithAPrintedPassword) {
    CTempFolder dir;
    SAdminRun init = RunAdmin(dir, "init");
    ASSERT_EQ(init.status, 0) << init.output;
    for (const char* folder : {"Users", "Files", "News"})
        EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;

    // \S+ takes everything up to the next white space, so the test relies on the password
    // containing none and being followed by a space or line end.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(init.output, m, std::regex("Password for admin: (\\S+)")))
        << init.output;
    std::string password = m[1];
    EXPECT_GE(password.size(), 16u);
    // Stored only hashed.
    EXPECT_EQ(dir.ReadFile("Users/admin/UserData").find(password), std::string::npos);

    auto admin = UAccounts::CheckLogin(dir.Path(), "admin", password);
    ASSERT_TRUE(admin);
    // Eight bytes of 0xFF: all 64 privilege bits, named or not.
    EXPECT_EQ(admin->access, (SAccessSet{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // The empty password must fail here, since the same call succeeds for guest just below.
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "admin", ""));

    auto guest = UAccounts::CheckLogin(dir.Path(), "guest", "");
    ASSERT_TRUE(guest);
    // Walks every bit instead of just the four expected ones, so a privilege granted by mistake
    // fails too, with its number in the message.
    for (int bit = 0; bit < kAccessBitCount; ++bit) {
        bool expected = bit == accReadChat || bit == accParticipateInChat ||
                        bit == accReadArticles || bit == accDownloadFiles;
        EXPECT_EQ(HasPrivilege(guest->access, bit), expected) << bit;
    }

    // A second init changes no account.
    std::string before = dir.ReadFile("Users/admin/UserData");
    // Comparing the whole record, not just the login, also catches a password that was hashed
    // again or a rewritten privilege.
    SAdminRun again = RunAdmin(dir, "init");
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_NE(again.output.find("exists"), std::string::npos);
    EXPECT_EQ(dir.ReadFile("Users/admin/UserData"), before);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "admin", password));
}

// Follows one account through add, passwd, list, show and remove, spelling its login in different
// cases on the way. Status 1 marks a well-formed command that cannot be carried out, status 2 a
// command that is itself wrong.
TEST(CorvaneAdmin, AddPasswdListRemove) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);

    // The list is applied item by item: guest's four privileges, plus UploadFiles, minus ReadChat,
    // plus bit 40 given by number. That leaves five. The last argument is the tool's standard
    // input.
    SAdminRun add = RunAdmin(dir,
                             "account add Carol --name 'Carol C\xC3\xA9' "
                             "--privileges guest,UploadFiles,-ReadChat,40",
                             "s3cret\n");
    ASSERT_EQ(add.status, 0) << add.output;
    // The folder name is the login in lower case, while the record below keeps the spelling
    // "Carol". That is why CAROL finds the same account later.
    ASSERT_TRUE(fs::is_directory(dir / "Users/carol"));
    auto carol = UAccounts::CheckLogin(dir.Path(), "carol", "s3cret");
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->login, "Carol");
    // The two UTF-8 bytes C3 A9 of the command line become the single byte 8E; list and show must
    // turn it back.
    EXPECT_EQ(carol->name, "Carol C\x8E");  // Mac OS Roman in the record
    EXPECT_TRUE(HasPrivilege(carol->access, accUploadFiles));
    EXPECT_TRUE(HasPrivilege(carol->access, accDownloadFiles));
    EXPECT_FALSE(HasPrivilege(carol->access, accReadChat));
    EXPECT_TRUE(HasPrivilege(carol->access, 40));

    EXPECT_EQ(RunAdmin(dir, "account add CAROL", "x\n").status, 1);
    // An unknown privilege is found before anything is written, so no folder is left behind.
    EXPECT_EQ(RunAdmin(dir, "account add dave --privileges NoSuchThing", "x\n").status, 2);
    EXPECT_FALSE(fs::exists(dir / "Users/dave"));

    // A password from standard input, as a script gives it.
    SAdminRun passwd = RunAdmin(dir, "account passwd CAROL", "n3w pass\n");
    ASSERT_EQ(passwd.status, 0) << passwd.output;
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "carol", "n3w pass"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "carol", "s3cret"));
    // Changing the password rewrites the record, so the other fields must come through as they
    // were.
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "carol").name, "Carol C\x8E");
    EXPECT_EQ(RunAdmin(dir, "account passwd nobody", "x\n").status, 1);

    SAdminRun random = RunAdmin(dir, "account add erin --random-password");
    ASSERT_EQ(random.status, 0) << random.output;
    std::smatch m;
    // Here the login is left open as \S+; the capture is the password, which must work as printed.
    ASSERT_TRUE(std::regex_search(random.output, m, std::regex("Password for \\S+: (\\S+)")));
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "erin", m[1].str()));

    SAdminRun list = RunAdmin(dir, "account list");
    ASSERT_EQ(list.status, 0) << list.output;
    // The line breaks at both ends tie the pattern to one whole row, so "all" has to be the entire
    // privilege column.
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\nadmin +Administrator +hashed +all\n")))
        << list.output;
    // The pattern stops after the second privilege and its comma, so the rest of the row is left
    // open. The order is the tool's: UploadFiles was named after guest's set, yet stands first.
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\ncarol +Carol C\xC3\xA9 +hashed +"
                                                          "UploadFiles,DownloadFiles,")))
        << list.output;
    // The guest account has no password, which the list shows as "empty" where the others say
    // "hashed".
    EXPECT_TRUE(std::regex_search(list.output, std::regex("\nguest +Guest +empty ")));

    SAdminRun show = RunAdmin(dir, "account show CAROL");
    ASSERT_EQ(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("name:       Carol C\xC3\xA9\n"), std::string::npos) << show.output;
    // The same five privileges as eight hex bytes, with bits counted from the top of the first
    // byte. 60 holds two, 20 and 08 one each, and the 80 in the sixth byte is bit 40 (5 * 8 + 0).
    EXPECT_NE(show.output.find("privileges: 6020080000800000 "), std::string::npos) << show.output;
    // Even the hash must stay out of the output.
    EXPECT_EQ(show.output.find("$argon2id"), std::string::npos);

    EXPECT_EQ(RunAdmin(dir, "account remove Carol").status, 0);
    EXPECT_FALSE(fs::exists(dir / "Users/carol"));
    // Already gone, so a second removal fails; the admin record checked next shows that the first
    // took just the one folder.
    EXPECT_EQ(RunAdmin(dir, "account remove carol").status, 1);
    EXPECT_TRUE(fs::exists(dir / "Users/admin/UserData"));
}

// Covers what is wrong before an account is touched: misspelt commands, empty or overlong input,
// and logins that look like paths.
TEST(CorvaneAdmin, UnknownCommandsSuggestTheNearestAndBadLoginsAreRefused) {
    CTempFolder dir;
    SAdminRun typo = RunAdmin(dir, "acount lsit");
    EXPECT_EQ(typo.status, 2);
    // Both misspelt words are corrected together, in curly quotes given as UTF-8 bytes. The
    // literal is split after \x9C because the "a" of "account" is a hex digit and would be read as
    // part of the escape.
    EXPECT_NE(typo.output.find("did you mean \xE2\x80\x9C"
                               "account list\xE2\x80\x9D"),
              std::string::npos)
        << typo.output;
    // No split is needed here, as "i" is not a hex digit.
    EXPECT_NE(RunAdmin(dir, "int").output.find("\xE2\x80\x9Cinit\xE2\x80\x9D"), std::string::npos);

    // Any failure will do here; the exact status is left open.
    EXPECT_NE(RunAdmin(dir, "account list").status, 0);  // no Users folder yet
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    // An empty login counts as a wrong command (2), whereas the 33-character login and password
    // below are refused with 1.
    EXPECT_EQ(RunAdmin(dir, "account add ''", "x\n").status, 2);
    EXPECT_EQ(RunAdmin(dir, "account remove ''").status, 2);
    EXPECT_EQ(RunAdmin(dir, "account add " + std::string(33, 'a'), "x\n").status, 1);
    EXPECT_EQ(RunAdmin(dir, "account add bob", std::string(33, 'p') + "\n").status, 1);
    // A login of separators names one folder inside Users, never Users or its siblings.
    ASSERT_EQ(RunAdmin(dir, "account add ../Files", "x\n").status, 0);
    // The folder name for "../Files": the leading dot and the slash become "-", the second dot
    // stays, and letters are lowered.
    EXPECT_TRUE(fs::is_directory(dir / "Users/-.-files"));
    // ".." is looked up as an account, finds none and ends with 1, without reaching the server
    // folder itself.
    EXPECT_EQ(RunAdmin(dir, "account remove ..").status, 1);
    EXPECT_EQ(RunAdmin(dir, "account remove ../Files").status, 0);
    // The real Files folder, which the login spelled as a path, must survive the removal.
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
    // Run before the lock is taken: the same kind of command must not mention a server.
    EXPECT_EQ(RunAdmin(dir, "account add ann", "x\n").output.find("A server runs"),
              std::string::npos);

    // This process holds the lock, as a running server would, until the test ends. The tool runs
    // as another process and sees the folder taken.
    UServiceManager::CFolderLock server;
    ASSERT_TRUE(server.Acquire(dir.Path()));
    // One row per command. The rows depend on their order: bob is added, given a new password and
    // then removed, so each must succeed for the next to work.
    struct SCase {
        const char* args;
        const std::string* note;  // nullptr: none expected
        const char* input = "";
    } cases[] = {
        {"account add bob", &kAtOnce, "x\n"},
        {"account passwd bob", &kAtOnce, "y\n"},
        {"account remove bob", &kAtOnce},
        {"prefs set name Shore", &kOnReload},
        {"account list", nullptr},
        {"prefs show", nullptr},
    };
    for (const auto& c : cases) {
        SAdminRun run = RunAdmin(dir, c.args, c.input);
        EXPECT_EQ(run.status, 0) << c.args << "\n" << run.output;
        // Account changes and preference changes are announced with different words, so the note
        // is compared by its text and not just by its presence.
        if (c.note)
            EXPECT_NE(run.output.find(*c.note), std::string::npos) << c.args << "\n" << run.output;
        else
            EXPECT_EQ(run.output.find("A server runs"), std::string::npos) << c.args;
    }
}

// A password on the command line is seen by every user of the machine (ps): the tool takes it
// from a file, standard input or the prompt, and refuses the option that would show it.
TEST(CorvaneAdmin, PasswordsComeFromAFileOrStandardInputNeverTheCommandLine) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    // Covers the value as a separate word and after "=", and passwd as well as add.
    for (const char* args : {"account add bob --password x", "account add bob --password=x",
                             "account passwd admin --password x"}) {
        // A usable password waits on standard input, so status 2 can only come from the option and
        // not from a missing password.
        SAdminRun run = RunAdmin(dir, args, "y\n");
        EXPECT_EQ(run.status, 2) << args;
        EXPECT_NE(run.output.find("not taken on the command line"), std::string::npos)
            << run.output;
    }
    EXPECT_FALSE(fs::exists(dir / "Users/bob"));

    // The second line must not become part of the password: the login below works with the first
    // line alone, without its line end.
    dir.WriteFile("pw", "fr0m a file\nsecond line\n");
    ASSERT_EQ(RunAdmin(dir, "account add bob --password-file '" + (dir / "pw") + "'").status, 0);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "bob", "fr0m a file"));
    // A file that cannot be read fails with 1, and the old password must still work afterwards, so
    // nothing was changed to an empty one.
    SAdminRun missing = RunAdmin(dir, "account passwd bob --password-file /nonexistent/pw");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "bob", "fr0m a file"));
}

// The same names as corvane-client: "rm" for "remove".
TEST(CorvaneAdmin, RmIsRemove) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    ASSERT_EQ(RunAdmin(dir, "account add bob", "x\n").status, 0);
    SAdminRun rm = RunAdmin(dir, "account rm bob");
    EXPECT_EQ(rm.status, 0) << rm.output;
    EXPECT_FALSE(fs::exists(dir / "Users/bob"));
}

// Starts both tools directly through a shell, without RunAdmin, since corvane-dump is covered too.
TEST(CorvaneAdmin, HelpAndVersionAnswerWithStatusZero) {
    CTempFolder dir;
    for (const char* tool : {"corvane-admin", "corvane-dump"}) {
        for (const char* option : {"--help", "-h", "--version"}) {
            std::string command = std::string(CORVANE_BINARY_DIR) + "/" + tool + " " + option;
            // Error output is thrown away, so the help text must arrive on standard output to be
            // found.
            FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string out;
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            // pclose returns a wait status, not an exit code: WIFEXITED has to hold before
            // WEXITSTATUS means anything.
            int status = ::pclose(pipe);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
            // Version output is compared whole, name and line break included, so this text has to
            // change along with the version the tools print. Help is only searched for its usage
            // line.
            if (std::string(option) == "--version")
                EXPECT_EQ(out, std::string(tool) + " 1.5.5\n") << command;
            else
                EXPECT_NE(out.find("usage: " + std::string(tool)), std::string::npos) << command;
        }
    }
    // Nothing was made in the current folder or the -d folder.
    EXPECT_EQ(RunAdmin(dir, "--version").status, 0);
    EXPECT_FALSE(fs::exists(dir / "Users"));
}

// A creation killed between making the account folder and linking its record leaves a folder
// without a record. The store takes such a folder over as free; so does the tool, and check
// names it for what it is instead of damage.
TEST(CorvaneAdmin, AnAccountWhoseCreationWasCutIsMadeAgainInItsFolder) {
    // Creating the bare folder by hand gives the state an interrupted creation leaves, without
    // having to kill the tool at the right moment.
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    fs::create_directory(dir / "Users/dave");

    SAdminRun check = RunAdmin(dir, "check");
    // An unfinished account is reported but does not count as damage, so check still ends with 0.
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("Users/dave/UserData: unfinished"), std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("No damage found"), std::string::npos) << check.output;
    SAdminRun list = RunAdmin(dir, "account list");
    EXPECT_NE(list.output.find("unfinished"), std::string::npos) << list.output;

    SAdminRun passwd = RunAdmin(dir, "account passwd dave", "x\n");
    // passwd does not complete the account: it fails and points to the command that does.
    EXPECT_EQ(passwd.status, 1);
    EXPECT_NE(passwd.output.find("account add dave"), std::string::npos) << passwd.output;

    // The capital letter shows that "Dave" is matched to the existing folder "dave".
    SAdminRun add = RunAdmin(dir, "account add Dave", "n3w\n");
    ASSERT_EQ(add.status, 0) << add.output;
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "dave", "n3w"));
    EXPECT_EQ(RunAdmin(dir, "account add dave", "x\n").status, 1);  // now it exists
    // With its record in place the folder is an ordinary account, and check no longer mentions it.
    EXPECT_EQ(RunAdmin(dir, "check").output.find("unfinished"), std::string::npos);
}

// Run as root (sudo corvane-admin on a packaged server's folder), every file and folder the
// tool writes keeps the owner of the file it replaces, or takes the server folder's: a root
// 0600 record would be unreadable to the server's own user.
TEST(CorvaneAdmin, RunAsRootWrittenFilesKeepTheServerFoldersOwner) {
    // Only root may give files to another user, so without it neither the setup nor the checks are
    // possible.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    CTempFolder dir;
    // User and group differ from each other, so that mixing the two up would be noticed.
    constexpr uid_t kUid = 43210;
    constexpr gid_t kGid = 43211;
    // Must come before init, because new files take the owner the server folder has at that
    // moment.
    ASSERT_EQ(::chown(dir.Path().c_str(), kUid, kGid), 0);
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    // The commands from here to the ban each write a different kind of file or replace an existing
    // one, so the walk below sees new as well as rewritten files.
    ASSERT_EQ(RunAdmin(dir, "account add bob", "x\n").status, 0);
    ASSERT_EQ(RunAdmin(dir, "account passwd admin", "y\n").status, 0);
    ASSERT_EQ(RunAdmin(dir, "prefs set name Shore").status, 0);
    ASSERT_EQ(RunAdmin(dir, "prefs set web on").status, 0);  // the side settings file
    ASSERT_TRUE(dir.Exists("Settings.conf"));
    ASSERT_EQ(RunAdmin(dir, "ban add 192.0.2.7 --reason test").status, 0);
    int seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
        // lstat looks at the entry itself, so a symbolic link would be judged by its own owner and
        // not by its target's.
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid) << entry.path();
        EXPECT_EQ(st.st_gid, kGid) << entry.path();
        ++seen;
    }
    // Without a lower bound a walk that found nothing would pass, as no ownership check would have
    // run.
    EXPECT_GE(seen, 10);

    // A record someone else owns keeps that owner.
    ASSERT_EQ(::chown((dir / "Users/bob/UserData").c_str(), kUid + 5, kGid + 5), 0);
    ASSERT_EQ(RunAdmin(dir, "account passwd bob", "z\n").status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Users/bob/UserData").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid + 5);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "bob", "z"));
}

// Bans from the command line: written to Banned the way the server writes it (the old list in
// Banned.bak), permanent or timed, one entry per address, listed with their kind.
TEST(CorvaneAdmin, BanAddListRemove) {
    // Reads the list back through UBans, the tool's own output and the raw file, so that each step
    // is checked independently of the command that wrote it.
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    ASSERT_EQ(RunAdmin(dir, "ban add 192.0.2.7 --reason 'spam bot'").status, 0);
    SAdminRun timed = RunAdmin(dir, "ban add 198.51.100.1 --for 2h");
    ASSERT_EQ(timed.status, 0) << timed.output;
    // "until 20" matches the first two digits of the year, which avoids working out the end time
    // here.
    EXPECT_NE(timed.output.find("until 20"), std::string::npos) << timed.output;

    auto list = UBans::ReadBanList(dir.Path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].state, UBans::kStateInForce);
    EXPECT_EQ(list[0].reason, "spam bot");
    EXPECT_EQ(UBans::LoadBanAddresses(dir.Path()), (std::vector<uint32_t>{0xC0000207}));
    EXPECT_EQ(list[1].state, UBans::kStateTimed);
    auto end = UBans::TimedBanEnd(list[1]);
    ASSERT_TRUE(end);
    // Taken after the command ran, so the end, 2 h = 7200 s from the start of the ban, cannot lie
    // beyond now + 7200. The lower bound allows the run 100 s of delay.
    int64_t now = ::time(nullptr);
    EXPECT_GT(*end, now + 7100);
    EXPECT_LE(*end, now + 7200);

    SAdminRun shown = RunAdmin(dir, "ban list");
    EXPECT_TRUE(
        std::regex_search(shown.output, std::regex("\n192\\.0\\.2\\.7 +permanent.*spam bot")))
        << shown.output;
    EXPECT_TRUE(std::regex_search(shown.output, std::regex("\n198\\.51\\.100\\.1 +until 20")))
        << shown.output;

    // A second ban of a listed address replaces its entry.
    ASSERT_EQ(RunAdmin(dir, "ban add 198.51.100.1 --reason again").status, 0);
    list = UBans::ReadBanList(dir.Path());
    ASSERT_EQ(list.size(), 2u);
    // Without --for the new entry is permanent. It keeps its place at index 1, and the count stays
    // at two.
    EXPECT_EQ(list[1].state, UBans::kStateInForce);
    EXPECT_TRUE(dir.Exists("Banned.bak"));

    std::string before = dir.ReadFile("Banned");
    // Each of these is a wrong command: an address that cannot be banned, one that is not four
    // numbers, a duration of zero or no duration at all, a missing address. Comparing the file
    // after each shows that none wrote anything.
    for (const char* bad : {"ban add 0.0.0.0", "ban add 255.255.255.255", "ban add 10.1",
                            "ban add host.example", "ban add 10.0.0.1 --for 0m",
                            "ban add 10.0.0.1 --for soon", "ban add", "ban remove nowhere"}) {
        SAdminRun run = RunAdmin(dir, bad);
        EXPECT_EQ(run.status, 2) << bad << "\n" << run.output;
        EXPECT_EQ(dir.ReadFile("Banned"), before) << bad;
    }
    // A valid address that is not listed gives 1, in contrast to the unreadable "nowhere" above
    // with 2.
    EXPECT_EQ(RunAdmin(dir, "ban remove 10.9.9.9").status, 1);

    ASSERT_EQ(RunAdmin(dir, "ban remove 192.0.2.7").status, 0);
    ASSERT_EQ(RunAdmin(dir, "ban rm 198.51.100.1").status, 0);
    // Taking out the last entry must leave a list that still reads, as empty.
    EXPECT_TRUE(UBans::ReadBanList(dir.Path()).empty());
    EXPECT_NE(RunAdmin(dir, "ban list").output.find("(no bans)"), std::string::npos);
}

// account set, as corvane-client's: a list of "+"/"-" items changes the privileges, any other
// list replaces them; what is not named stays.
TEST(CorvaneAdmin, AccountSetChangesWhatItNames) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    ASSERT_EQ(RunAdmin(dir, "account add eve --name Eve", "pw\n").status, 0);
    // Each row holds a command and the account's state after it. The rows build on one another:
    // ReadChat, taken away in the second, is still missing later, and the name set there lasts to
    // the end. The third has no sign and so replaces the whole set, which also removes
    // UploadFiles.
    struct SCase {
        const char* args;
        bool upload, readChat;
        const char* name;
    } cases[] = {
        {"account set eve --privileges +UploadFiles", true, true, "Eve"},
        {"account set eve --privileges -ReadChat --name 'Eve E'", true, false, "Eve E"},
        {"account set EVE --privileges DownloadFiles", false, false, "Eve E"},
        {"account set eve --extra 'on call'", false, false, "Eve E"},
    };
    for (const SCase& c : cases) {
        SAdminRun run = RunAdmin(dir, c.args);
        // Stops at the first failure, since the later rows would start from the wrong state.
        ASSERT_EQ(run.status, 0) << c.args << "\n" << run.output;
        SAccountRecord r = UAccounts::ReadAccount(dir.Path(), "eve");
        EXPECT_EQ(HasPrivilege(r.access, accUploadFiles), c.upload) << c.args;
        EXPECT_EQ(HasPrivilege(r.access, accReadChat), c.readChat) << c.args;
        EXPECT_EQ(r.name, c.name) << c.args;
    }
    // Checked after the loop, as the last row is the one that sets it; that row's own checks show
    // the privileges and name untouched.
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "eve").extraText, "on call");
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "eve", "pw"));  // the password stays

    std::string before = dir.ReadFile("Users/eve/UserData");
    // Naming nothing to change is a wrong command, as is an unknown privilege; an account that
    // does not exist gives 1. Eve's record must be the same byte for byte after all three.
    EXPECT_EQ(RunAdmin(dir, "account set eve").status, 2);
    EXPECT_EQ(RunAdmin(dir, "account set eve --privileges NoSuch").status, 2);
    EXPECT_EQ(RunAdmin(dir, "account set nobody --name X").status, 1);
    EXPECT_EQ(dir.ReadFile("Users/eve/UserData"), before);
}
