// SRateWindow: a count of events in a fixed window of time, for the flood and spam limits.
//
// The window restarts (start = now, count = 0) once more than `seconds` have passed since its
// start; so with a 60-second window the events at 0 s and 60 s fall in one window and one at
// 61 s starts the next. Times are whole seconds of uptime, compared with unsigned wrap-around.
#pragma once

#include <cstdint>

struct SRateWindow {
    uint32_t start = 0;
    uint32_t count = 0;  // events, or bytes for a volume window

    void Update(uint32_t now, uint32_t seconds) {
        if (now - start > seconds) {
            start = now;
            count = 0;
        }
    }
    // One more event: true (refused) when the count is already above `limit`; otherwise the
    // event is counted. So `limit + 1` events pass in a window and the next is refused.
    bool CountRefused(uint32_t limit) {
        if (count > limit) return true;
        ++count;
        return false;
    }
};
