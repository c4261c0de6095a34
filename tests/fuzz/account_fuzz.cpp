// Arbitrary bytes as a UserData file: decoding must raise SError or give a record whose fields
// fit their areas, and a decoded record must encode and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "accounts/UAccountRecord.h"
#include "support/SError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SAccountRecord record;
    try {
        record = UAccountRecord::Decode(std::span<const uint8_t>(data, size));
    } catch (const SError&) {
        return 0;
    }
    if (record.name.size() > 64 || record.extraText.size() > 64 || record.login.size() > 32)
        std::abort();
    if (!record.passwordHashed && record.password.size() > 32) std::abort();

    // Plain-form comparisons cost no hash; hashed ones are checked by the record round trip
    // only (a verify costs a full Argon2id hash).
    if (!record.passwordHashed) (void)UAccountRecord::PasswordMatches(record, "guess");

    SUserDataBytes bytes = UAccountRecord::Encode(record);
    SAccountRecord again = UAccountRecord::Decode(bytes);
    if (again.access != record.access || again.name != record.name ||
        again.extraText != record.extraText || again.login != record.login ||
        again.passwordHashed != record.passwordHashed || again.password != record.password)
        std::abort();
    return 0;
}
