/*
 * Logs a user in on a control connection and offers the caller requests with replies, one-way
 * posts and lookups in the user list. Start and Post go through Pace before they send, and Request
 * is Start followed by Await. Await waits on the connection by request id, so whatever else
 * arrives meanwhile gathers in the connection's notice queue, where Login later finds the
 * agreement and the privileges. Users fetches the list anew at each call; Sync and FindUser build
 * on it, and Login uses Sync as a barrier.
 */
#include "client/CClientSession.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/CClientError.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"

namespace {

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ErrorTextOf(const STransaction& reply) {
    UFieldData fields(reply.data);
    std::string text = fields.GetText(fldErrorText, 65535);
    if (text.empty()) return "the server refused the request without a reason";
    // The server's texts end some reasons with a carriage return; a trailing newline would
    // leave an empty line on the terminal.
    std::string out = UClientWire::FromWire(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

void CClientSession::Login(const SLoginOptions& options) {
    UFieldData login;
    std::string complemented = options.login;
    // Each byte is inverted, so 'a' (0x61) goes out as 0x9E; an empty login stays empty.
    for (char& c : complemented) c = static_cast<char>(~static_cast<unsigned char>(c));
    login.AddText(fldUserLogin, complemented);
    login.AddText(fldUserPassword, options.password);
    login.AddInteger(fldVersion, options.version);
    Request(txLogin, login, "login refused");

    UFieldData agreed;
    agreed.AddText(fldUserName, options.nick);
    agreed.AddInteger(fldUserIcon, options.icon);
    agreed.AddInteger(fldOptions, 0);
    Request(txAgreed, agreed, "login refused");

    // What the server sent meanwhile: the agreement, then (after txAgreed) our privileges.
    // The privileges come after the txAgreed reply; the user list request of Sync() brings
    // them in.
    Sync();
    // Sync has to come before this scan: its wait for the list reply is what moves the privileges
    // into the notice queue.
    for (const STransaction& t : connection_.Notices()) {
        UFieldData f(t.data);
        if (t.type == txShowAgreement) agreement_ = f.GetText(fldData, 65535);
        if (t.type == txUserAccess) {
            auto bytes = f.FieldBytes(fldUserAccess);
            // At most 8 bytes are taken, the size of access_; a shorter field leaves the remaining
            // bytes as they were.
            std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 8), access_.begin());
        }
    }
    // The login's own notices are not news to the caller; whatever else came meanwhile (a
    // chat line, a broadcast, the server's shutdown notice) stays for the command.
    std::erase_if(connection_.Notices(), [](const STransaction& t) {
        return t.type == txShowAgreement || t.type == txUserAccess;
    });
}

void CClientSession::Pace() {
    CRequestPacer::Clock::time_point now = CRequestPacer::Clock::now();
    CRequestPacer::Clock::duration delay = pacer_.Delay(now);
    if (delay > CRequestPacer::Clock::duration::zero()) {
        if (pauseNote_) pauseNote_(std::chrono::ceil<std::chrono::seconds>(delay).count());
        std::this_thread::sleep_for(delay);
        // The clock is read again after the sleep so that the pacer records when the request
        // really goes out, not when the wait began.
        now = CRequestPacer::Clock::now();
    }
    pacer_.Sent(now);
}

uint32_t CClientSession::Start(uint16_t type, UFieldData& fields) {
    Pace();
    return connection_.Send(type, fields);
}

CClientSession::SReply CClientSession::Await(uint32_t id) {
    STransaction reply = connection_.WaitForReply(id, timeoutMs_);
    SReply r;
    if (reply.errorCode != 0) {
        r.ok = false;
        r.errorText = ErrorTextOf(reply);
    } else {
        // Fields are filled only on success; after an error reply the caller has ok false and
        // errorText instead.
        r.fields.SetBuffer(std::move(reply.data));
    }
    return r;
}

UFieldData CClientSession::Request(uint16_t type, UFieldData& fields, const std::string& what) {
    SReply r = Await(Start(type, fields));
    if (!r.ok) FailRefused(what.empty() ? r.errorText : what + ": " + r.errorText);
    // The move is spelled out because a member of a local is not moved by a plain return.
    return std::move(r.fields);
}

void CClientSession::Post(uint16_t type, UFieldData& fields) {
    Pace();
    connection_.Send(type, fields);
}

std::vector<UClientWire::SUserEntry> CClientSession::Sync() { return Users(); }

std::vector<UClientWire::SUserEntry> CClientSession::Users() {
    UFieldData none;
    UFieldData reply = Request(txGetUserNameList, none);
    std::vector<UClientWire::SUserEntry> users;
    // Field positions count from 1. Fields with another id and entries that do not decode are
    // passed over, so the list may be shorter than the field count.
    for (uint32_t i = 1; i <= reply.GetFieldCount(); ++i) {
        if (reply.GetFieldIdAt(i) != fldUserListEntry) continue;
        if (auto e = UClientWire::DecodeUserEntry(reply.FieldBytesAt(i))) users.push_back(*e);
    }
    return users;
}

UClientWire::SUserEntry CClientSession::FindUser(const std::string& nickUtf8) {
    std::string wire = UClientWire::ToWire(nickUtf8);
    auto users = Users();
    for (const auto& u : users)
        if (u.nick == wire) return u;
    std::vector<UClientWire::SUserEntry> loose;
    for (const auto& u : users)
        if (LowerAscii(u.nick) == LowerAscii(wire)) loose.push_back(u);
    // A looser match counts only when it is unique: with "Bob" and "BOB" connected, "bob" is
    // refused, while "Bob" was already returned by the exact pass.
    if (loose.size() == 1) return loose.front();
    if (loose.size() > 1)
        FailRefused("more than one user is called \"" + nickUtf8 + "\" (letter case aside)");
    FailRefused("no user called \"" + nickUtf8 + "\" is connected");
}
