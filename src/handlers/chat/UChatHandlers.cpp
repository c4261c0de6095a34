/*
 * Serves public chat, private messages, user broadcasts and private rooms. Register binds the
 * transaction types to handlers, which read the request's fields, check limits, privileges or room
 * membership where these apply, and send new transactions to the users concerned. Chat lines count
 * in the client's chat window; private messages, broadcasts and invitations share its messages
 * window, and the repeat check uses one checksum and count across chat, messages and broadcasts.
 * Rooms hold plain pointers to client records, so ClientEnded must run before a record is freed.
 */
#include "handlers/chat/UChatHandlers.h"

#include <cassert>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "accounts/UAccess.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "core/UUserFields.h"
#include "handlers/chat/UChatLimits.h"
#include "handlers/chat/UChatText.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace {

// Reasons handed to AutobanClient: flooding stands for too much chat or too many messages, the two
// spam texts for the repeat check.
constexpr const char* kFlooding = "Autobanned for flooding";
constexpr const char* kChatSpam = "Autobanned for Chat Spam";
constexpr const char* kMessageSpam = "Autobanned for Message Spam";

// Kinds of a private message (fldOptions).
constexpr uint32_t kKindMessage = 1;
// For kinds 2 and 3 SendPrivateMessage ignores the text the client sent and builds the sentence
// from the sender's nickname.
constexpr uint32_t kKindRefusesMessages = 2;
constexpr uint32_t kKindRefusesChats = 3;
// Only kind 1 draws an answer in SendPrivateMessage. A message of this kind draws none, so two
// users with automatic responses cannot keep answering each other.
constexpr uint32_t kKindAutoResponse = 4;

using UReplies::ReplyEmpty;
using UReplies::ReplyError;
using UReplies::Send;

// Also passed by address to SendToEach, so public chat and private rooms apply the same test.
bool CanRead(const SMyClient& c) { return HasPrivilege(c.access, accReadChat); }

// The user's id, icon, public flags and nickname (join notices, new room reply).
void AddRoomUser(UFieldData& fields, const SMyClient& user) {
    UUserFields::AddUserFields(fields, user, user.PublicFlags());
}

// Sends to every member of the room whose handshake is done (and, with readersOnly, who may
// read chat).
void SendToRoom(const SPrivateChat& room, uint16_t type, UFieldData& fields, bool readersOnly) {
    // Chat lines are sent with readersOnly true and so come back to their author too, if he may
    // read chat. Join, leave and subject notices pass false, so a member without accReadChat still
    // has a correct user list and subject.
    for (SMyClient* member : room.members) {
        if (!member->HasHandshake()) continue;
        if (readersOnly && !CanRead(*member)) continue;
        Send(*member, type, fields);
    }
}

// What an inviter hears about an invitee who refuses chats or answers automatically, then the
// invitation itself unless the invitee refuses chats.
void Invite(SMyClient& inviter, SMyClient& invitee, uint32_t chatId) {
    // The automatic response goes before the refusal: an invitee with both settings on makes the
    // inviter hear only the response, and the return below still holds the invitation back. An
    // inviter who refuses messages gets no notice, but the invitation is sent as usual.
    if (!inviter.refusesMessages && (invitee.autoReplyOn || invitee.refusesChats)) {
        UFieldData notice;
        notice.AddInteger(fldUserId, invitee.userId);
        notice.AddText(fldUserName, invitee.nickname);
        if (invitee.autoReplyOn) {
            notice.AddInteger(fldOptions, kKindAutoResponse);
            notice.AddText(fldData, invitee.autoReply);
        } else {
            notice.AddInteger(fldOptions, kKindRefusesChats);
            notice.AddText(fldData, UChatText::RefusesChatsNotice(invitee.nickname));
        }
        Send(inviter, txServerMessage, notice);
    }
    if (invitee.refusesChats) return;
    UFieldData invitation;
    invitation.AddInteger(fldChatId, chatId);
    invitation.AddInteger(fldUserId, inviter.userId);
    invitation.AddText(fldUserName, inviter.nickname);
    Send(invitee, txInviteToChat, invitation);
}

