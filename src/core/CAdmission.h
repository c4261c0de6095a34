// CAdmission: whether a connection accepted on the control port becomes a client, by its
// address, and what the listener's want of descriptors is to be told.
//
// Rules (times in whole seconds of the pass's clock), checked in this order, with the limits
// of SFloodLimits (by default 5 clients, 11 connections in 30 s):
//   - at most clientsPerAddress clients from one address at a time: one more is closed at
//     once (kOverCap) and counts toward no flood;
//   - the connection after `connections` within windowSeconds from one address is a flood
//     (kFlood): in a row, with no other address between (the count starts again with another
//     address), or interleaved with others (CConnectRate, per address). The caller bans the
//     address; its window is forgotten here.
// An exempt address (SFloodLimits::Exempt) is admitted whatever its count.
// A connection admitted (kAdmit) counts as one of its address's clients until Left.
//
// Banned addresses and connections that come while the server quits are the caller's to
// refuse before asking here.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/CConnectRate.h"
#include "core/SFloodLimits.h"

class CAdmission {
public:
    enum class EVerdict { kAdmit, kOverCap, kFlood };

    // The limits from now on (the settings were read). The flood windows start afresh.
    void SetLimits(const SFloodLimits& limits);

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
    SFloodLimits limits_;
    std::unordered_map<uint32_t, int> perAddress_;
    // Connections in a row from one address.
    uint32_t lastAddress_ = 0;
    uint32_t firstTime_ = 0;
    uint32_t inRow_ = 0;
    // The same limit per address, whatever came in between: alternating addresses does not
    // hide a flood. Bounded: 8192 addresses, connections + 1 times each.
    static constexpr size_t kRateAddresses = 8192;
    CConnectRate rate_{limits_.windowSeconds, limits_.connections + 1, kRateAddresses};
    bool atDescriptorLimit_ = false;
};
