// The two rules that pace downloads: the queue decision (may a new download start, or how far
// over the limits is it) and the send window (how many bytes the next chunk may queue).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfers/UTransferFormat.h"

namespace UTransferPacing {

// How many downloads a new (or waiting) one is over the stricter of the two limits; 0 when it
// may start at once.
//   downloads     records in the file and folder download lists, connected or not
//   mineLive      those of the same client (by user id) with a live transfer connection
//   maxDownloads, maxPerClient  the settings (0 makes every download wait)
uint32_t QueueExcess(uint32_t downloads, uint32_t mineLive, uint32_t maxDownloads,
                     uint32_t maxPerClient);

// The send window of one download.
struct SSendWindow {
    uint32_t window = UTransferFormat::kWindowStart;
    uint32_t lastSend = 0;  // time of the last chunk (seconds of uptime)
    bool sentBefore = false;
};

// The size of the next chunk, or 0 when none is made in this pass: a chunk is made only when
// the connection's queue holds at most the window, or at most one buffer. Making one grows the
// window by 100 KiB when the queue is empty and by another 100 KiB when the previous chunk was
// less than 10 s ago, up to 2 MiB; for an item smaller than 100 KiB (`itemSize`, folder
// downloads; 0 otherwise) the window only rises to the item's size. `remaining` > 0.
uint32_t NextChunk(SSendWindow& window, uint32_t now, size_t queued, bool queueShort,
                   uint64_t remaining, uint64_t itemSize = 0);

}  // namespace UTransferPacing
