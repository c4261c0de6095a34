// Transfer reference numbers: the 4 bytes a client names in its transfer handshake.
//
// Bytes in order: the low byte of a random 16-bit value, its high byte, the low byte of the
// server's counter, the counter's high byte. The lowest bit of the first byte is 1 for
// downloads (files, folders, the banner) and 0 for uploads. About 15 bits are random, so a
// reference alone does not prove who asked for the transfer: a transfer connection is matched
// only from the address of the client that asked (see CTransfersModule).
#pragma once

#include <array>
#include <cstdint>

#include "transfers/UTransferFormat.h"

using STransferRef = std::array<uint8_t, UTransferFormat::kRefSize>;

enum class ETransferDirection : uint8_t { kDownload, kUpload };

namespace UTransferRef {

// The counter goes 1, 2, ... 65535, 1: it is incremented before each use and never 0.
uint16_t NextCounter(uint16_t& counter);

// A reference from the counter's next value and the random value.
STransferRef Make(uint16_t& counter, uint16_t random, ETransferDirection direction);

// A reference with a random value from libsodium.
STransferRef New(uint16_t& counter, ETransferDirection direction);

inline bool IsDownload(const STransferRef& ref) {
    return (ref[0] & UTransferFormat::kRefDownloadBit) != 0;
}

}  // namespace UTransferRef
