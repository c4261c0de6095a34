/*
 * Turns the 12 handshake bytes into a struct and back, judges them, and builds the 8-byte answer.
 * Check compares the magic before it decodes the version, so a foreign stream gets a different
 * verdict from a wrong version.
 */
#include "protocol/UHandshake.h"

#include <algorithm>

#include "support/UByteStream.h"

SClientHandshake SClientHandshake::Read(std::span<const uint8_t, kHandshakeSize> bytes) {
    SByteReader reader(bytes);
    SClientHandshake out;
    reader.Skip(4);
    reader.CopyTo(out.tag.data(), out.tag.size());
    out.version = reader.U16();
    out.subVersion = reader.U16();
    return out;
}

EHandshakeResult SClientHandshake::Check(std::span<const uint8_t, kHandshakeSize> bytes) {
    if (!std::equal(kHandshakeMagic.begin(), kHandshakeMagic.end(), bytes.begin())) {
        return EHandshakeResult::kNotOurProtocol;
    }
    if (Read(bytes).version != kHandshakeVersion) return EHandshakeResult::kWrongVersion;
    return EHandshakeResult::kAccepted;
}

std::array<uint8_t, kHandshakeSize> SClientHandshake::Bytes() const {
    SByteWriter w(kHandshakeSize);
    w.Bytes(kHandshakeMagic.data(), kHandshakeMagic.size());
    w.Bytes(tag.data(), tag.size());
    w.U16(version);
    w.U16(subVersion);
    std::array<uint8_t, kHandshakeSize> out{};
    // The fields written add up to 4 + 4 + 2 + 2 = 12 bytes, which fills out exactly; a field
    // added above needs a larger kHandshakeSize, or this copy runs past the array.
    std::copy(w.Buffer().begin(), w.Buffer().end(), out.begin());
    return out;
}

std::array<uint8_t, kHandshakeReplySize> HandshakeReply(uint32_t result) {
    std::array<uint8_t, kHandshakeReplySize> out{};
    std::copy(kHandshakeMagic.begin(), kHandshakeMagic.end(), out.begin());
    StoreU32(out.data() + 4, result);
    return out;
}
