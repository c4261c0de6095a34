// Arbitrary bytes as a "Banned" file: the parser never reads outside the bytes, and what it
// returns serializes and parses back to the same list.
#include <cstdlib>

#include "accounts/UBans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = UBans::ParseBanList({data, size});
    auto again = UBans::ParseBanList(UBans::SerializeBanList(parsed.entries));
    if (!parsed.entries.empty() && again.entries.size() != parsed.entries.size()) std::abort();
    for (size_t i = 0; i < again.entries.size(); ++i) {
        const auto& a = parsed.entries[i];
        const auto& b = again.entries[i];
        if (a.state != b.state || a.address != b.address || a.date != b.date ||
            a.reason != b.reason)
            std::abort();
    }
    return 0;
}
