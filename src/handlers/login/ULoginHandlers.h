// Login, the agreement, the user list and a client's own user information:
//   txLogin (107)              served at any time: checks the account, answers with the
//                              server's version, then sends the agreement (txShowAgreement)
//   txAgreed (121)             served at any time: the login completes (txUserAccess, the
//                              banner for new clients)
//   txGetUserNameList (300)    the logged-in users with a nickname
//   txSetClientUserInfo (304)  a client changes its own nickname, icon and options
#pragma once

#include <string>

#include "core/CServerModule.h"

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

namespace ULoginHandlers {

// The version the server tells clients in the login reply.
inline constexpr uint32_t kServerVersion = 151;

void HandleLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                 SRequest& request, UFieldData& fields);
void HandleAgreed(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                  SRequest& request, UFieldData& fields);
void HandleGetUserNameList(CServer& server, SMyClient& client, SRequest& request,
                           UFieldData& fields);
void SetClientUserInfo(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

// Reads the agreement ("Agreement.txt", at most 65535 bytes) and the banner the preferences
// name into `served`. A missing file is logged ("Could not find file"), one past the cap
// alerts the operator and keeps what was served before.
void ReadAgreementAndBanner(CServer& server, SAgreementAndBanner& served);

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

private:
    SAgreementAndBanner served_;
};
