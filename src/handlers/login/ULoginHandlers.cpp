/*
 * Takes a connection from its login request to a logged-in user. StartLogin reads the request,
 * turns away throttled addresses and hands the password to a CCheckJob on a worker pool; the job's
 * Finish then either counts the failure or calls CompleteLogin. An old client is logged in right
 * there, while a newer one is shown the agreement first and becomes logged in when HandleAgreed
 * gets its answer. Both steps draw on one SAgreementAndBanner, which is refilled at start-up, on
 * reload and when the banner preferences change.
 */
#include "handlers/login/ULoginHandlers.h"

#include <algorithm>
#include <optional>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "accounts/UPassword.h"
#include "core/CClientJob.h"
#include "core/CServer.h"
#include "core/SFloodLimits.h"
#include "core/SMyClient.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "core/UUserFields.h"
#include "handlers/login/UAgreement.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactConn.h"
#include "protocol/UTransactionTypes.h"
#include "support/UClock.h"
#include "support/UErrorText.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace {
constexpr const char* kLoginIncorrect = "Incorrect login.";
}  // namespace

namespace ULoginHandlers {

namespace {

// An empty folder gives the bare name, which is then relative to the working directory.
std::string PathIn(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Names are read with up to 32 bytes but kept with 31, so a 32-byte nickname loses its last byte.
constexpr size_t kNicknameMax = 31;
// The refusals of a login that is not checked, each naming its limit.
constexpr const char* kLoginThrottled =
    "Login failed: too many failed logins from your address. Please try again later.";
constexpr const char* kLoginAddressBusy =
    "Login failed: too many logins from your address are being checked at once. Please try "
    "again in a moment.";
constexpr const char* kLoginServerBusy =
    "Login failed: the server is busy. Please try again later.";
// txSetClientUserInfo: the 27th request within 60 seconds ends the connection.
constexpr uint32_t kInfoWindowSeconds = 60;
// The count is compared before it grows: the 26th request still sees 25 and passes, the 27th sees
// 26 and is refused.
constexpr uint32_t kInfoRequestsPerWindow = 25;
constexpr size_t kLoginFieldMax = 32;
constexpr size_t kAutoReplyMax = 127;
constexpr const char* kIncorrectLogin = "Incorrect login.";
constexpr const char* kDefaultAutoReply = "I'm not able to respond right now. Please try later!";

// The banner type codes of old clients' fldBannerType.
uint32_t OldBannerTypeOf(const std::string& type) {
    // "URL " is not listed because CompleteLogin writes its code 1 itself. The blank in "BMP "
    // belongs to the four-character code, so a comparison without it would fail.
    if (type == "JPEG") return 3;
    if (type == "GIFf") return 4;
    if (type == "BMP ") return 5;
    if (type == "PICT") return 6;
    return 0;
}

std::string Cut(std::string text, size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// The plain login of a txLogin: "guest" when empty, else the complement undone, A-Z lowered
// and every carriage return made a "-".
std::string LoginOfRequest(UFieldData& fields) {
    std::string login = fields.GetText(fldUserLogin, kLoginFieldMax);
    if (login.empty()) return "guest";
    // The complement has to be undone before the next two steps, since letters and carriage
    // returns can be recognised only in the plain text.
    login = UAccountRecord::ComplementLogin(login);
    UText::LowerCase(login);
    for (char& c : login)
        if (c == '\r') c = '-';
    return login;
}

}  // namespace

std::string SanitizeNickname(std::string name) {
    UText::MaskControlChars(name, '*', UText::kMaskLineControls);
    return name;
}

// Needs client.access to be set already, because the nickname is taken from the request only with
// accUseAnyName. Without that privilege the current nickname stays, which is why HandleAgreed puts
// the account's name there first. With it, an empty name is stored as it is, and
// HandleGetUserNameList then leaves the user out.
void ApplyUserInformation(CServer& server, SMyClient& client, UFieldData& fields) {
    std::string name = SanitizeNickname(fields.GetText(fldUserName, kLoginFieldMax));
    if (HasPrivilege(client.access, accUseAnyName)) client.nickname = Cut(name, kNicknameMax);
    client.icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    // Three independent bits: a value of 5 (4 + 1) refuses private messages and turns the
    // automatic reply on, while private chats stay allowed.
    uint32_t options = fields.GetInteger(fldOptions);
    client.refusesMessages = (options & 1) != 0;
    client.refusesChats = (options & 2) != 0;
    client.autoReplyOn = (options & 4) != 0;
    if (client.autoReplyOn) {
        // The default text stands in for an absent field; a field that is present is taken as
        // sent, up to 127 bytes.
        client.autoReply = fields.HasField(fldAutomaticResponse)
                               ? fields.GetText(fldAutomaticResponse, kAutoReplyMax)
                               : std::string(kDefaultAutoReply);
    } else {
        client.autoReply.clear();
    }
    // Comes last so that the notice is made from the new values. During a login this runs before
    // loggedIn is set, here as well as in CompleteLogin.
    server.NotifyUserChanged(client);
}

// Copies what the login needs out of the request, so that the attempt can wait for a worker after
// the request and its fields are gone. The client version is the exception: it goes straight into
// the client record, even when the login fails later.
SLoginAttempt ReadLoginRequest(SMyClient& client, const SRequest& request, UFieldData& fields) {
    SLoginAttempt a;
    client.clientVersion = fields.GetInteger(fldVersion);
    a.requestId = request.id;
    a.login = LoginOfRequest(fields);
    a.password = fields.GetText(fldUserPassword, kLoginFieldMax);
    a.nickname = fields.GetText(fldUserName, kLoginFieldMax);
    a.icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    // Both must be present: a nickname with icon 0 counts as a newer client, which sends its user
    // information with txAgreed. The test sees the 16-bit icon, so a field value of 65536 has
    // become 0 by now.
    a.oldClient = !a.nickname.empty() && a.icon != 0;
    if (a.oldClient) a.nickname = SanitizeNickname(a.nickname);
    return a;
}

// Answers by request id, since the request itself may be over when a worker's result comes in. It
// does not count the failure toward a delay or ban; FinishCheck does that, so refusals for
// throttling, a full queue or an unreadable record add nothing.
void LoginFailed(CServer& server, SMyClient& client, uint32_t requestId, const char* text) {
    UReplies::ReplyErrorLater(client, requestId, text);
    server.LogForClient(&client, "Login failed");
    server.PlaySound(130);
}

// Does the whole check in one call on the calling thread, with neither the throttle nor the worker
// pool that StartLogin uses. An empty result from CheckLogin and an SError get the same answer;
// the error is also reported.
void HandleLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                 SRequest& request, UFieldData& fields) {
    const SLoginAttempt attempt = ReadLoginRequest(client, request, fields);
    std::optional<SAccountRecord> account;
    try {
        account = UAccounts::CheckLogin(server.Folder(), attempt.login, attempt.password);
    } catch (const SError& error) {
        // A record that cannot be read is answered like a wrong password, so that the answer
        // does not tell which accounts exist with damaged records; the error log has it.
        ReportClientError(error);
        LoginFailed(server, client, attempt.requestId, kIncorrectLogin);
        return;
    }
    if (!account) {
        LoginFailed(server, client, attempt.requestId, kIncorrectLogin);
        return;
    }
    CompleteLogin(server, served, client, attempt, *account);
}

// Must be called only once the password has been accepted, as it tests nothing itself. For a newer
// client it leaves access, nickname and loggedIn alone: until txAgreed arrives, such a client is
// known by its accountLogin but is not logged in.
void CompleteLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                   const SLoginAttempt& attempt, const SAccountRecord& accountRecord) {
    const SAccountRecord* account = &accountRecord;
    const std::string& login = attempt.login;
    const bool oldClient = attempt.oldClient;
    std::string nickname = attempt.nickname;
    const int16_t icon = attempt.icon;

    UFieldData reply;
    reply.AddInteger(fldVersion, kServerVersion);
    reply.AddInteger(fldServerValue, 0);
    UReplies::ReplyLater(client, attempt.requestId, reply);

    client.accountName = Cut(account->name, kNicknameMax);
    // This copy is cut to 31 bytes, while accountLogin below keeps all of up to 32. HandleAgreed
    // finds the account by accountLogin, and a cut login could miss it or name another account.
    client.login = Cut(login, kNicknameMax);
    client.accountLogin = login;

    if (oldClient) {
        client.icon = icon;
        client.access = account->access;
        // Without the privilege to use any name, the account's name replaces the one sent.
        if (!HasPrivilege(account->access, accUseAnyName)) nickname = account->name;
        client.nickname = Cut(nickname, kNicknameMax);
        server.NotifyUserChanged(client);
        client.loggedIn = true;
        if (const std::string security = SecurityText(client); !security.empty())
            server.LogForClient(&client, "Login successful (%s)", security);
        else
            server.LogForClient(&client, "Login successful");
        UReplies::SendUserAccess(client);
    }

    UFieldData agreement;
    // Tests the account's access, not the client's, because a newer client's access is not filled
    // in yet. The privilege wins over a loaded agreement; with neither, no agreement field is
    // added.
    if (HasPrivilege(account->access, accNoAgreement)) {
        agreement.AddInteger(fldNoAgreement, 1);
    } else if (served.hasAgreement) {
        agreement.AddText(fldData, served.agreement);
    }
    const std::string& bannerType = served.bannerType;
    // Versions 1 to 150 get the banner inside the agreement transaction; from 151 on, HandleAgreed
    // sends it separately. A client that gives version 0 gets no banner from either place.
    if (client.clientVersion >= 1 && client.clientVersion <= 150 && !bannerType.empty()) {
        const std::string& link = served.bannerLink;
        if (bannerType == "URL ") {
            if (!link.empty()) {
                agreement.AddInteger(fldBannerType, 1);
                agreement.AddText(fldBannerUrl, link);
            }
        } else if (!served.bannerData.empty()) {
            // An image goes out with its bytes and a numeric type, and the link is optional. For
            // "URL " above the link is the banner, so without one nothing is added.
            agreement.AddInteger(fldBannerType, OldBannerTypeOf(bannerType));
            agreement.AddText(fldBannerData, served.bannerData);
            if (!link.empty()) agreement.AddText(fldBannerUrl, link);
        }
    }
    // Sent even when it has no fields, so a newer client gets it in every case and can go on to
    // txAgreed.
    UReplies::Send(client, txShowAgreement, agreement);

    // A newer client gets its connection row in HandleAgreed, so one login does not write two.
    if (oldClient) server.LogFileRow(ELogFile::kConnect, client);
}

void HandleAgreed(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                  SRequest& request, UFieldData& fields) {
    // Answered before anything is tested, so a connection without an accepted password gets this
    // empty reply too.
    UReplies::ReplyEmpty(request);
    // accountLogin is filled by CompleteLogin, so empty means that no password was accepted on
    // this connection. This row is served before login, and without the test such a client would
    // go on to be logged in below.
    if (client.accountLogin.empty()) return;
    // An error here (the account went away between the two requests) is the dispatcher's.
    SAccountRecord account = UAccounts::ReadAccount(server.Folder(), client.accountLogin);
    // Taken from the record as it is now, not as it was at the password check. It has to precede
    // ApplyUserInformation, which decides on the nickname by client.access.
    client.access = account.access;
    if (!HasPrivilege(account.access, accUseAnyName))
        client.nickname = Cut(account.name, kNicknameMax);
    ApplyUserInformation(server, client, fields);
    client.loggedIn = true;
    if (const std::string security = SecurityText(client); !security.empty())
        server.LogForClient(&client, "Login successful (%s)", security);
    else
        server.LogForClient(&client, "Login successful");
    UReplies::SendUserAccess(client);
    server.LogFileRow(ELogFile::kConnect, client);

    const std::string& bannerType = served.bannerType;
    if (client.clientVersion >= 151 && !bannerType.empty()) {
        const std::string& link = served.bannerLink;
        // A link banner needs its link, an image banner its loaded bytes. The transaction carries
        // just the type and the link; the image bytes are not in it.
        bool send = bannerType == "URL " ? !link.empty() : !served.bannerData.empty();
        if (send) {
            UFieldData banner;
            banner.AddText(fldBannerType, bannerType);
            if (!link.empty()) banner.AddText(fldBannerUrl, link);
            UReplies::Send(client, txServerBanner, banner);
        }
    }
}

void HandleGetUserNameList(CServer& server, SMyClient&, SRequest& request, UFieldData&) {
    UFieldData reply;
    for (const auto& other : server.Clients()) {
        // Leaves out clients still between txLogin and txAgreed, and those with an empty nickname.
        // The asking client is listed like the others.
        if (!other->loggedIn || other->nickname.empty()) continue;
        UUserFields::AddUserListEntry(reply, *other);
    }
    UReplies::Reply(request, reply);
}

void SetClientUserInfo(CServer& server, SMyClient& client, SRequest& /*request*/,
                       UFieldData& fields) {
    // The window must be brought up to date before counting, or requests from an expired minute
    // would still weigh on this one. No reply is sent on either path.
    client.info.Update(server.Now(), kInfoWindowSeconds);
    if (client.info.CountRefused(kInfoRequestsPerWindow)) {
        server.AutobanClient(client, "Autobanned for flooding");
        return;
    }
    ApplyUserInformation(server, client, fields);
}

// Refills the agreement first, then the banner; reload changes nothing but the log messages. If
// reading the agreement raises an SError, served is still untouched. If reading the image does,
// bannerType is already empty, and the login handlers send no banner.
void ReadAgreementAndBanner(CServer& server, SAgreementAndBanner& served, bool reload) {
    using namespace UAgreement;
    std::string bytes;
    switch (ReadLimitedFile(PathIn(server.Folder(), kAgreementFileName), bytes)) {
        case EReadResult::kMissing:
            served.hasAgreement = false;
            served.agreement.clear();
            if (reload)
                server.LogMessage("no %#s: logins get none", kAgreementFileName);
            else
                server.LogMessage("Could not find file \xD2%#s\xD3", kAgreementFileName);
            break;
        case EReadResult::kNotAFile:
            served.hasAgreement = false;
            served.agreement.clear();
            server.LogMessage("\xD2%#s\xD3 is not a plain file and cannot be used",
                              kAgreementFileName);
            break;
        // The agreement in use is left alone, so a reload that meets an oversized file keeps
        // serving the earlier text.
        case EReadResult::kTooLarge:
            server.Alert("Attention",
                         UText::FormatString(255,
                                             "<%#s> is larger that %lu bytes and cannot be "
                                             "used as agreement.",
                                             kAgreementFileName, kMaxAgreementBytes));
            break;
        case EReadResult::kLoaded: {
            std::string agreement = AgreementForWire(bytes);
            // The comparison needs the old text, so it comes before the assignment. hasAgreement
            // is tested too: an empty file that appears after a missing one has equal text but is
            // still a change.
            if (reload)
                server.LogMessage(agreement == served.agreement && served.hasAgreement
                                      ? "Agreement reloaded, unchanged"
                                      : "Agreement reloaded");
            served.hasAgreement = true;
            served.agreement = std::move(agreement);
            break;
        }
    }

    const SPreferences& prefs = server.Preferences();
    // An empty type is what tells the handlers to send no banner. It is cleared first and set
    // last, so every early return below leaves the banner off.
    served.bannerType.clear();
    if (!(prefs.options & kOptionLocalBanner)) {
        served.bannerData.clear();
        served.bannerLink.clear();
        if (!prefs.bannerUrl.empty()) {
            served.bannerLink = prefs.bannerUrl;
            served.bannerType = "URL ";
        }
        return;
    }
    served.bannerLink.clear();
    if (prefs.bannerImageName.empty()) {
        served.bannerData.clear();
        return;
    }
    std::string image;
    // The preference is in Mac OS Roman, names on disk are UTF-8. A name such as "ads/top.gif"
    // contains a slash and is reported as not found without a look at the disk, which keeps the
    // read inside the server folder.
    std::string diskName = MacRomanToUtf8(prefs.bannerImageName);
    if (diskName.find('/') != std::string::npos) diskName.clear();  // a name, not a path
    switch (diskName.empty() ? EReadResult::kMissing
                             : ReadLimitedFile(PathIn(server.Folder(), diskName), image)) {
        case EReadResult::kMissing:
            served.bannerData.clear();
            server.LogMessage("Could not find file \xD2%#s\xD3", prefs.bannerImageName);
            return;
        case EReadResult::kNotAFile:
            served.bannerData.clear();
            server.LogMessage("\xD2%#s\xD3 is not a plain file and cannot be used",
                              prefs.bannerImageName);
            return;
        case EReadResult::kTooLarge:
            server.Alert("Attention",
                         UText::FormatString(255,
                                             "<%#s> is larger that %lu bytes and cannot be "
                                             "used as agreement.",
                                             prefs.bannerImageName, kMaxAgreementBytes));
            break;
        case EReadResult::kLoaded:
            served.bannerData = std::move(image);
            break;
    }
    // The image is already in memory here; a name that gives no type drops it again, since clients
    // could not be told what it is.
    std::string type = BannerTypeFor(prefs.bannerImageName, "");
    if (type.empty()) {
        served.bannerData.clear();
        return;
    }
    served.bannerType = type;
    if (!prefs.bannerImageLink.empty()) served.bannerLink = prefs.bannerImageLink;
}

}  // namespace ULoginHandlers

