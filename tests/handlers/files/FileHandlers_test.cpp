// End-to-end tests of the file browsing and management requests (list, information, rename,
// move, delete, new folder, alias) against the real server: each request's main path, its
// refusals and errors with their exact texts, drop boxes, the root that no request may remove,
// and the log lines of the changes. Traversal attempts through these requests are in
// FileTraversal_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "accounts/UAccess.h"
#include "handlers/files/FileClient.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace fs = std::filesystem;

namespace {

// The shared tree of most tests (below the server's Files folder):
//   notes.txt (5 bytes), x.cpf, data.bin, Docs/ (3 files), Docs/a.txt ...
//   Public Drop Box/ (secret.txt, part.cpf, x/inner.txt), Report.lnk -> notes.txt,
//   DocsLink.lnk -> Docs, Gone.lnk -> a missing file
void MakeTree(CTempFolder& folder) {
    // The links below are made with this full path, so moving a link to another folder does not
    // change what it points to.
    const std::string files = folder / "Files";
    for (const char* dir :
         {"Files", "Files/Docs", "Files/Public Drop Box", "Files/Public Drop Box/x", "Files/Empty"})
        fs::create_directories(folder / dir);
    // The lengths matter: 5, 7 and 300 bytes are the sizes the listing test expects for these
    // three files.
    folder.WriteFile("Files/notes.txt", "hello");
    folder.WriteFile("Files/x.cpf", "partial");
    folder.WriteFile("Files/data.bin", std::string(300, 'd'));
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        folder.WriteFile(std::string("Files/Docs/") + name, name);
    folder.WriteFile("Files/Public Drop Box/secret.txt", "s");
    folder.WriteFile("Files/Public Drop Box/part.cpf", "p");
    folder.WriteFile("Files/Public Drop Box/x/inner.txt", "i");
    fs::create_symlink(files + "/notes.txt", files + "/Report.lnk");
    fs::create_directory_symlink(files + "/Docs", files + "/DocsLink.lnk");
    // The target is never created, so this link stays dangling and stands for the unattached alias
    // in the tests.
    fs::create_symlink(files + "/missing.txt", files + "/Gone.lnk");
}

// One server with a fresh tree for each test, so a test may rename or delete freely. The
// constructor's argument adds to the tree or changes it before the clients connect.
struct SFileServer {
    CServerHarness server;
    explicit SFileServer(const std::function<void(CTempFolder&)>& more = {})
        : server(Options(more)) {}

    // Static because it runs while the server member is still being initialized. The hook keeps
    // its own copy of the extra step and so does not depend on how long the caller's argument
    // lives.
    static CServerHarness::SOptions Options(const std::function<void(CTempFolder&)>& more) {
        CServerHarness::SOptions options;
        options.setup = [more](CTempFolder& folder) {
            MakeTree(folder);
            // Deleted items go to a trash inside the test's folder.
            fs::create_directories(folder / "data");
            ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
            // Runs last, so it can change what was just built, as the trash test does when it
            // replaces the data folder with a file. An empty std::function would throw when
            // called, hence the check.
            if (more) more(folder);
        };
        return options;
    }

    // A logged-in client of a new account holding the privileges.
    std::unique_ptr<CFileClient> As(const std::string& login, const std::vector<int>& privileges) {
        // The login also serves as the account's display name, and the password is the same for
        // each account made here. The account has to exist before the login that follows.
        server.AddAccount(login, "pw", login, privileges);
        return Login(login, "pw");
    }
    std::unique_ptr<CFileClient> Login(const std::string& login, const std::string& password) {
        auto client = std::make_unique<CFileClient>(server.Port());
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot
        // stand in a function that returns one. The client therefore comes back even after a
        // failed login, and the test carries on with it.
        EXPECT_EQ(client->Handshake(), 0);
        auto reply = client->LoginOld(login, password, login, 1);
        EXPECT_TRUE(reply && reply->errorCode == 0) << login;
        return client;
    }
    std::unique_ptr<CFileClient> Admin() { return Login("admin", "adminpw"); }

    std::string At(const std::string& relative) { return server.Folder() / relative; }
    bool Exists(const std::string& relative) {
        struct stat st {};
        // lstat looks at the link itself, so a dangling alias such as Gone.lnk counts as existing.
        // With stat, a renamed or moved unattached alias would look lost.
        return ::lstat(At(relative).c_str(), &st) == 0;
    }
};

// Error texts travel in Mac OS Roman, where each curly quote is one byte. Log lines hold the same
// quotes as three UTF-8 bytes, which is why the log checks spell them out differently.
const std::string L = "\xD2";  // “
const std::string R = "\xD3";  // ”

}  // namespace

// ---- kTxGetFileList ----------------------------------------------------------------------------

TEST(FileList, ListsTheRootWithoutAPathAndWithAShortOne) {
    SFileServer s;
    auto admin = s.Admin();
    // The second path starts with a zero byte, so its length of 5 is given explicitly; built from
    // the literal alone, the string would be empty and the case would repeat the first one.
    for (const std::string& path : {std::string(), std::string("\x00\x01\x00\x00\x01", 5)}) {
        auto list = admin->List(path);
        ASSERT_TRUE(list.ok) << list.error;
        // Compared as sets, so the order of the listing is not checked. Partial uploads and
        // dangling aliases belong to a normal folder's listing too.
        EXPECT_EQ(list.Names(), (std::set<std::string>{"notes.txt", "x.cpf", "data.bin", "Docs",
                                                       "Public Drop Box", "Empty", "Report.lnk",
                                                       "DocsLink.lnk", "Gone.lnk"}));
    }
}

TEST(FileList, EntriesCarryTypeCreatorAndSizeFromTheNameAndTheTarget) {
    SFileServer s;
    // The client is a temporary and is gone after this statement. The list holds copies of the
    // reply's data, so it can still be read.
    auto list = s.Admin()->List(PathItems({}));
    ASSERT_TRUE(list.ok) << list.error;
    struct {
        const char* name;
        const char* type;
        // A std::string because a folder's creator is four zero bytes, which a comparison with a C
        // string would see as empty. For folders the size is the number of items inside: Docs
        // holds three files and gives 3.
        std::string creator;
        uint32_t size;
    } cases[] = {
        {"notes.txt", "TEXT", "ttxt", 5},
        {"x.cpf", "CVft", "CRVC", 7},
        {"data.bin", "BINA", "dosa", 300},
        {"Docs", "fldr", std::string(4, '\0'), 3},
        {"Empty", "fldr", std::string(4, '\0'), 0},
        {"Report.lnk", "TEXT", "ttxt", 5},                  // the target's codes and size
        {"DocsLink.lnk", "fldr", std::string(4, '\0'), 3},  // the target folder's count
        {"Gone.lnk", "alis", std::string(4, '\0'), 0},
    };
    for (const auto& c : cases) {
        // Points into the list's own entries, so it stays valid as long as the list does and is
        // not changed.
        const SListEntry* e = list.Find(c.name);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->type, c.type) << c.name;
        EXPECT_EQ(e->creator, c.creator) << c.name;
        EXPECT_EQ(e->size, c.size) << c.name;
        EXPECT_EQ(e->reserved, 0u) << c.name;
        EXPECT_EQ(e->script, 0u) << c.name;
    }
}

