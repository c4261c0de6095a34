/*
 * Answers whether an address is refused, from three sources: the permanent list, its timed entries
 * and the temporary bans. Load and the list changes go through UBans, which handles the folder's
 * file, and keep the resulting addresses here. IsBanned also moves the clock against which the
 * const methods judge timed entries.
 */
#include "core/CBansInForce.h"

#include <algorithm>
#include <optional>

void CBansInForce::Load(const std::string& folder, uint32_t uptimeNow, int64_t unixNow) {
    std::vector<uint32_t> permanent = UBans::LoadBanAddresses(folder);
    std::vector<STimed> timed;
    for (const UBans::SPermanentBan& ban : UBans::ReadBanList(folder)) {
        std::optional<int64_t> end = UBans::TimedBanEnd(ban);
        // The time left is carried over to the uptime clock: at uptime 100, a ban with 60 seconds
        // to go ends at 160.
        if (end && *end > unixNow) timed.push_back({ban.address, uptimeNow + (*end - unixNow)});
    }
    // Both lists are complete before either member changes, so an error while reading leaves the
    // old bans in force.
    permanent_ = std::move(permanent);
    timed_ = std::move(timed);
    lastNow_ = uptimeNow;
}

bool CBansInForce::IsBanned(uint32_t address, uint32_t now) {
    lastNow_ = now;
    if (IsBannedForGood(address)) return true;
    temporary_.Purge(now);
    return temporary_.Contains(address);
}

bool CBansInForce::IsBannedForGood(uint32_t address) const {
    if (std::find(permanent_.begin(), permanent_.end(), address) != permanent_.end()) return true;
    return std::any_of(timed_.begin(), timed_.end(),
                       [&](const STimed& t) { return t.address == address && lastNow_ < t.end; });
}

std::vector<uint32_t> CBansInForce::ListedInForce() const {
    std::vector<uint32_t> out = permanent_;
    // An address that is also permanent, or timed twice, is listed once.
    for (const STimed& t : timed_)
        if (lastNow_ < t.end && std::find(out.begin(), out.end(), t.address) == out.end())
            out.push_back(t.address);
    return out;
}

void CBansInForce::BanForGood(const std::string& folder, uint32_t address, const std::string& date,
                              const std::string& reason) {
    permanent_ = UBans::AddPermanentBan(folder, address, date, reason);
}

void CBansInForce::ReplacePermanent(const std::string& folder,
                                    const std::vector<UBans::SPermanentBan>& list) {
    permanent_ = UBans::WriteBanList(folder, list);
}
