// CTlsSession: one TLS connection, the server's or a client's side, made by a CTlsContext.
//
// OpenSSL runs over byte buffers of ours instead of a socket: Feed gives it what came from
// the peer and takes the plaintext out, Write encodes plaintext, and everything it has for
// the peer (records, a handshake's answer, alerts, session tickets) waits in TakeWire. So it
// never blocks and never makes a system call; the handshake moves on as the peer's bytes come
// in, driven by whoever owns the socket (a transport's filter, CTlsStreamFilter; the client's
// blocking loop).
//
// Failures never throw: bytes that are not TLS, a failed verification or a broken record make
// HasFailed() true with a reason, after which the session takes nothing more (its alert, if
// any, still waits in TakeWire).
//
// Memory: OpenSSL gives its read and write buffers back while the connection is idle
// (SSL_MODE_RELEASE_BUFFERS) and the session keeps no buffer of its own between calls, so an
// idle connection holds little more than its session's keys.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CTlsContext;
struct ssl_st;

class CTlsSession {
public:
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // Bytes from the peer, in order, cut anywhere; the plaintext they complete is appended to
    // `plain`.
    void Feed(std::span<const uint8_t> wire, std::vector<uint8_t>& plain);
    // Plaintext for the peer, encoded at once (OpenSSL cuts it into records of at most
    // 16 KiB). Before the handshake ends it is held and encoded when it does; after a
    // failure or Close() it is dropped.
    void Write(std::span<const uint8_t> plain);
    // Everything encoded for the peer since the last call, in order.
    std::vector<uint8_t> TakeWire() { return std::move(wire_); }
    bool HasWire() const { return !wire_.empty(); }
    // Ends our direction cleanly: the closing message goes to the wire.
    void Close();

    bool IsEstablished() const { return established_ && !failed_; }
    bool HasFailed() const { return failed_; }
    // Why ("TLS failed in the handshake: wrong version number"); empty while nothing failed.
    const std::string& Failure() const { return failure_; }
    // The peer ended its direction cleanly (close_notify): no more plaintext comes.
    bool PeerClosed() const { return peerClosed_; }

    // After the handshake: the protocol version ("TLSv1.3") and the cipher suite
    // ("TLS_AES_128_GCM_SHA256"); empty before.
    std::string Version() const;
    std::string Cipher() const;
    // The handshake resumed an earlier session.
    bool IsResumed() const;

private:
    friend class CTlsContext;
    friend struct STlsBio;
    CTlsSession(std::shared_ptr<CTlsContext> context, ssl_st* ssl, bool server);

    // Moves the handshake on and decodes what arrived into `plain`.
    void Drive(std::vector<uint8_t>* plain);
    void Fail(int result, const char* during);

    std::shared_ptr<CTlsContext> context_;
    ssl_st* ssl_;
    bool server_;
    bool established_ = false;
    bool failed_ = false;
    bool closed_ = false;
    bool peerClosed_ = false;
    std::string failure_;
    std::span<const uint8_t> input_;  // the peer's bytes of the current Feed, not yet read
    std::vector<uint8_t> wire_;       // encoded, not yet taken
    std::vector<uint8_t> held_;       // plaintext written before the handshake ended
};
