/*
 * Owns the client records in a list and keeps lookups by arrival number, connection and user id in
 * step with it. Adding and removing update them all together, and also declare the vector copy
 * stale. Marks hold arrival numbers rather than pointers, so a mark that outlives its client does
 * no harm: it is resolved only when taken.
 */
#include "core/CSessionIndex.h"

#include <cassert>

CSessionIndex::~CSessionIndex() { Clear(); }

SMyClient& CSessionIndex::Add(std::unique_ptr<SMyClient> client) {
    assert(client);
    SMyClient& raw = *client;
    raw.sequence = nextSequence_++;
    clients_.push_back(std::move(client));
    vectorStale_ = true;
    // A list iterator stays valid while other clients come and go, so removal needs no walk to
    // find the node.
    bySequence_[raw.sequence] = std::prev(clients_.end());
    if (raw.connection) byConnection_[raw.connection.get()] = raw.sequence;
    if (raw.userId != 0) {
        // Slots are indexed by the id itself: id 300 needs 301 of them, slot 0 staying unused.
        if (byUserId_.size() <= raw.userId) byUserId_.resize(size_t{raw.userId} + 1);
        if (!byUserId_[raw.userId]) byUserId_[raw.userId] = &raw;  // the first with the id
    }
    marked_.insert(raw.sequence);
    return raw;
}

std::unique_ptr<SMyClient> CSessionIndex::Remove(const SMyClient& client) {
    auto found = bySequence_.find(client.sequence);
    // The address is compared as well as the number, so a different record carrying the same
    // number is not taken for the listed one.
    if (found == bySequence_.end() || found->second->get() != &client) return nullptr;
    CClientList::iterator it = found->second;
    bySequence_.erase(found);
    if (client.connection) byConnection_.erase(client.connection.get());
    marked_.erase(client.sequence);
    // Moved out before the node is erased: `client` refers to this very record and is still read
    // below.
    std::unique_ptr<SMyClient> record = std::move(*it);
    clients_.erase(it);
    vectorStale_ = true;
    // The slot exists because Add grew the table for this id. If another client holds it, removing
    // this one changes nothing there.
    if (client.userId != 0 && byUserId_[client.userId] == &client) {
        // Another client with the same id, if any, is found now: the first in the list.
        byUserId_[client.userId] = nullptr;
        for (auto& other : clients_)
            if (other->userId == client.userId) {
                byUserId_[client.userId] = other.get();
                break;
            }
    }
    return record;
}

// The arrival and user id counters run on, so a number kept from before the clearing does not name
// a newcomer.
void CSessionIndex::Clear() {
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    bySequence_.clear();
    byConnection_.clear();
    byUserId_.clear();
    marked_.clear();
    vectorStale_ = true;
}

SMyClient* CSessionIndex::BySequence(uint64_t sequence) const {
    auto found = bySequence_.find(sequence);
    return found == bySequence_.end() ? nullptr : found->second->get();
}

SMyClient* CSessionIndex::ByUserId(uint16_t userId) const {
    // Id 0 has no slot in the table, so the list is walked for it.
    if (userId == 0) {
        for (auto& client : clients_)
            if (client->userId == 0) return client.get();
        return nullptr;
    }
    return userId < byUserId_.size() ? byUserId_[userId] : nullptr;
}

std::span<SMyClient* const> CSessionIndex::Vector() {
    if (vectorStale_) {
        vector_.clear();
        vector_.reserve(clients_.size());
        for (auto& client : clients_) vector_.push_back(client.get());
        vectorStale_ = false;
    }
    return vector_;
}

bool CSessionIndex::MarkConnection(const void* connection) {
    auto found = byConnection_.find(connection);
    if (found == byConnection_.end()) return false;
    marked_.insert(found->second);
    return true;
}

SMyClient* CSessionIndex::TakeMarked(uint64_t after) {
    // Searched afresh from `after` each turn, since erasing ends the iterator's validity. Marks at
    // or below the starting number are left for a later call.
    for (auto next = marked_.upper_bound(after); next != marked_.end();
         next = marked_.upper_bound(after)) {
        after = *next;
        marked_.erase(next);
        if (SMyClient* client = BySequence(after)) return client;
    }
    return nullptr;
}

uint16_t CSessionIndex::NextUserId() {
    // Once the counter has wrapped, an id may still belong to a connected client: that one is
    // passed over (at most one step per client in the list).
    for (uint32_t step = 0; step < 65535; ++step) {
        // The first id handed out is 1, as the counter starts at 0; after 65535 comes 1 again,
        // skipping 0.
        lastUserId_ = static_cast<uint16_t>(lastUserId_ == 65535 ? 1 : lastUserId_ + 1);
        if (!ByUserId(lastUserId_)) break;
    }
    assert(lastUserId_ != 0 && "user ids are never 0: requests use 0 for none");
    return lastUserId_;
}

bool CSessionIndex::Consistent() const {
    size_t connections = 0;
    size_t ids = 0;
    for (auto& client : clients_) {
        if (client->connection) ++connections;
        if (client->userId == 0) continue;
        if (client->userId >= byUserId_.size() || !byUserId_[client->userId]) return false;
        // Counts a client only if its slot points to it. When two share id 7, the slot names one
        // of them, so both this count and the filled slots below come to 1; a slot left pointing
        // to a removed client would make the totals differ.
        ids += byUserId_[client->userId] == client.get();
    }
    size_t indexed = 0;
    for (const SMyClient* client : byUserId_) indexed += client != nullptr;
    return bySequence_.size() == clients_.size() && byConnection_.size() == connections &&
           indexed == ids;
}
