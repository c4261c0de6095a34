// The commands of administrators: accounts, disconnecting users and information on them.
//
// Logins travel with every byte complemented (XOR 0xFF), except in the read-account request,
// which carries the plain login. Privilege names are those of corvane-admin ("DeleteFiles",
// any letter case, "acc" prefix optional), or the sets "all", "none" and "guest".
#include <algorithm>

#include "accounts/UAccess.h"
#include "client/CClientError.h"
#include "client/UClientCommands.h"
#include "client/UClientWire.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace {

using UClientWire::FromWire;
using UClientWire::JsonString;
using UClientWire::ToWire;

// Works on bytes already in wire form, so ToWire has to run first. 'a' (0x61) becomes 0x9E, and a
// second pass restores it.
std::string Complemented(std::string wire) {
    for (char& ch : wire) ch = static_cast<char>(~static_cast<unsigned char>(ch));
    return wire;
}

// A list of privileges applied to `start`; an unknown item is a usage error.
SAccessSet ParseAccess(const std::string& text, SAccessSet start) {
    std::string bad;
    std::optional<SAccessSet> set = ApplyPrivilegeList(text, start, &bad);
    if (!set)
        FailUsage("unknown privilege \"" + bad +
                  "\" (names as corvane-admin privileges lists them, a bit number 0 to 63, "
                  "all, none or guest)");
    return *set;
}

// A list replaces the set unless every item is a change ("+X" or "-X").
SAccessSet AccessFor(const std::string& text, const SAccessSet& current) {
    // An empty list is no change, so it is applied to an empty set.
    bool onlyChanges = !text.empty();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(", ", pos);
        if (end == std::string::npos) end = text.size();
        // In "+A, -B" the comma and the space are both separators; the empty item between them has
        // end == pos and is passed over.
        if (end > pos && text[pos] != '+' && text[pos] != '-') onlyChanges = false;
        pos = end + 1;
    }
    // "+A,-B" adjusts the current set, while "+A,B" starts from no privileges because B has no
    // sign.
    return ParseAccess(text, onlyChanges ? current : SAccessSet{});
}

// A missing or short field leaves the remaining privileges off, and bytes beyond the set's size
// are ignored.
SAccessSet AccessOf(const UFieldData& f) {
    SAccessSet set{};
    auto bytes = f.FieldBytes(fldUserAccess);
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), set.size()), set.begin());
    return set;
}

// Returns the password in wire form. --no-password wins over the other sources and gives an empty
// string.
std::string NewPassword(SCommandContext& c, const std::string& login) {
    std::optional<std::string> file = c.options.Value("new-password-file");
    if (c.options.noPassword) return std::string();
    bool given = file || (c.env.getenv && c.env.getenv("CORVANE_NEW_PASSWORD"));
    // Without a source or a terminal there is nobody to ask, so this stops with the list of
    // choices instead of prompting.
    if (!given && !c.env.inIsTerminal)
        FailUsage("no password for " + login +
                  ": use --new-password-file FILE, CORVANE_NEW_PASSWORD, a terminal, or "
                  "--no-password");
    return ToWire(ReadPassword(c.env, file, "CORVANE_NEW_PASSWORD",
                               "New password for " + login + ": ", true));
}

// What the server tells about a stored account. The name stays in wire form so that AccountSet can
// send it back unchanged.
struct SAccountView {
    std::string name;  // wire
    bool hasPassword = false;
    SAccessSet access{};
};

// Sends the login without Complemented, unlike the requests that create, change or delete an
// account. A refusal throws out of Request, so a returned view comes from a successful reply.
SAccountView ReadAccount(SCommandContext& c, const std::string& loginUtf8) {
    UFieldData f;
    f.AddText(fldUserLogin, ToWire(loginUtf8));
    UFieldData r = c.session.Request(txGetUser, f, "cannot read the account " + loginUtf8);
    SAccountView v;
    v.name = r.GetText(fldUserName);
    // Only the presence of the field counts; its content is not used.
    v.hasPassword = r.HasField(fldUserPassword);
    v.access = AccessOf(r);
    return v;
}

