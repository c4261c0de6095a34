// SDateStamp: the 8-byte date of the wire and of the server's files.
//
// Bytes, big-endian: year (u16), milliseconds (u16), seconds since 1 January 00:00:00 of that
// year (u32). Seconds count the whole days before the month (a common year's 0, 31, 59, ...,
// one more from March on in a leap year), the days of the month before this one, then hours,
// minutes and seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

class SByteReader;
class SByteWriter;

struct SDateStamp {
    uint16_t year = 0;
    uint16_t milliseconds = 0;
    uint32_t seconds = 0;

    bool operator==(const SDateStamp&) const = default;
};

namespace UDateStamp {

inline constexpr size_t kWireSize = 8;

// Gregorian rule: divisible by 4 and not by 100, or by 400.
bool IsLeapYear(int year);

// From calendar fields: month 1..12, day 1..31, hour 0..23, minute, second 0..60.
SDateStamp FromCalendar(int year, int month, int day, int hour, int minute, int second,
                        int milliseconds = 0);
// From a broken-down time (tm_year counts from 1900, tm_mon from 0).
SDateStamp FromTm(const std::tm& t, int milliseconds = 0);
// From a file time as the system stores it (UTC, seconds and nanoseconds since the epoch). A
// time that cannot be converted (out of the u16 year range) gives 1997, 0, 0.
SDateStamp FromUnixUtc(int64_t seconds, uint32_t nanoseconds = 0);
// The fallback for a file time that cannot be converted.
SDateStamp Fallback();

void Write(SByteWriter& out, const SDateStamp& d);
SDateStamp Read(SByteReader& in);  // zeros when fewer than 8 bytes remain (reader failed)

}  // namespace UDateStamp
