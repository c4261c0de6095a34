// CClientSession: a logged-in user on a control connection, as corvane-client sees it.
//
// Login is the two-step form of a current client: txLogin with the login (every byte
// complemented on the wire), the password and our version, answered by a reply and by the
// agreement (txShowAgreement); then txAgreed with the nickname, icon and options, after which
// the server sends our privilege set (txUserAccess) and tells the others we are here.
//
// Request() sends one request and waits for its reply: an error reply (error code non-zero)
// throws a refusal carrying the server's text, converted to UTF-8. Transactions the server
// sends on its own while we wait (chat lines, messages, user changes) are kept in the
// connection's notice queue for the caller, in arrival order.
//
// The session owns nothing but its view of the login; the caller owns the connection and
// keeps it live while the session is used.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/CControlConnection.h"
#include "client/CRequestPacer.h"
#include "client/UClientWire.h"
#include "protocol/UFieldData.h"

struct SLoginOptions {
    std::string login;     // wire form; empty logs in as the guest account
    std::string password;  // wire form, at most 32 bytes are used by the server
    std::string nick;      // wire form; the server keeps the account's name unless we may choose
    uint16_t icon = 0;
    // The version we announce. From 151 on the server sends the banner after txAgreed; from
    // 15 on it lists news in the current form.
    uint32_t version = 151;
};

class CClientSession {
public:
    // Default wait for a reply; --timeout changes it.
    static constexpr int kDefaultTimeoutMs = 30000;

    explicit CClientSession(CControlConnection& connection, int timeoutMs = kDefaultTimeoutMs)
        : connection_(connection), timeoutMs_(timeoutMs) {}

    // Logs in; a refusal ("Incorrect login.") throws with the server's text.
    void Login(const SLoginOptions& options);

    // Sends a request and returns the reply's fields; an error reply throws a refusal whose
    // message is `what` (when given), a colon and the server's text.
    UFieldData Request(uint16_t type, UFieldData& fields, const std::string& what = "");
    // Sends a request that has no reply.
    void Post(uint16_t type, UFieldData& fields);
    // Sends a request and returns its id without waiting (replies collected with Await).
    uint32_t Start(uint16_t type, UFieldData& fields);
    // The reply to a request sent with Start: ok and fields, or the error text.
    struct SReply {
        bool ok = true;
        std::string errorText;  // UTF-8
        UFieldData fields;
    };
    SReply Await(uint32_t id);

    // Makes sure every request sent so far has been handled by the server: requests are
    // handled in order, so the reply to a user-list request means the ones before are done.
    // Returns the user list it fetched.
    std::vector<UClientWire::SUserEntry> Sync();

    std::vector<UClientWire::SUserEntry> Users();
    // The connected user with that nickname (UTF-8; exact first, then ignoring ASCII case).
    // A refusal names the nickname when there is none.
    UClientWire::SUserEntry FindUser(const std::string& nickUtf8);

    // Every request is paced (CRequestPacer) so that a long run stays inside the server's
    // request flood rule; `note` is told of each pause in whole seconds (for a line on
    // standard error).
    void SetPauseNote(std::function<void(long seconds)> note) { pauseNote_ = std::move(note); }

    CControlConnection& Connection() { return connection_; }
    int TimeoutMs() const { return timeoutMs_; }
    const std::array<uint8_t, 8>& Access() const { return access_; }
    // The agreement text the server showed at login (wire form; empty when none).
    const std::string& Agreement() const { return agreement_; }

private:
    void Pace();

    CRequestPacer pacer_;
    std::function<void(long seconds)> pauseNote_;
    CControlConnection& connection_;
    int timeoutMs_;
    std::array<uint8_t, 8> access_{};
    std::string agreement_;
};
