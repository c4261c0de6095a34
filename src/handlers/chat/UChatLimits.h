// The anti-flood and anti-spam limits of chat and private messages. Each client carries three
// windows (messages, chat volume; client information requests are the login family's) and
// the checksum of the last text it sent; a request past a limit closes the connection and
// bans the address (CServer::AutobanClient).
//
// Times are whole seconds of uptime. These functions only count; they touch no connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/SRateWindow.h"

namespace UChatLimits {

inline constexpr uint32_t kWindowSeconds = 60;
inline constexpr uint32_t kMessagesPerWindow = 20;  // refused when the count is above this
inline constexpr uint32_t kChatVolumePerWindow = 10240;
inline constexpr uint32_t kChatLineMinimumCost = 90;
inline constexpr uint32_t kChatLineMaximumCost = 8192;
inline constexpr uint32_t kRepeatsRefused = 5;  // the 6th identical text in a row

// A window restarts (start = now, count = 0) when more than 60 seconds passed since its start.
inline void UpdateWindow(SRateWindow& window, uint32_t now) { window.Update(now, kWindowSeconds); }

// One more counted request: true (refused) when the count is already above `limit`,
// otherwise the count grows by 1.
inline bool CountRefused(SRateWindow& window, uint32_t limit = kMessagesPerWindow) {
    return window.CountRefused(limit);
}

// The repeat check: the text's CRC-32/MPEG-2 against the last one. The same checksum adds a
// repeat and refuses at the 5th repeat; another checksum is stored and restarts the count.
// Returns true when the text is refused.
bool RepeatRefused(uint32_t& lastChecksum, uint32_t& repeatCount, std::string_view text);

// A chat line is refused when the volume is already above 10240 bytes.
inline bool ChatVolumeRefused(uint32_t volume) { return volume > kChatVolumePerWindow; }

// A sent line costs its length, at least 90 and at most 8192.
void AddChatVolume(uint32_t& volume, size_t lineLength);

}  // namespace UChatLimits
