// Transaction types as they travel in the `type` field of a transaction header.
//
// The comment after each number says which way the server uses it. Before login only txLogin
// and txAgreed are accepted; any other type from a logged-in client that is not listed here is
// answered with the error reply "Unknown transaction type!".
#pragma once

#include <cstdint>

enum : uint16_t {
    txGetLegacyNews = 101,  // client -> server: the old single-text news (fixed notice)
    txServerMessage = 104,  // server -> client: a message from the server, a user or the operator
    txChatSend = 105,       // client -> server: send a chat line
    txChatMessage = 106,    // server -> client: a chat line to show
    txLogin = 107,          // client -> server: login
    txSendPrivateMessage = 108,  // client -> server: private message to a user
    txShowAgreement = 109,     // server -> client: the agreement text (and banner for old clients)
    txDisconnectUser = 110,    // client -> server: disconnect a user, optionally with a ban
    txShutdownMessage = 111,   // server -> client: the operator's message at shutdown
    txInviteToNewChat = 112,   // client -> server: create a private chat and invite users
    txInviteToChat = 113,      // both: invite to a private chat; forwarded to each invitee
    txRejectChatInvite = 114,  // client -> server: decline a private chat invitation
    txJoinChat = 115,          // client -> server: join a private chat
    txLeaveChat = 116,         // client -> server: leave a private chat
    txNotifyChatUserJoined = 117,  // server -> client: a user joined a private chat
    txNotifyChatUserLeft = 118,    // server -> client: a user left a private chat
    txNotifyChatSubject = 119,     // server -> client: the subject of a private chat changed
    txSetChatSubject = 120,        // client -> server: set the subject of a private chat
    txAgreed = 121,                // client -> server: agreement accepted; completes the login
    txServerBanner = 122,          // server -> client: banner type and link for new clients

    txGetFileList = 200,          // client -> server: list a folder
    txDownloadFile = 202,         // client -> server: download a file
    txUploadFile = 203,           // client -> server: upload a file
    txDeleteFile = 204,           // client -> server: delete a file or folder
    txNewFolder = 205,            // client -> server: create a folder
    txGetFileInfo = 206,          // client -> server: information on a file or folder
    txSetFileInfo = 207,          // client -> server: rename an item or set its comment
    txMoveFile = 208,             // client -> server: move a file or folder
    txMakeFileAlias = 209,        // client -> server: make an alias
    txDownloadFolder = 210,       // client -> server: download a folder
    txDownloadQueueUpdate = 211,  // server -> client: a waiting download's place in the queue
    txDownloadBanner = 212,       // client -> server: fetch the banner over a transfer connection

    txGetUserNameList = 300,    // client -> server: list the logged-in users
    txUserChanged = 301,        // server -> client: a user appeared or changed name, icon or flags
    txUserLeft = 302,           // server -> client: a user's connection ended
    txGetClientInfoText = 303,  // client -> server: information text on a connected client
    txSetClientUserInfo = 304,  // client -> server: a client changes its own user information

    txNewUser = 350,        // client -> server: create an account
    txDeleteUser = 351,     // client -> server: delete an account
    txGetUser = 352,        // client -> server: read an account
    txSetUser = 353,        // client -> server: modify an account
    txUserAccess = 354,     // server -> client: the client's own access privilege set
    txUserBroadcast = 355,  // both: a user's broadcast, delivered to every other logged-in user

    txNewsCategoryList = 370,    // client -> server: list a news bundle
    txNewsArticleList = 371,     // client -> server: list the articles of a news category
    txDeleteNewsItem = 380,      // client -> server: delete a news bundle or category
    txCreateNewsBundle = 381,    // client -> server: create a news bundle
    txCreateNewsCategory = 382,  // client -> server: create a news category
    txNewsArticleData = 400,     // client -> server: read one news article
    txPostNewsArticle = 410,     // client -> server: post a news article
    txDeleteNewsArticle = 411,   // client -> server: delete a news article
};

// The type every reply carries.
inline constexpr uint16_t kReplyType = 0;
