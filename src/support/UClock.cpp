/*
 * Reads the operating system's clocks and keeps the process-wide pointer behind Clock(); SetClock
 * stores that pointer without taking ownership, so an installed clock must outlive its use.
 */
#include "support/UClock.h"

#include <time.h>

namespace {
CSystemClock gSystemClock;
CClock* gClock = &gSystemClock;
}  // namespace

std::tm CClock::LocalTime() const {
    time_t t = static_cast<time_t>(UnixTime());
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

uint64_t CSystemClock::UptimeMilliseconds() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The division drops part milliseconds: 1 s and 1,999,999 ns give 1001.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int64_t CSystemClock::UnixTime() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

CClock& Clock() { return *gClock; }
void SetClock(CClock* clock) { gClock = clock ? clock : &gSystemClock; }
