// Arbitrary bytes as the first bytes of a transfer connection: the handshake reader never
// reads past the 16 bytes, accepts exactly the inputs that begin with "CVXF", and what it
// reads encodes back to the same 16 bytes (the reserved word aside).
#include <cstdlib>
#include <cstring>

#include "transfers/UTransferHandshake.h"

namespace F = UTransferFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<STransferHandshake> h = UTransferHandshake::Parse({data, size});
    bool magic = size >= F::kHandshakeSize && std::memcmp(data, "CVXF", 4) == 0;
    if (h.has_value() != magic) std::abort();
    if (!h) return 0;
    auto again = UTransferHandshake::Encode(*h);
    if (std::memcmp(again.data(), data, F::kReservedOffset) != 0) std::abort();
    if (UTransferRef::IsDownload(h->ref) != ((data[F::kRefOffset] & 1) != 0)) std::abort();
    return 0;
}
