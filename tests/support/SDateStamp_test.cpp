/*
 * Pins the date stamp conversions against values worked out by hand: the leap year rule, seconds
 * counted from the start of the year, the fallback date and the eight-byte form.
 */
#include "support/SDateStamp.h"

#include <gtest/gtest.h>

#include "support/UByteStream.h"

using namespace UDateStamp;

TEST(DateStamp, LeapYearsFollowTheGregorianRule) {
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
}

TEST(DateStamp, SecondsCountFromFirstOfJanuary) {
    EXPECT_EQ(FromCalendar(2024, 1, 1, 0, 0, 0).seconds, 0u);
    EXPECT_EQ(FromCalendar(2024, 1, 1, 0, 0, 1).seconds, 1u);
    // January's 31 days and 29 of February make 60 * 86400 = 5184000; in 2023 the same date is one
    // day less.
    EXPECT_EQ(FromCalendar(2024, 3, 1, 0, 0, 0).seconds, 5184000u);
    EXPECT_EQ(FromCalendar(2023, 3, 1, 0, 0, 0).seconds, 59u * 86400);
    EXPECT_EQ(FromCalendar(2024, 2, 29, 0, 0, 0).seconds, 59u * 86400);
    EXPECT_EQ(FromCalendar(1900, 12, 31, 23, 59, 59).seconds, 365u * 86400 - 1);
    EXPECT_EQ(FromCalendar(2000, 12, 31, 23, 59, 59).seconds, 366u * 86400 - 1);
    // 1709251200 is midnight UTC on 1 March 2024, so it must agree with the calendar case above.
    EXPECT_EQ(FromUnixUtc(1709251200), (SDateStamp{2024, 0, 5184000}));
    EXPECT_EQ(FromUnixUtc(1709251200, 250000000).milliseconds, 250);
    EXPECT_EQ(FromUnixUtc(0), (SDateStamp{1970, 0, 0}));
}

TEST(DateStamp, TimesThatCannotBeConvertedGive1997) {
    EXPECT_EQ(Fallback(), (SDateStamp{1997, 0, 0}));
    EXPECT_EQ(FromUnixUtc(INT64_MAX), Fallback());
    EXPECT_EQ(FromUnixUtc(-70000000000LL), Fallback());  // before year 0
}

TEST(DateStamp, EightBigEndianBytes) {
    SByteWriter out;
    Write(out, SDateStamp{2024, 0x0102, 0x03040506});
    // 2024 is 0x07E8, high byte first.
    EXPECT_EQ(out.Buffer(), (std::vector<uint8_t>{0x07, 0xE8, 1, 2, 3, 4, 5, 6}));
    SByteReader in(out.Buffer());
    EXPECT_EQ(Read(in), (SDateStamp{2024, 0x0102, 0x03040506}));
    // One byte short: the result is a zeroed stamp, and only Ok() tells it from a real one.
    SByteReader shortIn(out.Buffer().data(), 7);
    EXPECT_EQ(Read(shortIn), SDateStamp{});
    EXPECT_FALSE(shortIn.Ok());
}
