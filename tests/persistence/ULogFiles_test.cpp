/*
 * Runs the log writers on a temporary folder with a fixed clock and compares the resulting files
 * byte for byte. A writer takes the folder, the option bits and the client, does nothing if its
 * own switch is off, and otherwise appends one tab-separated row, putting a header line first in a
 * new file. The fixture installs its clock and the UTC time zone for the whole process, so the
 * expected dates don't depend on the machine. The later tests cover text that could break a row
 * and files that can't be written.
 */
#include "persistence/ULogFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "persistence/UPreferences.h"
#include "support/SError.h"
#include "support/TempFolder.h"

using namespace ULogFiles;

namespace {

// 1700000000 is 2023-11-14 22:13:20 UTC; the tests run in the C locale.
class LogFiles : public ::testing::Test {
protected:
    // The rows show local time, so the zone is set first, and tzset makes the C library take it up
    // before a date is formatted.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetClock(&clock_);
    }
    // The installed clock is a member of the fixture, so the pointer has to be dropped before the
    // fixture is destroyed.
    void TearDown() override { SetClock(nullptr); }

    static constexpr const char* kNow = "11/14/23 22:13:20";
    CFakeClock clock_{5000, 1700000000};
    CTempFolder dir_;
    // The address is read high byte first, so 0x0A000005 prints as 10.0.0.5. The nickname comes
    // before the account here, but the row prints the account first.
    SLogClient client_{0x0A000005, "Nick", "nick"};
};

}  // namespace

TEST_F(LogFiles, FirstConnectCreatesTheFileWithItsHeader) {
    ASSERT_FALSE(dir_.Exists("Connect Log.txt"));
    LogConnect(dir_.Path(), kOptionLogConnects, client_);
    const std::string row = std::string(kNow) + "\t10.0.0.5\tnick\tNick\n";
    EXPECT_EQ(dir_.ReadFile("Connect Log.txt"), "Date/time\tAddress\tAccount\tName\n" + row);

    // The second row is one second later and has no header before it, because the file already
    // exists.
    clock_.AdvanceSeconds(1);
    LogConnect(dir_.Path(), kOptionLogConnects, client_);
    EXPECT_EQ(dir_.ReadFile("Connect Log.txt"), "Date/time\tAddress\tAccount\tName\n" + row +
                                                    "11/14/23 22:13:21\t10.0.0.5\tnick\tNick\n");
}