TEST(FileList, ListsAFolderByPathAndThroughAnAlias) {
    SFileServer s;
    auto admin = s.Admin();
    // The alias is followed when it stands in a path, so both paths give the contents of Docs.
    for (const auto& path : {PathItems({"Docs"}), PathItems({"DocsLink.lnk"})}) {
        auto list = admin->List(path);
        ASSERT_TRUE(list.ok) << list.error;
        EXPECT_EQ(list.Names(), (std::set<std::string>{"a.txt", "b.txt", "c.txt"}));
    }
    // An empty folder is a successful reply without entries, unlike a missing folder, which is an
    // error.
    auto empty = admin->List(PathItems({"Empty"}));
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(empty.reply->fields.empty());
}

TEST(FileList, AListingLargerThanTheSendLimitReachesAClientThatReads) {
    // 48,000 entries of about 50 bytes: a reply of about 2.4 MB, beyond the 2 MiB a client
    // may have waiting. The client reads it, so it gets all of it and is not dropped.
    constexpr int kCount = 48000;
    SFileServer s([](CTempFolder& folder) {
        const std::string big = folder / "Files/Big";
        fs::create_directories(big);
        // The padded number makes each name different, so the count of distinct names can be
        // compared with the count of files.
        for (int i = 0; i < kCount; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/a file with a rather long name %08d.txt", i);
            const int fd = ::open((big + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    });
    auto admin = s.Admin();
    auto list = admin->List(PathItems({"Big"}));
    ASSERT_TRUE(list.ok) << list.error;
    // Names returns a set, so two entries listed under one name would make this count fall short.
    EXPECT_EQ(list.Names().size(), static_cast<size_t>(kCount));
    // A further request on the same connection shows that the server has kept it open.
    EXPECT_TRUE(admin->Call(kTxGetUserNameList)) << "dropped after the listing";

    // Two such listings asked for at once: each answer counts apart from the limit until it
    // is read, so a client that reads gets both.
    STestFields request;
    request.Text(kFldFilePath, PathItems({"Big"}));
    // Both requests go out before either reply is read, so the second answer is due while the
    // first may still be waiting.
    const uint32_t first = admin->Send(kTxGetFileList, request);
    const uint32_t second = admin->Send(kTxGetFileList, request);
    for (uint32_t id : {first, second}) {
        auto reply = admin->ReplyTo(id, 20000);
        ASSERT_TRUE(reply) << "no answer to listing " << id;
        // Each entry is one field and the reply carries nothing else, so the number of fields is
        // the number of files.
        EXPECT_EQ(reply->fields.size(), static_cast<size_t>(kCount));
    }
    EXPECT_TRUE(admin->Call(kTxGetUserNameList)) << "dropped after two listings";
}

// Names on disk that Mac OS Roman cannot carry as they are (one text in both Unicode forms,
// bytes that are not UTF-8, a character it lacks): each is listed once, and its listed name
// reaches that item and no other.
TEST(FileList, EachNameOnDiskIsListedOnceAndReachedByItsListedName) {
    // The second text is the content, and its length identifies the file: 3, 4, 5 and 7 bytes.
    // This lets the test tell which file a listed name reaches without knowing how the server
    // spells that name.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"caf\xC3\xA9", "nfc"},    // composed
        {"cafe\xCC\x81", "nfd!"},  // decomposed
        {"bad\xFF", "bad!!"},      // not UTF-8
        {"snow\xE2\x98\x83", "snow!!!"}};
    SFileServer s([&](CTempFolder& folder) {
        fs::create_directories(folder / "Files/Names");
        for (const auto& [name, text] : files) folder.WriteFile("Files/Names/" + name, text);
    });
    auto admin = s.Admin();
    SList list = admin->List(PathItems({"Names"}));
    ASSERT_TRUE(list.ok) << list.error;
    ASSERT_EQ(list.Names().size(), 4u) << "each listed once, under its own name";
    // One of the two accented names appears in its plain Mac OS Roman form. As the four listed
    // names differ, the other must have been given another spelling.
    EXPECT_TRUE(list.Find("caf\x8E"));
    std::set<uint32_t> sizes;
    for (const SListEntry& e : list.entries) {
        auto info = admin->Call(
            kTxGetFileInfo,
            STestFields().Text(kFldFileName, e.name).Text(kFldFilePath, PathItems({"Names"})));
        ASSERT_TRUE(info && info->errorCode == 0) << e.name << ": " << CTestClient::ErrorText(info);
        // The listing and the information request must agree on the size, or the listed name has
        // led to a different file.
        EXPECT_EQ(static_cast<uint32_t>(info->Int(kFldFileSize).value_or(0)), e.size) << e.name;
        sizes.insert(e.size);
    }
    EXPECT_EQ(sizes, (std::set<uint32_t>{3, 4, 5, 7})) << "four different files reached";
    // The decomposed one is deleted by its listed name; the composed one stays.
    const SListEntry* nfd = nullptr;
    // Found by its size of 4, because its listed name is the server's choice. The pointer goes
    // into the list's entries, which are not touched afterwards.
    for (const SListEntry& e : list.entries)
        if (e.size == 4) nfd = &e;
    ASSERT_TRUE(nfd);
    EXPECT_TRUE(IsEmptyReply(admin->Call(
        kTxDeleteFile,
        STestFields().Text(kFldFileName, nfd->name).Text(kFldFilePath, PathItems({"Names"})))));
    // Checked by the bytes on disk, where the two forms are separate files although they show as
    // the same text.
    EXPECT_FALSE(s.Exists("Files/Names/cafe\xCC\x81"));
    EXPECT_TRUE(s.Exists("Files/Names/caf\xC3\xA9"));
}

TEST(FileList, AMissingFolderIsAPlainError) {
    SFileServer s;
    auto admin = s.Admin();
    // Four ways for a path not to lead to a folder: nothing there, a file, a dangling alias, and a
    // file inside a folder. The client gets one text for them and cannot tell which it was.
    for (const auto& path : {PathItems({"Nowhere"}), PathItems({"notes.txt"}),
                             PathItems({"Gone.lnk"}), PathItems({"Docs", "a.txt"})}) {
        auto list = admin->List(path);
        EXPECT_EQ(list.error,
                  "Cannot get file list because the specified folder could not be found.");
    }
}

TEST(FileList, DropBoxesShowOnlyPartialUploadsWithoutThePrivilege) {
    // Two more ways into the same drop box, under names that do not say what they lead to. The
    // first is an alias with the .lnk ending, the second a relative link without it.
    SFileServer s([](CTempFolder& folder) {
        fs::create_directory_symlink(folder / "Files/Public Drop Box", folder / "Files/Box.lnk");
        fs::create_directory_symlink("Public Drop Box", folder / "Files/box");
    });
    auto plain = s.As("plain", {});
    auto keeper = s.As("keeper", {accAccessDropBoxes});
    // Of the three items only part.cpf has the ending of a partial upload. Without the privilege
    // the subfolder x is hidden along with the finished file.
    const std::set<std::string> all = {"secret.txt", "part.cpf", "x"};
    const std::set<std::string> partial = {"part.cpf"};
    EXPECT_EQ(plain->List(PathItems({"Public Drop Box"})).Names(), partial);
    EXPECT_EQ(plain->List(PathItems({"Box.lnk"})).Names(), partial);  // by the target's name
    EXPECT_EQ(plain->List(PathItems({"box"})).Names(), partial);      // a plain link, likewise
    // The same folder through an account with the privilege, which shows that the shorter lists
    // above were filtered and not simply what is on disk.
    EXPECT_EQ(keeper->List(PathItems({"Public Drop Box"})).Names(), all);
    // A folder inside a drop box is not itself one.
    EXPECT_EQ(plain->List(PathItems({"Public Drop Box", "x"})).Names(),
              std::set<std::string>{"inner.txt"});
}

TEST(FileList, AnAccountWithItsOwnFilesFolderSeesOnlyThat) {
    SFileServer s(
        [](CTempFolder& folder) { fs::create_directories(folder / "Users/own/Files/Mine"); });
    s.server.AddAccount("own", "pw", "Own", {});
    fs::create_directories(s.At("Users/own/Files/Mine"));
    auto own = s.Login("own", "pw");
    // With no path the listing is of the account's root, so the shared tree must not show through
    // here.
    EXPECT_EQ(own->List("").Names(), std::set<std::string>{"Mine"});
    // Removed while the client stays logged in, so the next listing has to choose its root anew
    // and cannot rely on one kept from the login.
    fs::remove_all(s.At("Users/own/Files"));
    // Found again for each request: without it the server's Files folder is the root.
    EXPECT_TRUE(own->List("").Names().count("notes.txt"));
}

// ---- kTxGetFileInfo ----------------------------------------------------------------------------

TEST(FileInfo, KindTextsAndFieldOrderByKind) {
    SFileServer s;
    auto plain = s.As("plain", {});
    // The order column lists field ids as they must appear in the reply. Files and aliases to
    // files start with 213 and include 207; the folder kinds start with 205 and have no 207. An
    // unattached alias has the shortest reply, with four fields.
    struct {
        const char* name;
        std::vector<uint16_t> order;
        std::string typeString;
        std::string creatorString;
        std::string type;
    } cases[] = {
        {"notes.txt", {213, 205, 206, 207, 201, 208, 209}, "Text File", "SimpleText", "TEXT"},
        {"x.cpf", {213, 205, 206, 207, 201, 208, 209}, "Incomplete File", "Corvane", "CVft"},
        {"data.bin", {213, 205, 206, 207, 201, 208, 209}, "BINA", "dosa", "BINA"},
        {"Report.lnk", {213, 205, 206, 207, 201, 208, 209}, "TEXT (alias)", "SimpleText", "TEXT"},
        {"Docs", {205, 206, 213, 201, 208, 209}, "Folder", "n/a", "fldr"},
        {"DocsLink.lnk", {205, 206, 213, 201, 208, 209}, "Folder Alias", "n/a", "fldr"},
        {"Gone.lnk", {205, 206, 213, 201}, "Unattached Alias", "n/a", "alis"},
    };
    for (const auto& c : cases) {
        // No path field is sent, so the name is looked up in the root.
        auto reply = plain->Call(kTxGetFileInfo, STestFields().Text(kFldFileName, c.name));
        ASSERT_TRUE(reply && reply->errorCode == 0)
            << c.name << ": " << CTestClient::ErrorText(reply);
        std::vector<uint16_t> order;
        for (const auto& f : reply->fields) order.push_back(f.id);
        EXPECT_EQ(order, c.order) << c.name;
        // Known codes are shown as readable texts, while data.bin shows its bare codes BINA and
        // dosa. An alias to a file keeps the target's type and adds the word alias to the text.
        EXPECT_EQ(reply->Text(kFldFileTypeString), c.typeString) << c.name;
        EXPECT_EQ(reply->Text(kFldFileCreatorString), c.creatorString) << c.name;
        EXPECT_EQ(reply->Text(kFldFileType), c.type) << c.name;
        EXPECT_EQ(reply->Text(kFldFileName), c.name) << c.name;
        // The dates are looked at only where the reply has them; the order check above already
        // settles which kinds carry which fields.
        if (reply->Field(kFldFileCreateDate)) {
            EXPECT_EQ(reply->Text(kFldFileCreateDate)->size(), 8u) << c.name;
            EXPECT_EQ(reply->Text(kFldFileModifyDate)->size(), 8u) << c.name;
        }
    }
    auto alias = plain->Call(kTxGetFileInfo, STestFields().Text(kFldFileName, "Report.lnk"));
    EXPECT_EQ(alias->Int(kFldFileSize), 5);  // the target's size
    // The length of "TEXT (alias)" is 4 + 1 + 7 = 12, so no padding or closing zero is sent with
    // it.
    EXPECT_EQ(alias->Text(kFldFileTypeString)->size(), 12u);
}

TEST(FileInfo, TheDatesAreTheFilesOwnInUtc) {
    SFileServer s;
    // 1 March 2024 (a leap year), 00:00:00 UTC: 60 days into the year.
    struct timespec times[2] = {{1709251200, 0}, {1709251200, 0}};
    // Sets the access time and the modification time to the same moment. The creation date cannot
    // be set this way, so only the modification date is compared below.
    ASSERT_EQ(::utimensat(AT_FDCWD, s.At("Files/notes.txt").c_str(), times, 0), 0);
    auto reply = s.Admin()->Call(kTxGetFileInfo, STestFields().Text(kFldFileName, "notes.txt"));
    ASSERT_TRUE(reply && reply->errorCode == 0);
    // The bytes are big-endian: 0x07E8 is 2024, and 0x004F1A00 is 5184000, which is 60 days (31 +
    // 29) of 86400 seconds. A date given in local time would differ wherever the server's zone is
    // not UTC. The length of 8 is needed because of the zero bytes inside.
    EXPECT_EQ(*reply->Text(kFldFileModifyDate),
              std::string("\x07\xE8\x00\x00\x00\x4F\x1A\x00", 8));  // 2024, 0 ms, 5184000 s
}

TEST(FileInfo, AMissingItemIsAPlainError) {
    SFileServer s;
    auto admin = s.Admin();
    auto reply = admin->Call(kTxGetFileInfo, STestFields().Text(kFldFileName, "nothing.txt"));
    EXPECT_EQ(
        CTestClient::ErrorText(reply),
        "Cannot get info because there is no file/folder named " + L + "nothing.txt" + R + ".");
    // The name is looked up in the folder that the path gives: the tree has a.txt in Docs and none
    // in the root.
    auto inFolder = admin->Call(
        kTxGetFileInfo,
        STestFields().Text(kFldFileName, "a.txt").Text(kFldFilePath, PathItems({"Docs"})));
    EXPECT_EQ(inFolder->Text(kFldFileSize).has_value(), true);
}

// ---- kTxSetFileInfo ----------------------------------------------------------------------------

namespace {

// An empty new name leaves that field out of the request, which is how a client asks for no
// rename. The path field is sent even when it is empty, unlike in CFileClient::List.
std::optional<STestTransaction> Rename(CFileClient& c, const std::string& name,
                                       const std::string& newName, const std::string& path = "") {
    STestFields f;
    f.Text(kFldFileName, name).Text(kFldFilePath, path);
    if (!newName.empty()) f.Text(kFldFileNewName, newName);
    return c.Call(kTxSetFileInfo, f);
}

}  // namespace

TEST(SetFileInfo, RenamesFilesFoldersAndAliasesThemselves) {
    SFileServer s;
    auto admin = s.Admin();
    // The steps build on one another: later renames use the names that earlier ones left on disk.
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "notes.txt", "renamed.txt")));
    EXPECT_TRUE(s.Exists("Files/renamed.txt"));
    EXPECT_FALSE(s.Exists("Files/notes.txt"));
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "Docs", "Papers")));
    EXPECT_TRUE(s.Exists("Files/Papers/a.txt"));
    // The path already uses the folder's new name, so the rename of Docs must be in effect for the
    // next request.
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "a.txt", "z.txt", PathItems({"Papers"}))));
    EXPECT_TRUE(s.Exists("Files/Papers/z.txt"));
    // An alias takes the new name; its target keeps its own.
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "Gone.lnk", "Lost.lnk")));
    // The alias has no target, so this can only pass because Exists looks at the link itself.
    EXPECT_TRUE(s.Exists("Files/Lost.lnk"));
    // The name goes through the naming rule.
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "data.bin", "x/y")));
    // The slash is turned into a dash instead of being taken as a folder separator.
    EXPECT_TRUE(s.Exists("Files/x-y"));
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "x-y", "trailing. .")));
    // The final full stop, space and full stop become one dash each, so "trailing. ." ends in
    // three dashes.
    EXPECT_TRUE(s.Exists("Files/trailing---"));
    // Mac OS Roman letters stay letters: "ça été" is UTF-8 on disk.
    EXPECT_TRUE(IsEmptyReply(Rename(*admin, "trailing---",
                                    "\x8D"
                                    "a \x8Et\x8E")));
    // On the wire 0x8D is ç and 0x8E is é. The literal in the request is split after \x8D because
    // the letter a is a hexadecimal digit and would otherwise be read as part of the escape.
    EXPECT_TRUE(s.Exists("Files/\u00E7a \u00E9t\u00E9"));
    // Renames are not logged.
    for (const std::string& line : s.server.LogLines())
        EXPECT_EQ(line.find("notes.txt"), std::string::npos) << line;
}

