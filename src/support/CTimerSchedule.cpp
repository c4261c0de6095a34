/*
 * Running timers live in a map by handle, while a min-heap orders their deadlines. A heap entry
 * counts only while its generation equals the one in the map, so cancelling or rescheduling needs
 * no search of the heap. Stale entries are dropped at the top, before a deadline is read there.
 */
#include "support/CTimerSchedule.h"

#include <algorithm>

uint64_t CTimerSchedule::Create(uint32_t intervalMs, bool periodic) {
    uint32_t interval = std::max<uint32_t>(intervalMs, 1);
    uint64_t handle = nextHandle_++;
    uint64_t deadline = clock_.UptimeMilliseconds() + interval;
    uint64_t generation = nextGeneration_++;
    timers_[handle] = STimer{deadline, interval, periodic, generation};
    heap_.push(SEntry{deadline, handle, generation});
    return handle;
}

void CTimerSchedule::Cancel(uint64_t handle) {
    // The heap entry stays until it reaches the top; Prune drops it there.
    timers_.erase(handle);
}

void CTimerSchedule::Prune() const {
    while (!heap_.empty()) {
        const SEntry& top = heap_.top();
        auto it = timers_.find(top.handle);
        if (it != timers_.end() && it->second.generation == top.generation) return;
        heap_.pop();
    }
}

int64_t CTimerSchedule::MillisecondsUntilNext() const {
    Prune();
    if (heap_.empty()) return -1;
    uint64_t now = clock_.UptimeMilliseconds();
    uint64_t deadline = heap_.top().deadline;
    return deadline <= now ? 0 : static_cast<int64_t>(deadline - now);
}

void CTimerSchedule::FireDue() {
    uint64_t now = clock_.UptimeMilliseconds();
    // Collect first: a tick may start or cancel timers, which changes the heap.
    std::vector<uint64_t> due;
    // Each rescheduled deadline lies after now, so the loop meets a timer at most once.
    for (Prune(); !heap_.empty() && heap_.top().deadline <= now; Prune()) {
        SEntry entry = heap_.top();
        heap_.pop();
        STimer& timer = timers_[entry.handle];
        due.push_back(entry.handle);
        if (timer.periodic) {
            uint64_t next = timer.deadline + timer.interval;
            // With interval 100 and deadline 1000, firing at 1050 gives 1100, but firing at 1250
            // gives 1350 because 1100 has already passed.
            if (next <= now) next = now + timer.interval;
            timer.deadline = next;
            timer.generation = nextGeneration_++;
            heap_.push(SEntry{next, entry.handle, timer.generation});
        } else {
            timers_.erase(entry.handle);
        }
    }
    for (uint64_t handle : due) UTimer::Tick(handle);
}
