// CBansInForce: the addresses the server refuses: the temporary bans (30 minutes each, at
// most 32, the oldest pushed out: UBans::CTempBanTable) and the addresses of the permanent
// ban list "Banned" that are in force.
//
// Times are whole seconds of the uptime clock. The permanent list is read from the server
// folder at start-up and written there by every change (accounts/UBans.h); this holds only the
// addresses in force, so a check is a walk of at most 500 numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/UBans.h"

class CBansInForce {
public:
    // Reads the addresses in force of "Banned" in the folder: the permanent ones, and the
    // timed ones (corvane-admin ban add --for) until their end, which the file gives in UTC
    // and which is held here in the uptime clock's seconds (`uptimeNow` and `unixNow` being the
    // same moment on both clocks). Raises SError as UBans::LoadBanAddresses does.
    void Load(const std::string& folder, uint32_t uptimeNow = 0, int64_t unixNow = 0);

    // Bans the address for `seconds` (by default 30 minutes) from now.
    void Autoban(uint32_t address, uint32_t now, uint32_t seconds = UBans::kTemporaryBanSeconds) {
        temporary_.Add(address, now, seconds);
    }
    // Banned for good, or banned temporarily at most 30 minutes (1800 s) before now (older
    // temporary bans are dropped on the way).
    bool IsBanned(uint32_t address, uint32_t now);
    // Banned by the list "Banned": for good, or by a timed entry not ended at the last check.
    bool IsBannedForGood(uint32_t address) const;

    // Adds the address to "Banned" with the date text and reason, and takes the new list's
    // addresses. Raises SError when the list cannot be written; nothing changes then.
    void BanForGood(const std::string& folder, uint32_t address, const std::string& date,
                    const std::string& reason);
    // Replaces the whole of "Banned" with the list, and takes its addresses. Raises SError
    // when the list cannot be written; nothing changes then.
    void ReplacePermanent(const std::string& folder, const std::vector<UBans::SPermanentBan>& list);

    size_t TemporaryCount() const { return temporary_.Count(); }
    // The addresses banned for good.
    const std::vector<uint32_t>& Permanent() const { return permanent_; }
    // Those and the addresses of the timed entries not yet ended at the last check.
    std::vector<uint32_t> ListedInForce() const;

private:
    struct STimed {
        uint32_t address;
        int64_t end;  // uptime seconds; in force while the time is before it
    };
    UBans::CTempBanTable temporary_;
    std::vector<uint32_t> permanent_;
    std::vector<STimed> timed_;
    uint32_t lastNow_ = 0;
};
