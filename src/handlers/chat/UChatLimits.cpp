/*
 * Keeps the repeat count and the chat volume in counters that the caller owns.
 */
#include "handlers/chat/UChatLimits.h"

#include <algorithm>

#include "support/UCrc32.h"

namespace UChatLimits {

// One text sent six times in a row gives counts 0, 1, 2, 3, 4, 5, and the sixth is refused.
bool RepeatRefused(uint32_t& lastChecksum, uint32_t& repeatCount, std::string_view text) {
    const uint32_t crc = UCrc32::Mpeg2(text);
    if (crc == lastChecksum) {
        ++repeatCount;
        return repeatCount >= kRepeatsRefused;
    }
    lastChecksum = crc;
    repeatCount = 0;
    return false;
}

void AddChatVolume(uint32_t& volume, size_t lineLength) {
    const size_t cost = std::clamp<size_t>(lineLength, kChatLineMinimumCost, kChatLineMaximumCost);
    volume += static_cast<uint32_t>(cost);
}

}  // namespace UChatLimits
