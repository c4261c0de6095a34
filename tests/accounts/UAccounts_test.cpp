/*
 * Runs the account store against real files in temporary folders, from creating accounts to
 * listing them and checking logins. An account is a folder inside Users holding a UserData file,
 * and a login reaches it through a folder name derived from the login. Tests prepare folders by
 * hand or through CreateAccount, call UAccounts, and then look at the disk, in several cases by
 * comparing a Snapshot from before with one from after. AccountStore tests get their Users folder
 * from SetUp, while AccountWrites tests make their own. The last two tests fork child processes
 * that write one record at once, so locking is tried between processes, not threads.
 */
#include "accounts/UAccounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace fs = std::filesystem;
namespace L = UserDataLayout;

namespace {

// Sets the password through SetPassword, so the record is already in hashed form when the store
// receives it. PlainBytes is the counterpart for the plain form.
SAccountRecord MakeRecord(std::string login, const std::string& password,
                          std::string name = "Someone") {
    SAccountRecord r;
    r.login = std::move(login);
    r.name = std::move(name);
    r.access = {0x20, 0x40, 0, 0, 0, 0, 0, 0};
    UAccountRecord::SetPassword(r, password);
    return r;
}

// A record as an older server left it: the password in plain form.
std::string PlainBytes(std::string login, std::string password, SAccessSet access = {}) {
    SAccountRecord r;
    r.login = std::move(login);
    r.name = "Old";
    r.password = std::move(password);
    r.access = access;
    auto b = UAccountRecord::Encode(r);
    // Built from the iterator range, so the zero bytes of the record are kept.
    return std::string(b.begin(), b.end());
}

// Unlike a bare try block, this reports a test failure when f raises nothing, and still returns a
// value so that the test can go on. Exceptions of other types pass through.
template <class F>
SError ErrorOf(F&& f) {
    try {
        f();
    } catch (const SError& e) {
        return e;
    }
    ADD_FAILURE() << "no error raised";
    return SError{};
}

// Every path below the folder, with the bytes of every file, to show that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // A sorted map keyed by relative path makes two snapshots comparable whatever order the
    // directory is walked in.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            // Folders are entered too, so an empty folder made or removed by mistake also shows as
            // a difference.
            out[rel] = "<dir>";
        }
    }
    return out;
}

// Gives each test a fresh folder with an empty Users inside, which the store is handed as its
// root.
class AccountStore : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(dir.Path() + "/Users"); }
    std::string Users(const std::string& rest = "") const {
        return dir.Path() + "/Users" + (rest.empty() ? "" : "/" + rest);
    }
    // Folder and login are separate arguments, so a test can give the folder another letter case,
    // or another name, than the login in its record. The record is written directly, without going
    // through the store.
    void PutPlainAccount(const std::string& folder, const std::string& login,
                         const std::string& password) {
        fs::create_directories(Users(folder));
        dir.WriteFile("Users/" + folder + "/UserData", PlainBytes(login, password));
    }
    CTempFolder dir;
};

}  // namespace

TEST_F(AccountStore, CreateReadWriteDelete) {
    SAccountRecord r = MakeRecord("Alice", "pw", "Alice A.");
    UAccounts::CreateAccount(dir.Path(), r);
    // The folder is named in lower case; the record keeps the login as given.
    ASSERT_TRUE(fs::is_directory(Users("alice")));
    EXPECT_EQ(fs::file_size(Users("alice/UserData")), L::kSize);
    // Other users of the machine must not be able to read the record, since it holds the password
    // hash.
    EXPECT_EQ(fs::status(Users("alice/UserData")).permissions() & fs::perms::others_read,
              fs::perms::none);

    SAccountRecord back = UAccounts::ReadAccount(dir.Path(), "ALICE");
    EXPECT_EQ(back.login, "Alice");
    EXPECT_EQ(back.name, "Alice A.");
    EXPECT_EQ(back.access, r.access);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(back, "pw"));

    back.name = "Renamed";
    back.access = {0xFF, 0, 0, 0, 0, 0, 0, 0};
    // The record was read in hashed form, so its password must be stored as it is. Hashing it a
    // second time would make "pw" fail below.
    UAccounts::WriteAccount(dir.Path(), back);
    SAccountRecord again = UAccounts::ReadAccount(dir.Path(), "alice");
    EXPECT_EQ(again.name, "Renamed");
    EXPECT_EQ(again.access[0], 0xFF);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(again, "pw"));

    // A file and a subfolder are added because removing a directory that is not empty needs a
    // recursive delete.
    dir.WriteFile("Users/alice/notes.txt", "anything else goes with the account");
    fs::create_directory(Users("alice/Files"));
    UAccounts::DeleteAccount(dir.Path(), "Alice");
    EXPECT_FALSE(fs::exists(Users("alice")));
    EXPECT_TRUE(fs::is_directory(Users()));
    EXPECT_EQ(ErrorOf([&] { UAccounts::ReadAccount(dir.Path(), "alice"); }).id, kErrFolderNotFound);
}

