// CAdmission: whether a connection accepted on the control port becomes a client, by its
// address, and what the listener's want of descriptors is to be told.
//
// Rules (times in whole seconds of the pass's clock), checked in this order:
//   - at most kConnectionsPerAddress clients from one address at a time: one more is closed
//     at once (kOverCap) and counts toward no flood;
//   - the twelfth connection within kConnectFloodSeconds from one address is a flood
//     (kFlood): in a row, with no other address between (the count starts again with another
//     address), or interleaved with others (CConnectRate, per address). The caller bans the
//     address; its window is forgotten here.
// A connection admitted (kAdmit) counts as one of its address's clients until Left.
//
// Banned addresses and connections that come while the server quits are the caller's to
// refuse before asking here.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/CConnectRate.h"

class CAdmission {
public:
    static constexpr int kConnectionsPerAddress = 5;
    static constexpr uint32_t kConnectFloodCount = 10;  // the 12th connection is the flood
    static constexpr uint32_t kConnectFloodSeconds = 30;

    enum class EVerdict { kAdmit, kOverCap, kFlood };

    EVerdict Consider(uint32_t address, uint32_t now);
    // A client of the address admitted here ended.
    void Left(uint32_t address);
    // A connection of the address failed its secure handshake: a handshake costs the server
    // CPU, so each failure counts once more in the address's window. True when that makes a
    // flood (the caller bans the address; its window is forgotten here).
    bool FailedHandshake(uint32_t address, uint32_t now);
    // Every client was dropped (the reset): no address has a client any more. The flood
    // windows stay.
    void ForgetClients() { perAddress_.clear(); }
    int ClientsOf(uint32_t address) const;

    // The listener's descriptor state of this pass; what the log is to say about it: that
    // none is left (once, when that starts) and that they are free again (once, when it ends).
    enum class EDescriptorNews { kNone, kRanOut, kFreeAgain };
    EDescriptorNews DescriptorState(bool atLimit);

private:
    std::unordered_map<uint32_t, int> perAddress_;
    // Connections in a row from one address.
    uint32_t lastAddress_ = 0;
    uint32_t firstTime_ = 0;
    uint32_t inRow_ = 0;
    // The same limit per address, whatever came in between: alternating addresses does not
    // hide a flood. Bounded: 8192 addresses, 12 times each.
    CConnectRate rate_{kConnectFloodSeconds, kConnectFloodCount + 2, 8192};
    bool atDescriptorLimit_ = false;
};
