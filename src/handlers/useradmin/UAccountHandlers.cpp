#include "handlers/useradmin/UAccountHandlers.h"

#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UAccountAdmin.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "persistence/ULogFiles.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace UAccountHandlers {

namespace {

using UAccountAdmin::ErrorText;
using UReplies::ReplyEmpty;
using UReplies::ReplyError;

constexpr size_t kNameRead = 64;
constexpr size_t kExtraTextRead = 64;
constexpr size_t kLoginRead = 32;
constexpr size_t kLookupLoginRead = 63;  // delete and read name an account by up to 63 bytes
constexpr size_t kPasswordRead = 32;

constexpr const char* kNoUser = "No user with login \xD2%#s\xD3.";

// Answers a missing account, or any other failure with the error's texts.
void ReplyStoreError(SRequest& request, const SError& error, const char* otherFormat,
                     std::string_view login) {
    if (UAccounts::IsMissingAccount(error)) {
        ReplyError(request, ErrorText(kNoUser, login));
    } else {
        ReplyError(request, ErrorText(otherFormat, login, &error));
    }
}

// True when the login names an account folder at all (an empty one does not).
bool NamesAnAccount(std::string_view login) { return !UAccounts::AccountFolderName(login).empty(); }

SAccountRecord RecordFromRequest(const UFieldData& fields) {
    return UAccountRecord::BuildFromRequest(
        fields.GetText(fldUserName, kNameRead), fields.GetText(fldUserExtraText, kExtraTextRead),
        fields.GetText(fldUserLogin, kLoginRead), fields.GetText(fldUserPassword, kPasswordRead),
        fields.FieldBytes(fldUserAccess));
}

// The account log row and the server log line of a change made by the client.
void LogChange(CServer& server, const SMyClient& client, const char* action, const char* line,
               std::string_view affected) {
    server.LogAccountChange(client, action, std::string(affected));
    server.LogForClient(&client, line, affected);
}

}  // namespace

void NewUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    // The ceiling is checked before the record is built: building hashes the password.
    const SAccessSet requested = AccessSetFromBytes(fields.FieldBytes(fldUserAccess));
    if (UAccountAdmin::ExceedsAccess(requested, client.access)) {
        ReplyError(request, "Cannot create user with more access than yourself.");
        return;
    }
    const SAccountRecord record = RecordFromRequest(fields);
    try {
        UAccounts::CreateAccount(server.Folder(), record);
    } catch (const SError& error) {
        if (error.type == kErrFileSystem && error.id == 115) {
            ReplyError(request,
                       ErrorText("Cannot create user \xD2%#s\xD3 because there is already a user "
                                 "with that login.",
                                 record.login));
        } else {
            ReplyError(request, ErrorText("Cannot create user \xD2%#s\xD3:", record.login, &error));
        }
        return;
    }
    ReplyEmpty(request);
    LogChange(server, client, ULogFiles::kActionCreate, "Create user \xD2%#s\xD3", record.login);
}

void DeleteUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    const std::string login =
        UAccountAdmin::PlainLoweredLogin(fields.GetText(fldUserLogin, kLookupLoginRead));
    if (!NamesAnAccount(login)) {
        ReplyError(request, ErrorText(kNoUser, login));
        return;
    }
    try {
        UAccounts::DeleteAccount(server.Folder(), login);
    } catch (const SError& error) {
        ReplyStoreError(request, error, "Cannot delete user \xD2%#s\xD3:", login);
        return;
    }
    ReplyEmpty(request);
    LogChange(server, client, ULogFiles::kActionDelete, "Delete user \xD2%#s\xD3", login);
}

