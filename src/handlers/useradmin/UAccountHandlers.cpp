#include "handlers/useradmin/UAccountHandlers.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UAccountAdmin.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "core/CClientJob.h"
#include "core/SMyClient.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "persistence/ULogFiles.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactConn.h"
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

// The answer to a missing account, or to any other failure with the error's texts.
std::string StoreErrorText(const SError& error, const char* otherFormat, std::string_view login) {
    if (UAccounts::IsMissingAccount(error)) return ErrorText(kNoUser, login);
    return ErrorText(otherFormat, login, &error);
}

void ReplyStoreError(SRequest& request, const SError& error, const char* otherFormat,
                     std::string_view login) {
    ReplyError(request, StoreErrorText(error, otherFormat, login));
}

constexpr const char* kCannotCreate = "Cannot create user \xD2%#s\xD3:";
constexpr const char* kCannotModify = "Cannot modify user \xD2%#s\xD3:";
// The worker pool's queue is full: the request is refused without a hash.
constexpr const char* kCreateBusy =
    "Cannot create user \xD2%#s\xD3: the server is busy. Please try again later.";
constexpr const char* kModifyBusy =
    "Cannot modify user \xD2%#s\xD3: the server is busy. Please try again later.";

// The record of a request, its password not yet set (the hash is made on a worker).
SAccountRecord UnhashedRecordFromRequest(const UFieldData& fields) {
    return UAccountRecord::BuildFromRequest(
        fields.GetText(fldUserName, kNameRead), fields.GetText(fldUserExtraText, kExtraTextRead),
        fields.GetText(fldUserLogin, kLoginRead), {}, fields.FieldBytes(fldUserAccess),
        /*hashPassword=*/false);
}

// True when the login names an account folder at all (an empty one does not).
bool NamesAnAccount(std::string_view login) { return !UAccounts::AccountFolderName(login).empty(); }

// The account log row and the server log line of a change made by the client.
void LogChange(CServer& server, const SMyClient& client, const char* action, const char* line,
               std::string_view affected) {
    server.LogAccountChange(client, action, std::string(affected));
    server.LogForClient(&client, line, affected);
}

// The error reply of a failed creation: a login in use has its own text.
std::string CreateErrorText(const SError& error, std::string_view login) {
    if (error.type == kErrFileSystem && error.id == 115) {
        return ErrorText(
            "Cannot create user \xD2%#s\xD3 because there is already a user with that login.",
            login);
    }
    return ErrorText(kCannotCreate, login, &error);
}

// After a modification was written: every client logged in with this login works with the
// new set from now on; the change is logged.
void Modified(CServer& server, const SMyClient& client, const std::string& login,
              const SAccountRecord& record) {
    for (const auto& other : server.Clients()) {
        if (other->accountLogin != login) continue;
        other->access = record.access;
        UReplies::SendUserAccess(*other);
    }
    LogChange(server, client, ULogFiles::kActionModify, "Modify user \xD2%#s\xD3", login);
}

}  // namespace

namespace {

// One password hash for txNewUser or txSetUser, done on a worker: the job holds a copy of the
// record to write (its password not yet set) and of the password; Run sets the hash in its own
// copy. The record is written on the loop, in Finish, and the reply goes out then.
class CPasswordJob final : public CPacedJob {
public:
    CPasswordJob(CServer& server, const SMyClient& client, uint32_t requestId, bool create,
                 std::string login, SAccountRecord record, std::string password)
        : CPacedJob(server, client),
          requestId_(requestId),
          create_(create),
          login_(std::move(login)),
          record_(std::move(record)),
          password_(std::move(password)) {}

    uint32_t RequestId() const override { return requestId_; }
    std::string BusyText() const override {
        return ErrorText(create_ ? kCreateBusy : kModifyBusy, login_);
    }

    void Run() override {
        try {
            UAccountRecord::SetPassword(record_, password_);
        } catch (const SError& error) {
            hashError_ = error;
        }
    }

private:
    void Finish(CServer& server, SMyClient& client) override {
        const char* failure = create_ ? kCannotCreate : kCannotModify;
        if (hashError_) {
            UReplies::ReplyErrorLater(client, requestId_, ErrorText(failure, login_, &*hashError_));
            return;
        }
        try {
            if (create_)
                UAccounts::CreateAccount(server.Folder(), record_);
            else
                UAccounts::WriteAccount(server.Folder(), record_);
        } catch (const SError& error) {
            UReplies::ReplyErrorLater(
                client, requestId_,
                create_ ? CreateErrorText(error, login_) : StoreErrorText(error, failure, login_));
            return;
        }
        UFieldData empty;
        UReplies::ReplyLater(client, requestId_, empty);
        if (create_)
            LogChange(server, client, ULogFiles::kActionCreate, "Create user \xD2%#s\xD3", login_);
        else
            Modified(server, client, login_, record_);
    }

    const uint32_t requestId_;
    const bool create_;
    const std::string login_;
    // Run's own copies; Run writes the hash into record_ or the failure into hashError_.
    SAccountRecord record_;
    const std::string password_;
    std::optional<SError> hashError_;
};

// Hands the hash to the module's pacing, which starts it or lets it wait its turn.
void SubmitHash(const SPasswordHashing& hashing, CServer& server, SMyClient& client,
                uint32_t requestId, bool create, std::string login, SAccountRecord record,
                std::string password) {
    hashing.start(
        server, client,
        std::make_unique<CPasswordJob>(server, client, requestId, create, std::move(login),
                                       std::move(record), std::move(password)));
}

}  // namespace

