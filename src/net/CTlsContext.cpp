/*
 * Builds the OpenSSL contexts that TLS connections are made from, and writes key and certificate
 * files for a self-signed pair. LoadServer and NewClient both start from NewContext, hand the raw
 * SSL_CTX to a CTlsContext at once so that it is freed on later failures, and then add their
 * side's settings. The session makers turn that context into a CTlsSession that shares ownership
 * of it. A client context also carries state between connections: KeepSession stores the newest
 * session and NewClientSession offers it again. Failures come back as null or false with words in
 * `reason`, built from errno or from OpenSSL's error queue, which the loaders clear before they
 * start.
 */
#include "net/CTlsContext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/CTlsSession.h"

namespace {

// The ECDHE suites of TLS 1.2 with authenticated encryption, the strongest first; 1.3's
// suites are OpenSSL's defaults (AES-GCM and ChaCha20-Poly1305).
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// TLS 1.2 sessions kept for resumption by id (1.3 and most 1.2 clients resume with tickets,
// which cost the server no memory).
constexpr long kSessionCacheSize = 4096;

// OpenSSL's first queued error as words ("no such file", "key values mismatch"), then clears
// the queue.
std::string OpenSslReason() {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        // Not each code has a text; the bare reason number stands in for it then.
        text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    return text.empty() ? "unknown error" : text;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// Settings common to both sides. The caller owns the result; on null the cause is still in
// OpenSSL's queue, for OpenSslReason to pick up.
SSL_CTX* NewContext(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Our buffers move between calls (byte queues that grow), and records are written whole
    // into them; idle connections give their buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_cipher_list(ctx, kCiphers12);
    return ctx;
}

// Reads errno, so call it directly after the system call that failed, before anything else can
// overwrite it.
std::string FileProblem(const std::string& path, const char* what) {
    return "cannot read the " + std::string(what) + " file " + Quoted(path) + ": " +
           std::strerror(errno);
}

}  // namespace

// Both calls accept null, which lastSession_ is for a server. SSL_CTX_free drops one reference.
CTlsContext::~CTlsContext() {
    SSL_SESSION_free(lastSession_);
    SSL_CTX_free(ctx_);
}

// OpenSSL calls this when a client connection has received a session; NewClient registers it. With
// TLS 1.3 that can happen several times on one connection, and each new session replaces the one
// before. Returning 1 tells OpenSSL that the reference was taken over, returning 0 leaves it with
// OpenSSL.
int CTlsContext::KeepSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<CTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (self == nullptr) return 0;
    SSL_SESSION_free(self->lastSession_);
    self->lastSession_ = session;
    return 1;  // the reference is ours now
}