TEST_F(AccountStore, CreatingAnExistingLoginFailsAndLeavesTheAccountAlone) {
    // The folder is "Bob" while a new one would be named "bob". On a case-sensitive file system
    // making it would succeed and leave two accounts for one login, so the store has to look for
    // other cases itself.
    PutPlainAccount("Bob", "bob", "old");
    auto before = Snapshot(dir.Path());
    for (const char* login : {"bob", "BOB", "Bob"}) {
        SError e = ErrorOf([&] { UAccounts::CreateAccount(dir.Path(), MakeRecord(login, "new")); });
        EXPECT_EQ(e.type, kErrFileSystem) << login;
        EXPECT_EQ(e.id, kErrItemExists) << login;
    }
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST_F(AccountStore, LoginsMatchFoldersOfAnyLetterCase) {
    PutPlainAccount("MixedCase", "MixedCase", "pw");
    for (const char* login : {"mixedcase", "MIXEDCASE", "MixedCase", "mIxEdCaSe"}) {
        EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), login).login, "MixedCase") << login;
        // The path carries the letter case found on disk, not that of the login.
        EXPECT_EQ(UAccounts::AccountFolderPath(dir.Path(), login), Users("MixedCase"));
    }
    // One letter short: a folder that merely begins with the login is not a match.
    EXPECT_EQ(ErrorOf([&] { UAccounts::ReadAccount(dir.Path(), "mixedcas"); }).id,
              kErrFolderNotFound);

    // A lower-case folder of the same name wins over the other cases.
    PutPlainAccount("mixedcase", "lower", "pw");
    // The login inside the record tells which of the two folders was opened. The test needs a
    // case-sensitive file system, as both must exist side by side.
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "MIXEDCASE").login, "lower");

    // Non-ASCII letters are not folded; names on disk are UTF-8.
    UAccounts::CreateAccount(dir.Path(), MakeRecord("Ren\x8E", "pw"));  // "René"
    // The single byte 0x8E of the login becomes the two UTF-8 bytes C3 A9 in the folder name,
    // while the capital R is folded.
    EXPECT_TRUE(fs::is_directory(Users("ren\xC3\xA9")));
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "REN\x8E").login, "Ren\x8E");
    // Only the ASCII letters differ in case here and the 0x8E byte is the same, so the write must
    // find the existing folder.
    UAccounts::WriteAccount(dir.Path(), MakeRecord("rEN\x8E", "x"));
    UAccounts::DeleteAccount(dir.Path(), "ren\x8E");
    EXPECT_FALSE(fs::exists(Users("ren\xC3\xA9")));
}