TEST_F(LogFiles, EachWriterUsesItsFileHeaderAndSwitch) {
    const std::string folder = dir_.Path();
    const struct {
        const char* file;
        uint32_t bit;
        std::function<void(uint32_t)> write;
        // The upload case passes byte 0x8E, a Mac OS Roman letter, and expects the UTF-8 pair C3
        // A9: the files are written in UTF-8.
        std::string expected;
    } cases[] = {
        {"Download Log.txt", kOptionLogDownloads,
         [&](uint32_t o) { LogDownload(folder, o, client_, "song.mp3"); },
         "Date/time\tAddress\tAccount\tName\tFile Name\n" + std::string(kNow) +
             "\t10.0.0.5\tnick\tNick\tsong.mp3\n"},
        {"Upload Log.txt", kOptionLogUploads,
         [&](uint32_t o) { LogUpload(folder, o, client_, "caf\x8E.txt"); },
         "Date/time\tAddress\tAccount\tName\tFile Name\n" + std::string(kNow) +
             "\t10.0.0.5\tnick\tNick\tcaf\xC3\xA9.txt\n"},
        {"Connect Log.txt", kOptionLogConnects, [&](uint32_t o) { LogConnect(folder, o, client_); },
         "Date/time\tAddress\tAccount\tName\n" + std::string(kNow) + "\t10.0.0.5\tnick\tNick\n"},
        {"Account Log.txt", kOptionLogAccounts,
         [&](uint32_t o) { LogAccountChange(folder, o, client_, kActionCreate, "bob"); },
         "Date/time\tAddress\tAccount\tName\tAction\tAffected Account\n" + std::string(kNow) +
             "\t10.0.0.5\tnick\tNick\tCreate\tbob\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Every other switch on, this one off: nothing is written.
        c.write(0xFFFFFFFF & ~c.bit);
        EXPECT_FALSE(dir_.Exists(c.file));
        c.write(c.bit);
        EXPECT_EQ(dir_.ReadFile(c.file), c.expected);
        // Switched off again: the file stays as it is.
        c.write(kDefaultOptions);
        // The default options contain none of the four log switches, so this call must add
        // nothing.
        EXPECT_EQ(dir_.ReadFile(c.file), c.expected);
    }
}

TEST_F(LogFiles, FieldsCannotSplitARow) {
    // Each tab, return or line feed becomes one space, so "\r\n" leaves two spaces and the row
    // keeps its five columns.
    SLogClient sly{0x01020304, "a\tb\rc", "x\ny"};
    LogDownload(dir_.Path(), kOptionLogDownloads, sly, "evil\r\nname");
    EXPECT_EQ(dir_.ReadFile("Download Log.txt"), "Date/time\tAddress\tAccount\tName\tFile Name\n" +
                                                     std::string(kNow) +
                                                     "\t1.2.3.4\tx y\ta b c\tevil  name\n");
}

TEST_F(LogFiles, LongRowIsCutButKeepsItsLineEnd) {
    // Four fields of 255 bytes, a 17-byte date, a 7-byte address, five tabs and the line end would
    // make a row of 1050 bytes, which is more than a row may hold.
    std::string longText(255, 'w');
    SLogClient wide{0x01020304, longText, longText};
    LogAccountChange(dir_.Path(), kOptionLogAccounts, wide, longText, longText);
    std::string text = dir_.ReadFile("Account Log.txt");
    size_t headerEnd = text.find('\n') + 1;
    std::string row = text.substr(headerEnd);
    EXPECT_EQ(row.size(), kRowMax);
    EXPECT_EQ(row.back(), '\n');
    // The only line feed is the last byte, so the cut row can't run into the next one.
    EXPECT_EQ(row.find('\n'), row.size() - 1);
}

TEST_F(LogFiles, UnwritableFileRaises) {
    // The log folder itself is not created on demand: a missing one is reported as an error.
    EXPECT_THROW(LogConnect(dir_ / "missing", kOptionLogConnects, client_), SError);
}

TEST_F(LogFiles, AGivenClockDatesTheRow) {
    // The clock passed in wins over the installed one: 3600 seconds later turns 22:13:20 into
    // 23:13:20.
    CFakeClock other{0, 1700000000 + 3600};
    LogConnect(dir_.Path(), kOptionLogConnects, client_, other);
    EXPECT_EQ(dir_.ReadFile("Connect Log.txt"),
              "Date/time\tAddress\tAccount\tName\n11/14/23 23:13:20\t10.0.0.5\tnick\tNick\n");
}

// A FIFO under a log's name is not a log: the append must fail at once (an error, as for any
// log that cannot be written), never wait for a reader. The append runs in a child that an
// alarm ends if it blocks.
TEST_F(LogFiles, AFifoUnderTheLogNameFailsWithoutBlocking) {
    ASSERT_EQ(::mkfifo((dir_ / "Connect Log.txt").c_str(), 0600), 0);
    // The child leaves through _exit, which skips destructors, so it doesn't delete the temporary
    // folder that the parent still uses. Exit code 0 means the append raised SError, and 1 means
    // it returned.
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);
        try {
            LogConnect(dir_.Path(), kOptionLogConnects, client_);
        } catch (const SError&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the append blocks, the alarm signal kills the child, which then counts as signalled and
    // not as exited.
    ASSERT_TRUE(WIFEXITED(status)) << "blocked on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
