// Where a client's shared trees start: the account's own Files or News folder when there is
// one (found like the account itself: any letter case, an alias, never a hidden folder), else
// the server's.
#include "accounts/UFileRoots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempFolder.h"

namespace fs = std::filesystem;

TEST(FileRoots, TheAccountsOwnFolderElseTheServers) {
    CTempFolder tmp;
    for (const char* folder :
         {"Files", "News", "outside", "Users/alice/Files", "Users/Bob/Files", "Users/carol",
          "Users/.dave/Files", "Users/erin/Files", "Users/store/Files"})
        fs::create_directories(tmp / folder);
    fs::create_directory_symlink(tmp / "outside", tmp / "Users/carol/News.lnk");
    fs::create_directory_symlink(tmp / "Users/store", tmp / "Users/frank.lnk");
    tmp.WriteFile("Users/.hidden", "erin\n");
    tmp.WriteFile("Users/gina", "");
    struct {
        const char* login;
        const char* files;
        const char* news;
    } cases[] = {
        {"alice", "Users/alice/Files", "News"},
        {"bob", "Users/Bob/Files", "News"},          // a folder of another letter case
        {"carol", "Files", "outside"},               // an alias leading to a folder
        {".dave", "Files", "News"},                  // a leading full stop names another folder
        {"erin", "Files", "News"},                   // hidden: no account
        {"frank", "Users/frank.lnk/Files", "News"},  // the account folder is an alias
        {"gina", "Files", "News"},                   // a file is no account folder
        {"", "Files", "News"},
        {"../Users/alice", "Files", "News"},
        {"nobody", "Files", "News"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UFileRoots::FilesRoot(tmp.Path(), c.login).path, tmp / c.files) << c.login;
        EXPECT_EQ(UFileRoots::NewsRoot(tmp.Path(), c.login).path, tmp / c.news) << c.login;
    }
}

TEST(FileRoots, NoLoginLeadsOutOfUsers) {
    CTempFolder tmp;
    for (const char* folder : {"Files", "News", "Users/bob/Files", "outside/Files"})
        fs::create_directories(tmp / folder);
    const std::string users = fs::canonical(tmp / "Users").string();
    const std::string evil[] = {"..",
                                "../outside",
                                "..\\outside",
                                "../..",
                                ".",
                                "/",
                                "\\",
                                ":",
                                "/etc",
                                "bob/..",
                                "bob/../..",
                                "\r..\r",
                                "..\r..",
                                ".bob",
                                "bob\r..",
                                std::string("..\0", 3),
                                std::string(1, '\0'),
                                "Users",
                                "bob/Files",
                                std::string(300, '.')};
    for (const std::string& login : evil) {
        for (const SFileRef& root :
             {UFileRoots::FilesRoot(tmp.Path(), login), UFileRoots::NewsRoot(tmp.Path(), login)}) {
            std::error_code ec;
            const std::string real = fs::canonical(root.path, ec).string();
            const bool serverFolder = root.path == tmp / "Files" || root.path == tmp / "News";
            EXPECT_TRUE(serverFolder || real.rfind(users + "/", 0) == 0)
                << "login \"" << login << "\" gave " << root.path;
        }
    }
}