void NewUser(const SPasswordHashing& hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields) {
    // The ceiling is checked before the hash is made.
    const SAccessSet requested = AccessSetFromBytes(fields.FieldBytes(fldUserAccess));
    if (UAccountAdmin::ExceedsAccess(requested, client.access)) {
        ReplyError(request, "Cannot create user with more access than yourself.");
        return;
    }
    SAccountRecord record = UnhashedRecordFromRequest(fields);
    std::string login = record.login;
    SubmitHash(hashing, server, client, request.id, /*create=*/true, std::move(login),
               std::move(record), fields.GetText(fldUserPassword, kPasswordRead));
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

void SetUser(const SPasswordHashing& hashing, CServer& server, SMyClient& client, SRequest& request,
             UFieldData& fields) {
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
    const std::string password = fields.GetText(fldUserPassword, kPasswordRead);
    if (!UAccountAdmin::KeepsStoredPassword(password)) {
        SubmitHash(hashing, server, client, request.id, /*create=*/false, login,
                   UnhashedRecordFromRequest(fields), password);
        return;
    }
    // No hash is made for a password that stays: the record is built without one and the
    // stored password is taken over under the record's lock, so that a change another writer
    // (corvane-admin) made to the password meanwhile is kept.
    SAccountRecord record = UnhashedRecordFromRequest(fields);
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
            ReplyStoreError(request, error, kCannotModify, login);
        else
            ReplyStoreError(request, error, "Cannot read user \xD2%#s\xD3:", login);
        return;
    }
    ReplyEmpty(request);
    Modified(server, client, login, record);
}

}  // namespace UAccountHandlers

CUserAdminModule::CUserAdminModule() = default;

CUserAdminModule::~CUserAdminModule() {
    stopping_ = true;  // the jobs the pool frees now end unheard
    pool_.reset();
}

UAccountHandlers::SPasswordHashing CUserAdminModule::Hashing() {
    // The pool is made on first use, on the loop (after a test's fork).
    if (!pool_) pool_ = std::make_unique<CWorkerPool>(CWorkerPool::SLimits{});
    return {[this](CServer& server, SMyClient& client,
                   std::unique_ptr<UAccountHandlers::CPacedJob> job) {
        StartHash(server, client, std::move(job));
    }};
}

void CUserAdminModule::StartHash(CServer& server, SMyClient& client,
                                 std::unique_ptr<UAccountHandlers::CPacedJob> job) {
    server_ = &server;
    SWaitingHash waiting{std::move(job), client.userId, client.sequence};
    switch (pacer_.Admit(client.address, waiting)) {
        case CHashPacer<SWaitingHash>::EAdmit::kStart:
            Submit(server, client, std::move(waiting.job));
            return;
        case CHashPacer<SWaitingHash>::EAdmit::kWait:
            client.requestsHeld = true;  // its later requests wait behind this one
            return;
        case CHashPacer<SWaitingHash>::EAdmit::kRefuse:
            UReplies::ReplyErrorLater(client, waiting.job->RequestId(), waiting.job->BusyText());
            return;
    }
}

void CUserAdminModule::Submit(CServer& server, SMyClient& client,
                              std::unique_ptr<UAccountHandlers::CPacedJob> job) {
    const uint32_t requestId = job->RequestId();
    const std::string busy = job->BusyText();
    job->SetEnded([this, address = client.address] { HashEnded(address); });
    if (!UClientJobs::SubmitHolding(*pool_, client, std::move(job))) {
        // The pool's queue is full: refused unhashed (the job has ended already).
        UReplies::ReplyErrorLater(client, requestId, busy);
        server.ResumeRequests(client);
    }
}

void CUserAdminModule::HashEnded(uint32_t address) {
    if (stopping_) return;
    ended_.push_back(address);
    if (server_) server_->RequestPass();
}

void CUserAdminModule::AfterClients(CServer& server) {
    if (ended_.empty()) return;
    std::vector<uint32_t> ended;
    ended.swap(ended_);
    for (uint32_t address : ended) {
        // The address's next hash, in order; one whose client has left meanwhile ends at once.
        for (auto next = pacer_.Finished(address); next; next = pacer_.Finished(address)) {
            SMyClient* client = server.FindClient(next->userId);
            if (client && client->sequence == next->sequence) {
                Submit(server, *client, std::move(next->job));
                break;
            }
        }
    }
}

void CUserAdminModule::Register(CDispatchTable& table) {
    table.Add({txNewUser,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   UAccountHandlers::NewUser(Hashing(), server, client, request, fields);
               },
               false, accCreateNewUsers, "You are not allowed to create new users."});
    table.Add({txDeleteUser, &UAccountHandlers::DeleteUser, false, accDeleteUsers,
               "You are not allowed to delete users."});
    table.Add({txGetUser, &UAccountHandlers::GetUser, false, accGetUserInformation,
               "You are not allowed to get user information."});
    table.Add({txSetUser,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   UAccountHandlers::SetUser(Hashing(), server, client, request, fields);
               },
               false, accModifyUserInformation, "You are not allowed to modify user information."});
}
