// CClientLink: corvane-client's end of one TCP connection to the server (the control
// connection or a transfer connection), plain or through TLS.
//
// Through TLS the link does the handshake in Open, verifying the server's certificate
// against the trusted certificates of its context (the system's store, or --cafile) and
// the host name (or address) the user gave; a failure throws a connection error (exit 3)
// that names the reason ("certificate verify failed: self-signed certificate"). There is no
// way to skip the verification.
//
// The socket is non-blocking; the callers wait with poll on Fd() as they did on a plain
// socket, and ask HasBuffered() first, since TLS may have decoded more than they read.
// Encode/Flush separate taking bytes from sending them, so a caller can watch another socket
// while it waits to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CTlsContext;
class CTlsSession;

class CClientLink {
public:
    CClientLink();
    ~CClientLink();
    CClientLink(const CClientLink&) = delete;
    CClientLink& operator=(const CClientLink&) = delete;

    // Connects to host:port within timeoutMs; with `tls`, shakes hands and verifies the
    // server. Throws a connection error naming the host and the reason.
    // From `source` (host order) when it is not 0.
    void Open(const std::string& host, uint16_t port, const std::shared_ptr<CTlsContext>& tls,
              int timeoutMs, uint32_t source = 0);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    bool IsSecure() const { return session_ != nullptr; }
    // The TLS version and cipher, "TLSv1.3 TLS_AES_128_GCM_SHA256" (empty when plain).
    std::string SecurityText() const;

    // Bytes to send, taken at once (encoded when through TLS).
    void Encode(const uint8_t* data, size_t count);
    // Sends what waits as far as the socket takes it; true when nothing waits any more.
    // Throws when the connection broke.
    bool Flush();
    // Encode and Flush, waiting up to timeoutMs for the socket each time it is full.
    void SendAll(const uint8_t* data, size_t count, int timeoutMs);

    // Plaintext already decoded and not yet read.
    bool HasBuffered() const { return head_ < plain_.size(); }
    // Reads without waiting: > 0 bytes read, 0 the server closed the connection, -1 nothing
    // now (poll Fd() for more). Throws when the connection broke or TLS failed.
    long ReadSome(uint8_t* dest, size_t capacity);

private:
    // Reads the socket once into plain_; false at its end.
    bool Fill();
    [[noreturn]] void FailTls(const std::string& what);

    int fd_ = -1;
    std::string where_;
    std::unique_ptr<CTlsSession> session_;
    std::vector<uint8_t> out_;  // bytes for the socket, from outHead_ on
    size_t outHead_ = 0;
    std::vector<uint8_t> plain_;  // decoded, from head_ on
    size_t head_ = 0;
};
