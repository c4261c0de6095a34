// Login, the agreement, the user list and a client's own user information:
//   txLogin (107)              served at any time: checks the account, answers with the
//                              server's version, then sends the agreement (txShowAgreement)
//   txAgreed (121)             served at any time: the login completes (txUserAccess, the
//                              banner for new clients)
//   txGetUserNameList (300)    the logged-in users with a nickname
//   txSetClientUserInfo (304)  a client changes its own nickname, icon and options
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/CLoginThrottle.h"
#include "core/CServerModule.h"
#include "platform/CWorkerPool.h"

class CServer;
class UFieldData;
struct SMyClient;
struct SRequest;

// What the login family serves from: the agreement text and the banner, read at start-up
// and on every reload from the server folder and the preferences.
struct SAgreementAndBanner {
    bool hasAgreement = false;
    std::string agreement;   // as it goes on the wire (Mac OS Roman, carriage returns)
    std::string bannerType;  // "" for none, "URL " for a remote banner, else the image's type
    std::string bannerData;  // the image bytes of a local banner
    std::string bannerLink;  // the address the banner leads to (or is, for "URL ")
};

struct SAccountRecord;

// What a txLogin asks, read from its fields (the client's version is stored at once).
struct SLoginAttempt {
    uint32_t requestId = 0;
    std::string login;     // plain, lowered; "guest" for an empty one
    std::string password;  // at most 32 bytes, as sent
    std::string nickname;  // sanitized, for an old client
    int16_t icon = 0;
    bool oldClient = false;  // nickname and icon came with the login: it completes at once
};

namespace ULoginHandlers {

// The version the server tells clients in the login reply.
inline constexpr uint32_t kServerVersion = 151;

// txLogin with the password checked on the spot (the login module checks it on its worker
// pool instead, see CLoginModule).
void HandleLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                 SRequest& request, UFieldData& fields);
SLoginAttempt ReadLoginRequest(SMyClient& client, const SRequest& request, UFieldData& fields);
// The reply and the rest of a login whose password matched the account.
void CompleteLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                   const SLoginAttempt& attempt, const SAccountRecord& account);
// The error reply with `text`, "Login failed" logged, the alert sound.
void LoginFailed(CServer& server, SMyClient& client, uint32_t requestId, const char* text);
void HandleAgreed(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                  SRequest& request, UFieldData& fields);
void HandleGetUserNameList(CServer& server, SMyClient& client, SRequest& request,
                           UFieldData& fields);
void SetClientUserInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

// Reads the agreement ("Agreement.txt", at most 65535 bytes) and the banner the preferences
// name into `served`. A missing file is logged ("Could not find file"; on a reload "no
// Agreement.txt: logins get none"), one past the cap alerts the operator and keeps what was
// served before. A reload also says that the agreement was read ("Agreement reloaded", with
// ", unchanged" when its text is the same).
void ReadAgreementAndBanner(CServer& server, SAgreementAndBanner& served, bool reload = false);

// A nickname as clients may show it: every byte outside printable ASCII becomes "*".
std::string SanitizeNickname(std::string name);

// Sets nickname (with accUseAnyName), icon, the three options and the automatic response
// from a request's fields (an absent field counts as empty or 0), then tells every logged-in
// client (txUserChanged). Shared by txAgreed and txSetClientUserInfo.
void ApplyUserInformation(CServer& server, SMyClient& client, UFieldData& fields);

}  // namespace ULoginHandlers

// The family: the four rows above (txLogin and txAgreed served before login) and the
// agreement and banner they serve, read at start-up and on reload.
class CLoginModule final : public CServerModule {
public:
    void Register(CDispatchTable& table) override;
    void Startup(CServer& server) override;
    void Reload(CServer& server) override;
    // The options were saved: the banner is read again when its kind (local or remote) or
    // the texts of the kind in use changed.
    void PreferencesChanged(CServer& server, const SPreferences& before) override;
    // What the family serves now (the transfers family sends the banner's bytes).
    const SAgreementAndBanner& Served() const { return served_; }

    ~CLoginModule() override;
    // Test hook: the worker pool's limits (before Startup).
    void SetPoolLimits(const CWorkerPool::SLimits& limits) { poolLimits_ = limits; }

private:
    class CCheckJob;
    void StartLogin(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
    void FinishCheck(CServer& server, SMyClient& client, const SLoginAttempt& attempt, bool matched,
                     const std::string& newHash);

    SAgreementAndBanner served_;
    // The failed-login limits of the settings (login.failures-before-delay and -ban).
    void ApplyLimits(CServer& server);
    CLoginThrottle throttle_;
    CWorkerPool::SLimits poolLimits_;
    // Password checks run here, off the loop; made at start-up (after a test's fork).
    std::unique_ptr<CWorkerPool> pool_;
};
