#include "handlers/login/ULoginHandlers.h"

#include <algorithm>
#include <optional>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "core/CServer.h"
#include "core/SMyClient.h"
#include "handlers/login/UAgreement.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "core/UUserFields.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UErrorText.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

namespace ULoginHandlers {

namespace {

std::string PathIn(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

constexpr size_t kNicknameMax = 31;
// txSetClientUserInfo: the 27th request within 60 seconds ends the connection.
constexpr uint32_t kInfoWindowSeconds = 60;
constexpr uint32_t kInfoRequestsPerWindow = 25;
constexpr size_t kLoginFieldMax = 32;
constexpr size_t kAutoReplyMax = 127;
constexpr const char* kIncorrectLogin = "Incorrect login.";
constexpr const char* kDefaultAutoReply = "I'm not able to respond right now. Please try later!";

// The banner type codes of old clients' fldBannerType.
uint32_t OldBannerTypeOf(const std::string& type) {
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

void ApplyUserInformation(CServer& server, SMyClient& client, UFieldData& fields) {
    std::string name = SanitizeNickname(fields.GetText(fldUserName, kLoginFieldMax));
    if (HasPrivilege(client.access, accUseAnyName)) client.nickname = Cut(name, kNicknameMax);
    client.icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    uint32_t options = fields.GetInteger(fldOptions);
    client.refusesMessages = (options & 1) != 0;
    client.refusesChats = (options & 2) != 0;
    client.autoReplyOn = (options & 4) != 0;
    if (client.autoReplyOn) {
        client.autoReply = fields.HasField(fldAutomaticResponse)
                               ? fields.GetText(fldAutomaticResponse, kAutoReplyMax)
                               : std::string(kDefaultAutoReply);
    } else {
        client.autoReply.clear();
    }
    server.NotifyUserChanged(client);
}

void HandleLogin(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                 SRequest& request, UFieldData& fields) {
    client.clientVersion = fields.GetInteger(fldVersion);
    std::string login = LoginOfRequest(fields);
    std::string password = fields.GetText(fldUserPassword, kLoginFieldMax);

    std::string nickname = fields.GetText(fldUserName, kLoginFieldMax);
    int16_t icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    bool oldClient = !nickname.empty() && icon != 0;
    if (oldClient) nickname = SanitizeNickname(nickname);

    std::optional<SAccountRecord> account;
    try {
        account = UAccounts::CheckLogin(server.Folder(), login, password);
    } catch (const SError& error) {
        char description[256];
        char identification[32];
        size_t dl = DescribeError(error, description, 255);
        size_t il = IdentifyError(error, identification, 31);
        std::string loginText = Cut(login, 255);
        UReplies::ReplyErrorFormat(request, "Cannot read user \xD2%#s\xD3:\r%#s\r%#s", loginText,
                                   std::string_view(description, dl),
                                   std::string_view(identification, il));
        server.LogForClient(&client, "Login failed");
        server.PlaySound(130);
        return;
    }
    if (!account) {
        UReplies::ReplyError(request, kIncorrectLogin);
        server.LogForClient(&client, "Login failed");
        server.PlaySound(130);
        return;
    }

    UFieldData reply;
    reply.AddInteger(fldVersion, kServerVersion);
    reply.AddInteger(fldServerValue, 0);
    UReplies::Reply(request, reply);

    client.accountName = Cut(account->name, kNicknameMax);
    client.login = Cut(login, kNicknameMax);
    client.accountLogin = login;

    if (oldClient) {
        client.icon = icon;
        client.access = account->access;
        if (!HasPrivilege(account->access, accUseAnyName)) nickname = account->name;
        client.nickname = Cut(nickname, kNicknameMax);
        server.NotifyUserChanged(client);
        client.loggedIn = true;
        server.LogForClient(&client, "Login successful");
        UReplies::SendUserAccess(client);
    }

    UFieldData agreement;
    if (HasPrivilege(account->access, accNoAgreement)) {
        agreement.AddInteger(fldNoAgreement, 1);
    } else if (served.hasAgreement) {
        agreement.AddText(fldData, served.agreement);
    }
    const std::string& bannerType = served.bannerType;
    if (client.clientVersion >= 1 && client.clientVersion <= 150 && !bannerType.empty()) {
        const std::string& link = served.bannerLink;
        if (bannerType == "URL ") {
            if (!link.empty()) {
                agreement.AddInteger(fldBannerType, 1);
                agreement.AddText(fldBannerUrl, link);
            }
        } else if (!served.bannerData.empty()) {
            agreement.AddInteger(fldBannerType, OldBannerTypeOf(bannerType));
            agreement.AddText(fldBannerData, served.bannerData);
            if (!link.empty()) agreement.AddText(fldBannerUrl, link);
        }
    }
    UReplies::Send(client, txShowAgreement, agreement);

    if (oldClient) server.LogFileRow(ELogFile::kConnect, client);
}

void HandleAgreed(CServer& server, const SAgreementAndBanner& served, SMyClient& client,
                  SRequest& request, UFieldData& fields) {
    UReplies::ReplyEmpty(request);
    if (client.accountLogin.empty()) return;
    // An error here (the account went away between the two requests) is the dispatcher's.
    SAccountRecord account = UAccounts::ReadAccount(server.Folder(), client.accountLogin);
    client.access = account.access;
    if (!HasPrivilege(account.access, accUseAnyName))
        client.nickname = Cut(account.name, kNicknameMax);
    ApplyUserInformation(server, client, fields);
    client.loggedIn = true;
    server.LogForClient(&client, "Login successful");
    UReplies::SendUserAccess(client);
    server.LogFileRow(ELogFile::kConnect, client);

    const std::string& bannerType = served.bannerType;
    if (client.clientVersion >= 151 && !bannerType.empty()) {
        const std::string& link = served.bannerLink;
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
        if (!other->loggedIn || other->nickname.empty()) continue;
        reply.AddBytes(fldUserListEntry, UUserFields::UserListEntry(*other));
    }
    UReplies::Reply(request, reply);
}

void SetClientUserInfo(CServer& server, SMyClient& client, SRequest& /*request*/,
                       UFieldData& fields) {
    client.info.Update(server.Now(), kInfoWindowSeconds);
    if (client.info.CountRefused(kInfoRequestsPerWindow)) {
        server.AutobanClient(client, "Autobanned for flooding");
        return;
    }
    ApplyUserInformation(server, client, fields);
}

void ReadAgreementAndBanner(CServer& server, SAgreementAndBanner& served) {
    using namespace UAgreement;
    std::string bytes;
    switch (ReadLimitedFile(PathIn(server.Folder(), kAgreementFileName), bytes)) {
        case EReadResult::kMissing:
            served.hasAgreement = false;
            served.agreement.clear();
            server.LogMessage("Could not find file \xD2%#s\xD3", kAgreementFileName);
            break;
        case EReadResult::kTooLarge:
            server.Alert("Attention",
                         UText::FormatString(255,
                                             "<%#s> is larger that %lu bytes and cannot be "
                                             "used as agreement.",
                                             kAgreementFileName, kMaxAgreementBytes));
            break;
        case EReadResult::kLoaded:
            served.hasAgreement = true;
            served.agreement = AgreementForWire(bytes);
            break;
    }

    const SPreferences& prefs = server.Preferences();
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
    std::string diskName = MacRomanToUtf8(prefs.bannerImageName);
    if (diskName.find('/') != std::string::npos) diskName.clear();  // a name, not a path
    switch (diskName.empty() ? EReadResult::kMissing
                             : ReadLimitedFile(PathIn(server.Folder(), diskName), image)) {
        case EReadResult::kMissing:
            served.bannerData.clear();
            server.LogMessage("Could not find file \xD2%#s\xD3", prefs.bannerImageName);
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
    std::string type = BannerTypeFor(prefs.bannerImageName, "");
    if (type.empty()) {
        served.bannerData.clear();
        return;
    }
    served.bannerType = type;
    if (!prefs.bannerImageLink.empty()) served.bannerLink = prefs.bannerImageLink;
}

}  // namespace ULoginHandlers

void CLoginModule::Register(CDispatchTable& table) {
    using namespace ULoginHandlers;
    table.Add({txLogin,
               [this](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
                   HandleLogin(server, served_, client, request, fields);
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

void CLoginModule::Startup(CServer& server) {
    ULoginHandlers::ReadAgreementAndBanner(server, served_);
}

void CLoginModule::Reload(CServer& server) {
    ULoginHandlers::ReadAgreementAndBanner(server, served_);
}

void CLoginModule::PreferencesChanged(CServer& server, const SPreferences& before) {
    const SPreferences& now = server.Preferences();
    const bool local = now.options & kOptionLocalBanner;
    const bool wasLocal = before.options & kOptionLocalBanner;
    const bool changed =
        local != wasLocal ||
        (local ? now.bannerImageName != before.bannerImageName || now.bannerImageLink != before.bannerImageLink
               : now.bannerUrl != before.bannerUrl);
    if (changed) ULoginHandlers::ReadAgreementAndBanner(server, served_);
}
