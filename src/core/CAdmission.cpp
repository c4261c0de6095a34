/*
 * Judges each connection by its address: exemption first, then the cap on clients, then the two
 * flood tests. The per-address counts rise on admission and fall in Left, so the caller must pair
 * the two. Failed handshakes feed the same sliding window as connections, so both add up to one
 * flood.
 */
#include "core/CAdmission.h"

void CAdmission::SetLimits(const SFloodLimits& limits) {
    limits_ = limits;
    // CConnectRate keeps no more times than its limit, so the limit is one above the allowed
    // number: with 11 kept, Count could never exceed 11.
    rate_ = CConnectRate(limits_.windowSeconds, limits_.connections + 1, kRateAddresses);
    lastAddress_ = firstTime_ = inRow_ = 0;
}

CAdmission::EVerdict CAdmission::Consider(uint32_t address, uint32_t now) {
    if (limits_.Exempt(address)) {
        ++perAddress_[address];
        return EVerdict::kAdmit;
    }
    auto count = perAddress_.find(address);
    if (count != perAddress_.end() && count->second >= static_cast<int>(limits_.clientsPerAddress))
        return EVerdict::kOverCap;
    // By default the twelfth connection within 30 seconds from one address is a flood, in a
    // row (the designed rule) or interleaved with others (the per-address window).
    const bool rateFlood = rate_.Count(address, now) > limits_.connections;
    // inRow_ is 0 for the first connection of a run, so the twelfth brings it to 11, the default
    // limit.
    if (address == lastAddress_ || rateFlood) {
        if (address == lastAddress_) ++inRow_;
        if (rateFlood ||
            (inRow_ >= limits_.connections && now - firstTime_ < limits_.windowSeconds)) {
            rate_.Forget(address);
            return EVerdict::kFlood;
        }
    } else {
        lastAddress_ = address;
        firstTime_ = now;
        inRow_ = 0;
    }
    ++perAddress_[address];
    return EVerdict::kAdmit;
}

void CAdmission::Left(uint32_t address) {
    auto count = perAddress_.find(address);
    // Dropping the entry at zero keeps the map to addresses with clients; an address not in it is
    // ignored.
    if (count != perAddress_.end() && --count->second <= 0) perAddress_.erase(count);
}

bool CAdmission::FailedHandshake(uint32_t address, uint32_t now) {
    // Exempt comes first, so an exempt address's failures are not even recorded.
    if (limits_.Exempt(address) || rate_.Count(address, now) <= limits_.connections) return false;
    rate_.Forget(address);
    return true;
}

int CAdmission::ClientsOf(uint32_t address) const {
    auto count = perAddress_.find(address);
    return count == perAddress_.end() ? 0 : count->second;
}

CAdmission::EDescriptorNews CAdmission::DescriptorState(bool atLimit) {
    EDescriptorNews news = EDescriptorNews::kNone;
    if (atLimit && !atDescriptorLimit_)
        news = EDescriptorNews::kRanOut;
    else if (!atLimit && atDescriptorLimit_)
        news = EDescriptorNews::kFreeAgain;
    atDescriptorLimit_ = atLimit;
    return news;
}
