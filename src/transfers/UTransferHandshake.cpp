/*
 * Converts the handshake between its wire bytes and STransferHandshake; Parse and Encode share the
 * same offset constants, so a field has to change in both.
 */
#include "transfers/UTransferHandshake.h"

#include <algorithm>

#include "support/UByteStream.h"

namespace F = UTransferFormat;

namespace UTransferHandshake {

std::optional<STransferHandshake> Parse(std::span<const uint8_t> bytes) {
    // Checked first because the loads below use fixed offsets and do not test the length again.
    if (bytes.size() < F::kHandshakeSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (LoadU32(p + F::kMagicOffset) != F::kMagic) return std::nullopt;
    STransferHandshake h;
    std::copy_n(p + F::kRefOffset, F::kRefSize, h.ref.begin());
    h.size = LoadU32(p + F::kSizeOffset);
    h.type = LoadU16(p + F::kTypeOffset);
    return h;
}

std::array<uint8_t, F::kHandshakeSize> Encode(const STransferHandshake& h) {
    // Zero-filled, so a byte that no field covers goes out as 0.
    std::array<uint8_t, F::kHandshakeSize> out{};
    StoreU32(out.data() + F::kMagicOffset, F::kMagic);
    std::copy(h.ref.begin(), h.ref.end(), out.begin() + F::kRefOffset);
    StoreU32(out.data() + F::kSizeOffset, h.size);
    StoreU16(out.data() + F::kTypeOffset, h.type);
    return out;
}

}  // namespace UTransferHandshake
