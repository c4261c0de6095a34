// What the request-stream fuzzers share: an abort-on-failure check, a small deterministic
// random source seeded from the input, and receive limits small enough that the fuzzer
// reaches every refusal.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "protocol/URequestAssembler.h"

namespace StreamFuzzing {

inline void Check(bool ok) {
    if (!ok) std::abort();
}

struct SRandom {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

inline SReceiveLimits FuzzLimits() {
    SReceiveLimits limits;
    limits.maxRequestBytes = 4096;
    limits.maxIncompleteBytes = 16384;
    limits.maxIncompleteRequests = 8;
    limits.readyBacklog = 4;
    limits.readyBacklogBytes = 8192;
    return limits;
}

}  // namespace StreamFuzzing
