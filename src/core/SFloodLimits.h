// SFloodLimits: the flood and throttle limits in force, read from the side settings
// (Settings.conf: flood.*, login.*) at start-up and on every reload. The defaults are the
// server's own numbers, so a folder without those settings behaves as it always did.
//
// An exempt address (flood.exempt: addresses and networks) is never banned by a limit: the
// connection rules let it through, the request limit does not end its clients, and the spam
// and guessing limits end only the offending connection. Exemption is never a privilege: an
// exempt client is checked against its account like any other.
#pragma once

#include <cstdint>
#include <vector>

#include "persistence/CServerSettings.h"

struct SFloodLimits {
    uint32_t clientsPerAddress = 5;  // clients at once from one address
    uint32_t connections = 11;       // connections within windowSeconds; the next is a flood
    uint32_t windowSeconds = 30;
    uint32_t requestsPerMinute = 121;       // requests of a client within 60 s; the next is a flood
    uint32_t banSeconds = 1800;             // a flood, spam or guessing ban, and a temporary kick
    uint32_t loginFailuresBeforeDelay = 5;  // within 60 s
    uint32_t loginFailuresBeforeBan = 20;   // within 10 minutes
    std::vector<SNetworkRange> exempt;

    static SFloodLimits From(const CServerSettings& settings);
    // REQUIRES: the address as the client records hold it (a.b.c.d is a << 24 | b << 16 ...).
    bool Exempt(uint32_t address) const { return InNetworks(exempt, address); }
};