// The users that the request's fldUserId fields name, in field order, each once, who can
// receive an invitation: connected, handshake done, not the inviter. A request may carry up
// to 65535 ids; naming a user twice invites it once, and a long list is looked up through one
// index of the client list instead of a scan per id.
std::vector<SMyClient*> Invitees(CServer& server, const SMyClient& inviter,
                                 const UFieldData& fields) {
    // Compared with the number of all fields in the request, not only the user ids: a request of 8
    // fields calls FindClient for each id, one of 9 builds the index.
    constexpr uint16_t kScanUpTo = 8;
    const uint16_t count = fields.GetFieldCount();
    std::vector<SMyClient*> invitees;
    std::unordered_set<uint16_t> seen;
    std::unordered_map<uint16_t, SMyClient*> byId;  // first client of each id, when built
    // Field positions start at 1. The counter is wider than count because a 16-bit one would wrap
    // from 65535 to 0 and the loop would never end.
    for (uint32_t i = 1; i <= count; ++i) {
        if (fields.GetFieldIdAt(i) != fldUserId) continue;
        const uint32_t value = fields.GetIntegerAt(i);
        // Must come before the cast, which would turn 65537 into 1 and invite the wrong user.
        if (value > 0xFFFF) continue;
        const auto userId = static_cast<uint16_t>(value);
        // The id is recorded before the lookup, so a repeated id costs no second search even when
        // nobody has it.
        if (!seen.insert(userId).second) continue;
        SMyClient* target = nullptr;
        if (count <= kScanUpTo) {
            target = server.FindClient(userId);
        } else {
            // Built at the first id that needs it, so a long request without user ids does not
            // walk the client list. emplace keeps the first client if an id occurs twice.
            if (byId.empty())
                for (const auto& c : server.Clients()) byId.emplace(c->userId, c.get());
            auto found = byId.find(userId);
            if (found != byId.end()) target = found->second;
        }
        if (target && target->HasHandshake() && target != &inviter) invitees.push_back(target);
    }
    return invitees;
}

// The message window: true when the request is past the limit (the client is then banned).
bool MessageFlood(CServer& server, SMyClient& client) {
    // Callers bring client.messages up to date with UpdateWindow first, and on true they return at
    // once, because the client has been banned.
    if (!UChatLimits::CountRefused(client.messages)) return false;
    server.AutobanClient(client, kFlooding);
    return true;
}

}  // namespace

