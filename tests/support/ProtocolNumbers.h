// The protocol's numbers as the end-to-end tests speak them: transaction types, field ids and
// the reply's error code. Written from the protocol's tables, not taken from src/, so that a
// wrong number in the server shows up as a failing test instead of agreeing with itself.
#pragma once

#include <cstdint>

// Transaction types.
inline constexpr uint16_t kTxGetLegacyNews = 101;
// The values run without a gap from here to 122, then start again at 200, 300, 350, 370, 380, 400
// and 410. Each constant is written out rather than counted on from its neighbour, so adding or
// removing one shifts no other.
inline constexpr uint16_t kTxServerMessage = 104;
inline constexpr uint16_t kTxChatSend = 105;
inline constexpr uint16_t kTxChatMessage = 106;
// CTestClient::LoginOld and LoginNew send this type as the literal 107, so a change here does not
// reach them.
inline constexpr uint16_t kTxLogin = 107;
inline constexpr uint16_t kTxSendPrivateMessage = 108;
inline constexpr uint16_t kTxShowAgreement = 109;
inline constexpr uint16_t kTxDisconnectUser = 110;
inline constexpr uint16_t kTxShutdownMessage = 111;
inline constexpr uint16_t kTxInviteToNewChat = 112;
inline constexpr uint16_t kTxInviteToChat = 113;
inline constexpr uint16_t kTxRejectChatInvite = 114;
inline constexpr uint16_t kTxJoinChat = 115;
inline constexpr uint16_t kTxLeaveChat = 116;
inline constexpr uint16_t kTxNotifyChatUserJoined = 117;
inline constexpr uint16_t kTxNotifyChatUserLeft = 118;
inline constexpr uint16_t kTxNotifyChatSubject = 119;
inline constexpr uint16_t kTxSetChatSubject = 120;
// CTestClient::Agree sends this type, also as a literal, with the nick, icon and options that
// LoginNew leaves out of the login.
inline constexpr uint16_t kTxAgreed = 121;
inline constexpr uint16_t kTxServerBanner = 122;
// Types and field ids are separate number spaces that overlap: 200 is this type and also
// kFldFileNameWithInfo. They do not clash on the wire, because the type sits at byte 2 of the
// 20-byte header and field ids only in the data after it. Both are uint16_t, though, so the
// compiler accepts one in place of the other.
inline constexpr uint16_t kTxGetFileList = 200;
inline constexpr uint16_t kTxDownloadFile = 202;
inline constexpr uint16_t kTxUploadFile = 203;
inline constexpr uint16_t kTxDeleteFile = 204;
inline constexpr uint16_t kTxNewFolder = 205;
inline constexpr uint16_t kTxGetFileInfo = 206;
inline constexpr uint16_t kTxSetFileInfo = 207;
inline constexpr uint16_t kTxMoveFile = 208;
inline constexpr uint16_t kTxMakeFileAlias = 209;
inline constexpr uint16_t kTxDownloadFolder = 210;
inline constexpr uint16_t kTxDownloadQueueUpdate = 211;
inline constexpr uint16_t kTxDownloadBanner = 212;
inline constexpr uint16_t kTxGetUserNameList = 300;
inline constexpr uint16_t kTxUserChanged = 301;
inline constexpr uint16_t kTxUserLeft = 302;
inline constexpr uint16_t kTxGetClientInfoText = 303;
inline constexpr uint16_t kTxSetClientUserInfo = 304;
inline constexpr uint16_t kTxNewUser = 350;
inline constexpr uint16_t kTxDeleteUser = 351;
inline constexpr uint16_t kTxGetUser = 352;
inline constexpr uint16_t kTxSetUser = 353;
// Not the same number as kFldUserAccess, which is 110. As a type, 110 is kTxDisconnectUser, so
// mixing up the two prefixes still compiles but names another request.
inline constexpr uint16_t kTxUserAccess = 354;
inline constexpr uint16_t kTxUserBroadcast = 355;
inline constexpr uint16_t kTxNewsCategoryList = 370;
inline constexpr uint16_t kTxNewsArticleList = 371;
inline constexpr uint16_t kTxDeleteNewsItem = 380;
inline constexpr uint16_t kTxCreateNewsBundle = 381;
inline constexpr uint16_t kTxCreateNewsCategory = 382;
inline constexpr uint16_t kTxNewsArticleData = 400;
inline constexpr uint16_t kTxPostNewsArticle = 410;
inline constexpr uint16_t kTxDeleteNewsArticle = 411;