// One password check, done on a worker: the job holds copies of the password and of the
// stored password (hash, or plain form), and its results; nothing of the session.
class CLoginModule::CCheckJob final : public CClientJob {
public:
    // An empty account stands for a login that does not exist; the job is run all the same. The
    // stored password is copied beside the record because Finish compares it with the record on
    // disk later.
    CCheckJob(CLoginModule& module, CServer& server, const SMyClient& client, SLoginAttempt attempt,
              std::optional<SAccountRecord> account)
        : CClientJob(server, client),
          module_(module),
          attempt_(std::move(attempt)),
          account_(std::move(account)) {
        if (account_) {
            hashed_ = account_->passwordHashed;
            stored_ = account_->password;
        }
    }

    // Uses nothing but the job's own members and leaves its results in matched_ and newHash_ for
    // Finish. Without an account matched_ stays false, so an unknown login ends like a wrong
    // password.
    void Run() override {
        if (!account_) {
            UPassword::SpendOneHash(attempt_.password);  // no account costs a hash too
            return;
        }
        matched_ = hashed_ ? UPassword::Verify(stored_, attempt_.password)
                           : UPassword::PlainEquals(stored_, attempt_.password);
        // Comparing plain text is quick, so a mismatch spends a hash as well; otherwise the faster
        // answer would give away that the account has no hashed password.
        if (!hashed_ && !matched_) UPassword::SpendOneHash(attempt_.password);
        // A hash of the empty password (as records were written before) is replaced once by
        // the form without a hash.
        bool emptyHashed =
            hashed_ && attempt_.password.empty() && stored_ != UPassword::kNoPassword;
        // Only a matching password may be hashed for storage. A record with plain "abc" and an
        // attempt "abc" gets a hash here; a current hash of a non-empty password is left as it is.
        // NeedsRehash is asked about hashed forms only, as the first test catches plain ones.
        if (matched_ && (!hashed_ || emptyHashed || UPassword::NeedsRehash(stored_))) {
            try {
                newHash_ = UPassword::Hash(attempt_.password);
            } catch (const SError&) {
                // Empty is the sign to Finish that there is nothing to store.
                newHash_.clear();  // the login stands; the record stays as it was
            }
        }
    }

private:
    // The half of the job that works with the session and writes the account. Storing the new hash
    // may fail without harm to the login, so its errors stop here.
    void Finish(CServer& server, SMyClient& client) override {
        if (!matched_) {
            // Unknown logins come this way too, so guessing names counts toward the delay and the
            // ban just as guessing passwords does.
            module_.FinishCheck(server, client, attempt_, false, {});
            return;
        }
        if (!newHash_.empty()) {
            // The stored form is replaced only when nobody changed it since the read.
            try {
                UAccounts::UpdateAccount(server.Folder(), attempt_.login, [&](SAccountRecord& r) {
                    // If the password was changed while the check ran, the record no longer equals
                    // stored_ and keeps its new value; writing the hash anyway would bring the old
                    // password back.
                    if (r.password == stored_ && r.passwordHashed == hashed_) {
                        r.password = newHash_;
                        r.passwordHashed = true;
                    }
                });
            } catch (const SError&) {
                // Read-only or full disk: the login stands, the record stays as it was.
            }
        }
        // account_ cannot be empty here, because Run sets matched_ only when there is an account.
        // The access used is that of the record read in StartLogin, while served_ is as it stands
        // now, including a reload made in between.
        ULoginHandlers::CompleteLogin(server, module_.served_, client, attempt_, *account_);
    }

