// The handlers of chat, private messages, user broadcasts and private chat rooms, and the
// operator's broadcast.
//
// Every handler runs inside the processing pass with the request's fields; those that answer
// reply through the request, the others send nothing back. A request past one of the limits of
// UChatLimits ends the sender's connection and bans its address for 30 minutes
// (CServer::AutobanClient).
//
// Private rooms: only members may speak in a room, change its subject or invite others to it;
// lines, subjects and invitations for a room the sender is not in are dropped like those for a
// closed room. An invitation that names a user several times invites it once.
#pragma once

#include <string>

#include "core/CServer.h"
#include "core/CServerModule.h"
#include "handlers/chat/UPrivateChats.h"

namespace UChatHandlers {

void ChatSend(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
              UFieldData& fields);
void SendPrivateMessage(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void UserBroadcast(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
void InviteToNewChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
                     UFieldData& fields);
void InviteToChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
                  UFieldData& fields);
void RejectChatInvite(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
                      UFieldData& fields);
void JoinChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
              UFieldData& fields);
void LeaveChat(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
               UFieldData& fields);
void SetChatSubject(CServer& server, CPrivateChats& rooms, SMyClient& client, SRequest& request,
                    UFieldData& fields);

}  // namespace UChatHandlers

// The family: the nine rows above (served only after login; txUserBroadcast only to a client
// holding accBroadcast, the dispatcher answering the refusal) and the private rooms, which it
// owns: a client whose connection ends leaves every room, a reset drops them all.
class CChatModule final : public CServerModule {
public:
    CChatModule();
    ~CChatModule() override;
    void Register(CDispatchTable& table) override;
    void ClientEnded(CServer& server, SMyClient& client) override;
    void Reset(CServer& server) override;

    CPrivateChats& Rooms() { return rooms_; }

private:
    CPrivateChats rooms_;
};

// The operator's broadcast: txServerMessage with the whole text in fldData (cut only to the
// 65535 bytes a field holds) to every logged-in client.
void BroadcastOperatorText(CServer& server, const std::string& text);
