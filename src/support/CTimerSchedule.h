// CTimerSchedule: platform timers as a min-heap of deadlines over a CClock.
//
// The event loop waits until MillisecondsUntilNext() and then calls FireDue(); tests build
// one over a CFakeClock, install it with UTimer::SetPlatform, move the clock and call FireDue.
// A periodic timer that fell behind by more than one interval fires once and is rescheduled
// one interval from now, so ticks never pile up.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "support/UClock.h"
#include "support/UTimer.h"

class CTimerSchedule final : public CPlatformTimers {
public:
    // REQUIRES: clock outlives the schedule.
    explicit CTimerSchedule(const CClock& clock) : clock_(clock) {}

    uint64_t Create(uint32_t intervalMs, bool periodic) override;
    void Cancel(uint64_t handle) override;
    int64_t MillisecondsUntilNext() const override;
    void FireDue() override;

    size_t RunningCount() const { return timers_.size(); }

private:
    struct STimer {
        uint64_t deadline;
        uint32_t interval;
        bool periodic;
        uint64_t generation;  // matches the heap entry that is current for this timer
    };
    struct SEntry {
        uint64_t deadline;
        uint64_t handle;
        uint64_t generation;
        bool operator>(const SEntry& other) const {
            return deadline != other.deadline ? deadline > other.deadline : handle > other.handle;
        }
    };
    // Drops heap entries of cancelled or rescheduled timers from the top.
    void Prune() const;

    const CClock& clock_;
    uint64_t nextHandle_ = 1;
    uint64_t nextGeneration_ = 1;
    std::unordered_map<uint64_t, STimer> timers_;
    mutable std::priority_queue<SEntry, std::vector<SEntry>, std::greater<SEntry>> heap_;
};
