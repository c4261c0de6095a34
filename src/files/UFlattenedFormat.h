// The flattened (transfer) form of a file and the resume record: sizes, offsets, magics and
// versions. Constants only; docs/flattened-file.md describes the same bytes in prose.
//
// Every number is big-endian; four-character codes are four bytes in reading order, kept here
// as the 32-bit big-endian value of those bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UFlattenedFormat {

// The 32-bit value of a four-character code ('F','I','L','P' -> 0x46494C50).
constexpr uint32_t FourCC(const char (&code)[5]) {
    return (uint32_t{static_cast<uint8_t>(code[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

// Stream header, 24 bytes.
inline constexpr uint32_t kMagic = FourCC("FILP");
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 24;
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderVersionOffset = 4;
inline constexpr size_t kHeaderReservedOffset = 6;
inline constexpr size_t kHeaderReservedSize = 16;
inline constexpr size_t kHeaderForkCountOffset = 22;
inline constexpr uint16_t kForkCountWritten = 2;  // not relied on when reading

// Fork header, 16 bytes, in front of each fork's data.
inline constexpr size_t kForkHeaderSize = 16;
inline constexpr size_t kForkTypeOffset = 0;
inline constexpr size_t kForkCompressionOffset = 4;
inline constexpr size_t kForkReservedOffset = 8;
inline constexpr size_t kForkLengthOffset = 12;
inline constexpr uint32_t kCompressionNone = 0;  // the only compression accepted

inline constexpr uint32_t kForkInfo = FourCC("INFO");
inline constexpr uint32_t kForkData = FourCC("DATA");

// Information fork data: 74 + n bytes.
inline constexpr uint32_t kPlatformWritten = FourCC("MWIN");
inline constexpr size_t kInfoPlatformOffset = 0;
inline constexpr size_t kInfoTypeOffset = 4;
inline constexpr size_t kInfoCreatorOffset = 8;
inline constexpr size_t kInfoFlagsOffset = 12;
inline constexpr size_t kInfoPlatformFlagsOffset = 16;
inline constexpr size_t kInfoReservedOffset = 20;
inline constexpr size_t kInfoReservedSize = 32;
inline constexpr size_t kInfoCreatedOffset = 52;   // DateStamp, written as zero
inline constexpr size_t kInfoModifiedOffset = 60;  // DateStamp, written as zero
inline constexpr size_t kInfoScriptOffset = 68;
inline constexpr size_t kInfoNameLengthOffset = 70;
inline constexpr size_t kInfoNameOffset = 72;
inline constexpr size_t kInfoFixedSize = 74;  // everything but the name
inline constexpr size_t kInfoNameMax = 63;
inline constexpr size_t kInfoMaxWritten = kInfoFixedSize + kInfoNameMax;  // 137

// What a received information fork keeps; further bytes of that fork are dropped.
inline constexpr size_t kInfoKeptMax = 592;

// The stream the server writes: header, INFO fork header, INFO data, DATA fork header, DATA.
// 24 + 16 + (74 + n) + 16 + data = 130 + n + data.
inline constexpr size_t kStreamOverhead = kHeaderSize + 2 * kForkHeaderSize + kInfoFixedSize;
static_assert(kStreamOverhead == 130);

// Resume record (RFLT), as the server writes it: 58 bytes.
inline constexpr uint32_t kResumeMagic = FourCC("RFLT");
inline constexpr uint16_t kResumeVersion = 1;
inline constexpr size_t kResumeMagicOffset = 0;
inline constexpr size_t kResumeVersionOffset = 4;
inline constexpr size_t kResumeReservedOffset = 6;
inline constexpr size_t kResumeReservedSize = 34;
inline constexpr size_t kResumeForkCountOffset = 40;
inline constexpr size_t kResumeEntriesOffset = 42;      // also the least a reader accepts
inline constexpr size_t kResumeEntrySize = 16;          // type 4, bytes held 4, reserved 8
inline constexpr uint16_t kResumeForkCountWritten = 2;  // though only the DATA entry follows
inline constexpr size_t kResumeDataSize = kResumeEntriesOffset + kResumeEntrySize;
static_assert(kResumeDataSize == 58);

// Error numbers (class 1, general) of the readers of both records.
inline constexpr int16_t kErrWrongVersion = 7;  // a version other than 1
inline constexpr int16_t kErrWrongFormat = 8;   // a wrong magic, or a compressed fork

// Sizes travel as 32-bit numbers: a transfer stream, and a file sent or received, must stay
// below 4 GiB.
inline constexpr uint64_t kTransferLimit = 0xFFFFFFFFull;

}  // namespace UFlattenedFormat
