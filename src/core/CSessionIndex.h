// CSessionIndex: the server's clients and the indexes the pass finds them by.
//
// The list holds the clients in order of arrival (what CServer::Clients() shows). Each client
// gets its arrival number (SMyClient::sequence, 1, 2, ...) when it is added; the index finds it
// by that number, by its connection (the object its network messages name) and by its user id
// (set before it is added, never changed while it is listed). The marks name
// the clients that may have something for the pass (data, a close, a new connection, a
// request held back); the pass takes them in arrival order, and a client marked behind the
// one being visited waits for the next pass. User ids are handed out here.
//
// Ownership: the index owns every client record from Add until Remove hands it back (or
// Clear drops it). Pointers it returns are valid until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/SMyClient.h"

class CSessionIndex {
public:
    using CClientList = std::list<std::unique_ptr<SMyClient>>;

    CSessionIndex() = default;
    ~CSessionIndex();
    CSessionIndex(const CSessionIndex&) = delete;
    CSessionIndex& operator=(const CSessionIndex&) = delete;

    // Appends the client to the list, gives it the next arrival number and marks it.
    // REQUIRES: client is not null.
    SMyClient& Add(std::unique_ptr<SMyClient> client);
    // Takes the client out of the list, the indexes and the marks, and hands its record to
    // the caller (connection still attached). nullptr when the client is not in the list.
    std::unique_ptr<SMyClient> Remove(const SMyClient& client);
    // Drops every client without notice (each connection before its record).
    void Clear();

    const CClientList& Clients() const { return clients_; }
    size_t Size() const { return clients_.size(); }
    bool Empty() const { return clients_.empty(); }
    SMyClient* BySequence(uint64_t sequence) const;
    // The first client in the list with the id, or nullptr.
    SMyClient* ByUserId(uint16_t userId) const;
    // The same clients as the list, in a vector (rebuilt after a change): the walks of one
    // notice to many clients step through it.
    std::span<SMyClient* const> Vector();

    // Marks the client with the arrival number for the pass. A number no client has any more
    // is passed over when the marks are taken.
    void Mark(uint64_t sequence) { marked_.insert(sequence); }
    // Marks the client whose connection is `connection`; false when none has it.
    bool MarkConnection(const void* connection);
    // The marked client with the lowest arrival number above `after`, its mark taken off
    // (marks of clients no longer listed are dropped on the way); nullptr when there is none.
    SMyClient* TakeMarked(uint64_t after);
    bool AnyMarked() const { return !marked_.empty(); }

    // The next user id after the last one handed out, 1 to 65535 then 1 again, passing over
    // ids that connected clients still hold (requests name users by id). Never 0.
    uint16_t NextUserId();

    // The indexes name exactly the clients of the list.
    bool Consistent() const;

private:
    CClientList clients_;
    std::map<uint64_t, CClientList::iterator> bySequence_;
    std::unordered_map<const void*, uint64_t> byConnection_;
    // By user id (0, which no admitted client has, is not indexed): grown to the highest id
    // seen, a pointer each, so that a lookup does not walk the list.
    std::vector<SMyClient*> byUserId_;
    std::set<uint64_t> marked_;
    std::vector<SMyClient*> vector_;
    bool vectorStale_ = true;
    uint64_t nextSequence_ = 1;
    uint16_t lastUserId_ = 0;
};
