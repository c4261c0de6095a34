// One control connection of a client, from accept to the end of the connection.
//
// Times are whole seconds of the uptime clock, read once per pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/UTransactConn.h"
#include "support/SRateWindow.h"

// User flags as fldUserFlags carries them.
enum : uint16_t {
    kUserFlagAway = 1,
    kUserFlagAdmin = 2,  // holds the disconnect privilege
    kUserFlagRefusesMessages = 4,
    kUserFlagRefusesChats = 8,
    // What other users see in away notices, user lists and rooms: the refusals are told only
    // to whoever the user refuses.
    kPublicUserFlags = kUserFlagAway | kUserFlagAdmin,
};

struct SMyClient {
    SMyClient();
    ~SMyClient();
    SMyClient(const SMyClient&) = delete;
    SMyClient& operator=(const SMyClient&) = delete;

    std::unique_ptr<UTransactConn> connection;
    std::array<uint8_t, 8> access{};  // privilege set of the account, copied at login
    uint32_t address = 0;             // peer's IPv4 address as a big-endian number
    uint16_t userId = 0;              // never 0
    int16_t icon = 0;
    std::string nickname;     // at most 31 bytes
    std::string accountName;  // at most 31 bytes
    std::string login;        // at most 31 bytes, lowered
    // The whole lowered login the account was found by (up to 32 bytes): the account lookups
    // after login use it, never the cut copy above, which can name another account.
    std::string accountLogin;
    uint32_t lastActivity = 0;
    // Anti-spam state of private messages (started at the accept), chat (the count is the
    // volume of sent lines in bytes) and client information requests; the last text's
    // checksum and how often it came in a row.
    SRateWindow messages;
    SRateWindow chat;
    SRateWindow info;
    uint32_t lastChecksum = 0;
    uint32_t repeatCount = 0;
    // Requests of any type in the current 60-second window (the request flood limit).
    SRateWindow requests;
    uint32_t clientVersion = 0;
    bool refusesMessages = false;
    bool refusesChats = false;
    bool autoReplyOn = false;
    std::string autoReply;  // at most 127 bytes
    bool loggedIn = false;
    // Work for one of the client's requests runs off the loop (a password check): its later
    // requests wait in the connection, in order, until the work is done (CServer::
    // ResumeRequests).
    bool requestsHeld = false;
    bool away = false;

    // Arrival order in the client list (the pass visits clients in this order).
    uint64_t sequence = 0;
    // Accepted on the secure port (TLS).
    bool secure = false;

    // Inline: every notice to everybody asks it of every client.
    bool HasHandshake() const { return connection && connection->HandshakeDone(); }
    // The four user flags (away, administrator, refusals).
    uint16_t UserFlags() const;
    // UserFlags() & kPublicUserFlags.
    uint16_t PublicFlags() const { return UserFlags() & kPublicUserFlags; }
    // The address as "a.b.c.d".
    std::string AddressText() const;
};

// How the client's connection is protected: "TLSv1.3 TLS_AES_128_GCM_SHA256" on the secure
// port once its handshake is over, empty on the plain port.
std::string SecurityText(const SMyClient& client);
