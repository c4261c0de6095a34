// Arbitrary byte streams, cut into arbitrary chunks, as the stream of a control connection
// after the handshake: the assembler never crashes, never holds more than its limits allow,
// and every request it hands out reads safely through UFieldData.
//
// Input: 4 bytes seed the chunking and the order of takes; the rest is the stream.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StreamFuzzing.h"
#include "protocol/UFieldData.h"
#include "protocol/URequestAssembler.h"

namespace {

using StreamFuzzing::Check;
using StreamFuzzing::FuzzLimits;
using StreamFuzzing::SRandom;

void ReadAll(const UFieldData& fields) {
    uint8_t scratch[64];
    for (uint32_t i = 1; i <= fields.GetFieldCount(); ++i) {
        (void)fields.GetIntegerAt(i);
        (void)fields.ReadFieldAt(i, 1, scratch, sizeof scratch);
        const uint16_t id = fields.GetFieldIdAt(i);
        (void)fields.GetField(id, scratch, sizeof scratch);
        fields.GetPString(id, scratch, 32);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    SRandom random{seed | 1};
    const std::span<const uint8_t> stream(data + 4, size - 4);

    const SReceiveLimits limits = FuzzLimits();
    const size_t bound = 2 * (limits.maxIncompleteBytes + limits.readyBacklogBytes +
                              2 * size_t{limits.maxRequestBytes}) +
                         65536;
    URequestAssembler assembler(limits);
    std::vector<SPendingRequest*> held;  // taken, not yet disposed
    UFieldData fields;
    size_t at = 0;
    int idle = 0;
    while (at < stream.size() && !assembler.Failed() && idle < 4) {
        const size_t chunk = std::min<size_t>(1 + random.Next() % 48, stream.size() - at);
        const size_t used = assembler.Feed(stream.subspan(at, chunk));
        Check(used <= chunk);
        at += used;
        idle = used == 0 ? idle + 1 : 0;
        Check(assembler.HeldBytes() <= bound);

        // Take requests the way the server's pass does, sometimes leaving some for later.
        const uint32_t takes = random.Next() % 4;
        for (uint32_t t = 0; t < takes; ++t) {
            const bool completeOnly = random.Next() % 8 != 0;
            SPendingRequest* request = assembler.Take(0, completeOnly);
            if (request == nullptr) break;
            Check(!completeOnly || request->Complete());
            Check(request->count <= request->totalSize);
            std::vector<uint8_t> bytes = assembler.TakeData(*request);
            Check(assembler.TakeData(*request).empty());
            fields.SetBuffer(std::move(bytes));
            ReadAll(fields);
            fields.Clear();
            if (random.Next() % 3 == 0) {
                held.push_back(request);
            } else {
                assembler.Dispose(request);
            }
        }
        if (!held.empty() && random.Next() % 2 == 0) {
            assembler.Dispose(held.back());
            held.pop_back();
        }
        if (assembler.BacklogFull() && used == 0) {
            // The server always drains: take everything complete.
            while (SPendingRequest* request = assembler.Take(0, true)) assembler.Dispose(request);
        }
    }
    for (SPendingRequest* request : held) assembler.Dispose(request);
    while (SPendingRequest* request = assembler.Take(0, false)) assembler.Dispose(request);
    Check(assembler.PendingCount() == 0);
    Check(assembler.IncompleteBytes() == 0);
    return 0;
}
