#include "handlers/moderation/UModerationHandlers.h"

#include <string>

#include "accounts/UAccess.h"
#include "accounts/UBans.h"
#include "core/CTransferDirectory.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactConn.h"
#include "protocol/UTransactionTypes.h"
#include "support/UText.h"

namespace UModerationHandlers {

namespace {

using UReplies::ReplyEmpty;
using UReplies::ReplyError;

constexpr uint32_t kKindTemporaryBan = 1;
constexpr uint32_t kKindPermanentBan = 2;

// The connected client named by fldUserId; ids are 16-bit and never 0.
SMyClient* FindTarget(CServer& server, const UFieldData& fields) {
    // The range is tested on the full 32-bit value, before the cast. Otherwise 65537 would be cut
    // to 1 and name a different client.
    const uint32_t id = fields.GetInteger(fldUserId);
    if (id == 0 || id > 0xFFFF) return nullptr;
    return server.FindClient(static_cast<uint16_t>(id));
}

// Ends the other connections from the banned address (the target's is already ended), every
// one but the banning client's own, logging each; returns how many.
size_t EndOthersFrom(CServer& server, const SMyClient& banning, const SMyClient& target) {
    size_t ended = 0;
    for (const auto& other : server.Clients()) {
        if (other.get() == &banning || other.get() == &target) continue;
        if (other->address != target.address) continue;
        if (!other->connection || !other->connection->IsConnected()) continue;
        server.AbortClient(*other);
        server.LogForClient(other.get(), "Disconnect & permanent ban \xD2%#s\xD3",
                            other->nickname.empty() ? other->AddressText() : other->nickname);
        ++ended;
    }
    return ended;
}

// The reply's text: "Banned for good. 2 other connections from 10.0.0.5 were closed."
std::string OthersClosedText(size_t others, const std::string& address) {
    const std::string count = others == 0 ? "No" : std::to_string(others);
    return "Banned for good. " + count + " other connection" +
           (others == 1 ? " from " + address + " was" : "s from " + address + " were") + " closed.";
}

}  // namespace

void DisconnectUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    SMyClient* target = FindTarget(server, fields);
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
    const std::string shown = target->nickname.empty() ? target->AddressText() : target->nickname;
    if (kind == kKindTemporaryBan) {
        server.Autoban(target->address);
    } else if (kind == kKindPermanentBan) {
        try {
            server.BanForGood(target->address, fields.GetText(fldData, UBans::kBanReasonMax));
        } catch (const SError& error) {
            // The list cannot be written (a read-only folder, a full disk): the user still
            // goes, banned for 30 minutes, and the administrator is told the ban is not kept.
            server.Autoban(target->address);
            const bool self = target == &client;
            server.AbortClient(*target);
            server.LogForClient(&client,
                                "Disconnect & temporary ban \xD2%#s\xD3 (the permanent ban "
                                "could not be saved)",
                                shown);
            if (!self) {
                UReplies::ReplyCaughtError(request, error,
                                           "The permanent ban of \xD2%#s\xD3 could not be saved; "
                                           "the user is disconnected and banned for 30 minutes.",
                                           shown);
            }
            return;
        }
    }
    // A client throwing itself off gets its answer before its connection goes.
    const bool self = target == &client;
    if (self) ReplyEmpty(request);
    server.AbortClient(*target);
    if (kind == kKindPermanentBan) {
        server.LogForClient(&client, "Disconnect & permanent ban \xD2%#s\xD3", shown);
        const size_t others = EndOthersFrom(server, client, *target);
        if (!self) {
            // The administrator who bans stays, even from the banned address (the ban keeps
            // new connections out); the reply says what else went.
            UFieldData reply;
            reply.AddText(fldData, OthersClosedText(others, target->AddressText()));
            UReplies::Reply(request, reply);
        }
        return;
    }
    if (kind == kKindTemporaryBan) {
        server.LogForClient(&client, "Disconnect & temporary ban \xD2%#s\xD3", shown);
    } else {
        server.LogForClient(&client, "Disconnect \xD2%#s\xD3", shown);
    }
    if (!self) ReplyEmpty(request);
}

SClientTransfers TransfersOf(CServer& server, const SMyClient& target) {
    const CTransferDirectory* directory = server.Transfers();
    // Without a directory both lists are empty, and each section of the text then reads as having
    // no transfers.
    return directory ? directory->TransfersOf(target) : SClientTransfers{};
}

void GetClientInfoText(CServer& server, SMyClient& /*client*/, SRequest& request,
                       UFieldData& fields) {
    SMyClient* target = FindTarget(server, fields);
    if (!target) {
        ReplyError(request, "Cannot get info for the specified client because it does not exist.");
        return;
    }
    const std::string text = UClientInfo::Text(target->nickname, target->accountName, target->login,
                                               target->AddressText(), TransfersOf(server, *target));
    UFieldData reply;
    reply.AddText(fldData, text);
    reply.AddText(fldUserName, target->nickname);
    UReplies::Reply(request, reply);
}

}  // namespace UModerationHandlers

void CModerationModule::Register(CDispatchTable& table) {
    // The false keeps the row from being served before login. The privilege and the refusal text
    // after it are what the dispatcher uses to turn a client away before the handler runs.
    table.Add({txDisconnectUser, &UModerationHandlers::DisconnectUser, false, accDisconnectUsers,
               "You are not allowed to disconnect users."});
    table.Add({txGetClientInfoText, &UModerationHandlers::GetClientInfoText, false,
               accGetClientInformation, "You are not allowed to get client information."});
}
