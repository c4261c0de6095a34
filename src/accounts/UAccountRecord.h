// The account record held in Users/<login>/UserData, in memory and as its 734 bytes.
//
// The password is kept in one of two forms. Records written by this server hold a salted
// Argon2id hash (the hashed form, marked in the reserved area at offset 12). Records made by
// older servers hold the password bytes themselves at offset 700 (the plain form); they are
// still read and compared, and every write stores the hashed form instead.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UserDataLayout.h"

struct SAccountRecord {
    SAccessSet access{};
    std::string name;       // display name, at most 64 bytes (Mac OS Roman)
    std::string extraText;  // at most 64 bytes; stored, never sent out
    std::string login;      // plain (not complemented) login, at most 32 bytes
    // Password: the encoded Argon2id string when passwordHashed, else the plain bytes
    // (at most 32).
    bool passwordHashed = false;
    std::string password;
};

using SUserDataBytes = std::array<uint8_t, UserDataLayout::kSize>;

namespace UAccountRecord {

// Error numbers of class 1 raised for records that cannot be used.
inline constexpr int16_t kErrBadVersion = 7;
inline constexpr int16_t kErrShortRecord = 8;

// Reads a record from the bytes of a UserData file. Raises kErrShortRecord when fewer than 734
// bytes are given, kErrBadVersion when the version is not 1, and kErrDamaged when the hashed-form
// marker is present but the hash behind it is not one this server accepts. Stored lengths larger
// than their areas count as the area's size; bytes past 734 are ignored.
SAccountRecord Decode(std::span<const uint8_t> bytes);

// The 734 bytes of the record, in whichever form its password is. Texts longer than their
// areas are cut. For the hashed form the plain password area gets 32 random bytes.
// REQUIRES: a hashed password is an acceptable hash (UPassword::IsAcceptableHash).
SUserDataBytes Encode(const SAccountRecord& record);

// Replaces the password by the hashed form of `password` (at most 32 bytes are used).
void SetPassword(SAccountRecord& record, std::string_view password);

// Turns a plain-form password into the hashed form of the same bytes; a hashed one stays.
void EnsureHashed(SAccountRecord& record);

// True when the password matches: the hash of the given bytes for the hashed form, the same
// length and bytes (compared in constant time) for the plain form.
bool PasswordMatches(const SAccountRecord& record, std::string_view password);

// True when the empty password matches (costs one hash for the hashed form).
bool HasEmptyPassword(const SAccountRecord& record);

// Builds a record from the fields of an account request: at most 64 bytes of the name and of
// the extra text, at most 32 bytes of the login (given as it travels, each byte complemented,
// and stored plain), the first 8 bytes of the access field, and the hashed form of at most 32
// bytes of the password (with hashPassword false, no password at all: the caller takes the
// stored one over, and no hash is spent on it).
SAccountRecord BuildFromRequest(std::string_view name, std::string_view extraText,
                                std::string_view complementedLogin, std::string_view password,
                                std::span<const uint8_t> access, bool hashPassword = true);

// Undoes (or applies) the wire form of a login: every byte XOR 0xFF.
std::string ComplementLogin(std::string_view login);

}  // namespace UAccountRecord