TEST_F(AccountStore, ErrorsTellMissingHiddenAndDamagedAccountsApart) {
    PutPlainAccount("hidden1", "hidden1", "pw");
    PutPlainAccount("hidden2", "hidden2", "pw");
    // One folder name per line. The last line ends in CR LF, so the CR must not count as part of
    // "hidden2".
    dir.WriteFile("Users/.hidden", "other\nhidden1\nhidden2\r\n");
    fs::create_directory(Users("nodata"));
    PutPlainAccount("short", "short", "pw");
    fs::resize_file(Users("short/UserData"), 733);
    PutPlainAccount("v2", "v2", "pw");
    std::string v2 = dir.ReadFile("Users/v2/UserData");
    v2[1] = 2;
    dir.WriteFile("Users/v2/UserData", v2);
    dir.WriteFile("Users/afile", "not a folder");
    fs::create_directories(Users("dirdata/UserData"));
    ::mkfifo(Users("fifo").c_str(), 0600);
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever does here,
    // so a read that waited for one would hang the test.
    fs::create_directories(Users("fifodata"));
    ::mkfifo(Users("fifodata/UserData").c_str(), 0600);

    // Type 4 errors come from looking for the files: 102 is a hidden account, 103 a folder without
    // a record, 104 no such folder, 124 a UserData that is not a regular file. Type 1 errors come
    // from decoding: 8 for a short record and 7 for a wrong version.
    struct {
        const char* login;
        int16_t type, id;
    } cases[] = {
        {"nobody", 4, 104}, {"hidden1", 4, 102},  {"HIDDEN2", 4, 102}, {"nodata", 4, 103},
        {"short", 1, 8},    {"v2", 1, 7},         {"afile", 4, 104},   {"dirdata", 4, 124},
        {"fifo", 4, 104},   {"fifodata", 4, 124},
    };
    for (const auto& c : cases) {
        SError e = ErrorOf([&] { UAccounts::ReadAccount(dir.Path(), c.login); });
        EXPECT_EQ(e.type, c.type) << c.login;
        EXPECT_EQ(e.id, c.id) << c.login;
        // Hidden and absent accounts both count as missing. A folder without a record (103) does
        // not, nor does a damaged one.
        EXPECT_EQ(UAccounts::IsMissingAccount(e), c.type == 4 && (c.id == 102 || c.id == 104));
    }
    EXPECT_FALSE(UAccounts::AccountFolderPath(dir.Path(), "hidden1"));
    // Hiding protects the account from deletion as well: the call fails and the record stays.
    EXPECT_EQ(ErrorOf([&] { UAccounts::DeleteAccount(dir.Path(), "hidden1"); }).id, 102);
    EXPECT_TRUE(fs::exists(Users("hidden1/UserData")));
    // WriteAccount only replaces an existing record. It creates neither the file nor the folder.
    EXPECT_EQ(ErrorOf([&] { UAccounts::WriteAccount(dir.Path(), MakeRecord("nodata", "")); }).id,
              kErrFileNotFound);
    EXPECT_FALSE(fs::exists(Users("nodata/UserData")));
    EXPECT_EQ(ErrorOf([&] { UAccounts::WriteAccount(dir.Path(), MakeRecord("nobody", "")); }).id,
              kErrFolderNotFound);
}

TEST_F(AccountStore, AliasedAccountFoldersAreFollowedAndOnlyTheLinkIsDeleted) {
    CTempFolder elsewhere;
    fs::create_directory(elsewhere.Path() + "/carol");
    elsewhere.WriteFile("carol/UserData", PlainBytes("carol", "pw"));
    // The link is called Carol.lnk, yet the login "carol" finds it in any letter case. The path
    // returned below is that of the link, not of its target.
    fs::create_symlink(elsewhere.Path() + "/carol", Users("Carol.lnk"));

    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "carol").login, "carol");
    EXPECT_EQ(UAccounts::AccountFolderPath(dir.Path(), "CAROL"), Users("Carol.lnk"));
    EXPECT_EQ(ErrorOf([&] { UAccounts::CreateAccount(dir.Path(), MakeRecord("carol", "")); }).id,
              kErrItemExists);
    UAccounts::DeleteAccount(dir.Path(), "carol");
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Users("Carol.lnk"))));
    EXPECT_TRUE(fs::exists(elsewhere.Path() + "/carol/UserData"));

    // A dangling alias is no account.
    fs::create_symlink(elsewhere.Path() + "/gone", Users("dave"));
    EXPECT_EQ(ErrorOf([&] { UAccounts::ReadAccount(dir.Path(), "dave"); }).id, kErrFolderNotFound);
}