// Field ids.
inline constexpr uint16_t kFldErrorText = 100;
inline constexpr uint16_t kFldData = 101;
inline constexpr uint16_t kFldUserName = 102;
inline constexpr uint16_t kFldUserId = 103;
// A negative icon changes the field's width: STestFields::Int writes 0 to 65535 in two bytes, but
// -1 goes out as the four bytes FF FF FF FF.
inline constexpr uint16_t kFldUserIcon = 104;
// The login methods of CTestClient send the login with each byte complemented, so "a" (0x61)
// travels as 0x9E.
inline constexpr uint16_t kFldUserLogin = 105;
// Unlike the login, the password bytes go out as the test passes them. An empty password sends no
// field, since STestFields::Encode skips fields without data.
inline constexpr uint16_t kFldUserPassword = 106;
inline constexpr uint16_t kFldReferenceNumber = 107;
inline constexpr uint16_t kFldTransferSize = 108;
inline constexpr uint16_t kFldChatOptions = 109;
inline constexpr uint16_t kFldUserAccess = 110;
inline constexpr uint16_t kFldUserExtraText = 111;
inline constexpr uint16_t kFldUserFlags = 112;
// Agree includes this field even for options 0: the number becomes two zero bytes, which Encode
// does not count as empty.
inline constexpr uint16_t kFldOptions = 113;
inline constexpr uint16_t kFldChatId = 114;
inline constexpr uint16_t kFldChatSubject = 115;
inline constexpr uint16_t kFldWaitingCount = 116;
inline constexpr uint16_t kFldBannerData = 151;
inline constexpr uint16_t kFldBannerType = 152;
inline constexpr uint16_t kFldBannerUrl = 153;
inline constexpr uint16_t kFldNoAgreement = 154;
// The login methods leave this field out when their version argument is 0. That is how a test logs
// in without stating a version; a field holding the number 0 would still be sent.
inline constexpr uint16_t kFldVersion = 160;
inline constexpr uint16_t kFldServerValue = 161;
inline constexpr uint16_t kFldFileNameWithInfo = 200;
inline constexpr uint16_t kFldFileName = 201;
inline constexpr uint16_t kFldFilePath = 202;
inline constexpr uint16_t kFldFileResumeData = 203;
inline constexpr uint16_t kFldFileTransferOptions = 204;
inline constexpr uint16_t kFldFileTypeString = 205;
inline constexpr uint16_t kFldFileCreatorString = 206;
inline constexpr uint16_t kFldFileSize = 207;
inline constexpr uint16_t kFldFileCreateDate = 208;
inline constexpr uint16_t kFldFileModifyDate = 209;
inline constexpr uint16_t kFldFileComment = 210;
inline constexpr uint16_t kFldFileNewName = 211;
inline constexpr uint16_t kFldFileNewPath = 212;
inline constexpr uint16_t kFldFileType = 213;
inline constexpr uint16_t kFldAttachedText = 214;
inline constexpr uint16_t kFldAutomaticResponse = 215;
inline constexpr uint16_t kFldFolderItemCount = 220;
inline constexpr uint16_t kFldUserListEntry = 300;
inline constexpr uint16_t kFldNewsCategoryOldItem = 320;
inline constexpr uint16_t kFldNewsArticleList = 321;
inline constexpr uint16_t kFldNewsCategoryName = 322;
inline constexpr uint16_t kFldNewsCategoryItem = 323;
// The step from 323 to 325 is deliberate in the sense that 324 has no constant in this table; do
// not renumber to close it.
inline constexpr uint16_t kFldNewsPath = 325;
inline constexpr uint16_t kFldNewsArticleId = 326;
inline constexpr uint16_t kFldNewsDataFlavor = 327;
inline constexpr uint16_t kFldNewsArticleTitle = 328;
inline constexpr uint16_t kFldNewsArticlePoster = 329;
inline constexpr uint16_t kFldNewsArticleDate = 330;
inline constexpr uint16_t kFldNewsPrevArticleId = 331;
inline constexpr uint16_t kFldNewsNextArticleId = 332;
inline constexpr uint16_t kFldNewsArticleData = 333;
inline constexpr uint16_t kFldNewsArticleFlags = 334;
inline constexpr uint16_t kFldNewsParentArticleId = 335;
inline constexpr uint16_t kFldNewsFirstChildArticleId = 336;
inline constexpr uint16_t kFldNewsRecursiveDelete = 337;

// The error code of an error reply (a success carries 0).
inline constexpr uint32_t kErrorReply = 1;
