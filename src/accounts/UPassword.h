// Password hashing for account records, through libsodium's crypto_pwhash_str (Argon2id).
//
// Passwords are opaque byte strings of at most 32 bytes (NUL bytes included), taken exactly as
// the client sent them. The limits below cost about 20 ms on one core, what a single-threaded
// server can afford per login (measured on the build machine; see docs/account-record.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace UPassword {

inline constexpr unsigned long long kOpsLimit = 3;
inline constexpr size_t kMemLimit = size_t{16} << 20;  // bytes

// Limits a stored hash may ask for before it is refused as damaged: a record must not make
// one login cost seconds or gigabytes.
inline constexpr unsigned long long kMaxOpsLimit = 32;
inline constexpr unsigned long long kMaxMemKiB = 256 * 1024;

// The stored form of an empty password: no hash at all, since a hash of the one empty string
// protects nothing and would cost every guest login a hash. Only the empty password matches it.
inline constexpr std::string_view kNoPassword = "$none$";

// Makes a fresh salted hash of the password: the encoded string ("$argon2id$v=19$m=...");
// kNoPassword for the empty password. Raises kErrNoMemory when the hash cannot be made (out of
// memory).
std::string Hash(std::string_view password);

// True when the encoded string is kNoPassword, or an Argon2id string whose limits are within
// the maxima above and which fits the record (at most 127 printable ASCII bytes).
bool IsAcceptableHash(std::string_view encoded);

// True when the password hashes to the encoded string. An unacceptable string never matches.
bool Verify(std::string_view encoded, std::string_view password);

// True when the encoded string was made with other limits than the current ones.
bool NeedsRehash(std::string_view encoded);

// Costs what one Verify costs, for a login whose account does not exist, so that the time of
// the answer does not tell a missing account from a wrong password.
void SpendOneHash(std::string_view password);

// Compares two byte strings in constant time for equal lengths; different lengths never match.
bool PlainEquals(std::string_view stored, std::string_view given);

// For tests: a function called at the start of every Hash and Verify (on whichever thread
// runs them) with the password, to make a hash artificially slow. Set before the server runs,
// never changed while hashes may run; nullptr: none.
using THashHook = void (*)(std::string_view password);
void SetHashHookForTests(THashHook hook);

// Fills the buffer from the system's random source.
void RandomBytes(void* buffer, size_t size);

// A random password of `length` characters from an alphabet without look-alikes (no 0/O,
// 1/l/I), for accounts made by the operator tool.
std::string RandomPassword(size_t length);

}  // namespace UPassword
