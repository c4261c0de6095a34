// CClientJob: a worker job done for one request of one client (a password hash or check).
//
// While the job runs the client's later requests wait, in order (requestsHeld); the request's
// SRequest is gone by then, so the job's Finish answers by request id (UReplies::ReplyLater).
// Complete runs on the loop: it finds the client again by user id and connection sequence
// (it may have left meanwhile: then nothing happens), calls Finish, and lets the client's
// held requests go on. Run sees only the job's own members (copies of the bytes it needs and
// its results), never the server or the session.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/CWorkerPool.h"

class CServer;
struct SMyClient;

class CClientJob : public CWorkerJob {
public:
    CClientJob(CServer& server, const SMyClient& client);

    void Complete() final;

protected:
    // On the loop, with the client that sent the request (still connected).
    virtual void Finish(CServer& server, SMyClient& client) = 0;

private:
    CServer& server_;
    const uint16_t userId_;
    const uint64_t sequence_;
};

namespace UClientJobs {

// Queues the job under the client's address and holds the client's later requests until it
// completes. False when the pool refused it (its queue is full, or the address has enough
// jobs waiting): the job is freed unrun and the caller answers the request itself.
bool SubmitHolding(CWorkerPool& pool, SMyClient& client, std::unique_ptr<CClientJob> job);

}  // namespace UClientJobs
