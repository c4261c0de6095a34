/*
 * Serves the requests that throw a user off, describe a connected client or change the sender's
 * own details. The first two share one path: test the sender's privilege, find the target by its
 * id, then act and reply. SetClientUserInfo needs no privilege of its own; it passes a flood
 * limit, hands the fields to ULoginHandlers::ApplyUserInformation and sends no reply.
 * RegisterModerationHandlers ties the three to their transaction types.
 */
#include "accounts/UModerationHandlers.h"

#include <string>

#include "accounts/UAccess.h"
#include "accounts/UBans.h"
#include "accounts/UChatHandlers.h"
#include "accounts/UChatLimits.h"
#include "accounts/ULoginHandlers.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UText.h"

namespace UModerationHandlers {

namespace {

using UReplies::ReplyEmpty;
using UReplies::ReplyError;

constexpr uint32_t kKindTemporaryBan = 1;
constexpr uint32_t kKindPermanentBan = 2;

// The connected client named by fldUserId; ids are 16-bit and never 0.
SMyClient* FindTarget(CMyApplication& app, const UFieldData& fields) {
    const uint32_t id = fields.GetInteger(fldUserId);
    // The range is tested before the cast, because 65537 would otherwise shrink to 1 and name a
    // different client.
    if (id == 0 || id > 0xFFFF) return nullptr;
    return app.FindClient(static_cast<uint16_t>(id));
}

}  // namespace

void DisconnectUser(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields) {
    if (!HasPrivilege(client.access, accDisconnectUsers)) {
        ReplyError(request, "You are not allowed to disconnect users.");
        return;
    }
    SMyClient* target = FindTarget(app, fields);
    // A target that is not connected gives an empty reply without an error, whereas
    // GetClientInfoText answers the same case with an error text.
    if (!target) {
        ReplyEmpty(request);
        return;
    }
    if (HasPrivilege(target->access, accUserIsProtected)) {
        UReplies::ReplyErrorFormat(request,
                                   "You are not allowed to disconnect user "
                                   "\xD2%#s\xD3 (user is protected).",
                                   target->nickname);
        return;
    }
    const uint32_t kind = fields.GetInteger(fldOptions);
    // Copied before AbortClient so that the log lines after it need nothing from target. A client
    // without a nickname is logged by its address.
    const std::string shown = target->nickname.empty() ? target->AddressText() : target->nickname;
    // The ban is entered while target->address is still at hand. Any kind other than 1 or 2
    // disconnects without a ban.
    if (kind == kKindTemporaryBan) {
        app.AddTemporaryBan(target->address);
    } else if (kind == kKindPermanentBan) {
        app.AddPermanentBan(target->address, fields.GetText(fldData, UBans::kBanReasonMax));
    }
    // A client throwing itself off gets its answer before its connection goes.
    const bool self = target == &client;
    if (self) ReplyEmpty(request);
    app.AbortClient(*target);
    if (kind == kKindPermanentBan) {
        app.LogForClient(&client, "Disconnect & permanent ban \xD2%#s\xD3", shown);
        app.ApplyPermanentBans();
    } else if (kind == kKindTemporaryBan) {
        app.LogForClient(&client, "Disconnect & temporary ban \xD2%#s\xD3", shown);
    } else {
        app.LogForClient(&client, "Disconnect \xD2%#s\xD3", shown);
    }
    // The self case was answered above, so the request gets one reply on either path.
    if (!self) ReplyEmpty(request);
}

SClientTransfers TransfersOf(CMyApplication& /*app*/, const SMyClient& /*target*/) {
    // Transfers are listed here once the server keeps download and upload lists; until then every
    // client has none.
    return {};
}

void GetClientInfoText(CMyApplication& app, SMyClient& client, SRequest& request,
                       UFieldData& fields) {
    if (!HasPrivilege(client.access, accGetClientInformation)) {
        ReplyError(request, "You are not allowed to get client information.");
        return;
    }
    SMyClient* target = FindTarget(app, fields);
    if (!target) {
        ReplyError(request, "Cannot get info for the specified client because it does not exist.");
        return;
    }
    const std::string text = UClientInfo::Text(target->nickname, target->accountName, target->login,
                                               target->AddressText(), TransfersOf(app, *target));
    UFieldData reply;
    reply.AddText(fldData, text);
    reply.AddText(fldUserName, target->nickname);
    UReplies::Reply(request, reply);
}

void SetClientUserInfo(CMyApplication& app, SMyClient& client, SRequest& /*request*/,
                       UFieldData& fields) {
    // The window is brought up to date before its count is tested, since both calls work on
    // infoCount. A refused request changes neither nickname nor options: the client goes to
    // Autoban instead.
    UChatLimits::UpdateWindow(client.infoWindowStart, client.infoCount, app.Now());
    if (UChatLimits::CountRefused(client.infoCount, UChatLimits::kInfoRequestsPerWindow)) {
        UChatHandlers::Autoban(app, client, "Autobanned for flooding");
        return;
    }
    ULoginHandlers::ApplyUserInformation(app, client, fields);
}

}  // namespace UModerationHandlers

void RegisterModerationHandlers(CDispatchTable& table) {
    table.Add(txDisconnectUser, &UModerationHandlers::DisconnectUser);
    table.Add(txGetClientInfoText, &UModerationHandlers::GetClientInfoText);
    table.Add(txSetClientUserInfo, &UModerationHandlers::SetClientUserInfo);
}
