// CTlsContext: the TLS settings that every connection of one side shares (OpenSSL's SSL_CTX):
// for the server, its certificate chain and private key; for a client, the certificates it
// trusts. Connections are made from it as sessions (CTlsSession); each keeps the context it was
// made from alive, so a server that loads a new pair (the operator's reload) swaps its
// context while the connections made from the old one go on with it.
//
// The protocol: TLS 1.2 and 1.3 only; for 1.2 the ECDHE suites with AES-GCM or ChaCha20
// (forward secrecy, authenticated encryption), 1.3's own suites; no renegotiation, no
// compression; session resumption on (tickets, and a bounded cache of 1.2 sessions).
//
// Failures to load never throw: the factory returns none and says why, in words an operator
// can act on (the file, and what is wrong with it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CTlsSession;
struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_st;

class CTlsContext : public std::enable_shared_from_this<CTlsContext> {
public:
    // The server's side: the certificate chain file (PEM, the server's own certificate first,
    // then the intermediates) and its private key file (PEM). Refused: a file that cannot be
    // read or parsed, a key that does not match the certificate, and a key file that others
    // may read or write (its mode grants anything to "other").
    static std::shared_ptr<CTlsContext> LoadServer(const std::string& chainFile,
                                                   const std::string& keyFile, std::string& reason);
    // A client's side: it trusts the certificates of caFile (PEM) when given, else the
    // system's store. Verification of the peer is always on.
    // It keeps the last session the server gave it and offers it on the next connection (a
    // client's context talks to one server: its transfer connections resume the control
    // connection's session instead of paying for a full handshake).
    static std::shared_ptr<CTlsContext> NewClient(const std::string& caFile, std::string& reason);
    ~CTlsContext();
    CTlsContext(const CTlsContext&) = delete;
    CTlsContext& operator=(const CTlsContext&) = delete;

    bool IsServer() const { return server_; }
    // A new connection's session: the server side waits for the peer's hello; the client side
    // has its hello ready to send at once and checks the peer's certificate against `host`
    // (a name or a dotted address).
    std::unique_ptr<CTlsSession> NewServerSession();
    std::unique_ptr<CTlsSession> NewClientSession(const std::string& host);

    // The server certificate's subject (one line) and the end of its validity (seconds since
    // 1970); "" and 0 for a client's context.
    const std::string& Subject() const { return subject_; }
    int64_t NotAfter() const { return notAfter_; }
    // The certificate's validity has ended (at `now`, seconds since 1970).
    bool ExpiredAt(int64_t now) const { return server_ && notAfter_ <= now; }

    // Takes over the keys that protect session tickets, so that sessions resumed with tickets
    // issued before a reload stay valid after it.
    void AdoptTicketKeys(const CTlsContext& older);

private:
    explicit CTlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
    static int KeepSession(ssl_st* ssl, ssl_session_st* session);

    ssl_ctx_st* ctx_;
    ssl_session_st* lastSession_ = nullptr;  // a client's, owned
    bool server_;
    std::string subject_;
    int64_t notAfter_ = 0;
};

// Files of a key and a certificate, for the operator's tools.
namespace UTlsFiles {

// Whether the pair loads and matches; reason says why not.
bool CheckPair(const std::string& chainFile, const std::string& keyFile, std::string& reason);

// Makes a new key (ECDSA P-256) and a self-signed certificate for `host`, valid for
// `days` days from now, and writes them: the key with mode 0600. The certificate names the
// host (as an address when it is a dotted one) and, when `withLocal`, also localhost and
// 127.0.0.1. False with a reason on failure; an existing file is replaced.
bool MakeSelfSigned(const std::string& chainFile, const std::string& keyFile,
                    const std::string& host, bool withLocal, int days, std::string& reason);

}  // namespace UTlsFiles
