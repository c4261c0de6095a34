// The bytes of an account record file (Users/<login>/UserData): exactly 734 bytes, numbers
// big-endian, every byte not listed 0. Text fields are a 16-bit length followed by a fixed
// area; bytes past the length are 0. docs/account-record.md describes the same layout in prose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UserDataLayout {

inline constexpr size_t kSize = 734;
inline constexpr uint16_t kVersion = 1;

inline constexpr size_t kVersionOffset = 0;    // u16, always 1
inline constexpr size_t kAccessOffset = 4;     // 8 bytes: the access privilege set
inline constexpr size_t kReservedOffset = 12;  // 516 bytes; holds the password hash
inline constexpr size_t kReservedSize = 516;
inline constexpr size_t kNameLengthOffset = 528;  // u16, 0..64
inline constexpr size_t kNameOffset = 530;
inline constexpr size_t kNameMax = 64;
inline constexpr size_t kExtraLengthOffset = 596;  // u16, 0..64
inline constexpr size_t kExtraOffset = 598;
inline constexpr size_t kExtraMax = 64;
inline constexpr size_t kLoginLengthOffset = 664;  // u16, 0..32
inline constexpr size_t kLoginOffset = 666;
inline constexpr size_t kLoginMax = 32;
inline constexpr size_t kPasswordLengthOffset = 700;  // u16, 0..32
inline constexpr size_t kPasswordOffset = 702;
inline constexpr size_t kPasswordMax = 32;

// The hashed form of the password, inside the reserved area:
//   12  4 bytes  marker "CVPH"
//   16  u16      length n of the encoded hash, 1..127
//   18  n bytes  the Argon2id encoded string ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"),
//                ASCII, no terminator
// A record without the marker holds its password in plain form at offset 700. A record in
// the hashed form keeps 32 random bytes there (length 32), so that a program reading only
// the plain form never finds an empty or guessable password.
inline constexpr size_t kHashMarkerOffset = 12;
inline constexpr uint8_t kHashMarker[4] = {'C', 'V', 'P', 'H'};
inline constexpr size_t kHashLengthOffset = 16;
inline constexpr size_t kHashOffset = 18;
inline constexpr size_t kHashMax = 127;

static_assert(kHashOffset + kHashMax <= kReservedOffset + kReservedSize);
static_assert(kPasswordOffset + kPasswordMax == kSize);

// File and folder names.
inline constexpr const char* kUsersFolder = "Users";
inline constexpr const char* kRecordFile = "UserData";

}  // namespace UserDataLayout
