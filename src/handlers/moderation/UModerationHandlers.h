// The moderation and client-information requests:
//   txDisconnectUser (110)     throw a user off, optionally banning its address for 30
//                              minutes (fldOptions 1) or for good (2, reason in fldData)
//   txGetClientInfoText (303)  the information text about a connected client
//
// Each runs inside the processing pass with the request's fields and never disposes the
// request. A user holding accUserIsProtected cannot be disconnected, whatever the kind.
//
// A permanent ban also ends every other connection from the banned address except the
// banning administrator's own (an administrator sharing an address with the user, behind one
// router, stays connected); its reply carries fldData saying how many other connections were
// closed ("Banned for good. 1 other connection from 10.0.0.5 was closed.").
#pragma once

#include <array>

#include "core/CServer.h"
#include "core/CServerModule.h"
#include "handlers/moderation/UClientInfo.h"

namespace UModerationHandlers {

void DisconnectUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void GetClientInfoText(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

// The target's running and waiting transfers as the information text lists them (none when
// no transfers module runs).
SClientTransfers TransfersOf(CServer& server, const SMyClient& target);

}  // namespace UModerationHandlers

// The family: the rows above, served only after login, each only to a client holding its
// privilege (accDisconnectUsers, accGetClientInformation; the dispatcher answers the refusal).
class CModerationModule final : public CServerModule {
public:
    void Register(CDispatchTable& table) override;
};
