#include "handlers/login/UAgreement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/TempFolder.h"

namespace {

// Runs ReadLimitedFile in a child so that a read that blocks fails the test instead of hanging
// it; the child's exit status is the result (0 loaded, 1 missing, 2 too large, 3 raised, 5 not
// a plain file).
int ReadInChild(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);  // a blocked open or read ends the child with SIGALRM
        std::string bytes;
        try {
            switch (UAgreement::ReadLimitedFile(path, bytes)) {
                case UAgreement::EReadResult::kLoaded:
                    ::_exit(0);
                case UAgreement::EReadResult::kMissing:
                    ::_exit(1);
                case UAgreement::EReadResult::kTooLarge:
                    ::_exit(2);
                case UAgreement::EReadResult::kNotAFile:
                    ::_exit(5);
            }
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(4);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

// A FIFO (or another special file, or a link to one) where the agreement or the banner should
// be is not a file to read: it is reported as such (not as missing, which would send the
// operator looking for a file that is there), and never stops the server waiting for a writer.
TEST(AgreementFile, SpecialFilesAreNotPlainFilesAndNeverBlock) {
    CTempFolder folder;
    folder.WriteFile("Agreement.txt", "Hello");
    EXPECT_EQ(ReadInChild(folder / "Agreement.txt"), 0);
    EXPECT_EQ(ReadInChild(folder / "none.txt"), 1);
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    EXPECT_EQ(ReadInChild(folder / "fifo.txt"), 5);  // -SIGALRM: it blocked
    ASSERT_EQ(::symlink("/dev/zero", (folder / "zero.txt").c_str()), 0);
    EXPECT_EQ(ReadInChild(folder / "zero.txt"), 5);
    ASSERT_EQ(::mkdir((folder / "dir.txt").c_str(), 0700), 0);
    EXPECT_EQ(ReadInChild(folder / "dir.txt"), 5);
}
