#include "core/CBansInForce.h"

#include <algorithm>

void CBansInForce::Load(const std::string& folder) { permanent_ = UBans::LoadBanAddresses(folder); }

bool CBansInForce::IsBanned(uint32_t address, uint32_t now) {
    if (IsBannedForGood(address)) return true;
    temporary_.Purge(now);
    return temporary_.Contains(address);
}

bool CBansInForce::IsBannedForGood(uint32_t address) const {
    return std::find(permanent_.begin(), permanent_.end(), address) != permanent_.end();
}

void CBansInForce::BanForGood(const std::string& folder, uint32_t address, const std::string& date,
                              const std::string& reason) {
    permanent_ = UBans::AddPermanentBan(folder, address, date, reason);
}

void CBansInForce::ReplacePermanent(const std::string& folder,
                                    const std::vector<UBans::SPermanentBan>& list) {
    permanent_ = UBans::WriteBanList(folder, list);
}
