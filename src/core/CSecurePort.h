// CSecurePort: the secure (TLS) pair of listeners, the control port and its transfer port
// (the next one), and the certificate they serve.
//
// Settings (Settings.conf): "tls" on or off, "tls.port" (0: the plain port + 100), and the
// files "tls.cert" (the chain, PEM) and "tls.key" (PEM, readable by the server's user only).
// Every connection accepted on either port gets a TLS filter from the pair in force, so the
// sessions and transfers above see plaintext as on the plain ports.
//
// Reload (SIGHUP): the pair is loaded again; connections that are up keep the one they
// started with, new ones get the new one, and session tickets issued before stay valid. A
// pair that does not load keeps the old one in force, and the log says why. Turning "tls" on
// opens the listeners, turning it off closes them (connections that are up stay).
//
// The log lines go to the `log` callbacks as Mac OS Roman-free ASCII text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/UMessageQueue.h"

class CServerSettings;
class CTlsContext;
class UTransactConn;
class UTransport;

class CSecurePort {
public:
    using CLog = std::function<void(const std::string&)>;

    CSecurePort();
    ~CSecurePort();
    CSecurePort(const CSecurePort&) = delete;
    CSecurePort& operator=(const CSecurePort&) = delete;

    // The secure control port the settings name, for a server whose plain port is `port`.
    static uint16_t PortFor(const CServerSettings& settings, uint16_t port);

    // At start and on reload: takes the settings. Loads the pair (when "tls" is on), opens or
    // closes the listeners; `now` (seconds since 1970) tells whether the certificate expired.
    // Listeners get their events through handler/context.
    // Relative file names are taken from `folder` (the server folder).
    void Apply(const CServerSettings& settings, const std::string& folder, uint16_t plainPort,
               int64_t now, MessageHandler handler, void* context, const CLog& log);
    void Close();

    UTransactConn* Listener() const { return listener_.get(); }
    UTransport* TransferListener() const { return transferListener_.get(); }
    uint16_t Port() const { return port_; }
    const std::shared_ptr<CTlsContext>& Context() const { return context_; }

private:
    // Loads the pair; on failure the one in force stays and the log says why.
    bool LoadPair(const std::string& cert, const std::string& key, int64_t now, const CLog& log);

    std::shared_ptr<CTlsContext> context_;
    std::unique_ptr<UTransactConn> listener_;
    std::unique_ptr<UTransport> transferListener_;
    uint16_t port_ = 0;
};