void GetUser(CServer& server, SMyClient& /*client*/, SRequest& request, UFieldData& fields) {
    // This request carries the login in plain form.
    const std::string login = fields.GetText(fldUserLogin, kLookupLoginRead);
    if (!NamesAnAccount(login)) {
        ReplyError(request, ErrorText(kNoUser, login));
        return;
    }
    SAccountRecord record;
    try {
        record = UAccounts::ReadAccount(server.Folder(), login);
    } catch (const SError& error) {
        ReplyStoreError(request, error, "Cannot read user \xD2%#s\xD3:", login);
        return;
    }
    UFieldData reply;
    reply.AddText(fldUserName, record.name);
    reply.AddText(fldUserLogin, UAccountRecord::ComplementLogin(login));
    if (!UAccountRecord::HasEmptyPassword(record)) {
        reply.AddText(fldUserPassword, UAccountAdmin::kPasswordPlaceholder);
    }
    reply.AddBytes(fldUserAccess, record.access);
    UReplies::Reply(request, reply);
}

void SetUser(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
    const std::string login =
        UAccountAdmin::PlainLoweredLogin(fields.GetText(fldUserLogin, kLoginRead));
    if (!NamesAnAccount(login)) {
        ReplyError(request, ErrorText(kNoUser, login));
        return;
    }
    // The same ceiling as for a new account: a modifier cannot hand out (least of all to its
    // own account) privileges it does not hold.
    if (UAccountAdmin::ExceedsAccess(AccessSetFromBytes(fields.FieldBytes(fldUserAccess)),
                                     client.access)) {
        ReplyError(request, "Cannot modify user with more access than yourself.");
        return;
    }
    const bool keepPassword =
        UAccountAdmin::KeepsStoredPassword(fields.GetText(fldUserPassword, kPasswordRead));
    SAccountRecord record;
    if (keepPassword) {
        // No hash is made for a password that stays: the record is built without one and the
        // stored password is taken over under the record's lock, so that a change another
        // writer (corvane-admin) made to the password meanwhile is kept.
        record = UAccountRecord::BuildFromRequest(fields.GetText(fldUserName, kNameRead),
                                                  fields.GetText(fldUserExtraText, kExtraTextRead),
                                                  fields.GetText(fldUserLogin, kLoginRead), {},
                                                  fields.FieldBytes(fldUserAccess),
                                                  /*hashPassword=*/false);
        bool read = false;
        try {
            UAccounts::UpdateAccount(server.Folder(), login, [&](SAccountRecord& stored) {
                read = true;
                SAccountRecord changed = record;
                changed.passwordHashed = stored.passwordHashed;
                changed.password = stored.password;
                stored = changed;
                record = changed;
            });
        } catch (const SError& error) {
            if (read)
                ReplyStoreError(request, error, "Cannot modify user \xD2%#s\xD3:", login);
            else
                ReplyStoreError(request, error, "Cannot read user \xD2%#s\xD3:", login);
            return;
        }
    } else {
        record = RecordFromRequest(fields);
        try {
            UAccounts::WriteAccount(server.Folder(), record);
        } catch (const SError& error) {
            ReplyStoreError(request, error, "Cannot modify user \xD2%#s\xD3:", login);
            return;
        }
    }
    ReplyEmpty(request);

    // Every client logged in with this login works with the new set from now on.
    for (const auto& other : server.Clients()) {
        if (other->accountLogin != login) continue;
        other->access = record.access;
        UReplies::SendUserAccess(*other);
    }
    LogChange(server, client, ULogFiles::kActionModify, "Modify user \xD2%#s\xD3", login);
}

}  // namespace UAccountHandlers

void CUserAdminModule::Register(CDispatchTable& table) {
    table.Add({txNewUser, &UAccountHandlers::NewUser, false, accCreateNewUsers,
               "You are not allowed to create new users."});
    table.Add({txDeleteUser, &UAccountHandlers::DeleteUser, false, accDeleteUsers,
               "You are not allowed to delete users."});
    table.Add({txGetUser, &UAccountHandlers::GetUser, false, accGetUserInformation,
               "You are not allowed to get user information."});
    table.Add({txSetUser, &UAccountHandlers::SetUser, false, accModifyUserInformation,
               "You are not allowed to modify user information."});
}