    // Not owned: the module must outlive its jobs, since Finish uses its served_ and FinishCheck.
    CLoginModule& module_;
    const SLoginAttempt attempt_;
    const std::optional<SAccountRecord> account_;
    bool hashed_ = false;
    std::string stored_;
    // Results, written by Run.
    bool matched_ = false;
    std::string newHash_;
};

CLoginModule::~CLoginModule() = default;

// Runs the cheap tests first: the throttle before any disk access, then the account record, then
// the pool. Each way out either answers the request or leaves that to the submitted job.
void CLoginModule::StartLogin(CServer& server, SMyClient& client, SRequest& request,
                              UFieldData& fields) {
    using namespace ULoginHandlers;
    SLoginAttempt attempt = ReadLoginRequest(client, request, fields);
    if (throttle_.IsThrottled(client.address, server.Now())) {
        // Too many recent failures from this address: no password check for a while.
        LoginFailed(server, client, attempt.requestId, kLoginThrottled);
        return;
    }
    std::optional<SAccountRecord> account;
    try {
        account = UAccounts::ReadAccount(server.Folder(), attempt.login);
    } catch (const SError& error) {
        // A missing account is checked like any other (it costs a hash); a record that cannot
        // be read is answered like a wrong password, and its error goes to the error log.
        if (!UAccounts::IsMissingAccount(error)) {
            ReportClientError(error);
            LoginFailed(server, client, attempt.requestId, kLoginIncorrect);
            return;
        }
    }
    // The passwordHashed test matters: in a plain record, text equal to kNoPassword would be an
    // actual password. A non-empty password sent for such an account is not let through here but
    // goes to the pool.
    if (account && account->passwordHashed && account->password == UPassword::kNoPassword &&
        attempt.password.empty()) {
        // No password to check (guest): nothing for the pool to do.
        ULoginHandlers::CompleteLogin(server, served_, client, attempt, *account);
        return;
    }
    // Made at the first login that needs a check; poolLimits_ is read at that moment and not again
    // here.
    if (!pool_) pool_ = std::make_unique<CWorkerPool>(poolLimits_);
    auto job =
        std::make_unique<CCheckJob>(*this, server, client, std::move(attempt), std::move(account));
    // The attempt has been moved into the job by now, so the refusal below uses request.id, which
    // is the same id. SourceFull is asked after the refusal, just to choose the text.
    if (!UClientJobs::SubmitHolding(*pool_, client, std::move(job))) {
        // Refused unchecked, saying which limit: this address has enough checks waiting, or
        // the queue is full.
        LoginFailed(server, client, request.id,
                    pool_->SourceFull(client.address) ? kLoginAddressBusy : kLoginServerBusy);
    }
}

