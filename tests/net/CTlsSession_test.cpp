/*
 * Runs TLS sessions against each other in memory, with no socket, and checks how certificate and
 * key pairs are loaded. An SPeer wraps one session with its decoded plaintext and its outgoing
 * wire bytes, and Shuttle carries those bytes between two peers until both fall silent. A typical
 * test writes plaintext on one side, shuttles, then reads the other side with ReadAll. The fixture
 * makes one self-signed pair, which the server presents and the client trusts.
 */
#include "net/CTlsSession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/CTlsContext.h"
#include "support/TempFolder.h"

namespace {

// The span borrows the string's bytes, so the string must outlive its use. A temporary inside the
// same full expression, as in WritePlain(Bytes(std::string(...))), lives long enough.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One end of a connection: its session, the plaintext it decoded, the bytes it has for the
// wire.
struct SPeer {
    std::unique_ptr<CTlsSession> session;
    std::vector<uint8_t> plain;
    std::vector<uint8_t> out;

    void PutWire(std::span<const uint8_t> bytes) { session->Feed(bytes, plain); }
    // Adds what the session has newly produced behind the bytes not yet dropped, so wire order is
    // kept. The returned span points into out: a later PendingWire or DropWire can make it
    // invalid.
    std::span<const uint8_t> PendingWire() {
        std::vector<uint8_t> more = session->TakeWire();
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }
    // n must not exceed out.size(); callers pass a length taken from the latest PendingWire span.
    void DropWire(size_t n) {
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    }
    size_t PlainSize() const { return plain.size(); }
    // Copies at most capacity bytes and removes them from the front, so a short read leaves the
    // rest for the next call. Returning early on 0 keeps memcpy away from the data pointer of an
    // empty vector, which may be null.
    size_t ReadPlain(void* dest, size_t capacity) {
        const size_t n = std::min(capacity, plain.size());
        if (n == 0) return 0;
        std::memcpy(dest, plain.data(), n);
        plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void WritePlain(std::span<const uint8_t> bytes) { session->Write(bytes); }
    bool IsEstablished() const { return session->IsEstablished(); }
    bool HasFailed() const { return session->HasFailed(); }
    const std::string& Failure() const { return session->Failure(); }
    bool PeerClosed() const { return session->PeerClosed(); }
    std::string Version() const { return session->Version(); }
    std::string Cipher() const { return session->Cipher(); }
    bool IsResumed() const { return session->IsResumed(); }
    void Close() { session->Close(); }
};

std::unique_ptr<SPeer> Peer(std::unique_ptr<CTlsSession> session) {
    auto p = std::make_unique<SPeer>();
    p->session = std::move(session);
    return p;
}

// Sizes the string for everything decoded so far, then trims it to what ReadPlain reports. The
// peer's plaintext is empty afterwards, so a second call returns only newer bytes.
std::string ReadAll(SPeer& f) {
    std::string out(f.PlainSize(), '\0');
    out.resize(f.ReadPlain(out.data(), out.size()));
    return out;
}

// Moves what one side has for the wire to the other, `piece` bytes at a time (0: all at
// once), until neither has anything left.
void Shuttle(SPeer& a, SPeer& b, size_t piece = 0) {
    // Normally the loop ends at the first round in which neither side had bytes to send. The limit
    // of 100 stops it even if the two sessions kept answering each other.
    for (int round = 0; round < 100; ++round) {
        bool moved = false;
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            while (!from->PendingWire().empty()) {
                std::span<const uint8_t> wire = from->PendingWire();
                const size_t n = piece == 0 ? wire.size() : std::min(piece, wire.size());
                // The bytes are copied before DropWire because wire points into from->out, which
                // the erase shifts. With piece = 1, three pending bytes reach the other side in
                // three PutWire calls.
                std::vector<uint8_t> copy(wire.begin(), wire.begin() + n);
                from->DropWire(n);
                to->PutWire(copy);
                moved = true;
            }
        }
        if (!moved) return;
    }
}

class TlsFilter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ASSERT_TRUE(UTlsFiles::MakeSelfSigned(cert_, key_, "corvane.test", true, 30, reason))
            << reason;
        server_ = CTlsContext::LoadServer(cert_, key_, reason);
        ASSERT_TRUE(server_) << reason;
        // The certificate is self-signed and so its own issuer, which is why the client gets the
        // same file as its trust anchor.
        client_ = CTlsContext::NewClient(cert_, reason);
        ASSERT_TRUE(client_) << reason;
    }

    // Must stay declared before cert_ and key_: members are initialized in declaration order, and
    // both paths are built from the folder.
    CTempFolder folder_;
    std::string cert_ = folder_ / "cert.pem";
    std::string key_ = folder_ / "key.pem";
    std::shared_ptr<CTlsContext> server_;
    std::shared_ptr<CTlsContext> client_;
};

