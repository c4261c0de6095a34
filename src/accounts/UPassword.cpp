/*
 * Turns passwords into encoded Argon2id strings and checks passwords against them, with libsodium
 * doing the cryptography. Hash makes a string, Verify tests a password against one, and
 * NeedsRehash tells whether the string was made with other limits. All three treat kNoPassword
 * apart and put other strings through IsAcceptableHash. The functions that call libsodium go
 * through EnsureSodium first, so callers have no set-up step of their own.
 */
#include "accounts/UPassword.h"

#include <sodium.h>

#include <charconv>

#include "accounts/UserDataLayout.h"
#include "support/SError.h"

namespace UPassword {
namespace {

// The static is initialised once, even when several threads arrive together; later calls only test
// the result. sodium_init returns 1 when the library was already set up, hence the test for >= 0.
void EnsureSodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
}

// Reads "<key>=<digits>" at the front of `rest` and moves past it.
bool TakeNumber(std::string_view& rest, std::string_view key, unsigned long long& value) {
    if (rest.substr(0, key.size()) != key) return false;
    rest.remove_prefix(key.size());
    // For an unsigned target from_chars takes no sign and no leading space, and a number too large
    // for the type comes back as an error, so neither can slip past the range checks in
    // IsAcceptableHash.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return true;
}

// libsodium copies from the pointer even for zero bytes: never hand it a null one.
const char* Bytes(std::string_view s) { return s.empty() ? "" : s.data(); }

THashHook gHashHook = nullptr;

}  // namespace

void SetHashHookForTests(THashHook hook) { gHashHook = hook; }

std::string Hash(std::string_view password) {
    if (password.empty()) return std::string(kNoPassword);
    if (gHashHook) gHashHook(password);
    EnsureSodium();
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str_alg(out, Bytes(password), password.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
    std::string encoded(out);
    if (!IsAcceptableHash(encoded)) RaiseAt(kErrGeneral, kErrDamaged, __FILE__, __LINE__);
    return encoded;
}

bool IsAcceptableHash(std::string_view encoded) {
    if (encoded == kNoPassword) return true;
    if (encoded.empty() || encoded.size() > UserDataLayout::kHashMax) return false;
    for (char c : encoded)
        if (c < 0x21 || c > 0x7E) return false;
    std::string_view rest = encoded;
    constexpr std::string_view prefix = "$argon2id$v=19$";
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    unsigned long long m = 0, t = 0, p = 0;
    if (!TakeNumber(rest, "m=", m) || !TakeNumber(rest, ",t=", t) || !TakeNumber(rest, ",p=", p))
        return false;
    if (rest.empty() || rest.front() != '$') return false;
    // Hash's own limits give m=16384 (16 MiB in KiB), t=3, p=1, which passes. A string asking for
    // m=262145 is refused before any memory is spent on it.
    return m >= 8 && m <= kMaxMemKiB && t >= 1 && t <= kMaxOpsLimit && p == 1;
}

bool Verify(std::string_view encoded, std::string_view password) {
    if (encoded == kNoPassword) return password.empty();
    if (gHashHook) gHashHook(password);
    EnsureSodium();
    if (!IsAcceptableHash(encoded)) return false;
    char str[crypto_pwhash_STRBYTES] = {};
    // IsAcceptableHash has capped the length at 127, so the copy fits whole and the zeroed array
    // supplies the terminator libsodium needs.
    encoded.copy(str, sizeof str - 1);
    return crypto_pwhash_str_verify(str, Bytes(password), password.size()) == 0;
}

bool NeedsRehash(std::string_view encoded) {
    if (encoded == kNoPassword) return false;
    EnsureSodium();
    // An unacceptable string counts as needing a new hash, without being handed to libsodium.
    if (!IsAcceptableHash(encoded)) return true;
    char str[crypto_pwhash_STRBYTES] = {};
    encoded.copy(str, sizeof str - 1);
    return crypto_pwhash_str_needs_rehash(str, kOpsLimit, kMemLimit) != 0;
}

void SpendOneHash(std::string_view password) {
    // A hash of a random secret made once; verifying against it costs exactly one hash with
    // the current limits and never matches anything a client can know.
    static const std::string dummy = [] {
        char secret[32];
        RandomBytes(secret, sizeof secret);
        return Hash(std::string_view(secret, sizeof secret));
    }();
    (void)Verify(dummy, password);
}

bool PlainEquals(std::string_view stored, std::string_view given) {
    if (stored.size() != given.size()) return false;
    // Two empty strings match here, before sodium_memcmp could be given null pointers.
    if (stored.empty()) return true;
    EnsureSodium();
    return sodium_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

void RandomBytes(void* buffer, size_t size) {
    EnsureSodium();
    randombytes_buf(buffer, size);
}

std::string RandomPassword(size_t length) {
    EnsureSodium();
    static constexpr std::string_view alphabet =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    out.reserve(length);
    // randombytes_uniform picks each of the 57 characters with equal chance; a plain remainder of
    // a random number would favour some.
    for (size_t i = 0; i < length; ++i)
        out.push_back(alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))]);
    return out;
}

}  // namespace UPassword
