/*
 * Converts calendar, broken-down and Unix times into a year plus the seconds elapsed within it,
 * and moves that pair with its milliseconds through a byte stream. FromUnixUtc passes through
 * FromTm to FromCalendar, which does the arithmetic.
 */
#include "support/SDateStamp.h"

#include "support/UByteStream.h"

namespace UDateStamp {

namespace {
constexpr uint32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
}  // namespace

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

SDateStamp FromCalendar(int year, int month, int day, int hour, int minute, int second,
                        int milliseconds) {
    if (year < 0 || year > 65535 || month < 1 || month > 12 || day < 1 || day > 31)
        return Fallback();
    // For 1 March 2024 this gives 59 + 0, and the leap day makes it 60 days, so midnight is second
    // 5184000.
    uint32_t days = kDaysBeforeMonth[month - 1] + static_cast<uint32_t>(day - 1);
    if (month > 2 && IsLeapYear(year)) ++days;
    SDateStamp d;
    d.year = static_cast<uint16_t>(year);
    d.milliseconds =
        static_cast<uint16_t>(milliseconds < 0 || milliseconds > 999 ? 0 : milliseconds);
    d.seconds = days * 86400u + static_cast<uint32_t>(hour) * 3600u +
                static_cast<uint32_t>(minute) * 60u + static_cast<uint32_t>(second);
    return d;
}

SDateStamp FromTm(const std::tm& t, int milliseconds) {
    return FromCalendar(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                        milliseconds);
}

SDateStamp FromUnixUtc(int64_t seconds, uint32_t nanoseconds) {
    time_t t = static_cast<time_t>(seconds);
    // Where time_t is narrower than 64 bits the cast can change the value, and comparing back
    // catches that.
    if (static_cast<int64_t>(t) != seconds) return Fallback();
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return Fallback();
    // Widened before adding 1900, since a tm_year near the int limit would overflow; FromTm adds
    // in plain int, so this range check must come first.
    int64_t year = int64_t{tm.tm_year} + 1900;
    if (year < 0 || year > 65535) return Fallback();
    return FromTm(tm, static_cast<int>(nanoseconds / 1000000u));
}

SDateStamp Fallback() {
    SDateStamp d;
    d.year = 1997;
    return d;
}

void Write(SByteWriter& out, const SDateStamp& d) {
    out.U16(d.year);
    out.U16(d.milliseconds);
    out.U32(d.seconds);
}

SDateStamp Read(SByteReader& in) {
    SDateStamp d;
    if (!in.Need(kWireSize)) return d;
    d.year = in.U16();
    d.milliseconds = in.U16();
    d.seconds = in.U32();
    return d;
}

}  // namespace UDateStamp
