// The account requests of administrators:
//   txNewUser (350)     create an account (privilege accCreateNewUsers)
//   txDeleteUser (351)  delete one (accDeleteUsers); its clients stay connected
//   txGetUser (352)     read one (accGetUserInformation); the password never leaves the
//                       server: a non-empty one is shown as "x"
//   txSetUser (353)     modify one (accModifyUserInformation); a password of one zero byte
//                       keeps the stored one; every client logged in with the login gets the
//                       new privilege set at once (txUserAccess)
//
// Each answers with an empty reply or an error reply. Create, delete and modify write a row to
// "Account Log.txt" (when that log is switched on) and a line to the server log.
//
// A login that is empty (absent, or naming no folder under the account folder rule) names no
// account: it is answered as a missing account, "No user with login “”.", and never reaches
// the store, so Users itself and its siblings are never read, written or deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CClientJob.h"
#include "core/CServer.h"
#include "core/CServerModule.h"
#include "handlers/useradmin/CHashPacer.h"
#include "platform/CWorkerPool.h"

namespace UAccountHandlers {

// A password hash for one account request, started through the module's pacing.
class CPacedJob : public CClientJob {
public:
    using CClientJob::CClientJob;
    ~CPacedJob() override {
        if (ended_) ended_();
    }
    // Called when the job goes (done, refused by the pool, dropped), on the loop's thread.
    void SetEnded(std::function<void()> ended) { ended_ = std::move(ended); }
    // The request's id and the text of its refusal when it cannot be hashed now.
    virtual uint32_t RequestId() const = 0;
    virtual std::string BusyText() const = 0;

private:
    std::function<void()> ended_;
};

// Where the password hashes of account requests go: the module paces them per address.
struct SPasswordHashing {
    std::function<void(CServer&, SMyClient&, std::unique_ptr<CPacedJob>)> start;
};

// txNewUser and txSetUser with a new password hash it on the worker pool: the client's later
// requests wait meanwhile, the record is written and the reply sent when the hash is done.
// At most 2 hashes of one address run at a time; the others wait their turn in order (the
// clients' requests held), up to 256 waiting in all; past that the request is refused
// unhashed with the "server is busy" text. Nothing is counted over time.
void NewUser(const SPasswordHashing& hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);
void DeleteUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void GetUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void SetUser(const SPasswordHashing& hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);

}  // namespace UAccountHandlers

// The family: the four rows above, each served only after login and only to a client holding
// its privilege (the dispatcher answers the refusal). Its state: the worker pool its password
// hashes run on, and their pacing per address.
class CUserAdminModule final : public CServerModule {
public:
    CUserAdminModule();
    ~CUserAdminModule() override;
    void Register(CDispatchTable& table) override;
    // Starts the hashes whose turn came since the last pass.
    void AfterClients(CServer& server) override;

private:
    struct SWaitingHash {
        std::unique_ptr<UAccountHandlers::CPacedJob> job;
        uint16_t userId = 0;
        uint64_t sequence = 0;
    };

    UAccountHandlers::SPasswordHashing Hashing();
    void StartHash(CServer& server, SMyClient& client,
                   std::unique_ptr<UAccountHandlers::CPacedJob> job);
    // Hands the job to the pool (it is counted in flight); a refusal is answered here.
    void Submit(CServer& server, SMyClient& client,
                std::unique_ptr<UAccountHandlers::CPacedJob> job);
    void HashEnded(uint32_t address);

    std::unique_ptr<CWorkerPool> pool_;
    CHashPacer<SWaitingHash> pacer_;
    std::vector<uint32_t> ended_;  // addresses whose hash ended since the last pass
    CServer* server_ = nullptr;    // for RequestPass when a hash ends
    bool stopping_ = false;
};
