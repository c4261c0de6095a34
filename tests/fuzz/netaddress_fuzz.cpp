// Address records as arbitrary bytes: parsing never reads past the record and either yields a
// usable target or raises 8/101.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/SNetAddress.h"
#include "support/SError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that the sanitizer sees any read past the record.
    std::vector<uint8_t> record(data, data + size);
    try {
        SResolvedTarget t =
            UNetAddress::Parse(record.empty() ? nullptr : record.data(), record.size());
        if (t.host.size() > 255) std::abort();
        if (t.isName && t.port == 0) std::abort();
        uint32_t address = 0;
        if (t.isName == UNetAddress::ParseDotted(t.host, address) && !t.host.empty() &&
            t.port != 0 && record.size() >= 2) {
            uint16_t family;
            std::memcpy(&family, record.data(), 2);
            if (family == kAddressFamilyName) std::abort();  // a name must not look dotted
        }
    } catch (const SError& e) {
        if (e.type != kErrNetwork || e.id != kErrHostNotFound) std::abort();
    }
    return 0;
}
