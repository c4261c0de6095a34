#include "core/COutputBudget.h"

#include <algorithm>

bool COutputBudget::ReviewDue(size_t totalUnsent, uint32_t now, const SLimits& limits) const {
    if (totalUnsent > limits.total) return true;
    if (totalUnsent == 0 && watch_.empty()) return false;
    return !reviewed_ || now != lastReview_;
}

std::vector<uint64_t> COutputBudget::Review(std::span<const SHolder> holders, size_t totalUnsent,
                                            uint32_t now, const SLimits& limits) {
    reviewed_ = true;
    lastReview_ = now;
    std::vector<uint64_t> drop;
    std::vector<const SHolder*> rest;
    std::unordered_map<uint64_t, SWatch> seen;
    seen.reserve(holders.size());
    for (const SHolder& h : holders) {
        if (h.unsent == 0) continue;
        auto it = watch_.find(h.key);
        SWatch w =
            it != watch_.end() && it->second.taken == h.taken ? it->second : SWatch{h.taken, now};
        seen.emplace(h.key, w);
        if (h.unsent > limits.stalledCap && now - w.since >= limits.stalledSeconds) {
            drop.push_back(h.key);
            totalUnsent -= std::min(totalUnsent, h.unsent);
        } else {
            rest.push_back(&h);
        }
    }
    // Clients that hold nothing are watched afresh when they next do.
    watch_ = std::move(seen);
    if (totalUnsent > limits.total) {
        std::sort(rest.begin(), rest.end(),
                  [](const SHolder* a, const SHolder* b) { return a->unsent > b->unsent; });
        for (const SHolder* h : rest) {
            if (totalUnsent <= limits.total) break;
            drop.push_back(h->key);
            totalUnsent -= std::min(totalUnsent, h->unsent);
        }
    }
    for (uint64_t key : drop) watch_.erase(key);
    return drop;
}
