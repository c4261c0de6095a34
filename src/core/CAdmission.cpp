#include "core/CAdmission.h"

CAdmission::EVerdict CAdmission::Consider(uint32_t address, uint32_t now) {
    auto count = perAddress_.find(address);
    if (count != perAddress_.end() && count->second >= kConnectionsPerAddress)
        return EVerdict::kOverCap;
    // The twelfth connection within 30 seconds from one address is a flood, in a row (the
    // designed rule) or interleaved with others (the per-address window).
    const bool rateFlood = rate_.Count(address, now) > kConnectFloodCount + 1;
    if (address == lastAddress_ || rateFlood) {
        if (address == lastAddress_) ++inRow_;
        if (rateFlood || (inRow_ > kConnectFloodCount && now - firstTime_ < kConnectFloodSeconds)) {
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
    if (count != perAddress_.end() && --count->second <= 0) perAddress_.erase(count);
}

bool CAdmission::FailedHandshake(uint32_t address, uint32_t now) {
    if (rate_.Count(address, now) <= kConnectFloodCount + 1) return false;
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
