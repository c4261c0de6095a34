// The handlers of chat, private messages, user broadcasts and private chat rooms, and the
// operator's broadcast.
//
// Every handler runs inside the processing pass with the request's fields; those that answer
// reply through the request, the others send nothing back. A request past one of the limits of
// UChatLimits ends the sender's connection and bans its address for 30 minutes (Autoban).
//
// Private rooms: only members may speak in a room, change its subject or invite others to it;
// lines, subjects and invitations for a room the sender is not in are dropped like those for a
// closed room. An invitation that names a user several times invites it once.
#pragma once

#include <string>

#include "core/CMyApplication.h"

namespace UChatHandlers {

void ChatSend(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void SendPrivateMessage(CMyApplication& app, SMyClient& client, SRequest& request,
                        UFieldData& fields);
void UserBroadcast(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void InviteToNewChat(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void InviteToChat(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void RejectChatInvite(CMyApplication& app, SMyClient& client, SRequest& request,
                      UFieldData& fields);
void JoinChat(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void LeaveChat(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);
void SetChatSubject(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields);

// Ends the client's connection, bans its address temporarily and logs the reason ("Autobanned
// for flooding", "Autobanned for Chat Spam", "Autobanned for Message Spam").
void Autoban(CMyApplication& app, SMyClient& client, const char* reason);

}  // namespace UChatHandlers

class CDispatchTable;

// Enters the nine handlers above in the dispatch table, by transaction type.
void RegisterChatHandlers(CDispatchTable& table);

// The operator's broadcast: txServerMessage with the whole text in fldData (cut only to the
// 65535 bytes a field holds) to every logged-in client.
void BroadcastOperatorText(CMyApplication& app, const std::string& text);
