// The layout of the data file "cvserver.dat": constants only. The prose description with
// the grammar of every item kind is docs/data-file.md; the builder (resources/mkdat.cpp) and
// the reader (URez) both use these numbers. All integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace URezFormat {

// Four characters as one big-endian 32-bit number: 'C','V','D','T' -> 0x43564454.
constexpr uint32_t TypeCode(const char (&code)[5]) {
    return (uint32_t{static_cast<uint8_t>(code[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(code[2])} << 8) | uint32_t{static_cast<uint8_t>(code[3])};
}

// File name, as looked for beside the program and in <prefix>/share/corvane-server/.
inline constexpr char kFileName[] = "cvserver.dat";

// Header: magic, version, item count, file length, reserved (written 0, not read).
inline constexpr uint32_t kMagic = TypeCode("CVDT");
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kCountOffset = 6;
inline constexpr size_t kFileLengthOffset = 8;
inline constexpr size_t kReservedOffset = 12;

// Directory, right after the header: one entry per item, strictly ascending by (type as an
// unsigned number, id as a signed number). Entry: type, id, reserved (0), offset, length.
inline constexpr size_t kEntrySize = 16;
inline constexpr size_t kEntryTypeOffset = 0;
inline constexpr size_t kEntryIdOffset = 4;
inline constexpr size_t kEntryReservedOffset = 6;
inline constexpr size_t kEntryDataOffset = 8;
inline constexpr size_t kEntryLengthOffset = 12;

// Limits a reader enforces before trusting anything.
inline constexpr size_t kMaxFileSize = 16u << 20;
inline constexpr size_t kMaxItems = 4096;

// Item types.
inline constexpr uint32_t kTypeErrorTexts = TypeCode("EMSG");  // id = error class
inline constexpr uint32_t kTypeSound = TypeCode("WAVE");       // id = sound number
inline constexpr uint32_t kTypePicture = TypeCode("PPM ");     // id = picture number

// EMSG item: count (u16), then per entry: number (i16), text length (u8), text bytes (Mac OS
// Roman). Entries ascending by number, each number once.
inline constexpr size_t kTextEntryHeaderSize = 3;
inline constexpr size_t kMaxTextLength = 255;

// WAVE item: a RIFF "WAVE" file (little-endian inside, as RIFF is), uncompressed PCM
// (format tag 1), 16 bits per sample, 1 or 2 channels, 8000 to 48000 samples per second.
inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveBitsPerSample = 16;
inline constexpr uint32_t kWaveMinRate = 8000;
inline constexpr uint32_t kWaveMaxRate = 48000;
inline constexpr size_t kWaveMaxDataBytes = 1u << 20;

// PPM item: a binary Netpbm "P6" image, maximum value 255, 3 bytes (R, G, B) per pixel,
// width and height 1 to kMaxPictureSide.
inline constexpr uint32_t kMaxPictureSide = 256;

// The numbers the server asks for.
inline constexpr int16_t kSoundConnected = 128;
inline constexpr int16_t kSoundDisconnected = 129;
inline constexpr int16_t kSoundError = 130;
inline constexpr int16_t kPictureLog = 300;
inline constexpr int16_t kPictureOptions = 301;
inline constexpr int16_t kPictureBroadcast = 302;
inline constexpr int16_t kPictureQuit = 303;
inline constexpr int16_t kPictureReload = 304;
inline constexpr int16_t kPictureBroadcastWindow = 1001;

}  // namespace URezFormat
