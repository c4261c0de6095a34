/*
 * Keeps recent failure times per address and derives a ban or a growing refusal period from them.
 * Failed does the updating and stores when the refusal ends; IsThrottled only compares the clock
 * with that. An entry stays until Forget or MakeRoom erases it, not until its failures age out.
 */
#include "core/CLoginThrottle.h"

#include <algorithm>

bool CLoginThrottle::IsThrottled(uint32_t address, uint32_t now) const {
    auto it = table_.find(address);
    return it != table_.end() && now < it->second.refusedUntil;
}

CLoginThrottle::EVerdict CLoginThrottle::Failed(uint32_t address, uint32_t now) {
    if (table_.find(address) == table_.end() && table_.size() >= kMaxAddresses) MakeRoom();
    SEntry& e = table_[address];
    // Times are appended in call order, so expired ones sit at the front; one exactly 600 s old is
    // dropped.
    while (!e.failures.empty() && now - e.failures.front() >= kWindowSeconds)
        e.failures.pop_front();
    e.failures.push_back(now);
    if (e.failures.size() >= banFailures_) return EVerdict::kBan;

    const size_t inBurst =
        static_cast<size_t>(std::count_if(e.failures.begin(), e.failures.end(),
                                          [now](uint32_t t) { return now - t < kBurstSeconds; }));
    // Once set by a burst, the flag outlasts it: later, slower failures still delay until the
    // window holds fewer than the threshold.
    if (inBurst >= burstFailures_) e.throttled = true;
    if (e.failures.size() < burstFailures_) e.throttled = false;
    if (!e.throttled) return EVerdict::kCounted;
    const size_t beyond = e.failures.size() - burstFailures_;  // 0 for the 5th failure
    // By default the 5th failure gives 1 s, the 9th 16 s, the 10th 30 s; testing beyond first also
    // keeps the shift small.
    const uint32_t delay =
        beyond >= 5 ? kMaxDelaySeconds : std::min<uint32_t>(kMaxDelaySeconds, 1u << beyond);
    e.refusedUntil = now + delay;
    return EVerdict::kThrottled;
}

void CLoginThrottle::MakeRoom() {
    auto oldest = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        uint32_t last = it->second.failures.empty() ? 0 : it->second.failures.back();
        uint32_t best = (oldest == table_.end() || oldest->second.failures.empty())
                            ? 0
                            : oldest->second.failures.back();
        if (oldest == table_.end() || last < best) oldest = it;
    }
    if (oldest != table_.end()) table_.erase(oldest);
}