void AccountShow(SCommandContext& c) {
    SAccountView v = ReadAccount(c, c.args[0]);
    std::string name = FromWire(v.name);
    if (c.options.json) {
        std::string list;
        for (int bit = 0; bit < kAccessBitCount; ++bit) {
            if (!HasPrivilege(v.access, bit)) continue;
            // A bit that is set but has no known name is listed by its number, so the output
            // leaves out no privilege.
            const SPrivilegeInfo* info = FindPrivilege(bit);
            list += (list.empty() ? "" : ",") +
                    JsonString(info ? std::string(info->name) : std::to_string(bit));
        }
        c.Print("{\"login\":" + JsonString(c.args[0]) + ",\"name\":" + JsonString(name) +
                ",\"password\":" + (v.hasPassword ? "true" : "false") + ",\"privileges\":[" + list +
                "]}");
        return;
    }
    c.Print("Login:      " + c.args[0]);
    c.Print("Name:       " + name);
    c.Print(std::string("Password:   ") + (v.hasPassword ? "set" : "none"));
    c.Print("Privileges: " + DescribePrivileges(v.access));
}

// Creating and changing an account use the same four fields and differ only in the type. The name
// and password have to be in wire form already, while the login is UTF-8 and is converted here.
// The reply's fields are not needed, since a refusal throws.
void SendAccount(SCommandContext& c, uint16_t type, const std::string& login,
                 const std::string& nameWire, const std::string& passwordWire,
                 const SAccessSet& access, const std::string& what) {
    UFieldData f;
    f.AddText(fldUserName, nameWire);
    f.AddText(fldUserLogin, Complemented(ToWire(login)));
    f.AddText(fldUserPassword, passwordWire);
    f.AddBytes(fldUserAccess, access);
    c.session.Request(type, f, what);
}

void AccountAdd(SCommandContext& c) {
    const std::string& login = c.args[0];
    std::string name = ToWire(c.options.Value("name").value_or(login));
    SAccessSet access = GuestPrivileges();
    if (auto text = c.options.Value("privileges")) access = AccessFor(*text, GuestPrivileges());
    std::string password = NewPassword(c, login);
    SendAccount(c, txNewUser, login, name, password, access, "cannot create the account " + login);
}

void AccountSet(SCommandContext& c) {
    const std::string& login = c.args[0];
    SAccountView v = ReadAccount(c, login);
    std::string name = v.name;
    if (auto n = c.options.Value("name")) name = ToWire(*n);
    SAccessSet access = v.access;
    if (auto text = c.options.Value("privileges")) access = AccessFor(*text, v.access);
    // One zero byte keeps the stored password.
    std::string password(1, '\0');
    bool change = c.options.Value("new-password-file") || c.options.noPassword ||
                  (c.env.getenv && c.env.getenv("CORVANE_NEW_PASSWORD"));
    if (change) password = NewPassword(c, login);
    SendAccount(c, txSetUser, login, name, password, access, "cannot modify the account " + login);
}

// account passwd LOGIN: a new password only (as corvane-admin's command of that name); it
// comes from --new-password-file, CORVANE_NEW_PASSWORD or the prompt, or is none with
// --no-password.
void AccountPasswd(SCommandContext& c) {
    const std::string& login = c.args[0];
    SAccountView v = ReadAccount(c, login);
    std::string password = NewPassword(c, login);
    SendAccount(c, txSetUser, login, v.name, password, v.access,
                "cannot change the password of " + login);
}

void AccountRm(SCommandContext& c) {
    UFieldData f;
    f.AddText(fldUserLogin, Complemented(ToWire(c.args[0])));
    c.session.Request(txDeleteUser, f, "cannot delete the account " + c.args[0]);
}

