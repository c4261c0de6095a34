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
