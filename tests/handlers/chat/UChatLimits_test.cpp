/*
 * Checks the exact edges of the chat limits: the rate window, the repeat count and the volume
 * counter. The functions under test work on counters that the caller passes in by reference, so a
 * test can start from chosen values and read the result back. Calls within a test build on one
 * another, because an earlier call sets up the state that the next one judges.
 */
#include "handlers/chat/UChatLimits.h"

#include <gtest/gtest.h>

#include <string>

#include "handlers/chat/UChatText.h"

namespace {

using namespace UChatLimits;

// The window begins at 1000 with 7 requests counted. At 1060 exactly 60 seconds have passed and
// both fields stay; at 1061 the start moves to now and the count drops to 0.
TEST(ChatLimits, WindowRestartsOnlyAfterMoreThanSixtySeconds) {
    struct {
        uint32_t now;
        bool restarts;
    } cases[] = {{1000, false}, {1059, false}, {1060, false}, {1061, true}, {5000, true}};
    for (const auto& c : cases) {
        SRateWindow window{1000, 7};
        UpdateWindow(window, c.now);
        EXPECT_EQ(window.start, c.restarts ? c.now : 1000u) << c.now;
        EXPECT_EQ(window.count, c.restarts ? 0u : 7u) << c.now;
    }
}

TEST(ChatLimits, TwentySecondCountedRequestIsRefused) {
    SRateWindow window;
    for (int i = 1; i <= 21; ++i) ASSERT_FALSE(CountRefused(window)) << i;
    EXPECT_TRUE(CountRefused(window));  // the 22nd
    // The refused call is not added, so the count rests at 21.
    EXPECT_EQ(window.count, 21u);
}

TEST(ChatLimits, SixthIdenticalTextInARowIsRefused) {
    uint32_t crc = 0, repeats = 0;
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(RepeatRefused(crc, repeats, "spam")) << i;
    EXPECT_TRUE(RepeatRefused(crc, repeats, "spam"));
}

TEST(ChatLimits, ChangedTextRestartsTheRepeatCount) {
    uint32_t crc = 0, repeats = 0;
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(RepeatRefused(crc, repeats, "spam"));
    ASSERT_FALSE(RepeatRefused(crc, repeats, "spax"));
    // Only the latest text is remembered: after "spax", "spam" counts as new and gets its full
    // five passes again.
    for (int i = 1; i <= 5; ++i) ASSERT_FALSE(RepeatRefused(crc, repeats, "spam")) << i;
    EXPECT_TRUE(RepeatRefused(crc, repeats, "spam"));
}

TEST(ChatLimits, VolumeCostOfALine) {
    struct {
        size_t length;
        // The cost is the length held between 90 and 8192, so an empty line still costs 90.
        uint32_t cost;
    } cases[] = {{0, 90}, {10, 90}, {90, 90}, {91, 91}, {8192, 8192}, {20000, 8192}};
    for (const auto& c : cases) {
        uint32_t volume = 0;
        AddChatVolume(volume, c.length);
        EXPECT_EQ(volume, c.cost) << c.length;
    }
}

TEST(ChatLimits, VolumePastTheLimitRefusesTheNextLine) {
    // A ten-character text from "bob" makes a 27-byte line, which costs 90:
    // 114 lines make 10260, past 10240, and the 115th is refused.
    uint32_t volume = 0;
    const std::string line = UChatText::ChatLine("bob", "0123456789", false);
    int sent = 0;
    // The volume is tested before a line is added, so the line that crosses the limit still goes
    // out: 113 lines make 10170, which lets the 114th through.
    while (!ChatVolumeRefused(volume)) {
        AddChatVolume(volume, line.size());
        ++sent;
    }
    EXPECT_EQ(line.size(), 27u);
    EXPECT_EQ(sent, 114);
    EXPECT_EQ(volume, 10260u);
    // The limit itself still passes; refusal starts one above it.
    EXPECT_FALSE(ChatVolumeRefused(10240));
    EXPECT_TRUE(ChatVolumeRefused(10241));
}

}  // namespace