namespace UChatHandlers {

// The tests run in a fixed order: volume, privilege, repetition. A line refused by one of them is
// not added to the volume. No reply is sent through the request in any case.
void ChatSend(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest&,
              UFieldData& fields) {
    UChatLimits::UpdateWindow(client.chat, server.Now());
    if (UChatLimits::ChatVolumeRefused(client.chat.count)) {
        server.AutobanClient(client, kFlooding);
        return;
    }
    if (!HasPrivilege(client.access, accParticipateInChat)) {
        UFieldData notice;
        notice.AddInteger(fldChatOptions, 1);
        notice.AddText(fldData, "You are not allowed to participate in chat.");
        Send(client, txServerMessage, notice);
        return;
    }
    // Only the value 1 makes an action line; other values give an ordinary one.
    const bool action = fields.GetInteger(fldChatOptions) == 1;
    const std::string text = fields.GetText(fldData, UChatText::kChatTextMax);
    if (UChatLimits::RepeatRefused(client.lastChecksum, client.repeatCount, text)) {
        server.AutobanClient(client, kChatSpam);
        return;
    }
    const std::string line = UChatText::ChatLine(client.nickname, text, action);
    // Counts the finished line, nickname included, rather than the raw text. It stands before the
    // room lookup, so lines dropped for a closed or foreign room use up the volume as well.
    UChatLimits::AddChatVolume(client.chat.count, line.size());

    const uint32_t chatId = fields.GetInteger(fldChatId);
    UFieldData message;
    message.AddText(fldData, line);
    // Chat id 0 means the public chat; other values must name a room.
    if (chatId != 0) {
        const SPrivateChat* room = rooms.Find(chatId);
        if (!room || !room->IsMember(client)) return;
        message.AddInteger(fldChatId, chatId);
        SendToRoom(*room, txChatMessage, message, true);
        return;
    }
    server.SendToEach(txChatMessage, message, &CanRead);
}

// The limits are applied before the target is looked up, so messages to absent users count too. A
// banned sender gets no reply.
void SendPrivateMessage(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    UChatLimits::UpdateWindow(client.messages, server.Now());
    const uint32_t kind = fields.GetInteger(fldOptions);
    const std::string text = fields.GetText(fldData, UChatText::kMessageTextMax);
    if (kind == kKindMessage) {
        if (UChatLimits::RepeatRefused(client.lastChecksum, client.repeatCount, text)) {
            server.AutobanClient(client, kMessageSpam);
            return;
        }
        if (MessageFlood(server, client)) return;
    }

    // Ids have 16 bits. Without the range test 65537 would be cut to 1 and the message would reach
    // user 1.
    const uint32_t targetId = fields.GetInteger(fldUserId);
    SMyClient* target =
        targetId <= 0xFFFF ? server.FindClient(static_cast<uint16_t>(targetId)) : nullptr;
    if (!target || !target->HasHandshake()) {
        ReplyError(request,
                   "Couldn't send your message because the client is not connected to this "
                   "server.");
        return;
    }
    // Sent before the refusal and empty-text tests below, so the sender gets the same reply
    // whether or not the message is delivered.
    ReplyEmpty(request);

    // What the sender hears back: the target's automatic response, or that it refuses.
    if (!client.refusesMessages && kind == kKindMessage &&
        (target->autoReplyOn || target->refusesMessages)) {
        // The automatic response wins when the target also refuses messages. If its text is empty,
        // nothing is sent back, not even the refusal.
        const bool automatic = target->autoReplyOn;
        const std::string back =
            automatic ? target->autoReply : UChatText::RefusesMessagesNotice(target->nickname);
        if (!back.empty()) {
            UFieldData notice;
            notice.AddInteger(fldUserId, target->userId);
            notice.AddText(fldUserName, target->nickname);
            notice.AddInteger(fldOptions, automatic ? kKindAutoResponse : kKindRefusesMessages);
            notice.AddText(fldData, back);
            Send(client, txServerMessage, notice);
        }
    }

    // Tested after the notice above, so that the sender can still hear of the refusal.
    if (target->refusesMessages) return;
    std::string delivered = text;
    if (kind == kKindRefusesMessages)
        delivered = UChatText::RefusesMessagesNotice(client.nickname);
    else if (kind == kKindRefusesChats)
        delivered = UChatText::RefusesChatsNotice(client.nickname);
    // A message with only an attached text is dropped here as well.
    if (delivered.empty()) return;
    UFieldData message;
    message.AddInteger(fldUserId, client.userId);
    message.AddText(fldUserName, client.nickname);
    message.AddInteger(fldOptions, kind);
    message.AddText(fldData, delivered);
    message.AddText(fldAttachedText, fields.GetText(fldAttachedText, UChatText::kMessageTextMax));
    Send(*target, txServerMessage, message);
}

// The reply goes out before the limits are checked, so even a request that leads to a ban has been
// answered.
void UserBroadcast(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    ReplyEmpty(request);
    const std::string text = fields.GetText(fldData, UChatText::kMessageTextMax);
    UChatLimits::UpdateWindow(client.messages, server.Now());
    if (UChatLimits::RepeatRefused(client.lastChecksum, client.repeatCount, text)) {
        server.AutobanClient(client, kMessageSpam);
        return;
    }
    if (MessageFlood(server, client)) return;

    UFieldData broadcast;
    broadcast.AddInteger(fldUserId, client.userId);
    broadcast.AddText(fldUserName, client.nickname);
    broadcast.AddText(fldData, text);
    // The broadcaster is left out by id. Clients that have not logged in yet are skipped, whereas
    // a private message asks only for the handshake.
    for (const auto& other : server.Clients())
        if (other->userId != client.userId && other->HasHandshake() && other->loggedIn)
            Send(*other, txUserBroadcast, broadcast);
}

void InviteToNewChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
                     UFieldData& fields) {
    UChatLimits::UpdateWindow(client.messages, server.Now());
    if (MessageFlood(server, client)) return;

    // The room comes first because each invitation carries its id. It stays open, and the reply is
    // sent, even if no named user can be invited.
    const uint32_t chatId = rooms.Create(client).id;
    for (SMyClient* invitee : Invitees(server, client, fields)) Invite(client, *invitee, chatId);

    UFieldData reply;
    reply.AddInteger(fldChatId, chatId);
    AddRoomUser(reply, client);
    UReplies::Reply(request, reply);
}