TEST_F(AccountStore, PlainRecordIsCheckedThenRewrittenHashed) {
    PutPlainAccount("old", "old", "letmein");
    std::string before = dir.ReadFile("Users/old/UserData");
    // Makes sure the password can be seen in the file to begin with; otherwise its absence later
    // would prove nothing.
    ASSERT_NE(before.find("letmein"), std::string::npos);

    // The two wrong passwords are one character longer and one shorter than the right one, so a
    // comparison of the common part alone would accept them.
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "old", "letmein!"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "old", "letmei"));
    EXPECT_EQ(dir.ReadFile("Users/old/UserData"), before);  // a failed login writes nothing

    // The successful check is what rewrites the record. From here on the login is compared with
    // the hash.
    auto ok = UAccounts::CheckLogin(dir.Path(), "OLD", "letmein");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "Old");
    std::string after = dir.ReadFile("Users/old/UserData");
    EXPECT_EQ(after.size(), L::kSize);
    EXPECT_EQ(after.find("letmein"), std::string::npos);
    EXPECT_EQ(after.substr(12, 4), "CVPH");
    EXPECT_TRUE(UAccounts::ReadAccount(dir.Path(), "old").passwordHashed);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "old", "letmein"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "old", "wrong"));

    // Writing a record read in plain form stores it hashed as well.
    PutPlainAccount("old2", "old2", "pw2");
    // Reading leaves the plain form alone, in memory and on disk; it is the write that hashes it.
    SAccountRecord r = UAccounts::ReadAccount(dir.Path(), "old2");
    EXPECT_FALSE(r.passwordHashed);
    UAccounts::WriteAccount(dir.Path(), r);
    EXPECT_EQ(dir.ReadFile("Users/old2/UserData").find("pw2"), std::string::npos);
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "old2", "pw2"));
}

TEST_F(AccountStore, CheckLoginAnswersMissingAccountsAndWrongPasswordsAlike) {
    UAccounts::CreateAccount(dir.Path(), MakeRecord("eve", "pw"));
    UAccounts::CreateAccount(dir.Path(), MakeRecord("guest", ""));
    PutPlainAccount("hid", "hid", "pw");
    dir.WriteFile("Users/.hidden", "hid\n");

    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "eve", "pw"));
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "guest", ""));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "guest", "x"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "eve", ""));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "eve", "PW"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "nobody", "pw"));
    // The password is the right one, so it is the entry in .hidden that makes this fail, with the
    // same answer as an unknown login.
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "hid", "pw"));
    EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), "", ""));

    // A damaged record is an error, not a failed login.
    fs::resize_file(Users("eve/UserData"), 100);
    EXPECT_EQ(ErrorOf([&] { UAccounts::CheckLogin(dir.Path(), "eve", "pw"); }).id, 8);
}

TEST_F(AccountStore, LoginsNeverNameUsersItselfOrAnythingBesideIt) {
    // Bait: records where an escaping login would find one, and accounts to lose.
    dir.WriteFile("Users/UserData", PlainBytes("users", ""));
    dir.WriteFile("UserData", PlainBytes("server", ""));
    fs::create_directory(dir.Path() + "/Files");
    dir.WriteFile("Files/UserData", PlainBytes("files", ""));
    PutPlainAccount("keep", "keep", "pw");
    auto before = Snapshot(dir.Path());

    const std::string logins[] = {"",
                                  ".",
                                  "..",
                                  "/",
                                  "\\",
                                  ":",
                                  "\r",
                                  "\r\r",
                                  "../",
                                  "../Files",
                                  "/Files",
                                  "..\\Files",
                                  "a/b",
                                  std::string(1, '\0'),
                                  std::string("\0..", 3)};
    for (const auto& login : logins) {
        SCOPED_TRACE(testing::PrintToString(login));
        std::string name = UAccounts::AccountFolderName(login);
        // Forbidden characters are replaced, not dropped. Were they dropped, "/" would give an
        // empty name, and an empty name stands for Users itself.
        EXPECT_EQ(name.empty(), login.empty());
        // The length 5 brings the zero byte into the set of forbidden characters.
        EXPECT_EQ(name.find_first_of(std::string("/\\:\r\0", 5)), std::string::npos);
        // A leading dot would allow "." and "..", and would let a login name the .hidden file.
        EXPECT_NE(name.substr(0, 1), ".");

        SError read = ErrorOf([&] { UAccounts::ReadAccount(dir.Path(), login); });
        EXPECT_TRUE(UAccounts::IsMissingAccount(read));
        EXPECT_FALSE(UAccounts::CheckLogin(dir.Path(), login, ""));
        EXPECT_FALSE(UAccounts::AccountFolderPath(dir.Path(), login));
        EXPECT_TRUE(UAccounts::IsMissingAccount(
            ErrorOf([&] { UAccounts::WriteAccount(dir.Path(), MakeRecord(login, "")); })));
        EXPECT_TRUE(UAccounts::IsMissingAccount(
            ErrorOf([&] { UAccounts::DeleteAccount(dir.Path(), login); })));
        // Compared inside the loop, so that a failure is reported with the login that caused the
        // change.
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
    // An empty login yields no folder name, so creation is refused outright. The other calls above
    // treat it as a missing account.
    EXPECT_EQ(ErrorOf([&] { UAccounts::CreateAccount(dir.Path(), MakeRecord("", "")); }).id,
              kErrBadName);

    // A login made of separators still names one folder directly inside Users.
    UAccounts::CreateAccount(dir.Path(), MakeRecord("../x", "pw"));
    // The leading dot and the slash each become "-", but the second dot stays: "../x" turns into
    // "-.-x" and ".." into "-.".
    EXPECT_TRUE(fs::is_directory(Users("-.-x")));
    UAccounts::CreateAccount(dir.Path(), MakeRecord("..", "pw"));
    EXPECT_TRUE(fs::is_directory(Users("-.")));
    EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "..", "pw"));
    UAccounts::DeleteAccount(dir.Path(), "..");
    UAccounts::DeleteAccount(dir.Path(), "../x");
    EXPECT_EQ(Snapshot(dir.Path()), before);
}