TEST_F(TlsFilter, HandshakeThenPlaintextBothWays) {
    auto s = Peer(server_->NewServerSession());
    auto c = Peer(client_->NewClientSession("corvane.test"));
    ASSERT_TRUE(s && c);
    EXPECT_FALSE(c->PendingWire().empty()) << "the client's hello is ready at once";
    // Written before any handshake byte has crossed, so the session has to keep it back. The
    // single Shuttle below both completes the handshake and delivers it.
    c->WritePlain(Bytes("held until the handshake ends"));
    Shuttle(*c, *s);
    ASSERT_TRUE(s->IsEstablished()) << s->Failure();
    ASSERT_TRUE(c->IsEstablished()) << c->Failure();
    EXPECT_EQ(ReadAll(*s), "held until the handshake ends");
    s->WritePlain(Bytes("answer"));
    Shuttle(*s, *c);
    EXPECT_EQ(ReadAll(*c), "answer");
    EXPECT_EQ(s->Version(), "TLSv1.3");
    EXPECT_FALSE(s->Cipher().empty());
    EXPECT_EQ(s->Cipher(), c->Cipher());
    EXPECT_FALSE(s->IsResumed());
}

TEST_F(TlsFilter, BytesCutAnywhereMakeTheSameStream) {
    // Records split at every byte boundary (a truncated record waits for its rest) and a
    // megabyte in one write, cut by OpenSSL into records.
    auto s = Peer(server_->NewServerSession());
    auto c = Peer(client_->NewClientSession("corvane.test"));
    Shuttle(*c, *s, 1);
    ASSERT_TRUE(s->IsEstablished());
    std::string big(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so swapped or lost blocks could go unnoticed. The i /
    // 4096 term shifts the pattern from block to block: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    s->WritePlain(Bytes(big));
    std::span<const uint8_t> wire = s->PendingWire();
    // Each TLS record adds a header and an authentication tag, so the wire form must be longer
    // than the plaintext.
    ASSERT_GT(wire.size(), big.size());
    // Copied because the span points into the peer's buffer, which DropWire erases.
    std::vector<uint8_t> cut(wire.begin(), wire.end());
    s->DropWire(cut.size());
    c->PutWire(std::span(cut).first(100));
    EXPECT_EQ(c->PlainSize(), 0u) << "no plaintext before a record is whole";
    EXPECT_FALSE(c->HasFailed());
    std::string got;
    // Continues after the 100 bytes already fed. Steps of 7777 bytes cut across the records, and
    // std::min shortens the last step to what is left.
    for (size_t at = 100; at < cut.size(); at += 7777) {
        c->PutWire(std::span(cut).subspan(at, std::min<size_t>(7777, cut.size() - at)));
        got += ReadAll(*c);
    }
    EXPECT_FALSE(c->HasFailed()) << c->Failure();
    EXPECT_EQ(got.size(), big.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte each.
    EXPECT_TRUE(got == big);
}

TEST_F(TlsFilter, WhatIsNotTlsFailsTheHandshakeWithAReason) {
    const struct {
        const char* name;
        // A std::string with an explicit length can carry zero bytes; built from a bare literal it
        // would end at the first one.
        std::string bytes;
    } cases[] = {
        {"native handshake", std::string("TRTPCRVN\0\1\0\2", 12)},
        {"plain text", "hello there\r\n"},
        {"a web request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a record of nonsense", std::string("\x16\x03\x01\x00\x05\xff\xff\xff\xff\xff", 10)},
    };
    for (const auto& c : cases) {
        auto s = Peer(server_->NewServerSession());
        s->PutWire(Bytes(c.bytes));
        EXPECT_TRUE(s->HasFailed()) << c.name;
        EXPECT_NE(s->Failure().find("TLS failed in the handshake: "), std::string::npos)
            << c.name << ": " << s->Failure();
        EXPECT_FALSE(s->IsEstablished()) << c.name;
        EXPECT_EQ(s->PlainSize(), 0u) << c.name;
        // Nothing more is taken.
        s->PutWire(Bytes(c.bytes));
        s->WritePlain(Bytes("x"));
        EXPECT_EQ(s->PlainSize(), 0u) << c.name;
    }
}

TEST_F(TlsFilter, ClientRefusesACertificateItCannotVerify) {
    std::string reason;
    CTempFolder other;
    ASSERT_TRUE(UTlsFiles::MakeSelfSigned(other / "c.pem", other / "k.pem", "elsewhere", false, 30,
                                          reason));
    // This client trusts only the other self-signed certificate. In its case the host name is
    // right, so the unknown issuer alone must cause the refusal.
    auto stranger = CTlsContext::NewClient(other / "c.pem", reason);
    ASSERT_TRUE(stranger);
    const struct {
        const char* name;
        std::shared_ptr<CTlsContext> client;
        std::string host;
        const char* words;
    } cases[] = {
        {"unknown issuer", stranger, "corvane.test", "certificate verify failed: "},
        {"another name", client_, "other.test", "hostname mismatch"},
        {"another address", client_, "10.1.2.3", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        auto s = Peer(server_->NewServerSession());
        auto f = Peer(c.client->NewClientSession(c.host));
        Shuttle(*f, *s);
        EXPECT_TRUE(f->HasFailed()) << c.name;
        EXPECT_FALSE(f->IsEstablished()) << c.name;
        EXPECT_NE(f->Failure().find(c.words), std::string::npos) << c.name << ": " << f->Failure();
        // The client's refusal may reach the server at different points, so a failure, an
        // unfinished handshake and a close by the peer are all accepted.
        EXPECT_TRUE(s->HasFailed() || !s->IsEstablished() || s->PeerClosed()) << c.name;
    }
    // The names the certificate carries pass.
    for (const char* host : {"corvane.test", "localhost", "127.0.0.1"}) {
        auto s = Peer(server_->NewServerSession());
        auto f = Peer(client_->NewClientSession(host));
        Shuttle(*f, *s);
        EXPECT_TRUE(f->IsEstablished()) << host << ": " << f->Failure();
    }
}

// The peers are destroyed at the end of each round, so whatever makes resumption possible has to
// outlive them through the shared client_ and server_ contexts.
TEST_F(TlsFilter, ASecondConnectionResumesTheSession) {
    for (int i = 0; i < 2; ++i) {
        auto s = Peer(server_->NewServerSession());
        auto c = Peer(client_->NewClientSession("corvane.test"));
        Shuttle(*c, *s);
        // A TLS 1.3 client can resume only after it has processed a ticket, which the server sends
        // after the handshake. Reading this text makes sure the client has taken in server bytes
        // from that phase before round 1 starts.
        s->WritePlain(Bytes("tickets come after the handshake"));
        Shuttle(*s, *c);
        ASSERT_EQ(ReadAll(*c), "tickets come after the handshake");
        // Round 0 must be a full handshake and round 1 a resumed one, with both ends agreeing.
        EXPECT_EQ(c->IsResumed(), i == 1) << i;
        EXPECT_EQ(s->IsResumed(), i == 1) << i;
    }
}

TEST_F(TlsFilter, CleanCloseReachesThePeer) {
    auto s = Peer(server_->NewServerSession());
    auto c = Peer(client_->NewClientSession("corvane.test"));
    Shuttle(*c, *s);
    c->WritePlain(Bytes("last words"));
    // Text written before Close must still arrive ahead of the end of the stream, and text written
    // after it must vanish, so the server reads exactly "last words". It must see an orderly
    // close, not a failure.
    c->Close();
    c->WritePlain(Bytes("dropped"));
    Shuttle(*c, *s);
    EXPECT_EQ(ReadAll(*s), "last words");
    EXPECT_TRUE(s->PeerClosed());
    EXPECT_FALSE(s->HasFailed());
}

TEST_F(TlsFilter, IdleConnectionHoldsNoBuffers) {
    auto s = Peer(server_->NewServerSession());
    auto c = Peer(client_->NewClientSession("corvane.test"));
    Shuttle(*c, *s);
    s->WritePlain(Bytes(std::string(100000, 'x')));
    Shuttle(*s, *c);
    EXPECT_EQ(ReadAll(*c).size(), 100000u);
    // PendingWire also collects from the session, so an empty result means that neither the
    // session nor out has bytes left to send.
    EXPECT_TRUE(s->PendingWire().empty());
    EXPECT_EQ(s->PlainSize(), 0u);
    EXPECT_EQ(c->PlainSize(), 0u);
}

TEST(TlsPair, LoadRefusesWithTheReason) {
    CTempFolder f;
    std::string reason;
    ASSERT_TRUE(UTlsFiles::MakeSelfSigned(f / "a.pem", f / "a.key", "a", false, 30, reason));
    ASSERT_TRUE(UTlsFiles::MakeSelfSigned(f / "b.pem", f / "b.key", "b", false, 30, reason));
    struct stat st {};
    ASSERT_EQ(::stat((f / "a.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new key is the owner's only";
    // Used below both as a certificate and as a key. Its mode becomes 0600 so that, as a key, it
    // passes the permission check and is refused for its contents.
    f.WriteFile("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    // Same bytes as a.key, which loads with a.pem at the end of the test, so only the mode 0644
    // can cause the refusal.
    f.WriteFile("open.key", f.ReadFile("a.key"));
    ::chmod((f / "open.key").c_str(), 0644);
    ::chmod((f / "garbage.pem").c_str(), 0600);
    const struct {
        std::string cert, key;
        const char* words;
    } cases[] = {
        {f / "a.pem", f / "b.key", "does not match the certificate"},
        {f / "a.pem", f / "open.key", "is open to other users (mode 0644)"},
        {f / "missing.pem", f / "a.key", "cannot read the certificate file"},
        {f / "a.pem", f / "missing.key", "cannot read the key file"},
        {f / "garbage.pem", f / "a.key", "does not load"},
        {f / "a.pem", f / "garbage.pem", "does not load"},
        {"", "", "no certificate or key file is set"},
    };
    for (const auto& c : cases) {
        // Cleared so that a reason left by the previous case cannot satisfy the check.
        reason.clear();
        EXPECT_FALSE(UTlsFiles::CheckPair(c.cert, c.key, reason)) << c.cert << " " << c.key;
        EXPECT_NE(reason.find(c.words), std::string::npos) << reason;
    }
    EXPECT_TRUE(UTlsFiles::CheckPair(f / "a.pem", f / "a.key", reason)) << reason;
}

TEST(TlsPair, ExpiryIsKnown) {
    CTempFolder f;
    std::string reason;
    // The number before reason is the validity in days. With -1 the certificate has already
    // expired; with 30, used below, it is valid now and expired 31 * 86400 = 2678400 seconds
    // later.
    ASSERT_TRUE(UTlsFiles::MakeSelfSigned(f / "old.pem", f / "old.key", "a", false, -1, reason));
    auto old = CTlsContext::LoadServer(f / "old.pem", f / "old.key", reason);
    ASSERT_TRUE(old) << "an expired pair still loads: " << reason;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_TRUE(old->ExpiredAt(now));
    ASSERT_TRUE(UTlsFiles::MakeSelfSigned(f / "new.pem", f / "new.key", "a", false, 30, reason));
    auto fresh = CTlsContext::LoadServer(f / "new.pem", f / "new.key", reason);
    EXPECT_FALSE(fresh->ExpiredAt(now));
    EXPECT_TRUE(fresh->ExpiredAt(now + 31 * 86400));
    EXPECT_NE(fresh->Subject().find("CN=a"), std::string::npos) << fresh->Subject();
}

}  // namespace
