/*
 * Checks how an error becomes text: a description looked up in an installed source with built-in
 * fallbacks, and an identification made from its numbers and place of origin. The error box and
 * the error log both join these two parts, so their tests expect the same pieces in different
 * layouts. The text source, box handler and clock are installed globally, so the fixtures take
 * them out again after each test. ErrorLog builds on ErrorText and adds a fixed time zone, a fake
 * clock and a temporary folder.
 */
#include "support/UErrorText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "persistence/ULogFiles.h"  // the error log: this line appended by LogError
#include "support/TempFolder.h"
#include "support/UClock.h"

namespace {

SError Make(int16_t type, int16_t id, const char* source = nullptr, uint32_t line = 0,
            int32_t subcode = 0, uint8_t flags = 0) {
    SError e;
    e.type = type;
    e.id = id;
    e.source = source;
    e.line = line;
    e.subcode = subcode;
    e.flags = flags;
    return e;
}

// A text source holding a few entries, as the data file would.
std::optional<std::string> FakeTexts(int16_t type, int16_t id) {
    if (type == 4 && id == 103) return std::string("The file could not be found.");
    if (type == 1 && id == 9) return std::string("Say \xD2hi\xD3.");  // Mac OS Roman quotes
    // Thrown on purpose: a source that fails must lead to the fallback text, not to an exception
    // out of DescribeError.
    if (type == 1 && id == 1) throw std::runtime_error("a failing source");
    return std::nullopt;
}

class ErrorText : public ::testing::Test {
protected:
    // Both settings outlive a test, so without this reset the next one would start with the texts
    // and box handler of the last.
    void TearDown() override {
        SetErrorTextSource(nullptr);
        SetErrorBoxHandler(nullptr);
    }
};

TEST_F(ErrorText, BuiltInTextsWhenNoEntry) {
    struct SCase {
        bool withSource;
        int16_t type, id;
        const char* text;
    };
    // Of the built-in texts used here, 3/101 has its own, while 3/102, 4/103 and 4/104 fall back
    // to the general one. An installed source is asked first, and a missing entry still reaches
    // the built-in text.
    const std::vector<SCase> cases = {
        {false, 3, 101, "Not enough memory.  Try closing windows."},
        {false, 4, 103, "An unknown error has occured."},
        {false, 3, 102, "An unknown error has occured."},
        {true, 4, 103, "The file could not be found."},
        {true, 3, 101, "Not enough memory.  Try closing windows."},  // source has no entry
        {true, 4, 104, "An unknown error has occured."},
        {true, 1, 1, "An unknown error has occured."},  // the source throws
    };
    for (const auto& c : cases) {
        SetErrorTextSource(c.withSource ? &FakeTexts : nullptr);
        EXPECT_EQ(DescribeError(Make(c.type, c.id)), c.text) << c.type << "/" << c.id;
    }
}

TEST_F(ErrorText, DescriptionIsCutToCapacity) {
    const SError e = Make(3, 101);
    const std::string full = kNoMemoryText;
    for (size_t cap : {size_t{0}, size_t{1}, size_t{18}, full.size(), full.size() + 10}) {
        // The spare bytes marked '#' catch a write past the capacity. The mark at buf[cap] must
        // survive, so not even a terminating zero may follow a text that fills the buffer; the
        // returned length says where it ends.
        std::vector<char> buf(cap + 4, '#');
        size_t n = DescribeError(e, buf.data(), cap);
        ASSERT_EQ(n, std::min(cap, full.size())) << cap;
        EXPECT_EQ(std::string(buf.data(), n), full.substr(0, n));
        EXPECT_EQ(buf[cap], '#') << "wrote past capacity " << cap;
    }
}

TEST_F(ErrorText, IdentificationForms) {
    struct SCase {
        SError error;
        const char* text;
    };
    // The subcode appears in brackets when it is not zero, and the line number only together with
    // a source name. The last case prints the largest 32-bit line, which a signed conversion would
    // turn into -1.
    const std::vector<SCase> cases = {
        {Make(4, 103), "ID 4/103"},
        {Make(4, 117, nullptr, 0, EACCES), "ID 4/117 [13]"},
        {Make(8, 100, "UTransport.cpp", 212), "ID 8/100 @ UTransport.cpp #212"},
        {Make(4, 116, "UFile.cpp", 40, EBUSY), "ID 4/116 [16] @ UFile.cpp #40"},
        {Make(1, 1, "", 7), "ID 1/1"},  // an empty source is no source
        {Make(1, 1, "", 7, -2), "ID 1/1 [-2]"},
        {Make(-3, -32768, "x", 4294967295u), "ID -3/-32768 @ x #4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(IdentifyError(c.error), c.text);
}

TEST_F(ErrorText, SystemErrorIsIdentifiedWithItsCode) {
    // An access-denied system error raised without a source.
    try {
        RaiseSystemCode(EACCES);
        FAIL();
    } catch (const SError& e) {
        EXPECT_EQ(IdentifyError(e), "ID 4/117 [13]");
        char buf[8];
        // The whole text has 13 characters, so a buffer of 8 keeps "ID 4/117" and has no room for
        // a terminator. That is why the string below is built from an explicit length.
        ASSERT_EQ(IdentifyError(e, buf, sizeof buf), sizeof buf);
        EXPECT_EQ(std::string(buf, sizeof buf), "ID 4/117");
    }
}

// RecordBox gets no context argument, so the boxes go into a global, which the test must clear
// before counting.
std::vector<std::pair<std::string, std::string>> gBoxes;
void RecordBox(const char* title, const std::string& text) { gBoxes.emplace_back(title, text); }

TEST_F(ErrorText, ErrorBoxShowsDescriptionAndIdentificationUnlessReported) {
    SetErrorTextSource(&FakeTexts);
    SetErrorBoxHandler(&RecordBox);
    gBoxes.clear();

    ShowError(Make(4, 103, nullptr, 0, ENOENT));
    ASSERT_EQ(gBoxes.size(), 1u);
    EXPECT_EQ(gBoxes[0].first, "ERROR");
    EXPECT_EQ(gBoxes[0].second, "The file could not be found.\r\rID 4/103 [2]");

    // The reported flag silences the box alone and among other set bits (0xFF), so the count stays
    // at 1.
    ShowError(Make(4, 103, nullptr, 0, 0, kErrorFlagReported));
    ShowError(Make(4, 103, nullptr, 0, 0, 0xFF));
    EXPECT_EQ(gBoxes.size(), 1u);
    ShowError(Make(4, 103, nullptr, 0, 0, 0x01));  // bit 0 does not silence the box
    EXPECT_EQ(gBoxes.size(), 2u);

    // The identification is cut to 128 characters.
    const std::string longSource(300, 's');
    ShowError(Make(4, 103, longSource.c_str(), 1));
    ASSERT_EQ(gBoxes.size(), 3u);
    const std::string& text = gBoxes[2].second;
    const size_t idStart = text.find("\r\r") + 2;
    EXPECT_EQ(text.size() - idStart, 128u);
    // "ID 4/103 @ " takes 11 of the 128 characters, so 117 of the 300 letters fit and the line
    // number is cut off.
    EXPECT_EQ(text.substr(idStart, 13), "ID 4/103 @ ss");
}

class ErrorLog : public ErrorText {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied before setenv, which may invalidate the pointer from getenv. hadTz_
        // tells an unset variable from an empty one, so that TearDown restores the right state.
        if (tz) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::setlocale(LC_ALL, "C");
        SetClock(&clock_);
    }
    void TearDown() override {
        // clock_ is a member of the fixture and dies with it, so the global setting must let go of
        // it first.
        SetClock(nullptr);
        if (hadTz_)
            ::setenv("TZ", savedTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        ErrorText::TearDown();
    }
    CFakeClock clock_{1000, 1797950828};  // 2026-12-22 14:47:08 UTC
    CTempFolder folder_;
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(ErrorLog, LinesAreAppendedWithDateTimeColumn) {
    SetErrorTextSource(&FakeTexts);
    const std::string path = folder_ / "Error Log.txt";
    LogError(path, Make(4, 103, "UFile.cpp", 12, ENOENT));
    // 61 seconds move 14:47:08 to 14:48:09, so both the minute and the second must change in the
    // next line. That line also shows the Mac OS Roman quotes of entry 1/9 written to the file as
    // UTF-8.
    clock_.AdvanceSeconds(61);
    LogError(path, Make(1, 9));
    EXPECT_EQ(folder_.ReadFile("Error Log.txt"),
              "12/22/26 14:47:08      The file could not be found. (ID 4/103 [2] @ UFile.cpp #12)\n"
              "12/22/26 14:48:09      Say \xE2\x80\x9Chi\xE2\x80\x9D. (ID 1/9)\n");
}

TEST_F(ErrorLog, UnwritablePlaceLeavesTheErrorUnlogged) {
    // LogError must not create the missing folder, and must not raise either: an exception leaving
    // it would fail the test.
    LogError(folder_ / "missing/Error Log.txt", Make(4, 103));
    EXPECT_FALSE(folder_.Exists("missing"));
    LogError(folder_.Path(), Make(4, 103));  // a folder, not a file
}

TEST_F(ErrorLog, AFifoUnderTheLogNameLeavesTheErrorUnloggedWithoutBlocking) {
    ASSERT_EQ(::mkfifo((folder_ / "Error Log.txt").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks while it has no reader, so the call runs in a child that
    // can be killed without hanging the test program. The child leaves by _exit, which skips the
    // cleanup of the objects it shares by copy with the parent.
    pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);  // a blocked open ends the child with SIGALRM
        LogError(folder_ / "Error Log.txt", Make(4, 103));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by SIGALRM has not exited normally, so WIFEXITED is false and the test fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "blocked on the FIFO";
}

}  // namespace
