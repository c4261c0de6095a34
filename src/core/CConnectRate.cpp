/*
 * Keeps a short list of recent connection times per address and counts those still inside the
 * window. Count prunes only the address it is asked about; other stale entries stay until a new
 * address finds the table full.
 */
#include "core/CConnectRate.h"

size_t CConnectRate::Count(uint32_t address, uint32_t now) {
    // This must precede table_[address], which inserts the new entry.
    if (table_.find(address) == table_.end() && table_.size() >= maxAddresses_) MakeRoom(now);
    std::vector<uint32_t>& times = table_[address];
    size_t old = 0;
    while (old < times.size() && now - times[old] >= window_) ++old;
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(old));
    times.push_back(now);
    if (times.size() > limit_)
        times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(limit_));
    return times.size();
}

void CConnectRate::MakeRoom(uint32_t now) {
    for (auto it = table_.begin(); it != table_.end();) {
        if (it->second.empty() || now - it->second.back() >= window_)
            it = table_.erase(it);
        else
            ++it;
    }
    if (table_.size() < maxAddresses_) return;
    // Empty lists were erased above, so back() has an element to read.
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it)
        if (it->second.back() < oldest->second.back()) oldest = it;
    table_.erase(oldest);
}
