// CConnectRate: connections accepted per address within a sliding window, so that a flood
// interleaved across addresses (A, B, A, B, ...) is seen as well as one in a row.
//
// Count(address, now) records a connection and returns how many the address made within the
// last windowSeconds, this one included. The table is bounded: it holds at most maxAddresses
// addresses and at most `limit` times per address; when it is full, addresses whose last
// connection left the window go first, then the one with the oldest last connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class CConnectRate {
public:
    CConnectRate(uint32_t windowSeconds, size_t limit, size_t maxAddresses)
        : window_(windowSeconds), limit_(limit), maxAddresses_(maxAddresses) {}

    size_t Count(uint32_t address, uint32_t now);
    void Forget(uint32_t address) { table_.erase(address); }
    void Clear() { table_.clear(); }
    size_t Size() const { return table_.size(); }

private:
    void MakeRoom(uint32_t now);

    uint32_t window_;
    size_t limit_;
    size_t maxAddresses_;
    // The times of an address, oldest first: a few words each (a deque would take some 600
    // bytes for every address, and an address that connected once stays until room is made).
    std::unordered_map<uint32_t, std::vector<uint32_t>> table_;
};
