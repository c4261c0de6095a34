/*
 * Carries a worker job's result back to the requesting client and releases the requests held
 * meanwhile.
 */
#include "core/CClientJob.h"

#include "core/CServer.h"
#include "core/SMyClient.h"

CClientJob::CClientJob(CServer& server, const SMyClient& client)
    : server_(server), userId_(client.userId), sequence_(client.sequence) {}

void CClientJob::Complete() {
    auto find = [this]() -> SMyClient* {
        SMyClient* client = server_.FindClient(userId_);
        // A user id may be given out again once its holder left; the sequence tells such a
        // newcomer apart.
        return client && client->sequence == sequence_ ? client : nullptr;
    };
    SMyClient* client = find();
    if (!client) return;  // it left meanwhile
    Finish(server_, *client);
    // Looked up again: Finish may have ended the client (a ban).
    if ((client = find())) server_.ResumeRequests(*client);
}

namespace UClientJobs {

bool SubmitHolding(CWorkerPool& pool, SMyClient& client, std::unique_ptr<CClientJob> job) {
    if (!pool.Submit(client.address, std::move(job))) return false;
    // Set only after the pool accepts: a refused job never reaches Complete, which lifts the hold.
    client.requestsHeld = true;
    return true;
}

}  // namespace UClientJobs
