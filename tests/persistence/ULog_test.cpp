/*
 * Checks how event-log lines are laid out, cut and handed to a sink. The fixture sets the time
 * zone to UTC and installs a fake clock and a recording sink, so a logging call ends as one
 * finished string that the tests compare byte for byte. Other tests feed finished lines straight
 * to the two consumers: a text held in memory with a size limit, and a stream that gets one UTF-8
 * line per event. Clock, sink and TZ belong to the whole process, so a test that swaps one in
 * mid-course puts it back before its next check.
 */
#include "persistence/ULog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "persistence/CLogText.h"
#include "persistence/CStreamLogSink.h"

namespace {

class CRecordingSink final : public CLogSink {
public:
    // The view is copied into an owned string, since the caller's buffer need not outlive the
    // call.
    void AddLogLine(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

// Works both ways: a short text is filled with spaces and a longer one is cut. Pad("", 20) gives
// the blank subject column of twenty spaces.
std::string Pad(std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
}

// 1700000000 is 2023-11-14 22:13:20 UTC; the tests run in the C locale.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetClock(&clock_);
        ULog::SetSink(&sink_);
    }
    void TearDown() override {
        // Sink and clock are members of the fixture, so both pointers are withdrawn before the
        // members are destroyed.
        ULog::SetSink(nullptr);
        SetClock(nullptr);
    }

    static constexpr const char* kNow = "11/14/23 22:13:20";
    CFakeClock clock_{5000, 1700000000};
    CRecordingSink sink_;
};

}  // namespace

TEST_F(EventLog, DateTimeIsShortDateSpaceTime) { EXPECT_EQ(ULog::DateTimeText(clock_), kNow); }

TEST_F(EventLog, SubjectsOfTheThreeWays) {
    // Five characters more than the subject column holds; the first expected line keeps 20 of
    // them.
    const std::string client25(25, 'n');
    SLogClient named{0x0A000102, client25, "login"};
    // With no nickname the address stands in: 0xC0A80001 is read from the high byte down,
    // C0.A8.00.01, giving 192.168.0.1. The named client's address appears nowhere in its line.
    SLogClient unnamed{0xC0A80001, "", "guest"};

    LogForClient(named, "Login successful");
    LogForClient(&unnamed, "Login failed");
    // A null client is allowed and leaves the subject column blank, as does an absent address
    // below.
    LogForClient(nullptr, "Create user \xD2%#s\xD3", std::string("bob"));
    LogForConnection(0x7F000001u, "Download of %s ended", "a");
    LogForConnection(std::nullopt, "x");
    LogMessage("Reloaded %d files", 3);

    // kNow has 17 characters, so four spaces fill its column of 21 and one more separates it from
    // the subject.
    const std::string date = Pad(kNow, 21) + " ";
    ASSERT_EQ(sink_.lines.size(), 6u);
    EXPECT_EQ(sink_.lines[0], "\r" + date + std::string(20, 'n') + " Login successful");
    EXPECT_EQ(sink_.lines[1], "\r" + date + Pad("192.168.0.1", 20) + " Login failed");
    // The literal is split after \xD2 because "b" is a hex digit and would be taken into the
    // escape.
    EXPECT_EQ(sink_.lines[2], "\r" + date + Pad("", 20) +
                                  " Create user \xD2"
                                  "bob\xD3");
    EXPECT_EQ(sink_.lines[3], "\r" + date + Pad("127.0.0.1", 20) + " Download of a ended");
    EXPECT_EQ(sink_.lines[4], "\r" + date + Pad("", 20) + " x");
    EXPECT_EQ(sink_.lines[5], "\r" + date + Pad("", 20) + " Reloaded 3 files");
}

TEST_F(EventLog, LongMessagesAreCut) {
    // Before the message come 1 + 21 + 1 + 20 + 1 = 44 characters, and they count towards kLineMax
    // too. The last character is still an "m", so the cut adds no ending of its own.
    LogMessage("%s", std::string(600, 'm'));
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0].size(), ULog::kLineMax);
    EXPECT_EQ(sink_.lines[0].back(), 'm');

    // A date text longer than its column is cut to 21.
    std::string line = ULog::WindowLine(std::string(30, 'd'), "s", "m");
    EXPECT_EQ(line, "\r" + std::string(21, 'd') + " " + Pad("s", 20) + " m");
}

TEST_F(EventLog, NoSinkDropsTheLine) {
    ULog::SetSink(nullptr);
    LogMessage("nobody sees this");
    EXPECT_TRUE(sink_.lines.empty());
}

