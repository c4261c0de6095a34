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

#include "core/CServer.h"
#include "core/CServerModule.h"
#include "platform/CWorkerPool.h"

namespace UAccountHandlers {

// txNewUser and txSetUser with a new password hash it on the pool: the client's later
// requests wait meanwhile, the record is written and the reply sent when the hash is done.
void NewUser(CWorkerPool& pool, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);
void DeleteUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void GetUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void SetUser(CWorkerPool& pool, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields);

}  // namespace UAccountHandlers

// The family: the four rows above, each served only after login and only to a client holding
// its privilege (the dispatcher answers the refusal). Its state: the worker pool its password
// hashes run on.
class CUserAdminModule final : public CServerModule {
public:
    CUserAdminModule();
    ~CUserAdminModule() override;
    void Register(CDispatchTable& table) override;

private:
    CWorkerPool& Pool();
    std::unique_ptr<CWorkerPool> pool_;
};
