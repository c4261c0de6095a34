// CLoginThrottle: failed logins counted per source address, so that guessing passwords costs
// the guesser time and, past a bound, its address.
//
// Rules (times in whole seconds of the pass's clock), with the numbers of SetLimits (by
// default 5 and 20: login.failures-before-delay and login.failures-before-ban):
//   - after 5 failed logins from one address within 60 s, further logins from it are refused
//     without a password check for a delay that doubles with every further failure (1 s, 2 s,
//     4 s, ... at most 30 s), as long as 5 or more failures fall within the last 10 minutes;
//   - the 20th failure within 10 minutes bans the address (the caller bans it for 30 minutes,
//     like a flood).
// Only addresses are counted, never accounts: a guesser elsewhere never locks the right
// password out. The administrators' account requests that hash a password (txNewUser,
// txSetUser) count each such request in a table of their own, with the same delays and no ban. The
// table holds at most kMaxAddresses addresses; past that, the address whose last failure is oldest
// makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

class CLoginThrottle {
public:
    static constexpr uint32_t kBurstSeconds = 60;
    static constexpr size_t kBurstFailures = 5;
    static constexpr uint32_t kWindowSeconds = 600;
    static constexpr size_t kBanFailures = 20;
    static constexpr uint32_t kMaxDelaySeconds = 30;
    static constexpr size_t kMaxAddresses = 4096;

    enum class EVerdict { kCounted, kThrottled, kBan };

    // The failures that start the delays and the ban from now on (each at least 1).
    void SetLimits(size_t burstFailures, size_t banFailures) {
        burstFailures_ = burstFailures > 0 ? burstFailures : 1;
        banFailures_ = banFailures > 0 ? banFailures : 1;
    }

    // True while logins from the address are refused unchecked.
    bool IsThrottled(uint32_t address, uint32_t now) const;
    // Counts a failed login of the address.
    EVerdict Failed(uint32_t address, uint32_t now);
    // Forgets the address (after its ban).
    void Forget(uint32_t address) { table_.erase(address); }
    size_t Size() const { return table_.size(); }

private:
    struct SEntry {
        std::deque<uint32_t> failures;  // times of the failures within the window, oldest first
        uint32_t refusedUntil = 0;
        bool throttled = false;
    };
    void MakeRoom();

    std::unordered_map<uint32_t, SEntry> table_;
    size_t burstFailures_ = kBurstFailures;
    size_t banFailures_ = kBanFailures;
};