TEST_F(AccountStore, ListShowsEveryAccountFolderWithItsRecord) {
    UAccounts::CreateAccount(dir.Path(), MakeRecord("zed", "pw", "Zed"));
    PutPlainAccount("Able", "Able", "pw");
    fs::create_directory(Users("broken"));
    PutPlainAccount("off", "off", "pw");
    dir.WriteFile("Users/.hidden", "off\n");
    dir.WriteFile("Users/loose-file", "x");

    auto list = UAccounts::ListAccounts(dir.Path());
    // Able, broken, off and zed. The two loose files, .hidden and loose-file, are not folders and
    // do not count.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].folderName, "Able");
    EXPECT_FALSE(list[0].record->passwordHashed);
    EXPECT_EQ(list[1].folderName, "broken");
    // A folder whose record cannot be read is still listed: the record is empty and the error says
    // why, so one broken account does not spoil the list.
    EXPECT_FALSE(list[1].record);
    EXPECT_EQ(list[1].error.id, kErrFileNotFound);
    EXPECT_EQ(list[2].folderName, "off");
    // The list shows hidden accounts with a flag, although reading or logging in to them fails.
    EXPECT_TRUE(list[2].hidden);
    EXPECT_EQ(list[3].record->name, "Zed");

    CTempFolder empty;
    // This folder has no Users inside, which gives an empty list and not an error.
    EXPECT_TRUE(UAccounts::ListAccounts(empty.Path()).empty());
}

// A creation killed between making the folder and writing the record leaves the folder with no
// record (or, from older servers, a record cut short). Such a folder is no account: creating
// the login again takes it over and the account can log in.
TEST(AccountWrites, CreationCutShortByACrashLeavesTheLoginFree) {
    const struct {
        const char* what;
        std::optional<std::string> record;  // the UserData left behind, none for no file
    } cases[] = {
        {"folder without a record", std::nullopt},
        {"empty record", std::string()},
        {"half a record", PlainBytes("bob", "pw").substr(0, 300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTempFolder dir;
        fs::create_directories(dir / "Users/bob");
        if (c.record) dir.WriteFile("Users/bob/UserData", *c.record);
        UAccounts::CreateAccount(dir.Path(), MakeRecord("bob", "secret"));
        // Logging in with the new password shows that the leftover was replaced and not merely
        // tolerated.
        EXPECT_TRUE(UAccounts::CheckLogin(dir.Path(), "bob", "secret").has_value());
        EXPECT_EQ(fs::file_size(dir / "Users/bob/UserData"), L::kSize);
    }

    // A whole record of another kind is somebody's account: creation still refuses.
    CTempFolder dir;
    fs::create_directories(dir / "Users/carol");
    // Full length but an unknown version. Decode refuses it just as it refuses the cut record
    // above, so creation must tell the two apart and take over only the short one.
    std::string other = PlainBytes("carol", "pw");
    other[1] = 2;  // version 2
    dir.WriteFile("Users/carol/UserData", other);
    SError e = ErrorOf([&] { UAccounts::CreateAccount(dir.Path(), MakeRecord("carol", "x")); });
    EXPECT_EQ(e.id, kErrItemExists);
    EXPECT_EQ(dir.ReadFile("Users/carol/UserData"), other);
}

// The record of a new account never exists half-written under its name: it is linked in whole.
TEST(AccountWrites, CreationLeavesOnlyTheWholeRecord) {
    CTempFolder dir;
    fs::create_directories(dir / "Users");
    UAccounts::CreateAccount(dir.Path(), MakeRecord("dave", "pw"));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir / "Users/dave"))
        names.push_back(e.path().filename().string());
    // A temporary file left beside the record would appear as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"UserData"});
}