// Counts a failed check against the client's address; a match needs nothing here, as Finish
// completes the login itself. The client gets its answer before the count can lead to a ban.
void CLoginModule::FinishCheck(CServer& server, SMyClient& client, const SLoginAttempt& attempt,
                               bool matched, const std::string&) {
    if (matched) return;
    ULoginHandlers::LoginFailed(server, client, attempt.requestId, kLoginIncorrect);
    if (throttle_.Failed(client.address, server.Clock().UptimeSeconds()) ==
        CLoginThrottle::EVerdict::kBan) {
        // Dropping the address's failures along with the ban lets its count start afresh
        // afterwards.
        throttle_.Forget(client.address);
        server.AutobanClient(client, "Autobanned for too many failed logins");
    }
}

// The first two rows end in true, which serves them before login: loggedIn is still false when
// txLogin and txAgreed arrive. Their lambdas hold this pointer, so the module must live as long as
// the table can call them.
void CLoginModule::Register(CDispatchTable& table) {
    using namespace ULoginHandlers;
    table.Add({txLogin,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   StartLogin(server, client, request, fields);
               },
               true});
    table.Add({txAgreed,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   HandleAgreed(server, served_, client, request, fields);
               },
               true});
    table.Add({txGetUserNameList, &HandleGetUserNameList});
    table.Add({txSetClientUserInfo, &SetClientUserInfo});
}

