// The clocks the server reads, behind one small interface so that tests can drive the
// time-based rules (away after 600 s, 30-minute bans, transfer time-outs, tracker rounds)
// without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

class CClock {
public:
    virtual ~CClock() = default;
    // Milliseconds of the system's uptime (CLOCK_MONOTONIC): the tick count.
    virtual uint64_t UptimeMilliseconds() const = 0;
    // Whole seconds of uptime: what limits, bans and time-outs compare.
    uint32_t UptimeSeconds() const { return static_cast<uint32_t>(UptimeMilliseconds() / 1000); }
    // Wall-clock time (seconds since the Unix epoch, UTC), for dates shown and stored.
    virtual int64_t UnixTime() const = 0;
    // The local calendar time of UnixTime().
    std::tm LocalTime() const;
};

// The real clocks.
class CSystemClock final : public CClock {
public:
    uint64_t UptimeMilliseconds() const override;
    int64_t UnixTime() const override;
};

// A clock that moves only when told to. Atomic, so that a test thread may move the clock of
// a server running its loop on another thread.
class CFakeClock final : public CClock {
public:
    explicit CFakeClock(uint64_t uptimeMs = 1000000, int64_t unixTime = 1700000000)
        : uptimeMs_(uptimeMs), unixTime_(unixTime) {}
    uint64_t UptimeMilliseconds() const override { return uptimeMs_.load(); }
    int64_t UnixTime() const override { return unixTime_.load(); }
    void AdvanceMilliseconds(uint64_t ms) {
        uint64_t before = uptimeMs_.fetch_add(ms);
        unixTime_.fetch_add(static_cast<int64_t>((before % 1000 + ms) / 1000));
    }
    void AdvanceSeconds(uint32_t s) {
        uptimeMs_.fetch_add(uint64_t{s} * 1000);
        unixTime_.fetch_add(s);
    }
    void SetUnixTime(int64_t t) { unixTime_.store(t); }

private:
    std::atomic<uint64_t> uptimeMs_;
    std::atomic<int64_t> unixTime_;
};

// The process-wide clock: the system clock unless a test installed another.
CClock& Clock();
void SetClock(CClock* clock);  // nullptr restores the system clock
