// COutputBudget: the bound on output queued for clients, over all of them and for each one
// that has stopped reading.
//
// A client that does not read keeps what it is sent queued in the server's memory, up to the
// per-connection limit (and, beside it, the answers it asked for). Many such clients together
// must not take the machine's memory: when the output queued for all clients passes the total
// bound, the clients holding the most are dropped first, until the total is back within it.
// And a client whose socket has taken nothing for a while is held to a far lower cap than one
// that reads. The pass reviews the clients with this once a second (at once when the total is
// over the bound); the unit decides, the application drops and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

class COutputBudget {
public:
    struct SLimits {
        size_t total = size_t{256} << 20;       // every client's queued output together
        size_t stalledCap = size_t{256} << 10;  // a client whose socket took nothing ...
        uint32_t stalledSeconds = 30;           // ... for this long
    };
    // One client with output queued: its key (the arrival number), the bytes queued and the
    // bytes its socket has taken since it connected.
    struct SHolder {
        uint64_t key = 0;
        size_t unsent = 0;
        uint64_t taken = 0;
    };

    // True when a review is due: the total is over the bound, or a second has passed since the
    // last one while any output is queued.
    bool ReviewDue(size_t totalUnsent, uint32_t now, const SLimits& limits) const;
    // The clients to drop, given every client holding output (any order) and the total queued
    // by every connection (transfers included): first those stalled over their cap, then the
    // largest holders until the total is within the bound. Remembers when each holder's
    // socket last took bytes.
    std::vector<uint64_t> Review(std::span<const SHolder> holders, size_t totalUnsent, uint32_t now,
                                 const SLimits& limits);
    // The client is gone.
    void Forget(uint64_t key) { watch_.erase(key); }

private:
    struct SWatch {
        uint64_t taken = 0;
        uint32_t since = 0;  // when `taken` last moved (or the client was first seen holding)
    };
    std::unordered_map<uint64_t, SWatch> watch_;
    uint32_t lastReview_ = 0;
    bool reviewed_ = false;
};