// An SError from the read leaves before ApplyLimits, and the throttle then keeps the limits it
// had.
void CLoginModule::Startup(CServer& server) {
    ULoginHandlers::ReadAgreementAndBanner(server, served_);
    ApplyLimits(server);
}

void CLoginModule::Reload(CServer& server) {
    ULoginHandlers::ReadAgreementAndBanner(server, served_, true);
    ApplyLimits(server);
}

// Copies the two failure limits into the throttle, at start-up and on reload. PreferencesChanged
// does not come here, so a change of preferences alone leaves them as they were.
void CLoginModule::ApplyLimits(CServer& server) {
    const SFloodLimits& limits = server.FloodLimits();
    throttle_.SetLimits(limits.loginFailuresBeforeDelay, limits.loginFailuresBeforeBan);
}

// Expects the server to hold the new preferences already, with the old ones in before. It compares
// just the settings of the banner kind in use: with a local banner, an edited bannerUrl causes no
// reading. When something did change, the agreement is read again along with the banner.
void CLoginModule::PreferencesChanged(CServer& server, const SPreferences& before) {
    const SPreferences& now = server.Preferences();
    const bool local = now.options & kOptionLocalBanner;
    const bool wasLocal = before.options & kOptionLocalBanner;
    const bool changed =
        local != wasLocal || (local ? now.bannerImageName != before.bannerImageName ||
                                          now.bannerImageLink != before.bannerImageLink
                                    : now.bannerUrl != before.bannerUrl);
    if (changed) ULoginHandlers::ReadAgreementAndBanner(server, served_);
}
