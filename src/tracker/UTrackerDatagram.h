// The announcement a server sends to a tracker: one UDP datagram, fire-and-forget.
//
//   0       u16   1
//   2       u16   the port the server listens on
//   4       u16   connected clients, low 16 bits
//   6       u16   0
//   8       4     server identity number, least significant byte first
//   12      1+n   server name, short string
//   13+n    1+d   server description, short string
//   14+n+d  1+p   the tracker's password, short string (a single 0 byte when empty)
//
// Everything before the password is the same for every tracker of a round; docs/tracker.md
// says the same in prose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace UTrackerDatagram {

inline constexpr uint16_t kMarker = 1;
inline constexpr size_t kNameOffset = 12;
// The fixed part and the three length bytes.
inline constexpr size_t kOverhead = 15;

// The part shared by every tracker of a round (offsets 0 to 13 + n + d). The name and the
// description are cut at 255 bytes by their length bytes (the settings hold 31 and 127).
std::vector<uint8_t> BuildCommon(uint16_t listeningPort, uint32_t connectedCount, uint32_t serverId,
                                 std::string_view name, std::string_view description);

// The common part with one tracker's password appended.
std::vector<uint8_t> WithPassword(const std::vector<uint8_t>& common, std::string_view password);

}  // namespace UTrackerDatagram
