// The moderation and client-information requests:
//   txDisconnectUser (110)     throw a user off, optionally banning its address for 30
//                              minutes (fldOptions 1) or for good (2, reason in fldData)
//   txGetClientInfoText (303)  the information text about a connected client
//   txSetClientUserInfo (304)  a client changes its own nickname, icon and options
//
// Each runs inside the processing pass with the request's fields and never disposes the
// request. A user holding accUserIsProtected cannot be disconnected, whatever the kind.
#pragma once

#include <array>

#include "accounts/UClientInfo.h"
#include "core/CMyApplication.h"

class CDispatchTable;

namespace UModerationHandlers {

void DisconnectUser(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void GetClientInfoText(CMyApplication& app, SMyClient& client, SRequest& request,
                       UFieldData& fields);
void SetClientUserInfo(CMyApplication& app, SMyClient& client, SRequest& request,
                       UFieldData& fields);

// The target's running and waiting transfers as the information text lists them.
SClientTransfers TransfersOf(CMyApplication& app, const SMyClient& target);

}  // namespace UModerationHandlers

// Enters the handlers above in the dispatch table (served only after login).
void RegisterModerationHandlers(CDispatchTable& table);