// Checks the files with plain system calls first, so that a missing file is reported in errno's
// words, then lets OpenSSL load the chain before the key, since the key is compared with the
// certificate already there. A null result always comes with a reason.
std::shared_ptr<CTlsContext> CTlsContext::LoadServer(const std::string& chainFile,
                                                     const std::string& keyFile,
                                                     std::string& reason) {
    ERR_clear_error();
    if (chainFile.empty() || keyFile.empty()) {
        reason = "no certificate or key file is set";
        return nullptr;
    }
    struct stat st {};
    if (::stat(chainFile.c_str(), &st) != 0) {
        reason = FileProblem(chainFile, "certificate");
        return nullptr;
    }
    if (::stat(keyFile.c_str(), &st) != 0) {
        reason = FileProblem(keyFile, "key");
        return nullptr;
    }
    // Only the "other" bits count: 0644 & 0006 leaves 4 and is refused, while 0640 leaves 0 and
    // passes.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        reason = "the key file " + Quoted(keyFile) + " is open to other users (mode " + mode +
                 "); make it readable by the server's user only (chmod 600)";
        return nullptr;
    }
    SSL_CTX* ctx = NewContext(true);
    if (ctx == nullptr) {
        reason = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    // From here the context owns ctx, so the early returns below free it. The constructor is
    // private, which rules out std::make_shared.
    std::shared_ptr<CTlsContext> context(new CTlsContext(ctx, true));
    if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1) {
        reason = "the certificate file " + Quoted(chainFile) + " does not load: " + OpenSslReason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSslReason empties the queue, so its answer is taken once and used for both the test
        // and the message.
        const std::string why = OpenSslReason();
        // OpenSSL loads the key and then compares it with the certificate in the same call.
        if (why.find("mismatch") != std::string::npos)
            reason = "the key " + Quoted(keyFile) + " does not match the certificate " +
                     Quoted(chainFile);
        else
            reason = "the key file " + Quoted(keyFile) + " does not load: " + why;
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        reason =
            "the key " + Quoted(keyFile) + " does not match the certificate " + Quoted(chainFile);
        return nullptr;
    }
    // OpenSSL resumes a session only under the session id context it was made with. The value is
    // the same in each server context, so a session from before a reload still fits after it. The
    // - 1 leaves out the terminating zero.
    static const unsigned char kSessionContext[] = "corvane";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    // The certificate is borrowed from ctx and must not be freed here.
    if (X509* cert = SSL_CTX_get0_certificate(ctx)) {
        char line[512] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line - 1);
        context->subject_ = line;
        struct tm when {};
        // The time is in UTC, hence timegm and not mktime. If it cannot be converted, notAfter_
        // stays 0 and ExpiredAt reports the certificate as expired.
        if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) == 1)
            context->notAfter_ = static_cast<int64_t>(timegm(&when));
    }
    return context;
}

