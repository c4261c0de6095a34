// CTlsStreamFilter: a TLS session (CTlsSession) as a transport's stream filter, so that a
// connection on a secure port carries the same sessions, transactions and transfers as one
// on a plain port: its owner reads and writes plaintext, and the handshake goes on inside the
// transport's reads without the owner.
//
// A peer whose bytes are not TLS (plain text, the native handshake, a web request to the
// wrong port), or that fails the handshake, ends the stream: the owner hears
// msgConnectionClosed, and Failure() says why, once. The peer's clean close ends it too.
// A handshake's flight is sent at once (UTransport::FlushNow), neither at the round's end nor
// held back by the flush pacer.
#pragma once

#include <memory>
#include <string>

#include "net/CStreamFilter.h"
#include "net/CTlsSession.h"

class CTlsStreamFilter final : public CStreamFilter {
public:
    explicit CTlsStreamFilter(std::unique_ptr<CTlsSession> session)
        : session_(std::move(session)) {}

    bool Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) override;
    void Encode(std::vector<std::vector<uint8_t>>& plain) override;
    void Close() override;
    void Attached() override { Ship(); }

    CTlsSession& Session() const { return *session_; }
    // Why the stream ended: empty when it did not fail.
    const std::string& Failure() const { return session_->Failure(); }
    // The handshake is over.
    bool IsEstablished() const { return session_->IsEstablished(); }

private:
    // Hands what the session has for the socket to the transport.
    void Ship();

    std::unique_ptr<CTlsSession> session_;
};

class UTransport;
class CTlsContext;

namespace UTlsTransport {

// The TLS filter of a transport, or none (a plain connection, another filter).
CTlsStreamFilter* Of(const UTransport& transport);

}  // namespace UTlsTransport
