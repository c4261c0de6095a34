// CRC-32/MPEG-2: polynomial 0x04C11DB7, bits taken most significant first, initial value
// 0xFFFFFFFF, no reflection and no final inversion. The check value of the nine bytes
// "123456789" is 0x0376E6E7.
//
// The server keeps this checksum of the last text a client sent (chat lines, private messages,
// broadcasts) to spot the same text sent again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace UCrc32 {

inline constexpr uint32_t kMpeg2Initial = 0xFFFFFFFFu;

// Continues a checksum over more bytes: Update(Update(kMpeg2Initial, a), b) is the checksum of
// a followed by b.
uint32_t Update(uint32_t crc, const void* data, size_t size);

// The checksum of the bytes.
inline uint32_t Mpeg2(const void* data, size_t size) { return Update(kMpeg2Initial, data, size); }
inline uint32_t Mpeg2(std::string_view bytes) { return Mpeg2(bytes.data(), bytes.size()); }

}  // namespace UCrc32
