// The 16-byte handshake that opens a transfer connection (hostile bytes from anyone who can
// reach the transfer port).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "transfers/UTransferRef.h"

struct STransferHandshake {
    STransferRef ref{};
    uint32_t size = 0;  // upload: the bytes the client will send
    uint16_t type = 0;  // download: 0 a file, 1 a folder, 2 the banner (others: a file)
};

namespace UTransferHandshake {

// The handshake in the first 16 bytes, or none when fewer came or the magic is not "CVXF".
// Bytes past the 16th are not looked at.
std::optional<STransferHandshake> Parse(std::span<const uint8_t> bytes);

// The 16 bytes a client sends (tests, tools and benchmarks).
std::array<uint8_t, UTransferFormat::kHandshakeSize> Encode(const STransferHandshake& handshake);

}  // namespace UTransferHandshake