TEST(SetFileInfo, TheSameOrNoNewNameSucceedsWithoutAnyPrivilege) {
    SFileServer s;
    auto plain = s.As("plain", {});
    // The account holds no privileges, so success here means that a request which changes nothing
    // is answered before the rename privilege is asked for.
    EXPECT_TRUE(IsEmptyReply(Rename(*plain, "notes.txt", "notes.txt")));
    EXPECT_TRUE(IsEmptyReply(Rename(*plain, "notes.txt", "")));
    // With an empty name the item is the last one of the path, here Docs/a.txt, and the new name
    // is the one it already has.
    EXPECT_TRUE(IsEmptyReply(Rename(*plain, "", "a.txt", PathItems({"Docs", "a.txt"}))));
    EXPECT_TRUE(s.Exists("Files/notes.txt"));
}

TEST(SetFileInfo, RefusalsAreThePlainTexts) {
    SFileServer s;
    auto plain = s.As("plain", {});
    auto files = s.As("files", {accRenameFiles});
    // It holds the privilege for files as well, so that its cases get past that check and reach
    // the later ones: the drop box, the .lnk ending and the missing item.
    auto folders = s.As("folders", {accRenameFolders, accRenameFiles});
    // An alias is judged by its target: DocsLink.lnk needs the folder privilege. Gone.lnk has no
    // target and counts as a file. A plain file may not take the .lnk ending, in either case of
    // letters, since it would then pass for an alias.
    struct {
        CFileClient* client;
        const char* name;
        const char* newName;
        std::string error;
    } cases[] = {
        {plain.get(), "notes.txt", "n.txt", "You are not allowed to rename files."},
        {plain.get(), "Gone.lnk", "g.lnk", "You are not allowed to rename files."},
        {files.get(), "Docs", "D", "You are not allowed to rename folders."},
        {files.get(), "DocsLink.lnk", "D.lnk", "You are not allowed to rename folders."},
        {folders.get(), "Public Drop Box", "Open", "You are not allowed to rename drop boxes."},
        {folders.get(), "notes.txt", "b.lnk", "You are not allowed to hack servers."},
        {folders.get(), "notes.txt", "b.LNK", "You are not allowed to hack servers."},
        {folders.get(), "nothing", "b",
         "Cannot set info because there is no file/folder named " + L + "nothing" + R + "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CTestClient::ErrorText(Rename(*c.client, c.name, c.newName)), c.error) << c.name;
    }
    // A refusal must leave the disk as it was, so the original names are still there.
    EXPECT_TRUE(s.Exists("Files/notes.txt"));
    EXPECT_TRUE(s.Exists("Files/Public Drop Box"));
    // The drop-box keeper may rename it, and an alias name may become another.
    auto keeper = s.As("keeper", {accRenameFolders, accRenameFiles, accAccessDropBoxes});
    EXPECT_TRUE(IsEmptyReply(Rename(*keeper, "Public Drop Box", "Inbox Drop Box")));
    // Here the .lnk ending is accepted, because the item being renamed is itself an alias.
    EXPECT_TRUE(IsEmptyReply(Rename(*keeper, "Report.lnk", "Summary.lnk")));
}

TEST(SetFileInfo, ARenameNeverReplacesAnExistingItem) {
    SFileServer s;
    auto admin = s.Admin();
    auto reply = Rename(*admin, "notes.txt", "data.bin");
    const std::string text = CTestClient::ErrorText(reply);
    // rfind with position 0 matches only at the start, so this checks the prefix. What follows the
    // line break is the system's part of the text and is not compared in full.
    EXPECT_EQ(text.rfind("Cannot set info for " + L + "notes.txt" + R + ":\r", 0), 0u) << text;
    EXPECT_NE(text.find("ID 4/115"), std::string::npos) << text;
    // Both contents are compared, which rules out a replacement as well as a swap or a partial
    // change.
    EXPECT_EQ(s.server.Folder().ReadFile("Files/data.bin"), std::string(300, 'd'));
    EXPECT_EQ(s.server.Folder().ReadFile("Files/notes.txt"), "hello");
}

TEST(SetFileInfo, CommentsNeedTheirPrivilegeAndAreKeptInAnAttribute) {
    SFileServer s([](CTempFolder& folder) {
        // The server's own /proc entry: a file system that keeps no user attributes.
        fs::create_symlink("/proc/self/comm", folder / "Files/Proc.lnk");
    });
    // Tries a user attribute on a file that the rest of the test leaves alone. Without support for
    // them none of the checks below could pass, so the test is skipped instead of failing.
    if (::setxattr(s.At("Files/data.bin").c_str(), "user.corvane.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the test folder's file system keeps no user attributes";
    auto plain = s.As("plain", {});
    auto commenter = s.As("commenter", {accSetCommentsForFiles, accSetCommentsForFolders});
    // Sends neither a new name nor a path, so the request concerns the comment alone, on an item
    // in the root.
    auto comment = [](CFileClient& c, const char* name, const std::string& text) {
        return c.Call(kTxSetFileInfo,
                      STestFields().Text(kFldFileName, name).Text(kFldFileComment, text));
    };
    // Gives nullopt both when the item has no comment and when no reply came at all.
    auto shown = [&](const char* name) {
        auto info = commenter->Call(kTxGetFileInfo, STestFields().Text(kFldFileName, name));
        return info ? info->Text(kFldFileComment) : std::nullopt;
    };
    EXPECT_EQ(CTestClient::ErrorText(comment(*plain, "notes.txt", "about")),
              "You are not allowed set comments for files.");
    EXPECT_EQ(CTestClient::ErrorText(comment(*plain, "Docs", "about")),
              "You are not allowed set comments for folders.");
    EXPECT_TRUE(IsEmptyReply(comment(*plain, "Gone.lnk", "about")));  // an unattached alias
    // Makes sure that the refused request above has stored nothing.
    EXPECT_EQ(shown("notes.txt"), std::nullopt);

    // Files and folders keep the bytes as sent (Mac OS Roman "é" is 0x8E), at most 255.
    EXPECT_TRUE(IsEmptyReply(comment(*commenter, "notes.txt", "caf\x8E notes")));
    EXPECT_EQ(shown("notes.txt"), "caf\x8E notes");
    char stored[300] = {};
    ssize_t n =
        ::getxattr(s.At("Files/notes.txt").c_str(), "user.corvane.comment", stored, sizeof stored);
    // getxattr adds no closing zero, so the length comes from its result; a failure (-1) becomes
    // an empty string and the comparison fails. The stored bytes are those of the wire, with é as
    // 0x8E and not as UTF-8.
    EXPECT_EQ(std::string(stored, n > 0 ? n : 0), "caf\x8E notes");
    EXPECT_TRUE(IsEmptyReply(comment(*commenter, "Docs", std::string(300, 'c'))));
    // Of the 300 bytes sent, the first 255 are kept; a comment that is too long is shortened, not
    // refused.
    EXPECT_EQ(shown("Docs"), std::string(255, 'c'));
    // An alias shows and takes its target's comment.
    EXPECT_EQ(shown("Report.lnk"), "caf\x8E notes");
    EXPECT_TRUE(IsEmptyReply(comment(*commenter, "Report.lnk", "through the alias")));
    // Written through Report.lnk and read back from notes.txt, so the comment belongs to the
    // target and the alias keeps none of its own.
    EXPECT_EQ(shown("notes.txt"), "through the alias");
    // An empty comment, or one zero byte, removes it.
    EXPECT_TRUE(IsEmptyReply(comment(*commenter, "notes.txt", std::string(1, '\0'))));
    EXPECT_EQ(shown("notes.txt"), std::nullopt);
    // The attribute itself must be gone: one that was merely emptied would give a length of 0
    // here, not -1.
    EXPECT_EQ(
        ::getxattr(s.At("Files/notes.txt").c_str(), "user.corvane.comment", stored, sizeof stored),
        -1);

    // Where the file system keeps none, the client is told instead of a silent success.
    EXPECT_EQ(CTestClient::ErrorText(comment(*commenter, "Proc.lnk", "lost")),
              "Comments cannot be kept on this server.");
}

// ---- kTxMoveFile
// ---------------------------------------------------------------------------------

namespace {

// Both paths are sent even when empty, and an empty one means the root, as source or as
// destination.
std::optional<STestTransaction> Move(CFileClient& c, const std::string& name,
                                     const std::string& from, const std::string& to) {
    return c.Call(
        kTxMoveFile,
        STestFields().Text(kFldFileName, name).Text(kFldFilePath, from).Text(kFldFileNewPath, to));
}

}  // namespace

TEST(MoveFile, MovesAnItemIntoAFolderAndLogsIt) {
    SFileServer s;
    auto admin = s.Admin();
    EXPECT_TRUE(IsEmptyReply(Move(*admin, "notes.txt", "", PathItems({"Docs"}))));
    EXPECT_EQ(s.server.Folder().ReadFile("Files/Docs/notes.txt"), "hello");
    // The log is written in UTF-8, so the quotes are the three-byte forms and not L and R.
    EXPECT_TRUE(s.server.WaitForLog("Move \xE2\x80\x9Cnotes.txt\xE2\x80\x9D"));
    // The way back: an empty destination path moves the item up into the root.
    EXPECT_TRUE(IsEmptyReply(Move(*admin, "a.txt", PathItems({"Docs"}), "")));
    EXPECT_TRUE(s.Exists("Files/a.txt"));
    // The destination may be an alias to a folder; the item ends up in the folder that the alias
    // leads to.
    EXPECT_TRUE(IsEmptyReply(Move(*admin, "Empty", "", PathItems({"DocsLink.lnk"}))));
    EXPECT_TRUE(s.Exists("Files/Docs/Empty"));
    // An alias moves itself.
    EXPECT_TRUE(IsEmptyReply(Move(*admin, "Report.lnk", "", PathItems({"Docs"}))));
    // The first step has moved notes.txt away from where this alias points, so the alias is
    // dangling when it is moved. It still goes by itself and leaves no trace of its old target
    // behind.
    EXPECT_TRUE(s.Exists("Files/Docs/Report.lnk"));
    EXPECT_TRUE(s.Exists("Files/Docs/notes.txt"));
}

// The two privileges are separate, and neither includes the other. Aliases are judged by their
// target, and an unattached one counts as a file, as with renaming.
TEST(MoveFile, PrivilegesByKind) {
    SFileServer s;
    auto files = s.As("files", {accMoveFiles});
    auto folders = s.As("folders", {accMoveFolders});
    EXPECT_EQ(CTestClient::ErrorText(Move(*files, "Docs", "", PathItems({"Empty"}))),
              "You are not allowed to move folders.");
    EXPECT_EQ(CTestClient::ErrorText(Move(*files, "DocsLink.lnk", "", PathItems({"Empty"}))),
              "You are not allowed to move folders.");
    EXPECT_EQ(CTestClient::ErrorText(Move(*folders, "notes.txt", "", PathItems({"Empty"}))),
              "You are not allowed to move files.");
    EXPECT_EQ(CTestClient::ErrorText(Move(*folders, "Gone.lnk", "", PathItems({"Empty"}))),
              "You are not allowed to move files.");
    // The same two accounts succeed with the kind they are allowed to move, so the refusals above
    // were about the kind and not about the accounts.
    EXPECT_TRUE(IsEmptyReply(Move(*files, "notes.txt", "", PathItems({"Empty"}))));
    EXPECT_TRUE(IsEmptyReply(Move(*folders, "Docs", "", PathItems({"Empty"}))));
}

TEST(MoveFile, ErrorsOfTheSourceTheDestinationAndANameClash) {
    SFileServer s;
    auto admin = s.Admin();
    // Puts a different file of the same name in the destination. The contents "other" and "hello"
    // later show which of the two is which.
    s.server.Folder().WriteFile("Files/Docs/notes.txt", "other");
    EXPECT_EQ(CTestClient::ErrorText(Move(*admin, "nothing", "", PathItems({"Docs"}))),
              "Cannot move because there is no file/folder named " + L + "nothing" + R + ".");
    EXPECT_EQ(CTestClient::ErrorText(Move(*admin, "notes.txt", "", PathItems({"Nowhere"}))),
              "Cannot move " + L + "notes.txt" + R +
                  " because the destination folder could not be found.");
    // A file as the destination gives the same text as a folder that is missing.
    EXPECT_EQ(CTestClient::ErrorText(Move(*admin, "notes.txt", "", PathItems({"data.bin"}))),
              "Cannot move " + L + "notes.txt" + R +
                  " because the destination folder could not be found.");
    EXPECT_EQ(CTestClient::ErrorText(Move(*admin, "notes.txt", "", PathItems({"Docs"}))),
              "Cannot move " + L + "notes.txt" + R +
                  " because there is already a file/folder in the destination folder with the "
                  "same name.");
    // Neither file may be lost or overwritten when the move is refused.
    EXPECT_EQ(s.server.Folder().ReadFile("Files/Docs/notes.txt"), "other");
    EXPECT_EQ(s.server.Folder().ReadFile("Files/notes.txt"), "hello");
    // A folder into itself: the system's error with its texts.
    const std::string text = CTestClient::ErrorText(Move(*admin, "Docs", "", PathItems({"Docs"})));
    EXPECT_EQ(text.rfind("Cannot move " + L + "Docs" + R + ":\r", 0), 0u) << text;
}

// ---- kTxDeleteFile
// -------------------------------------------------------------------------------

namespace {

// The path is left empty by default, which means an item in the root.
std::optional<STestTransaction> Delete(CFileClient& c, const std::string& name,
                                       const std::string& path = "") {
    return c.Call(kTxDeleteFile, STestFields().Text(kFldFileName, name).Text(kFldFilePath, path));
}

}  // namespace

TEST(DeleteFile, ItemsGoToTheTrashAndTheDeleteIsLogged) {
    SFileServer s;
    auto admin = s.Admin();
    EXPECT_TRUE(IsEmptyReply(Delete(*admin, "notes.txt")));
    EXPECT_FALSE(s.Exists("Files/notes.txt"));
    // The setup points XDG_DATA_HOME at the data folder, and the trash lies in Trash/files below
    // it. The content is compared, so the item was moved there and not just unlinked.
    EXPECT_EQ(s.server.Folder().ReadFile("data/Trash/files/notes.txt"), "hello");
    EXPECT_TRUE(s.server.WaitForLog("Delete \xE2\x80\x9Cnotes.txt\xE2\x80\x9D"));
    EXPECT_TRUE(IsEmptyReply(Delete(*admin, "Docs")));
    // A folder goes to the trash as a whole, with its files still inside it.
    EXPECT_TRUE(s.Exists("data/Trash/files/Docs/a.txt"));
    // An alias goes itself, not its target.
    EXPECT_TRUE(IsEmptyReply(Delete(*admin, "DocsLink.lnk")));
    // The path has two items, so the delete reaches below the drop box into its subfolder.
    EXPECT_TRUE(IsEmptyReply(Delete(*admin, "inner.txt", PathItems({"Public Drop Box", "x"}))));
    EXPECT_FALSE(s.Exists("Files/Public Drop Box/x/inner.txt"));
}

// Aliases follow the kind of their target here too, so the file privilege covers Report.lnk but
// not DocsLink.lnk.
TEST(DeleteFile, PrivilegesByKindAndAMissingItem) {
    SFileServer s;
    auto files = s.As("files", {accDeleteFiles});
    auto folders = s.As("folders", {accDeleteFolders});
    EXPECT_EQ(CTestClient::ErrorText(Delete(*files, "Docs")),
              "You are not allowed to delete folders.");
    EXPECT_EQ(CTestClient::ErrorText(Delete(*files, "DocsLink.lnk")),
              "You are not allowed to delete folders.");
    EXPECT_EQ(CTestClient::ErrorText(Delete(*folders, "notes.txt")),
              "You are not allowed to delete files.");
    EXPECT_EQ(CTestClient::ErrorText(Delete(*folders, "Report.lnk")),
              "You are not allowed to delete files.");
    EXPECT_EQ(CTestClient::ErrorText(Delete(*folders, "Gone.lnk")),
              "You are not allowed to delete files.");
    EXPECT_EQ(
        CTestClient::ErrorText(Delete(*files, "nothing")),
        "Cannot delete " + L + "nothing" + R + " because it does not exist or cannot be found.");
    // The refused deletes must have left both items in place.
    EXPECT_TRUE(s.Exists("Files/Docs"));
    EXPECT_TRUE(s.Exists("Files/notes.txt"));
    // Report.lnk and Empty are the counterparts that each account may delete, a link to a file and
    // a folder.
    EXPECT_TRUE(IsEmptyReply(Delete(*files, "Report.lnk")));
    EXPECT_TRUE(IsEmptyReply(Delete(*folders, "Empty")));
}

TEST(DeleteFile, AnItemNoTrashTakesIsAnErrorAndStays) {
    // The trash cannot be made where a file stands in its way.
    SFileServer s([](CTempFolder& folder) {
        // The common setup has just made this folder, so it has to go before a file can take its
        // name. With a file there, no Trash folder can be created below it.
        fs::remove_all(folder / "data");
        folder.WriteFile("data", "in the way");
    });
    auto admin = s.Admin();
    const std::string text = CTestClient::ErrorText(Delete(*admin, "notes.txt"));
    EXPECT_EQ(text.rfind("Cannot delete " + L + "notes.txt" + R + ":\r", 0), 0u) << text;
    // The failed delete must not fall back to removing the file for good.
    EXPECT_EQ(s.server.Folder().ReadFile("Files/notes.txt"), "hello");
    // A change is logged only after it has happened, so a failed delete leaves no line.
    for (const std::string& line : s.server.LogLines())
        EXPECT_EQ(line.find("Delete"), std::string::npos) << line;
}

// ---- kTxNewFolder
// --------------------------------------------------------------------------------

namespace {

std::optional<STestTransaction> NewFolder(CFileClient& c, const std::string& name,
                                          const std::string& path = "") {
    return c.Call(kTxNewFolder, STestFields().Text(kFldFileName, name).Text(kFldFilePath, path));
}

}  // namespace

TEST(NewFolder, CreatesAFolderAndLogsIt) {
    SFileServer s;
    auto maker = s.As("maker", {accCreateFolders});
    EXPECT_TRUE(IsEmptyReply(NewFolder(*maker, "New")));
    EXPECT_TRUE(fs::is_directory(s.At("Files/New")));
    EXPECT_TRUE(s.server.WaitForLog("Create folder \xE2\x80\x9CNew\xE2\x80\x9D"));
    // The enclosing folder may be given through an alias; the new folder is created in Docs
    // itself.
    EXPECT_TRUE(IsEmptyReply(NewFolder(*maker, "Inner", PathItems({"DocsLink.lnk"}))));
    EXPECT_TRUE(fs::is_directory(s.At("Files/Docs/Inner")));
    // A name in the wire's character set becomes the disk's.
    EXPECT_TRUE(IsEmptyReply(NewFolder(*maker, "Caf\x8E")));
    // The byte 0x8E sent by the client has become the two UTF-8 bytes of é on disk.
    EXPECT_TRUE(fs::is_directory(s.At("Files/Caf\xC3\xA9")));
    // A leading full stop cannot make a hidden folder.
    EXPECT_TRUE(IsEmptyReply(NewFolder(*maker, ".secret")));
    // The full stop at the start is replaced by a dash, and the request still succeeds.
    EXPECT_TRUE(fs::is_directory(s.At("Files/-secret")));
}

TEST(NewFolder, RefusalsAndErrors) {
    SFileServer s;
    auto plain = s.As("plain", {});
    auto maker = s.As("maker", {accCreateFolders});
    EXPECT_EQ(CTestClient::ErrorText(NewFolder(*plain, "New")),
              "You are not allowed to create folders.");
    EXPECT_FALSE(s.Exists("Files/New"));
    // A folder, a file and a dangling alias each block the name. For the last one the name must be
    // checked without following the link, since its target does not exist.
    for (const char* existing : {"Docs", "notes.txt", "Gone.lnk"}) {
        EXPECT_EQ(CTestClient::ErrorText(NewFolder(*maker, existing)),
                  "Cannot create folder " + L + existing + R +
                      " because there is already a file or folder with that name.");
    }
    EXPECT_EQ(CTestClient::ErrorText(NewFolder(*maker, "New", PathItems({"Nowhere"}))),
              "Cannot create folder " + L + "New" + R +
                  " because the enclosing folder could not be found.");
    // A bad name is dropped without a reply; the next request is served.
    for (const char* bad : {"New.", "..", "a/b", "a:b"}) {
        // These names end in a full stop, are the parent folder, or contain a separator. Renaming
        // is different: there "x/y" was accepted and became "x-y". Unanswered sends a second
        // request, so each round also shows that the connection is still served.
        EXPECT_TRUE(
            maker->Unanswered(maker->Send(kTxNewFolder, STestFields().Text(kFldFileName, bad))))
            << bad;
    }
    EXPECT_FALSE(s.Exists("Files/New."));
    // If the slash in "a/b" had been taken as a separator, a folder named a could have appeared.
    EXPECT_FALSE(s.Exists("Files/a"));
}

// ---- kTxMakeFileAlias
// ----------------------------------------------------------------------------

namespace {

std::optional<STestTransaction> Alias(CFileClient& c, const std::string& name,
                                      const std::string& from, const std::string& to) {
    return c.Call(
        kTxMakeFileAlias,
        STestFields().Text(kFldFileName, name).Text(kFldFilePath, from).Text(kFldFileNewPath, to));
}

// Returns the target as it is stored in the link, one step only. The overload with an error code
// gives an empty path on failure instead of throwing, so a missing link shows up as a failed
// comparison.
std::string LinkTarget(const std::string& path) {
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

}  // namespace

TEST(MakeFileAlias, MakesAnAliasInTheDestinationAndLogsIt) {
    SFileServer s;
    auto maker = s.As("maker", {accMakeAliases});
    EXPECT_TRUE(IsEmptyReply(Alias(*maker, "notes.txt", "", PathItems({"Docs"}))));
    // The alias is named after the item with .lnk added, and it holds the item's full path, so it
    // works from another folder.
    EXPECT_EQ(LinkTarget(s.At("Files/Docs/notes.txt.lnk")), s.At("Files/notes.txt"));
    EXPECT_TRUE(s.server.WaitForLog("Alias \xE2\x80\x9Cnotes.txt\xE2\x80\x9D"));
    // The new alias is listed and described like the item.
    auto info = maker->Call(
        kTxGetFileInfo,
        STestFields().Text(kFldFileName, "notes.txt.lnk").Text(kFldFilePath, PathItems({"Docs"})));
    EXPECT_EQ(info->Text(kFldFileTypeString), "TEXT (alias)");
    EXPECT_TRUE(IsEmptyReply(Alias(*maker, "Docs", "", PathItems({"Empty"}))));
    // Lists Docs through the alias just made. The extra name is the alias that the first request
    // put into that folder.
    EXPECT_EQ(maker->List(PathItems({"Empty", "Docs.lnk"})).Names(),
              (std::set<std::string>{"a.txt", "b.txt", "c.txt", "notes.txt.lnk"}));
}

TEST(MakeFileAlias, AnExistingAliasIsReplacedAndNothingElseIs) {
    SFileServer s([](CTempFolder& folder) {
        folder.WriteFile("Files/Docs/Report", "r");
        // An alias that is already in place and points to x.cpf, so that its replacement can be
        // told by the new target.
        fs::create_symlink(folder / "Files/x.cpf", folder / "Files/Docs/Report.lnk");
        // A regular file that merely has the name an alias of data.bin would get.
        folder.WriteFile("Files/Docs/data.bin.lnk", "a real file");
        folder.WriteFile("Files/Empty/Report", "other");
    });
    auto maker = s.As("maker", {accMakeAliases});
    EXPECT_TRUE(IsEmptyReply(Alias(*maker, "Report", PathItems({"Docs"}), PathItems({"Docs"}))));
    // Source and destination are the same folder here, which works because the alias has a name of
    // its own. The target has changed from x.cpf to the Report file in Docs.
    EXPECT_EQ(LinkTarget(s.At("Files/Docs/Report.lnk")), s.At("Files/Docs/Report"));
    const std::string text =
        CTestClient::ErrorText(Alias(*maker, "data.bin", "", PathItems({"Docs"})));
    EXPECT_EQ(text.rfind("Cannot make alias of " + L + "data.bin" + R + ":\r", 0), 0u) << text;
    // The file in the way keeps its content; the request fails instead of replacing it.
    EXPECT_EQ(s.server.Folder().ReadFile("Files/Docs/data.bin.lnk"), "a real file");
}

TEST(MakeFileAlias, RefusalsAndErrors) {
    SFileServer s;
    // It may move items of both kinds, which shows that making an alias needs a privilege of its
    // own.
    auto plain = s.As("plain", {accMoveFiles, accMoveFolders});
    auto maker = s.As("maker", {accMakeAliases});
    EXPECT_EQ(CTestClient::ErrorText(Alias(*plain, "notes.txt", "", PathItems({"Docs"}))),
              "You are not allowed to make aliases.");
    EXPECT_EQ(CTestClient::ErrorText(Alias(*maker, "nothing", "", PathItems({"Docs"}))),
              "Cannot make alias because there is no file/folder named " + L + "nothing" + R + ".");
    EXPECT_EQ(CTestClient::ErrorText(Alias(*maker, "notes.txt", "", PathItems({"Nowhere"}))),
              "Cannot make alias of " + L + "notes.txt" + R +
                  " because the destination folder could not be found.");
    // None of the refused requests may have left an alias behind.
    EXPECT_FALSE(s.Exists("Files/Docs/notes.txt.lnk"));
}

// ---- The root ---------------------------------------------------------------------------------

TEST(FileRoot, NoRequestDeletesRenamesMovesOrAliasesTheRoot) {
    SFileServer s([](CTempFolder& folder) {
        // The operator's alias to the server folder leads back to the root as up.lnk/Files.
        fs::create_directory_symlink(folder.Path(), folder / "Files/up.lnk");
    });
    auto admin = s.Admin();
    const std::string empty;
    // Two ways of naming the root without an item name: no path at all, and a path whose last item
    // leads back to it through the alias. The root has to be recognized by where the path ends,
    // since the second path does have a last item.
    for (const std::string& path : {empty, PathItems({"up.lnk", "Files"})}) {
        const std::string shown = "";
        EXPECT_EQ(CTestClient::ErrorText(Delete(*admin, "", path)),
                  "Cannot delete " + L + R + " because it does not exist or cannot be found.");
        // The new name is not empty, because a request without one changes nothing and would not
        // test the refusal.
        EXPECT_EQ(CTestClient::ErrorText(Rename(*admin, "", "Gone", path)),
                  "Cannot set info because there is no file/folder named " + L + R + ".");
        // The destination is a valid folder here and in the alias request below, so that only the
        // source can be the reason for the error.
        EXPECT_EQ(CTestClient::ErrorText(Move(*admin, "", path, PathItems({"Docs"}))),
                  "Cannot move because there is no file/folder named " + L + R + ".");
        EXPECT_EQ(CTestClient::ErrorText(Alias(*admin, "", path, PathItems({"Docs"}))),
                  "Cannot make alias because there is no file/folder named " + L + R + ".");
    }
    // The third way: the item name itself is Files, looked up in the folder that up.lnk leads to.
    // The text carries the name as the client sent it.
    EXPECT_EQ(
        CTestClient::ErrorText(Delete(*admin, "Files", PathItems({"up.lnk"}))),
        "Cannot delete " + L + "Files" + R + " because it does not exist or cannot be found.");
    // The tree must still be in place, and Docs must hold neither the root nor an alias to it.
    EXPECT_TRUE(fs::is_directory(s.At("Files/Docs")));
    EXPECT_TRUE(s.Exists("Files/notes.txt"));
    EXPECT_FALSE(s.Exists("Files/Docs/Files.lnk"));
    EXPECT_FALSE(s.Exists("Files/Docs/Files"));
    // An item named by the path's last item alone is found as usual.
    EXPECT_TRUE(IsEmptyReply(Delete(*admin, "", PathItems({"Docs", "a.txt"}))));
    // The counterpart to the refusals: an empty item name is accepted when the path ends at an
    // ordinary item, so it is the root that is refused and not the missing name.
    EXPECT_FALSE(s.Exists("Files/Docs/a.txt"));
    // The root can still be described.
    auto info = admin->Call(kTxGetFileInfo, STestFields());
    // Neither a name nor a path is sent. Asking for information changes nothing, so the root is
    // answered as a folder here.
    ASSERT_TRUE(info && info->errorCode == 0) << CTestClient::ErrorText(info);
    EXPECT_EQ(info->Text(kFldFileTypeString), "Folder");
}