// The request counts against the message limit before the room is looked up, so invitations to
// closed rooms count too.
void InviteToChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest&,
                  UFieldData& fields) {
    UChatLimits::UpdateWindow(client.messages, server.Now());
    if (MessageFlood(server, client)) return;

    const uint32_t chatId = fields.GetInteger(fldChatId);
    const SPrivateChat* room = rooms.Find(chatId);
    if (!room || !room->IsMember(client)) return;
    // Invitees has already removed duplicates and the inviter; this test leaves out those who have
    // joined.
    for (SMyClient* invitee : Invitees(server, client, fields))
        if (!room->IsMember(*invitee)) Invite(client, *invitee, chatId);
}

void RejectChatInvite(CServer& /*server*/, CPrivateChats& rooms, SMyClient& client, SRequest&,
                      UFieldData& fields) {
    const uint32_t chatId = fields.GetInteger(fldChatId);
    const SPrivateChat* room = rooms.Find(chatId);
    if (!room) return;
    // The refusal travels as a chat line, so members who may not read chat do not see it.
    UFieldData message;
    message.AddInteger(fldChatId, chatId);
    message.AddText(fldData, UChatText::DeclineLine(client.nickname));
    SendToRoom(*room, txChatMessage, message, true);
}

void JoinChat(CServer& /*server*/, CPrivateChats& rooms, SMyClient& client, SRequest& request,
              UFieldData& fields) {
    const uint32_t chatId = fields.GetInteger(fldChatId);
    SPrivateChat* room = rooms.Find(chatId);
    if (!room) {
        ReplyError(request, "Cannot join private chat because it has been closed already.");
        return;
    }
    // A client that is already a member gets the subject and list again, with no second notice and
    // no second entry in members.
    if (!room->IsMember(client)) {
        UFieldData joined;
        joined.AddInteger(fldChatId, chatId);
        AddRoomUser(joined, client);
        // Sent before the client is added, so the newcomer does not get his own join notice. The
        // list in the reply is built afterwards and includes him, unless his nickname is empty.
        SendToRoom(*room, txNotifyChatUserJoined, joined, false);
        room->members.push_back(&client);
    }
    UFieldData reply;
    reply.AddText(fldChatSubject, room->subject);
    for (const SMyClient* member : room->members)
        if (!member->nickname.empty()) UUserFields::AddUserListEntry(reply, *member);
    UReplies::Reply(request, reply);
}

