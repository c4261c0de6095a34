/*
 * Does the arithmetic of both pacing rules without reading a clock or a socket: the caller passes
 * counts and the time, and SSendWindow carries the state between calls.
 */
#include "transfers/UTransferPacing.h"

#include <algorithm>

namespace F = UTransferFormat;

namespace UTransferPacing {

uint32_t QueueExcess(uint32_t downloads, uint32_t mineLive, uint32_t maxDownloads,
                     uint32_t maxPerClient) {
    // The + 1 counts the new download: at a limit of 5, 5 records give 1 and 7 give 3. Below the
    // limit the unsigned subtraction would wrap.
    uint32_t serverExcess = downloads >= maxDownloads ? downloads - maxDownloads + 1 : 0;
    uint32_t clientExcess = mineLive >= maxPerClient ? mineLive - maxPerClient + 1 : 0;
    return std::max(serverExcess, clientExcess);
}

uint32_t NextChunk(SSendWindow& w, uint32_t now, size_t queued, bool queueShort, uint64_t remaining,
                   uint64_t itemSize) {
    if (queued > w.window && !queueShort) return 0;
    if (itemSize != 0 && itemSize < F::kWindowStep) {
        if (w.window < itemSize) w.window = static_cast<uint32_t>(itemSize);
    } else {
        if (queued == 0) w.window += F::kWindowStep;
        if (w.sentBefore && now - w.lastSend < F::kWindowQuickSeconds) w.window += F::kWindowStep;
    }
    w.lastSend = now;
    w.sentBefore = true;
    w.window = std::min(w.window, F::kWindowMax);
    return static_cast<uint32_t>(std::min<uint64_t>(w.window, remaining));
}

}  // namespace UTransferPacing
