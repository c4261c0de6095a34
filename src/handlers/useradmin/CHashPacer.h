// CHashPacer: how many password hashes of account requests one address has on the worker
// pool at a time, and the order in which the others wait.
//
// Administrators' account changes are not counted over minutes (they need a privilege; a
// count would only refuse honest work, as it did five changes a minute). What costs is the
// hash, so that is what is paced: at most kInFlightPerAddress of one address's hashes run or
// wait on the pool at once; later ones wait here, in the order they came, and start as the
// address's earlier ones end. At most kWaitingMax wait here over all addresses; past that a
// request is refused as the pool would refuse it.
//
// The pacer holds the waiting items (T: whatever starts a job) and counts; it starts nothing
// itself. Admit and Finished say what the caller is to start now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

template <class T>
class CHashPacer {
public:
    static constexpr size_t kInFlightPerAddress = 2;
    static constexpr size_t kWaitingMax = 256;

    enum class EAdmit {
        kStart,   // start the item now (it is counted in flight)
        kWait,    // the pacer keeps it until Finished hands it back
        kRefuse,  // too many wait: refuse the request (the item stays the caller's)
    };

    EAdmit Admit(uint32_t address, T& item) {
        SAddress& a = addresses_[address];
        if (a.inFlight < kInFlightPerAddress && a.waiting.empty()) {
            ++a.inFlight;
            return EAdmit::kStart;
        }
        if (waiting_ >= kWaitingMax) return EAdmit::kRefuse;
        a.waiting.push_back(std::move(item));
        ++waiting_;
        return EAdmit::kWait;
    }

    // One of the address's items in flight ended (done, refused by the pool, dropped): the
    // next waiting item of the address to start now, counted in flight, if one waits.
    std::optional<T> Finished(uint32_t address) {
        auto it = addresses_.find(address);
        if (it == addresses_.end()) return std::nullopt;
        SAddress& a = it->second;
        if (a.inFlight > 0) --a.inFlight;
        std::optional<T> next;
        if (!a.waiting.empty()) {
            next.emplace(std::move(a.waiting.front()));
            a.waiting.pop_front();
            --waiting_;
            ++a.inFlight;
        }
        if (a.inFlight == 0 && a.waiting.empty()) addresses_.erase(it);
        return next;
    }

    size_t InFlight(uint32_t address) const {
        auto it = addresses_.find(address);
        return it == addresses_.end() ? 0 : it->second.inFlight;
    }
    size_t Waiting() const { return waiting_; }

private:
    struct SAddress {
        size_t inFlight = 0;
        std::deque<T> waiting;
    };
    std::unordered_map<uint32_t, SAddress> addresses_;
    size_t waiting_ = 0;
};
