/*
 * Takes a connection from its login request to a listed user, and answers user list and unknown
 * requests. HandleLogin checks the password, replies, stores the account's names on the client and
 * sends the agreement. A client that sent a nickname and a nonzero icon with its login is logged
 * in right there; any other becomes logged in when HandleAgreed runs, which reads the account
 * again through client.accountLogin. Both paths set loggedIn, the flag that HandleGetUserNameList
 * goes by.
 */
#include "accounts/ULoginHandlers.h"

#include <algorithm>
#include <optional>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "core/CMyApplication.h"
#include "core/SMyClient.h"
#include "core/UReplies.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"
#include "support/UErrorText.h"
#include "support/UText.h"

namespace ULoginHandlers {

namespace {

constexpr size_t kNicknameMax = 31;
constexpr size_t kLoginFieldMax = 32;
constexpr size_t kAutoReplyMax = 127;
constexpr const char* kIncorrectLogin = "Incorrect login.";
constexpr const char* kDefaultAutoReply = "I'm not able to respond right now. Please try later!";

// The banner type codes of old clients' fldBannerType.
uint32_t OldBannerTypeOf(const std::string& type) {
    // All four characters count, so "BMP " needs its trailing space. A type not listed here gives
    // 0.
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
    // The complement has to be undone before the case is lowered: an "A" (0x41) arrives as 0xBE,
    // which is outside A-Z.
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

void SendUserAccess(SMyClient& client) {
    UFieldData notice;
    notice.AddField(fldUserAccess, client.access.data(), client.access.size());
    UReplies::Send(client, txUserAccess, notice);
}

// Reads client.access, so the caller must have set the privileges first. Without accUseAnyName the
// name sent is dropped and the nickname stays as it was.
void ApplyUserInformation(CMyApplication& app, SMyClient& client, UFieldData& fields) {
    std::string name = SanitizeNickname(fields.GetText(fldUserName, kLoginFieldMax));
    if (HasPrivilege(client.access, accUseAnyName)) client.nickname = Cut(name, kNicknameMax);
    client.icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    uint32_t options = fields.GetInteger(fldOptions);
    // The options are single bits: a value of 5 refuses messages and turns the automatic response
    // on, but leaves chats allowed.
    client.refusesMessages = (options & 1) != 0;
    client.refusesChats = (options & 2) != 0;
    client.autoReplyOn = (options & 4) != 0;
    // The default text stands in only for an absent field; one that is present but empty gives an
    // empty response. Turning the option off also forgets the earlier text.
    if (client.autoReplyOn) {
        client.autoReply = fields.HasField(fldAutomaticResponse)
                               ? fields.GetText(fldAutomaticResponse, kAutoReplyMax)
                               : std::string(kDefaultAutoReply);
    } else {
        client.autoReply.clear();
    }
    app.NotifyUserChanged(client);
}

// Both failure paths return before accountLogin is stored, and HandleAgreed does nothing beyond
// its reply while that is empty. The successful reply goes out ahead of the privilege and
// agreement notices.
void HandleLogin(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields) {
    client.clientVersion = fields.GetInteger(fldVersion);
    std::string login = LoginOfRequest(fields);
    std::string password = fields.GetText(fldUserPassword, kLoginFieldMax);

    std::string nickname = fields.GetText(fldUserName, kLoginFieldMax);
    int16_t icon = static_cast<int16_t>(fields.GetInteger(fldUserIcon));
    // Both values are needed: a nickname with icon 0 still takes the two-step path through
    // HandleAgreed.
    bool oldClient = !nickname.empty() && icon != 0;
    if (oldClient) nickname = SanitizeNickname(nickname);

    std::optional<SAccountRecord> account;
    // Failure comes in two forms. An error thrown while the account is read is described to the
    // client, while an empty result gets one fixed text that does not tell an unknown login from a
    // wrong password.
    try {
        account = UAccounts::CheckLogin(app.Folder(), login, password);
    } catch (const SError& error) {
        char description[256];
        char identification[32];
        size_t dl = DescribeError(error, description, 255);
        size_t il = IdentifyError(error, identification, 31);
        std::string loginText = Cut(login, 255);
        UReplies::ReplyErrorFormat(request, "Cannot read user \xD2%#s\xD3:\r%#s\r%#s", loginText,
                                   std::string_view(description, dl),
                                   std::string_view(identification, il));
        app.LogForClient(&client, "Login failed");
        app.PlaySound(130);
        return;
    }
    if (!account) {
        UReplies::ReplyError(request, kIncorrectLogin);
        app.LogForClient(&client, "Login failed");
        app.PlaySound(130);
        return;
    }

    UFieldData reply;
    reply.AddInteger(fldVersion, kServerVersion);
    reply.AddInteger(fldServerValue, 0);
    UReplies::Reply(request, reply);

    // The first two are cut to 31 bytes, but accountLogin keeps the whole login because
    // HandleAgreed looks the account up by it.
    client.accountName = Cut(account->name, kNicknameMax);
    client.login = Cut(login, kNicknameMax);
    client.accountLogin = login;

    if (oldClient) {
        client.icon = icon;
        client.access = account->access;
        if (!HasPrivilege(account->access, accUseAnyName)) nickname = account->name;
        client.nickname = Cut(nickname, kNicknameMax);
        app.NotifyUserChanged(client);
        client.loggedIn = true;
        app.LogForClient(&client, "Login successful");
        SendUserAccess(client);
    }

    UFieldData agreement;
    // accNoAgreement wins over an agreement text. With neither, the notice is still sent, without
    // an agreement field.
    if (HasPrivilege(account->access, accNoAgreement)) {
        agreement.AddInteger(fldNoAgreement, 1);
    } else if (const std::string* text = app.Agreement()) {
        agreement.AddText(fldData, *text);
    }
    const std::string& bannerType = app.BannerType();
    // Versions 1 to 150 get the banner inside this notice, 151 and later get a notice of their own
    // from HandleAgreed, and version 0 gets none. A "URL " banner needs a link; the other types
    // need data and add a link if there is one.
    if (client.clientVersion >= 1 && client.clientVersion <= 150 && !bannerType.empty()) {
        const std::string& link = app.BannerLink();
        if (bannerType == "URL ") {
            if (!link.empty()) {
                agreement.AddInteger(fldBannerType, 1);
                agreement.AddText(fldBannerUrl, link);
            }
        } else if (!app.BannerData().empty()) {
            agreement.AddInteger(fldBannerType, OldBannerTypeOf(bannerType));
            agreement.AddText(fldBannerData, app.BannerData());
            if (!link.empty()) agreement.AddText(fldBannerUrl, link);
        }
    }
    UReplies::Send(client, txShowAgreement, agreement);

    if (oldClient) app.LogConnect(client);
}

void HandleAgreed(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData& fields) {
    // The request is answered before anything is checked, so a client without a successful login
    // gets an empty reply and stays logged out.
    UReplies::ReplyEmpty(request);
    if (client.accountLogin.empty()) return;
    // An error here (the account went away between the two requests) is the dispatcher's.
    SAccountRecord account = UAccounts::ReadAccount(app.Folder(), client.accountLogin);
    // Access and the account's name must be in place before ApplyUserInformation, which replaces
    // the nickname only if these privileges allow it.
    client.access = account.access;
    if (!HasPrivilege(account.access, accUseAnyName)) client.nickname = Cut(account.name, kNicknameMax);
    ApplyUserInformation(app, client, fields);
    client.loggedIn = true;
    app.LogForClient(&client, "Login successful");
    SendUserAccess(client);
    app.LogConnect(client);

    const std::string& bannerType = app.BannerType();
    if (client.clientVersion >= 151 && !bannerType.empty()) {
        const std::string& link = app.BannerLink();
        // The data is only tested for presence here: the notice carries the type and the link, not
        // the banner's bytes.
        bool send = bannerType == "URL " ? !link.empty() : !app.BannerData().empty();
        if (send) {
            UFieldData banner;
            banner.AddText(fldBannerType, bannerType);
            if (!link.empty()) banner.AddText(fldBannerUrl, link);
            UReplies::Send(client, txServerBanner, banner);
        }
    }
}

void HandleGetUserNameList(CMyApplication& app, SMyClient&, SRequest& request, UFieldData&) {
    UFieldData reply;
    for (const auto& other : app.Clients()) {
        if (!other->loggedIn || other->nickname.empty()) continue;
        const std::string& nick = other->nickname;
        // An entry is four 16-bit numbers (id, icon, flags, nickname length) followed by the
        // nickname, so "Ann" takes 8 + 3 = 11 bytes. The handlers here cut nicknames to 31 bytes,
        // well within the 255 reserved; a larger kNicknameMax must stay below that.
        uint8_t entry[8 + 255];
        StoreU16(entry, other->userId);
        StoreU16(entry + 2, static_cast<uint16_t>(other->icon));
        StoreU16(entry + 4, other->UserFlags() & (kUserFlagAway | kUserFlagAdmin));
        StoreU16(entry + 6, static_cast<uint16_t>(nick.size()));
        std::copy(nick.begin(), nick.end(), entry + 8);
        reply.AddField(fldUserListEntry, entry, 8 + nick.size());
    }
    UReplies::Reply(request, reply);
}

void HandleUnknown(CMyApplication& app, SMyClient& client, SRequest& request, UFieldData&) {
    UReplies::ReplyError(request, "Unknown transaction type!");
    app.LogForClient(&client, "Received unknown transaction type!");
}

}  // namespace ULoginHandlers
