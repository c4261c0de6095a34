// Field ids of the field lists carried by transactions.
//
// The value form of each field (integer, text, raw bytes) is fixed by the handler that reads or
// writes it; UFieldData describes the forms. Ids are unsigned 16-bit and never 0.
#pragma once

#include <cstdint>

enum : uint16_t {
    fldErrorText = 100,     // reason given in an error reply
    fldData = 101,          // text or data: agreement, chat line, message, info text, quit message
    fldUserName = 102,      // nickname of a user, or an account's display name
    fldUserId = 103,        // user id of a connected user
    fldUserIcon = 104,      // icon number
    fldUserLogin = 105,     // account login
    fldUserPassword = 106,  // account password
    fldReferenceNumber = 107,  // transfer reference number (4 bytes)
    fldTransferSize = 108,     // transfer size in bytes
    fldChatOptions = 109,      // chat line options
    fldUserAccess = 110,       // 8-byte access privilege set
    fldUserExtraText = 111,    // second text of an account, stored and never sent
    fldUserFlags = 112,        // 1 away, 2 administrator, 4 refuses messages, 8 refuses chats
    fldOptions = 113,          // option bits of a request
    fldChatId = 114,           // private chat id
    fldChatSubject = 115,      // private chat subject
    fldWaitingCount = 116,     // place in the download queue

    fldBannerData = 151,   // banner picture data
    fldBannerType = 152,   // banner type
    fldBannerUrl = 153,    // banner link address
    fldNoAgreement = 154,  // 1 when no agreement is shown
    fldVersion = 160,      // client version in a login; server version in the reply
    fldServerValue = 161,  // extra number in the login reply, always 0

    fldFileNameWithInfo = 200,     // one file-list entry
    fldFileName = 201,             // file or folder name
    fldFilePath = 202,             // folder path
    fldFileResumeData = 203,       // resume data record
    fldFileTransferOptions = 204,  // transfer options
    fldFileTypeString = 205,       // file kind text
    fldFileCreatorString = 206,    // creator text
    fldFileSize = 207,             // file size
    fldFileCreateDate = 208,       // creation date
    fldFileModifyDate = 209,       // modification date
    fldFileComment = 210,          // comment
    fldFileNewName = 211,          // new name
    fldFileNewPath = 212,          // destination folder path
    fldFileType = 213,             // four-character type code
    fldAttachedText = 214,         // second text passed on with a private message
    fldAutomaticResponse = 215,    // automatic response text
    fldFolderItemCount = 220,      // number of items in a folder transfer

    fldUserListEntry = 300,  // user id (2), icon (2), flags (2), nickname length (2), nickname

    fldNewsCategoryOldItem = 320,      // one item of a news folder listing for older clients
    fldNewsArticleList = 321,          // the article list of a category
    fldNewsCategoryName = 322,         // name of a category to create
    fldNewsCategoryItem = 323,         // one item of a news folder listing
    fldNewsPath = 325,                 // path of a news bundle or category
    fldNewsArticleId = 326,            // article id (parent id when posting)
    fldNewsDataFlavor = 327,           // name of an article data flavor (a MIME type)
    fldNewsArticleTitle = 328,         // article title
    fldNewsArticlePoster = 329,        // article poster name
    fldNewsArticleDate = 330,          // article date (8 bytes)
    fldNewsPrevArticleId = 331,        // id of the previous sibling article
    fldNewsNextArticleId = 332,        // id of the next sibling article
    fldNewsArticleData = 333,          // article data of one flavor
    fldNewsArticleFlags = 334,         // article flags
    fldNewsParentArticleId = 335,      // id of the parent article
    fldNewsFirstChildArticleId = 336,  // id of the first reply
    fldNewsRecursiveDelete = 337,      // non-zero to delete an article with all its replies
};
