// A small client for end-to-end tests: speaks the control protocol over a blocking loopback
// socket with time-outs (every wait is bounded by poll, never a sleep). It has its own encoder
// and decoder of transactions and field lists so that the tests check the server's bytes
// against an independent reading of the format (the numbers are support/ProtocolNumbers.h).
// Every transaction read is checked for one rule of the protocol: a request gets at most one
// reply; a second reply to the same id fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct STestField {
    uint16_t id;
    std::string data;
};

// A field list helper: integers as the protocol sends them (2 bytes below 65536, else 4).
struct STestFields {
    std::vector<STestField> fields;
    STestFields& Text(uint16_t id, const std::string& text) {
        fields.push_back({id, text});
        return *this;
    }
    STestFields& Int(uint16_t id, int64_t value);
    std::string Encode() const;
};

struct STestTransaction {
    uint8_t flags = 0;
    uint8_t isReply = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t errorCode = 0;
    uint32_t totalSize = 0;
    std::string data;  // the joined data bytes
    std::vector<STestField> fields;
    bool fieldsWellFormed = true;

    const STestField* Field(uint16_t fieldId) const;
    std::optional<std::string> Text(uint16_t fieldId) const;
    std::optional<int64_t> Int(
        uint16_t fieldId) const;  // 1, 2 or 4 bytes as the protocol reads them
    size_t Count(uint16_t fieldId) const;
};

// A blocking TCP connection to 127.0.0.1:port, its local end bound to sourceAddress when given
// (127.0.0.x addresses all reach loopback and keep the tests' peers apart); -1 when the bind or
// the connect fails.
int ConnectLoopback(uint16_t port, const char* sourceAddress = nullptr);

class CTestClient {
public:
    // Connects to 127.0.0.1:port, binding the local end to sourceAddress when given
    // (127.0.0.x addresses all reach loopback).
    explicit CTestClient(uint16_t port, const char* sourceAddress = nullptr);
    ~CTestClient();
    CTestClient(const CTestClient&) = delete;
    CTestClient& operator=(const CTestClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Raw bytes.
    void SendBytes(const std::string& bytes);
    // Reads exactly n bytes, or fewer when the time-out passes or the peer closes.
    std::string ReadBytes(size_t n, int timeoutMs = 5000);
    // True when the server closed the connection within the time-out (no more bytes).
    bool WaitClosed(int timeoutMs = 5000);

    // The handshake; returns the server's 32-bit result (0 accepted), or -1 when no answer came.
    int64_t Handshake(const char* tag = "CRVN", uint16_t version = 1, uint16_t subVersion = 2);

    // Sends a request; returns its id.
    uint32_t Send(uint16_t type, const STestFields& fields = {});
    uint32_t SendRaw(uint16_t type, const std::string& data);

    // The next transaction from the server, or nothing after the time-out.
    std::optional<STestTransaction> Read(int timeoutMs = 5000);
    // The reply to request `id`, keeping notices seen on the way in Notices().
    std::optional<STestTransaction> ReplyTo(uint32_t id, int timeoutMs = 5000);
    // The first waiting or arriving notice of the type (removed from Notices()).
    std::optional<STestTransaction> WaitFor(uint16_t type, int timeoutMs = 5000);
    // Whether a transaction of this type arrives within the time-out.
    bool Receives(uint16_t type, int timeoutMs);
    std::vector<STestTransaction>& Notices() { return notices_; }

    // A whole request/reply.
    std::optional<STestTransaction> Call(uint16_t type, const STestFields& fields = {},
                                         int timeoutMs = 5000);

    // Login helpers. The login is complemented on the wire as the protocol wants; the password
    // travels as it is.
    static std::string Complement(const std::string& text);
    // Old style: nickname and icon in the login; new style: txLogin then txAgreed.
    std::optional<STestTransaction> LoginOld(const std::string& login, const std::string& password,
                                             const std::string& nick, int16_t icon,
                                             uint32_t version = 0);
    std::optional<STestTransaction> LoginNew(const std::string& login, const std::string& password,
                                             uint32_t version = 151);
    std::optional<STestTransaction> Agree(const std::string& nick, int16_t icon,
                                          uint16_t options = 0);

    // A new connection to 127.0.0.1:port (from sourceAddress when given), handshake done and
    // logged in the old way (nickname and icon in the login). A step that fails fails the
    // test; the client is returned anyway, so the test goes on to its own checks.
    static std::unique_ptr<CTestClient> LoginAs(uint16_t port, const std::string& login,
                                                const std::string& password,
                                                const std::string& nick,
                                                const char* sourceAddress = nullptr,
                                                int16_t icon = 1);
    // As LoginAs, but a step that fails does not fail the test: nothing is returned instead
    // (for tests where a refusal is one of the outcomes allowed).
    static std::unique_ptr<CTestClient> TryLoginAs(uint16_t port, const std::string& login,
                                                   const std::string& password,
                                                   const std::string& nick,
                                                   const char* sourceAddress = nullptr,
                                                   int16_t icon = 1);
    // The fldErrorText of an error reply; "(no reply)", "(no error)" or "(no text)" otherwise,
    // so that a comparison with the expected text says what came instead.
    static std::string ErrorText(const std::optional<STestTransaction>& reply);

    // Transfer connections (the transfer port, control port + 1): the 16-byte handshake,
    // "CVXF", the reference number exactly as the server sent it, the upload's size and the
    // download's type word (0 file, 1 folder, 2 banner); then raw bytes both ways.
    static std::string TransferHandshake(const std::string& ref, uint32_t size, uint16_t type);
    static std::unique_ptr<CTestClient> OpenTransfer(uint16_t controlPort, const std::string& ref,
                                                     uint32_t size, uint16_t type,
                                                     const char* sourceAddress = nullptr);

private:
    int fd_ = -1;
    uint32_t nextId_ = 1;
    std::string inbox_;
    std::vector<STestTransaction> notices_;
    // Data bytes of the replies seen, by request id: every request gets at most one reply,
    // so a reply to an id whose reply is complete fails the test (Read checks it).
    std::map<uint32_t, uint64_t> replyBytes_;
    bool Fill(size_t n, int timeoutMs);
};