void LeaveChat(CServer& /*server*/, CPrivateChats& rooms, SMyClient& client, SRequest&,
               UFieldData& fields) {
    const uint32_t chatId = fields.GetInteger(fldChatId);
    SPrivateChat* room = rooms.Find(chatId);
    // RemoveMember also serves as the membership test: a client outside the room changes nothing
    // and causes no notice.
    if (!room || !room->RemoveMember(client)) return;
    if (room->members.empty()) {
        // The room must not be used after this call, hence the return. Nobody is left to notify.
        rooms.Remove(chatId);
        return;
    }
    UFieldData left;
    left.AddInteger(fldChatId, chatId);
    left.AddInteger(fldUserId, client.userId);
    SendToRoom(*room, txNotifyChatUserLeft, left, false);
}

void SetChatSubject(CServer& /*server*/, CPrivateChats& rooms, SMyClient& client, SRequest&,
                    UFieldData& fields) {
    const uint32_t chatId = fields.GetInteger(fldChatId);
    SPrivateChat* room = rooms.Find(chatId);
    if (!room || !room->IsMember(client)) return;
    // The stored subject is what later joiners receive in the JoinChat reply. The notice repeats
    // this stored, shortened text, so present and later members see the same one.
    room->subject = fields.GetText(fldChatSubject, 255);
    UFieldData notice;
    notice.AddInteger(fldChatId, chatId);
    notice.AddText(fldChatSubject, room->subject);
    SendToRoom(*room, txNotifyChatSubject, notice, false);
}

}  // namespace UChatHandlers

CChatModule::CChatModule() = default;
CChatModule::~CChatModule() = default;

void CChatModule::Register(CDispatchTable& table) {
    using namespace UChatHandlers;
    // The handlers that work on private rooms get the module's room table.
    auto withRooms = [this](void (*handler)(CServer&, CPrivateChats&, SMyClient&, SRequest&,
                                            UFieldData&)) -> TransactionHandler {
        // Captures the module by pointer, so the module must live as long as the table can call
        // these handlers.
        return [this, handler](CServer& server, SMyClient& client, SRequest& request,
                               UFieldData& fields) {
            handler(server, rooms_, client, request, fields);
        };
    };
    table.Add({txChatSend, withRooms(&ChatSend)});
    table.Add({txSendPrivateMessage, &SendPrivateMessage});
    // The privilege and its refusal text stand in the row, so UserBroadcast does not test
    // accBroadcast itself.
    table.Add({txUserBroadcast, &UserBroadcast, false, accBroadcast,
               "You are not allowed to broadcast."});
    table.Add({txInviteToNewChat, withRooms(&InviteToNewChat)});
    table.Add({txInviteToChat, withRooms(&InviteToChat)});
    table.Add({txRejectChatInvite, withRooms(&RejectChatInvite)});
    table.Add({txJoinChat, withRooms(&JoinChat)});
    table.Add({txLeaveChat, withRooms(&LeaveChat)});
    table.Add({txSetChatSubject, withRooms(&SetChatSubject)});
}

// The end of a connection: the client leaves every room; the remaining members of each whose
// handshake is done get txNotifyChatUserLeft (fldChatId, fldUserId); empty rooms are freed.
void CChatModule::ClientEnded(CServer&, SMyClient& client) {
    // Sends the same notice as LeaveChat, so members see a lost connection as an ordinary
    // departure.
    rooms_.RemoveMemberEverywhere(client, [&client](SPrivateChat& room) {
        UFieldData notice;
        notice.AddInteger(fldChatId, room.id);
        notice.AddInteger(fldUserId, client.userId);
        SendToRoom(room, txNotifyChatUserLeft, notice, false);
    });
    // The record is freed after this call: no room may still hold it.
    for ([[maybe_unused]] const SPrivateChat& room : rooms_.Rooms()) assert(!room.IsMember(client));
}

void CChatModule::Reset(CServer&) { rooms_.Clear(); }

void BroadcastOperatorText(CServer& server, const std::string& text) {
    UFieldData message;
    // A text of 70000 bytes loses its last 4465; a shorter one than the limit passes whole. The
    // message has no user id or kind, unlike a private message of the same type.
    message.AddText(fldData, std::string_view(text).substr(0, kMaxFieldSize));
    server.SendToAll(txServerMessage, message);
}