constexpr int kWriters = 3;
constexpr int kRounds = 60;

// Runs `writer(w)` in kWriters child processes at once (as the server and corvane-admin are two
// programs); true when every child ended with status 0.
template <class F>
bool InWritersAtOnce(F&& writer) {
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        // _exit ends the child at once. Returning would run the rest of the test program a second
        // time, and exit would flush output buffers copied from the parent.
        if (pid == 0) _exit(writer(w) ? 0 : 1);
        children.push_back(pid);
    }
    bool all = true;
    for (pid_t pid : children) {
        int status = 0;
        // The flag comes last in the condition on purpose: placed first, one failed child would
        // keep the remaining ones from being waited for. A child killed by a signal counts as
        // failed too.
        all =
            waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
    }
    return all;
}

// The server and corvane-admin write the same records at the same time. Each writer has its own
// temporary file and the record's lock: no write fails, and none is left half-done.
TEST(AccountWrites, ConcurrentWritersOfOneRecordNeitherFailNorLoseChanges) {
    CTempFolder dir;
    fs::create_directories(dir / "Users");
    // Hashed once before the fork, so the writers spend their time on writing and collide more
    // often.
    SAccountRecord base = MakeRecord("erin", "pw");
    UAccounts::CreateAccount(dir.Path(), base);
    EXPECT_TRUE(InWritersAtOnce([&](int w) {
        int failures = 0;
        SAccountRecord mine = base;
        mine.extraText = "writer " + std::to_string(w);
        for (int i = 0; i < kRounds; ++i) {
            try {
                UAccounts::WriteAccount(dir.Path(), mine);
            } catch (const SError&) {
                ++failures;
            }
        }
        return failures == 0;
    })) << "a writer's change failed";
    SAccountRecord now = UAccounts::ReadAccount(dir.Path(), "erin");
    // Which writer comes last is not fixed, so only the shared start of the text is checked.
    EXPECT_EQ(now.extraText.substr(0, 7), "writer ");
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir / "Users/erin")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// Read-modify-write under the record's lock: every increment of a counter kept in the extra
// text survives writers running at once.
TEST(AccountWrites, ConcurrentUpdatesOfOneRecordAreNotLost) {
    CTempFolder dir;
    fs::create_directories(dir / "Users");
    UAccounts::CreateAccount(dir.Path(), MakeRecord("erin", "pw"));
    EXPECT_TRUE(InWritersAtOnce([&](int) {
        for (int i = 0; i < kRounds; ++i) {
            // The callback reads and changes the record as one step under the lock. With separate
            // ReadAccount and WriteAccount calls, two writers could both read 41 and both store
            // 42, losing one increment.
            UAccounts::UpdateAccount(dir.Path(), "erin", [](SAccountRecord& r) {
                // A new record has no extra text, which counts as 0, so the first update stores
                // "1".
                int n = r.extraText.empty() ? 0 : std::stoi(r.extraText);
                r.extraText = std::to_string(n + 1);
            });
        }
        return true;
    }));
    // 3 writers with 60 rounds each must arrive at exactly 180; any lost update leaves less.
    EXPECT_EQ(UAccounts::ReadAccount(dir.Path(), "erin").extraText,
              std::to_string(kWriters * kRounds));
}
