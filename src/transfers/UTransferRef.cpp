#include "transfers/UTransferRef.h"

#include <sodium.h>

namespace UTransferRef {

uint16_t NextCounter(uint16_t& counter) {
    counter = static_cast<uint16_t>(counter == 65535 ? 1 : counter + 1);
    return counter;
}

STransferRef Make(uint16_t& counter, uint16_t random, ETransferDirection direction) {
    uint16_t count = NextCounter(counter);
    STransferRef ref{static_cast<uint8_t>(random), static_cast<uint8_t>(random >> 8),
                     static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    if (direction == ETransferDirection::kDownload)
        ref[0] |= UTransferFormat::kRefDownloadBit;
    else
        ref[0] &= static_cast<uint8_t>(~UTransferFormat::kRefDownloadBit);
    return ref;
}

STransferRef New(uint16_t& counter, ETransferDirection direction) {
    // sodium_init is idempotent; randombytes works even when it reports a problem.
    if (sodium_init() < 0) {
        // randombytes still works: it falls back to the system source.
    }
    return Make(counter, static_cast<uint16_t>(randombytes_uniform(65536)), direction);
}

}  // namespace UTransferRef
