#include "platform/UTrash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/FileSysFixture.h"
#include "files/UFileSys.h"
#include "support/SError.h"

using namespace UFileSys;

namespace {

// GIO reads HOME and XDG_DATA_HOME once per process, so the trash location is set before the
// first deletion and shared by the tests of one process (ctest runs each test alone).
class TrashTest : public FileSysTest {
protected:
    TrashTest() {
        MakeFolder("data");
        ::setenv("XDG_DATA_HOME", At("data").c_str(), 1);
    }
};

}  // namespace

TEST_F(TrashTest, DeletedItemsGoToTheTrashUnderXdgDataHome) {
    MakeFile("root/a.txt", "A");
    MakeFolder("root/box");
    MakeFile("root/box/inner", "I");
    MakeFile("outside/target", "T");
    MakeLink("root/t.lnk", At("outside/target"));
    DeleteToRecycleBin(SFileRef(At("root/a.txt")));
    DeleteToRecycleBin(SFileRef(At("root/box")));
    DeleteToRecycleBin(SFileRef(At("root/t.lnk")));
    DeleteToRecycleBin(SFileRef(At("root/none")));  // quiet
    EXPECT_FALSE(tmp_.Exists("root/a.txt"));
    EXPECT_FALSE(tmp_.Exists("root/box"));
    EXPECT_FALSE(tmp_.Exists("root/t.lnk"));
    EXPECT_EQ(tmp_.ReadFile("data/Trash/files/a.txt"), "A");
    EXPECT_EQ(tmp_.ReadFile("data/Trash/files/box/inner"), "I");
    EXPECT_TRUE(tmp_.Exists("data/Trash/info/a.txt.trashinfo"));
    EXPECT_TRUE(tmp_.Exists("data/Trash/files/t.lnk"));
    EXPECT_EQ(tmp_.ReadFile("outside/target"), "T");  // an alias goes, not its target
    // A second item of the same name is kept beside the first.
    MakeFile("root/a.txt", "B");
    DeleteToRecycleBin(SFileRef(At("root/a.txt")));
    EXPECT_FALSE(tmp_.Exists("root/a.txt"));
    EXPECT_EQ(tmp_.ReadFile("data/Trash/files/a.txt"), "A");
}

TEST_F(TrashTest, AnItemNoTrashCanTakeIsAnError) {
    // /dev/shm is another device than the home trash and a system mount without a trash.
    char pattern[] = "/dev/shm/corvane-trash-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) GTEST_SKIP() << "no /dev/shm";
    ::close(fd);
    struct stat shm {
    }, data{};
    ::stat(pattern, &shm);
    ::stat(At("data").c_str(), &data);
    if (shm.st_dev == data.st_dev) {
        ::unlink(pattern);
        GTEST_SKIP() << "/dev/shm is on the trash's device";
    }
    EXPECT_THROW(DeleteToRecycleBin(SFileRef(pattern)), SError);
    bool stillThere = ::access(pattern, F_OK) == 0;
    ::unlink(pattern);
    EXPECT_TRUE(stillThere);
}
