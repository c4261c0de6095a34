// The transfer connection: the handshake a client sends first, the reference number it names,
// and the folder-download dialogue. Constants only; docs/transfer-connection.md describes the
// same bytes in prose. Every number is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UTransferFormat {

// Handshake, 16 bytes, client to server.
inline constexpr uint32_t kMagic = 0x43565846;  // "CVXF"
inline constexpr size_t kHandshakeSize = 16;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kRefOffset = 4;    // the 4 bytes of fldReferenceNumber as sent
inline constexpr size_t kSizeOffset = 8;   // upload: bytes the client will send
inline constexpr size_t kTypeOffset = 12;  // download: what is wanted
inline constexpr size_t kReservedOffset = 14;

// Type words of a download handshake. Any other word asks for a file.
inline constexpr uint16_t kWantFile = 0;
inline constexpr uint16_t kWantFolder = 1;
inline constexpr uint16_t kWantBanner = 2;

// Reference number, 4 bytes: the random value's low byte, its high byte, then the counter's
// low byte and high byte. The lowest bit of byte 0 tells the direction.
inline constexpr size_t kRefSize = 4;
inline constexpr uint8_t kRefDownloadBit = 0x01;

// Folder download: item header, server to client. A 2-byte length L of the rest (4 + the bytes
// of the path items), the folder flag (2), the number of path items (2), then the items.
inline constexpr size_t kItemHeaderFixed = 6;
inline constexpr size_t kItemPathMax = 1024;  // a walk path (count word and items) fits this
inline constexpr size_t kItemPathSlack = 6;   // ... and must leave this much room

// Action codes, client to server, 2 bytes.
inline constexpr uint16_t kActionSendFile = 1;
inline constexpr uint16_t kActionResumeFile = 2;  // then a 2-byte length and the resume data
inline constexpr uint16_t kActionNextItem = 3;

// Protocol states of a folder download.
inline constexpr uint16_t kStateAwaitNext = 0;  // waiting for action 3
inline constexpr uint16_t kStateAwaitFileAction = 1;
inline constexpr uint16_t kStateSendingFile = 2;
inline constexpr uint16_t kStateAwaitResumeLength = 10;
inline constexpr uint16_t kStateAwaitResumeData = 11;

// Send window of downloads: starts at 100 KiB, grows by 100 KiB (twice when chunks follow
// within 10 s), never above 2 MiB.
inline constexpr uint32_t kWindowStart = 102400;
inline constexpr uint32_t kWindowStep = 102400;
inline constexpr uint32_t kWindowMax = 2097152;
inline constexpr uint32_t kWindowQuickSeconds = 10;

// Time limits, seconds.
inline constexpr uint32_t kNoConnectionSeconds = 500;  // request to transfer connection
inline constexpr uint32_t kUploadSilenceSeconds = 120;

}  // namespace UTransferFormat
