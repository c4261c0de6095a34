// The bytes of the preferences file "Prefs" in the server folder. Numbers are big-endian.
// docs/prefs.md describes the same layout in prose.
//
//   0   u16   format version (5 written; 4 and 5 read)
//   2   u16   window visibility bits (bit 0 tools, bit 1 log, bit 2 statistics)
//   4   4*i16 tools window frame: left, top, right, bottom
//   12  4*i16 log window frame
//   20  4*i16 statistics window frame
//   28  32    reserved, written as 0, ignored
//   60  u32   option flags
//   64  u16   server port
//   66  u16   maximum simultaneous downloads
//   68  u16   maximum simultaneous downloads per client
//   70  u8    alias resolution may show a search dialog (not 0: yes)
//   71  u8    reserved, 0
//   72  u32   server identity number
//   76  ...   short strings (length byte, bytes), in kStringOrder
#pragma once

#include <cstddef>
#include <cstdint>

namespace PrefsLayout {

inline constexpr const char* kFileName = "Prefs";
// Written as "Prefs.tmp.<random>" and renamed over kFileName once complete and on disk (UFileIO).

inline constexpr uint16_t kVersion = 5;       // written
inline constexpr uint16_t kOldVersion = 4;    // read: trackers without a login
inline constexpr size_t kMinSize = 96;        // a shorter file is not a preferences file
inline constexpr size_t kMaxReadSize = 8192;  // bytes past this are never looked at

inline constexpr size_t kVersionOffset = 0;
inline constexpr size_t kVisibilityOffset = 2;
inline constexpr size_t kFramesOffset = 4;  // three frames of 8 bytes
inline constexpr size_t kFrameSize = 8;
inline constexpr size_t kFrameCount = 3;
inline constexpr size_t kReservedOffset = 28;
inline constexpr size_t kReservedSize = 32;
inline constexpr size_t kOptionsOffset = 60;
inline constexpr size_t kPortOffset = 64;
inline constexpr size_t kMaxDownloadsOffset = 66;
inline constexpr size_t kMaxClientDownloadsOffset = 68;
inline constexpr size_t kSearchDialogOffset = 70;
inline constexpr size_t kReservedByteOffset = 71;
inline constexpr size_t kServerIdOffset = 72;
inline constexpr size_t kStringsOffset = 76;

static_assert(kFramesOffset + kFrameCount * kFrameSize == kReservedOffset);
static_assert(kReservedOffset + kReservedSize == kOptionsOffset);

// The short strings after the fixed part, in file order. The placeholders are always written
// empty and skipped when read. Each tracker contributes its strings in the order address,
// login, password (version 5) or address, password (version 4).
enum class EPrefsString : uint8_t {
    kReserved1,
    kPlaceholder,
    kReserved2,
    kServerName,
    kServerDescription,
    kBannerImageName,
    kBannerImageLink,
    kBannerUrl,
};
inline constexpr EPrefsString kStringOrder[] = {
    EPrefsString::kReserved1,   EPrefsString::kPlaceholder,     EPrefsString::kReserved2,
    EPrefsString::kServerName,  EPrefsString::kPlaceholder,     EPrefsString::kServerDescription,
    EPrefsString::kPlaceholder, EPrefsString::kBannerImageName, EPrefsString::kBannerImageLink,
    EPrefsString::kBannerUrl,
};
inline constexpr size_t kTrackerCount = 5;

}  // namespace PrefsLayout