TEST(LogText, FirstLineHasNoCarriageReturnLaterLinesDo) {
    CLogText text;
    CLogTextSink sink(text);
    // The carriage return leads each line, so in an empty text it would separate nothing and is
    // dropped.
    sink.AddLogLine("\rone");
    sink.AddLogLine("\rtwo");
    EXPECT_EQ(text.Text(), "one\rtwo");
}

TEST(LogText, TextIsClearedOnlyOncePastTheLimit) {
    CLogText text;
    // 100 characters with its carriage return; the first append stores 99 of them, each later one
    // all 100.
    const std::string line = "\r" + std::string(99, 'x');
    EXPECT_FALSE(text.Append(line));  // 99
    while (text.Text().size() + line.size() <= kLogTextLimit) EXPECT_FALSE(text.Append(line));
    // Fill to exactly the limit: that is not past it yet.
    text.Append("\r" + std::string(kLogTextLimit - text.Text().size() - 1, 'y'));
    ASSERT_EQ(text.Text().size(), kLogTextLimit);
    // The size is tested before appending, so a text exactly at the limit still grows by two.
    EXPECT_FALSE(text.Append("\rz"));
    ASSERT_EQ(text.Text().size(), kLogTextLimit + 2);
    // Now the text is past the limit: it is emptied first, the new line becomes a first line
    // without its carriage return, and true reports the clearing.
    EXPECT_TRUE(text.Append("\rafter"));
    EXPECT_EQ(text.Text(), "after");
    EXPECT_FALSE(text.Append("\rnext"));
    EXPECT_EQ(text.Text(), "after\rnext");
}

TEST(StreamLogSink, OneUtf8LinePerEvent) {
    EXPECT_EQ(CStreamLogSink::OutputLine("\rCreate user \xD2"
                                         "b\xD3"),
              "Create user \xE2\x80\x9C"
              "b\xE2\x80\x9D\n");
    // A nickname cannot add lines or terminal controls.
    EXPECT_EQ(CStreamLogSink::OutputLine("\ra\rb\nc\x1B[2Jd"), "a b c [2Jd\n");
    // An empty event still yields its line end.
    EXPECT_EQ(CStreamLogSink::OutputLine(""), "\n");

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    CStreamLogSink sink(out);
    sink.AddLogLine("\rfirst");
    sink.AddLogLine("\rsecond");
    // Rewinding writes out what is buffered and is required between writing and reading the same
    // stream.
    std::rewind(out);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, n), "first\nsecond\n");
}

TEST_F(EventLog, AGivenClockDatesTheLine) {
    // One minute ahead of the installed clock, so 22:14:20 can come only from the clock passed in.
    CFakeClock other{0, 1700000000 + 60};
    ULog::LogLine(other, "s", "m");
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0], "\r" + Pad("11/14/23 22:14:20", 21) + " " + Pad("s", 20) + " m");
}

namespace {

// Headless output dates its lines in ISO 8601 with the zone's offset, whatever the locale; the
// subject and message columns are the window's.
TEST_F(EventLog, HeadlessLinesCarryAnIsoDateWithTheZone) {
    EXPECT_EQ(ULog::IsoDateTimeText(clock_), "2023-11-14T22:13:20+00:00");
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    tzset();
    EXPECT_EQ(ULog::IsoDateTimeText(clock_), "2023-11-14T23:13:20+01:00");
    setenv("TZ", "UTC", 1);
    // UTC has to be back before the lines below, which expect +00:00 and 22:13:20.
    tzset();

    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    CStreamLogSink sink(out);
    // The same LogLine call dates its line differently with this sink installed than with the
    // recording one.
    ULog::SetSink(&sink);
    ULog::LogLine(clock_, "10.0.0.5",
                  "Create user \xD2"
                  "b\xD3");
    // Put back before the stream is closed, and needed for the window line at the end.
    ULog::SetSink(&sink_);
    std::rewind(out);
    char buf[128] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, out);
    std::fclose(out);
    // The ISO date is 25 characters long and is not cut to the window's 21; a single space follows
    // it.
    EXPECT_EQ(std::string(buf, n), "2023-11-14T22:13:20+00:00 " + Pad("10.0.0.5", 20) +
                                       " Create user \xE2\x80\x9C"
                                       "b\xE2\x80\x9D\n");
    // The window keeps the locale's short date.
    ULog::LogLine(clock_, "s", "m");
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0], "\r" + Pad(kNow, 21) + " " + Pad("s", 20) + " m");
}

}  // namespace
