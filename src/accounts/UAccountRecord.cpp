/*
 * Converts account records between memory and their fixed-size byte layout, and handles both
 * password forms. Decode and Encode share the layout offsets, so a layout change affects both
 * directions. The passwordHashed flag decides how the password string is stored and compared, so
 * the two must change together. SetPassword is the step that produces the hashed form, and
 * EnsureHashed and BuildFromRequest go through it.
 */
#include "accounts/UAccountRecord.h"

#include <algorithm>
#include <cstring>

#include "accounts/UPassword.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace UAccountRecord {
namespace {

namespace L = UserDataLayout;

// A text field: a 16-bit length at `lengthOffset`, the bytes at `offset`.
std::string ReadText(SByteReader& r, size_t lengthOffset, size_t offset, size_t max) {
    r.Seek(lengthOffset);
    // The stored length is clipped to the area before reading, so a damaged length cannot pull in
    // bytes of the next field.
    size_t length = std::min<size_t>(r.U16(), max);
    r.Seek(offset);
    auto bytes = r.Bytes(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// High byte first: 734 (0x02DE) is stored as 0x02, 0xDE.
void PutU16(SUserDataBytes& out, size_t offset, size_t value) {
    out[offset] = static_cast<uint8_t>(value >> 8);
    out[offset + 1] = static_cast<uint8_t>(value);
}

void PutText(SUserDataBytes& out, size_t lengthOffset, size_t offset, size_t max,
             std::string_view text) {
    // The length written is the clipped one, so it agrees with the bytes copied. The rest of the
    // area keeps the zeros Encode starts with.
    size_t n = std::min(text.size(), max);
    PutU16(out, lengthOffset, n);
    if (n) std::memcpy(out.data() + offset, text.data(), n);
}

}  // namespace

SAccountRecord Decode(std::span<const uint8_t> bytes) {
    if (bytes.size() < L::kSize) RaiseAt(kErrGeneral, kErrShortRecord, __FILE__, __LINE__);
    // The reader sees only the record's own bytes, so longer input cannot affect the result.
    SByteReader r(bytes.first(L::kSize));
    if (r.U16() != L::kVersion) RaiseAt(kErrGeneral, kErrBadVersion, __FILE__, __LINE__);

    SAccountRecord record;
    r.Seek(L::kAccessOffset);
    r.CopyTo(record.access.data(), record.access.size());
    record.name = ReadText(r, L::kNameLengthOffset, L::kNameOffset, L::kNameMax);
    record.extraText = ReadText(r, L::kExtraLengthOffset, L::kExtraOffset, L::kExtraMax);
    record.login = ReadText(r, L::kLoginLengthOffset, L::kLoginOffset, L::kLoginMax);

    r.Seek(L::kHashMarkerOffset);
    auto marker = r.Bytes(sizeof L::kHashMarker);
    if (std::equal(marker.begin(), marker.end(), std::begin(L::kHashMarker),
                   std::end(L::kHashMarker))) {
        // Reading goes on from the end of the marker, so the layout must keep the hash length and
        // then the hash directly behind it.
        size_t length = r.U16();
        auto hash = r.Bytes(std::min(length, L::kHashMax));
        record.passwordHashed = true;
        record.password.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
        // The unclipped length is tested too: a hash cut to fit its area is refused even if the
        // remaining text looks acceptable.
        if (length > L::kHashMax || !UPassword::IsAcceptableHash(record.password))
            RaiseAt(kErrGeneral, kErrDamaged, __FILE__, __LINE__);
    } else {
        record.password =
            ReadText(r, L::kPasswordLengthOffset, L::kPasswordOffset, L::kPasswordMax);
    }
    // Every read above is within the 734 bytes.
    if (!r.Ok()) RaiseAt(kErrGeneral, kErrShortRecord, __FILE__, __LINE__);
    return record;
}

SUserDataBytes Encode(const SAccountRecord& record) {
    // Starting from zeros gives unused bytes and the tails of short texts a fixed value instead of
    // leftover memory.
    SUserDataBytes out{};
    PutU16(out, L::kVersionOffset, L::kVersion);
    std::copy(record.access.begin(), record.access.end(), out.begin() + L::kAccessOffset);
    PutText(out, L::kNameLengthOffset, L::kNameOffset, L::kNameMax, record.name);
    PutText(out, L::kExtraLengthOffset, L::kExtraOffset, L::kExtraMax, record.extraText);
    PutText(out, L::kLoginLengthOffset, L::kLoginOffset, L::kLoginMax, record.login);
    if (record.passwordHashed) {
        std::copy(std::begin(L::kHashMarker), std::end(L::kHashMarker),
                  out.begin() + L::kHashMarkerOffset);
        PutText(out, L::kHashLengthOffset, L::kHashOffset, L::kHashMax, record.password);
        // Readers of the plain form find a random 32-byte password nobody can send.
        PutU16(out, L::kPasswordLengthOffset, L::kPasswordMax);
        UPassword::RandomBytes(out.data() + L::kPasswordOffset, L::kPasswordMax);
    } else {
        PutText(out, L::kPasswordLengthOffset, L::kPasswordOffset, L::kPasswordMax,
                record.password);
    }
    return out;
}

void SetPassword(SAccountRecord& record, std::string_view password) {
    // The cut comes before hashing, so bytes beyond the limit have no influence on the stored
    // hash.
    record.password = UPassword::Hash(password.substr(0, L::kPasswordMax));
    record.passwordHashed = true;
}

void EnsureHashed(SAccountRecord& record) {
    // The argument is a view of the string being replaced; SetPassword computes the hash before
    // assigning, so the source bytes last long enough.
    if (!record.passwordHashed) SetPassword(record, record.password);
}

bool PasswordMatches(const SAccountRecord& record, std::string_view password) {
    if (record.passwordHashed) return UPassword::Verify(record.password, password);
    return UPassword::PlainEquals(record.password, password);
}

bool HasEmptyPassword(const SAccountRecord& record) { return PasswordMatches(record, {}); }

SAccountRecord BuildFromRequest(std::string_view name, std::string_view extraText,
                                std::string_view complementedLogin, std::string_view password,
                                std::span<const uint8_t> access, bool hashPassword) {
    SAccountRecord record;
    record.name = std::string(name.substr(0, L::kNameMax));
    record.extraText = std::string(extraText.substr(0, L::kExtraMax));
    record.login = ComplementLogin(complementedLogin.substr(0, L::kLoginMax));
    record.access = AccessSetFromBytes(access);
    // When skipped, the record reads as a plain, empty password. The caller must put in the stored
    // password and its flag before saving, or EnsureHashed would hash the empty one.
    if (hashPassword) SetPassword(record, password);
    return record;
}

std::string ComplementLogin(std::string_view login) {
    std::string out(login);
    // Each byte maps to one byte and a second pass restores it: 'a' (0x61) becomes 0x9E and back.
    // The length never changes, so cutting the login before or after gives the same result.
    for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return out;
}

}  // namespace UAccountRecord
