#include "net/CTlsSession.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "net/CTlsContext.h"

// The BIO under every session: reads come from the bytes of the current Feed, writes are
// appended to the session's wire buffer and always taken whole (it grows), so OpenSSL never
// has to retry a write.
struct STlsBio {
    static CTlsSession& Of(BIO* bio) { return *static_cast<CTlsSession*>(BIO_get_data(bio)); }

    static int Write(BIO* bio, const char* data, int length) {
        BIO_clear_retry_flags(bio);
        if (length <= 0) return 0;
        std::vector<uint8_t>& wire = Of(bio).wire_;
        wire.insert(wire.end(), data, data + length);
        return length;
    }
    static int Read(BIO* bio, char* dest, int capacity) {
        BIO_clear_retry_flags(bio);
        if (capacity <= 0) return 0;
        std::span<const uint8_t>& input = Of(bio).input_;
        if (input.empty()) {
            BIO_set_retry_read(bio);
            return -1;
        }
        const size_t n = std::min(input.size(), static_cast<size_t>(capacity));
        std::memcpy(dest, input.data(), n);
        input = input.subspan(n);
        return static_cast<int>(n);
    }
    static long Control(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_PENDING:
                return static_cast<long>(Of(bio).input_.size());
            default:
                return 0;
        }
    }
    static int Create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* Method() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane stream");
            BIO_meth_set_write(m, &Write);
            BIO_meth_set_read(m, &Read);
            BIO_meth_set_ctrl(m, &Control);
            BIO_meth_set_create(m, &Create);
            return m;
        }();
        return method;
    }
};

CTlsSession::CTlsSession(std::shared_ptr<CTlsContext> context, ssl_st* ssl, bool server)
    : context_(std::move(context)), ssl_(ssl), server_(server) {
    BIO* bio = BIO_new(STlsBio::Method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);   // the SSL owns the one reference
    if (!server_) Drive(nullptr);  // the client's hello
}

CTlsSession::~CTlsSession() {
    // A connection that ends without the closing messages (the peer just hung up, as most do)
    // would otherwise make OpenSSL forget its session: it stays good for resumption unless
    // the connection failed.
    if (established_ && !failed_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
}

void CTlsSession::Feed(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) {
    if (failed_ || wire.empty()) return;
    input_ = wire;
    Drive(&plain);
    input_ = {};  // only after a failure or the peer's close can bytes be left over
}

void CTlsSession::Write(std::span<const uint8_t> plain) {
    if (failed_ || closed_ || plain.empty()) return;
    if (!established_) {
        held_.insert(held_.end(), plain.begin(), plain.end());
        return;
    }
    ERR_clear_error();
    // Room for the records at once: 22 bytes of header and tag per 16 KiB record at most.
    wire_.reserve(wire_.size() + plain.size() + (plain.size() / 16384 + 1) * 32);
    while (!plain.empty()) {
        const int part = static_cast<int>(std::min<size_t>(plain.size(), INT_MAX / 2));
        const int n = SSL_write(ssl_, plain.data(), part);
        if (n <= 0) {
            Fail(n, "sending");
            return;
        }
        plain = plain.subspan(static_cast<size_t>(n));
    }
}

void CTlsSession::Close() {
    if (closed_ || failed_) return;
    closed_ = true;
    std::vector<uint8_t>().swap(held_);
    ERR_clear_error();
    if (established_) SSL_shutdown(ssl_);
    ERR_clear_error();
}

void CTlsSession::Drive(std::vector<uint8_t>* plain) {
    ERR_clear_error();
    if (!established_) {
        const int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            const int error = SSL_get_error(ssl_, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                Fail(r, "in the handshake");
            return;
        }
        established_ = true;
        if (!held_.empty() && !closed_) {
            std::vector<uint8_t> held;
            held.swap(held_);
            Write(held);
        }
    }
    if (plain == nullptr) return;
    // Decode everything that arrived (a record cut short waits in OpenSSL for its rest). A
    // record goes through a scratch buffer, so that the caller's buffer grows by what came
    // (a chat line) and not by a record's room, which an idle connection would keep.
    static thread_local uint8_t scratch[16 * 1024];
    while (!peerClosed_ && !failed_) {
        const int n = SSL_read(ssl_, scratch, static_cast<int>(sizeof scratch));
        if (n > 0) {
            plain->insert(plain->end(), scratch, scratch + n);
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            peerClosed_ = true;
            break;
        }
        Fail(n, "reading");
    }
}

void CTlsSession::Fail(int result, const char* during) {
    failed_ = true;
    const int error = SSL_get_error(ssl_, result);
    std::string why;
    if (!server_ && SSL_get_verify_result(ssl_) != X509_V_OK) {
        why = std::string("certificate verify failed: ") +
              X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
    } else if (unsigned long code = ERR_peek_last_error(); code != 0) {
        const char* reason = ERR_reason_error_string(code);
        why = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    } else if (error == SSL_ERROR_SYSCALL) {
        why = "unexpected end of the stream";
    } else {
        why = "error " + std::to_string(error);
    }
    ERR_clear_error();
    failure_ = std::string("TLS failed ") + during + ": " + why;
    std::vector<uint8_t>().swap(held_);
}

std::string CTlsSession::Version() const {
    return established_ ? SSL_get_version(ssl_) : std::string();
}

std::string CTlsSession::Cipher() const {
    if (!established_) return {};
    const char* name = SSL_get_cipher_name(ssl_);
    return name != nullptr ? name : "";
}

bool CTlsSession::IsResumed() const { return established_ && SSL_session_reused(ssl_) == 1; }