// The value of "Label:   value" in an information text.
std::string InfoLine(const std::string& text, const std::string& label) {
    size_t at = text.find(label + ":");
    if (at == std::string::npos) return std::string();
    // For "Account:  bob" the label ends at 7, the search starts at 8 and the value begins at 10.
    size_t start = text.find_first_not_of(' ', at + label.size() + 1);
    size_t end = text.find('\n', at);
    // An empty value followed by a newline passes this test with start equal to end, and the
    // substr below then returns an empty string.
    if (start == std::string::npos || start > end) return std::string();
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The protocol cannot list stored accounts; this lists the accounts of the users on now,
// from their information texts.
void AccountList(SCommandContext& c) {
    auto users = c.session.Users();
    // All requests go out before the first reply is awaited, so the listing does not spend a round
    // trip on each user. ids[i] belongs to users[i], and the second loop depends on that order.
    std::vector<uint32_t> ids;
    for (const auto& u : users) {
        UFieldData f;
        f.AddInteger(fldUserId, u.id);
        ids.push_back(c.session.Start(txGetClientInfoText, f));
    }
    for (size_t i = 0; i < users.size(); ++i) {
        CClientSession::SReply r = c.session.Await(ids[i]);
        if (!r.ok) FailRefused("cannot list the accounts in use: " + r.errorText);
        std::string text = FromWire(r.fields.GetText(fldData, 65535));
        std::string login = InfoLine(text, "Account");
        std::string name = InfoLine(text, "Name");
        std::string nick = FromWire(users[i].nick);
        if (c.options.json) {
            c.Print("{\"login\":" + JsonString(login) + ",\"name\":" + JsonString(name) +
                    ",\"id\":" + std::to_string(users[i].id) + ",\"nick\":" + JsonString(nick) +
                    "}");
        } else {
            char head[96];
            // Pads the login and the name into columns, 42 characters when both fit. The nickname
            // is appended outside the buffer, so its length does not matter here.
            std::snprintf(head, sizeof head, "%-16s %-24s ", login.c_str(), name.c_str());
            c.Print(std::string(head) + "(on as " + nick + ")");
        }
    }
}

void Kick(SCommandContext& c) {
    UClientWire::SUserEntry target = c.session.FindUser(c.args[0]);
    uint32_t kind = 0;
    if (auto ban = c.options.Value("ban")) {
        if (*ban == "temporary")
            kind = 1;
        else if (*ban == "permanent")
            kind = 2;
        else
            FailUsage("--ban takes temporary or permanent");
    }
    UFieldData f;
    f.AddInteger(fldUserId, target.id);
    f.AddInteger(fldOptions, kind);
    if (auto reason = c.options.Value("reason")) f.AddText(fldData, ToWire(*reason));
    UFieldData r = c.session.Request(txDisconnectUser, f, "cannot disconnect " + c.args[0]);
    // A permanent ban says how many other connections from the address it closed.
    const std::string said = FromWire(r.GetText(fldData, 65535));
    if (said.empty()) return;
    c.Print(c.options.json ? "{\"text\":" + JsonString(said) + "}" : said);
}

void UserInfo(SCommandContext& c) {
    UClientWire::SUserEntry target = c.session.FindUser(c.args[0]);
    UFieldData f;
    f.AddInteger(fldUserId, target.id);
    UFieldData r =
        c.session.Request(txGetClientInfoText, f, "cannot get information on " + c.args[0]);
    std::string text = FromWire(r.GetText(fldData, 65535));
    if (c.options.json) {
        // The nickname comes from the reply, not from the user list or the argument, which may
        // differ in letter case. The text keeps its trailing newlines here, while the plain output
        // drops them.
        c.Print("{\"id\":" + std::to_string(target.id) +
                ",\"nick\":" + JsonString(FromWire(r.GetText(fldUserName))) +
                ",\"text\":" + JsonString(text) + "}");
        return;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    c.Print(text);
}

}  // namespace

std::vector<SClientCommand> AdminCommands() {
    return {
        {"account list", "", 0, 0, "list the accounts of the users who are on", AccountList},
        {"account show", "LOGIN", 1, 1, "show an account", AccountShow},
        {"account add", "LOGIN [--name N] [--privileges LIST]", 1, 1, "create an account",
         AccountAdd},
        {"account set", "LOGIN [--name N] [--privileges LIST]", 1, 1, "change an account",
         AccountSet},
        {"account passwd", "LOGIN", 1, 1, "give an account a new password", AccountPasswd},
        {"account rm", "LOGIN", 1, 1, "delete an account (also: account remove)", AccountRm},
        {"kick", "NICK [--ban temporary|permanent]", 1, 1, "disconnect a user", Kick},
        {"userinfo", "NICK", 1, 1, "show what a user is doing", UserInfo},
    };
}
