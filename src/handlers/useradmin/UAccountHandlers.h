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

#include <memory>

#include "core/CLoginThrottle.h"
#include "core/CServer.h"
#include "core/CServerModule.h"
#include "platform/CWorkerPool.h"

namespace UAccountHandlers {

// Where the password hashes of account requests are made, and how often an address may ask.
struct SPasswordHashing {
    CWorkerPool& pool;
    CLoginThrottle& throttle;
};

// txNewUser and txSetUser with a new password hash it on the pool: the client's later
// requests wait meanwhile, the record is written and the reply sent when the hash is done.
// After 5 such requests from one address within 60 s, the next are refused unhashed (the
// "server is busy" reply) for 1, 2, 4 ... 30 s, as logins after failures are.
void NewUser(SPasswordHashing hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);
void DeleteUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void GetUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void SetUser(SPasswordHashing hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);

}  // namespace UAccountHandlers

// The family: the four rows above, each served only after login and only to a client holding
// its privilege (the dispatcher answers the refusal). Its state: the worker pool its password
// hashes run on, and the count of those requests per address.
class CUserAdminModule final : public CServerModule {
public:
    CUserAdminModule();
    ~CUserAdminModule() override;
    void Register(CDispatchTable& table) override;

private:
    UAccountHandlers::SPasswordHashing Hashing();
    std::unique_ptr<CWorkerPool> pool_;
    CLoginThrottle throttle_;
};
