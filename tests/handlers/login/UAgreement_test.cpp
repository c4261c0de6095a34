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
// it; the child's exit status is the result (0 loaded, 1 missing, 2 too large, 3 raised).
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

// A FIFO (or another special file) where the agreement or the banner should be is not a file
// to read: it must count as missing, never stop the server waiting for a writer.
TEST(AgreementFile, SpecialFilesAreMissingAndNeverBlock) {
    CTempFolder folder;
    folder.WriteFile("Agreement.txt", "Hello");
    EXPECT_EQ(ReadInChild(folder / "Agreement.txt"), 0);
    EXPECT_EQ(ReadInChild(folder / "none.txt"), 1);
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    EXPECT_EQ(ReadInChild(folder / "fifo.txt"), 1);  // -SIGALRM: it blocked
}
