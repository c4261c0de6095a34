// CControlConnection: corvane-client's end of a control connection. It connects, does the
// 12-byte handshake ("TRTP" "CRVN" 1 2, answered by "TRTP" and a 0), sends requests and takes
// the transactions the server sends back: replies to its requests and notices of its own.
//
// One socket, plain or through TLS (CClientLink); every wait is bounded by poll with the time-out
// the caller gives, so the client never hangs on a server that went quiet. Parts of a transaction
// are joined by id (the server sends one part each, but the format allows more); a transaction
// announcing more than kMaxTransactionBytes, or unfinished ones holding more together, is a
// protocol failure, so hostile sizes cannot make it allocate without end.
//
// Failures (refused connection, a handshake refused, a closed socket, a time-out, bytes that
// break the format) throw CClientError with EClientFailure::kConnection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/CClientLink.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldData.h"

// The server's address as the command line gives it: HOST, HOST:PORT, or
// corvanes://HOST[:PORT] for the secure port.
struct SServerAddress {
    std::string host;
    uint16_t port = 5500;  // the transfer port is the next one
    bool secure = false;   // TLS on the secure port (its default: the plain one + 100)
    uint32_t source = 0;   // the local IPv4 address to connect from, host order (0: any; benches)
};
constexpr uint16_t kDefaultPort = 5500;
constexpr uint16_t kDefaultSecurePort = 5600;
// Parses HOST[:PORT] or corvanes://HOST[:PORT] (with a "/" after it allowed); `secure` (the
// --tls option) makes the plain form secure too. Throws a usage error for an empty host or a
// bad port.
SServerAddress ParseServerAddress(const std::string& text, bool secure = false);

// A connected TCP socket to the host and port (IPv4, as the protocol carries 4-byte
// addresses). Throws a connection error naming the host when it cannot connect in time.
// From `source` (host order) when it is not 0.
int ConnectTcp(const std::string& host, uint16_t port, int timeoutMs, uint32_t source = 0);

class CControlConnection {
public:
    // Largest transaction accepted from the server: a folder listing of many thousand names
    // stays far below; anything bigger is treated as a broken stream.
    static constexpr uint32_t kMaxTransactionBytes = 16 * 1024 * 1024;

    CControlConnection() = default;
    ~CControlConnection();
    CControlConnection(const CControlConnection&) = delete;
    CControlConnection& operator=(const CControlConnection&) = delete;

    // Connects and does the handshake; through TLS with `tls` (a client's context), which
    // the transfer connections then share (they resume its session).
    void Open(const SServerAddress& address, int timeoutMs,
              std::shared_ptr<CTlsContext> tls = nullptr);
    // Ends the connection; what it had read and not yet taken goes with it, so that Open may
    // be called again for a fresh one.
    void Close();
    bool IsOpen() const { return link_.IsOpen(); }
    int Fd() const { return link_.Fd(); }
    const SServerAddress& Address() const { return address_; }
    const std::shared_ptr<CTlsContext>& Tls() const { return tls_; }
    const CClientLink& Link() const { return link_; }

    // Sends a request with the fields; returns its id.
    uint32_t Send(uint16_t type, UFieldData& fields);

    // The next whole transaction from the server, waiting at most timeoutMs (-1: no limit);
    // none when the time passed. A closed connection throws.
    std::optional<STransaction> Receive(int timeoutMs);

    // Waits for the reply to request `id`; every other transaction that arrives meanwhile is
    // queued in Notices(). Throws a connection error after timeoutMs.
    STransaction WaitForReply(uint32_t id, int timeoutMs);

    // Transactions that arrived while a reply was awaited, oldest first.
    std::deque<STransaction>& Notices() { return notices_; }

private:
    // Reads what the socket has; false when the peer closed.
    bool ReadSome();
    // Takes one whole transaction out of the buffer, if there is one.
    std::optional<STransaction> TakeBuffered();

    CClientLink link_;
    std::shared_ptr<CTlsContext> tls_;
    SServerAddress address_;
    uint32_t lastId_ = 0;
    std::vector<uint8_t> in_;
    // Parts joined so far, by (isReply, id).
    struct SPartial {
        STransaction t;
        bool isReply = false;
    };
    std::vector<SPartial> partial_;
    std::deque<STransaction> notices_;
};