// Sets up trust first and then session keeping. An empty caFile selects the system's store; a
// given one replaces it and is not added to it.
std::shared_ptr<CTlsContext> CTlsContext::NewClient(const std::string& caFile,
                                                    std::string& reason) {
    ERR_clear_error();
    SSL_CTX* ctx = NewContext(false);
    if (ctx == nullptr) {
        reason = "cannot set up TLS: " + OpenSslReason();
        return nullptr;
    }
    std::shared_ptr<CTlsContext> context(new CTlsContext(ctx, false));
    if (!caFile.empty()) {
        if (::access(caFile.c_str(), R_OK) != 0) {
            reason = FileProblem(caFile, "CA");
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
            reason = "the CA file " + Quoted(caFile) + " does not load: " + OpenSslReason();
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        reason = "cannot load the system's CA certificates: " + OpenSslReason();
        return nullptr;
    }
    // On a client this makes the handshake fail when the server's chain does not verify; the null
    // callback leaves OpenSSL's verdict as it is.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A plain pointer for KeepSession, with no ownership. It holds while callbacks can run,
    // because each CTlsSession keeps a shared_ptr to this context until its SSL is freed.
    SSL_CTX_set_app_data(ctx, context.get());
    // The internal store stays unused: the one session worth keeping lives in lastSession_, and
    // the callback still runs.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &CTlsContext::KeepSession);
    return context;
}

// The session takes over ssl and frees it. shared_from_this needs the context to be held by a
// shared_ptr, as both factories return it.
std::unique_ptr<CTlsSession> CTlsContext::NewServerSession() {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return std::unique_ptr<CTlsSession>(new CTlsSession(shared_from_this(), ssl, true));
}

// The constructor of a client's CTlsSession starts the handshake and produces the hello at once,
// so the session to resume, the server name and the name to verify must all be set on ssl before
// the last line.
std::unique_ptr<CTlsSession> CTlsContext::NewClientSession(const std::string& host) {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    // SSL_set_session takes a reference of its own, so lastSession_ stays ours to offer again.
    if (lastSession_ != nullptr) SSL_set_session(ssl, lastSession_);
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    return std::unique_ptr<CTlsSession>(new CTlsSession(shared_from_this(), ssl, false));
}

// If the older keys cannot be read, this context keeps its own, and tickets issued under the older
// one lead to full handshakes. The stack copy is wiped with OPENSSL_cleanse because the compiler
// may drop a plain memset of a dying buffer.
void CTlsContext::AdoptTicketKeys(const CTlsContext& older) {
    unsigned char keys[80];
    if (SSL_CTX_get_tlsext_ticket_keys(older.ctx_, keys, sizeof keys) == 1)
        SSL_CTX_set_tlsext_ticket_keys(ctx_, keys, sizeof keys);
    OPENSSL_cleanse(keys, sizeof keys);
}

// ---- files ----

namespace UTlsFiles {

// Loads the pair as the server would and drops the result, so the rule on the key file's mode
// applies here too.
bool CheckPair(const std::string& chainFile, const std::string& keyFile, std::string& reason) {
    return CTlsContext::LoadServer(chainFile, keyFile, reason) != nullptr;
}

namespace {

// Writes beside the target and renames over it, so a reader of `path` finds either the old file or
// the complete new one. A leftover ".new" file is removed first, because O_EXCL refuses an
// existing name.
bool WriteFile(const std::string& path, mode_t mode, const std::string& text, std::string& reason) {
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        reason = "cannot write " + Quoted(temp) + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, mode);  // whatever the umask
    size_t done = 0;
    // write may take less than offered: of 1000 bytes it may accept 600, and the next turn offers
    // the remaining 400.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason = "cannot write " + Quoted(temp) + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The order matters: the data reaches the disk before the name points to it, and the rename
    // runs only when fsync and close have both succeeded.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        reason = "cannot write " + Quoted(path) + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Runs one of OpenSSL's PEM writers into memory. The bytes belong to the BIO, so they are copied
// before it is freed; an empty string means failure.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio != nullptr && write(bio, object) == 1) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        if (length > 0) text.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return text;
}

}  // namespace

// Builds the certificate in memory, signs it with its own new key, encodes both as PEM and only
// then touches the files, so a failure before that leaves existing files as they were.
bool MakeSelfSigned(const std::string& chainFile, const std::string& keyFile,
                    const std::string& host, bool withLocal, int days, std::string& reason) {
    ERR_clear_error();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        // The field counts from zero: 2 means version 3, the one that allows extensions.
        X509_set_version(cert, 2);
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        serial[0] &= 0x7F;  // a positive number
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        BN_free(bn);
        // Validity starts a minute in the past, so a peer whose clock runs slightly behind accepts
        // the certificate right away.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(days) * 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        // X.509 limits a common name to 64 characters; the full host goes into the alternative
        // names below.
        const std::string cn = host.substr(0, 64);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        in_addr numeric{};
        std::string names =
            (::inet_pton(AF_INET, host.c_str(), &numeric) == 1 ? "IP:" : "DNS:") + host;
        if (withLocal) {
            if (host != "localhost") names += ",DNS:localhost";
            if (host != "127.0.0.1") names += ",IP:127.0.0.1";
        }
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        const std::pair<int, std::string> extensions[] = {
            {NID_subject_alt_name, names},
            {NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
            {NID_ext_key_usage, "serverAuth"},
        };
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
            // X509_add_ext stores a copy, so ext is freed on each turn, whether or not it was
            // added.
            if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) ok = false;
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers all the fields and extensions set above.
        if (ok && X509_sign(cert, key, EVP_sha256()) == 0) ok = false;
    }
    if (!ok) {
        reason = "cannot make the certificate: " + OpenSslReason();
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    const std::string keyPem = ToPem(
        [](BIO* b, void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        },
        key);
    const std::string certPem =
        ToPem([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (keyPem.empty() || certPem.empty()) {
        reason = "cannot encode the key or the certificate: " + OpenSslReason();
        return false;
    }
    // The key goes first, with the mode that LoadServer accepts; if that write fails, the
    // certificate file is left alone and reason is already set.
    return WriteFile(keyFile, 0600, keyPem, reason) && WriteFile(chainFile, 0644, certPem, reason);
}

}  // namespace UTlsFiles
