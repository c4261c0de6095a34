// A transport with a TLS filter: the same behaviour as a plain one, seen from its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/CTlsContext.h"
#include "net/CTlsStreamFilter.h"
#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "support/TempFolder.h"

namespace {

// Runs UTransport over real loopback sockets with a CTlsStreamFilter on each end and checks what
// an owner sees: messages, plaintext sizes, failures and the end of the stream. The fixture makes
// a certificate and a filtering listener; a test then calls ConnectPair, sends on one end and
// turns the event loop until the other has the bytes or the message. Handlers append message
// numbers to an SOwner, which the tests poll through Count. The listener and server_ share one
// SOwner, so its counts cover both.
struct SOwner {
    std::vector<uint32_t> events;
    static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
        static_cast<SOwner*>(context)->events.push_back(number);
    }
    int Count(uint32_t number) const {
        int n = 0;
        for (uint32_t e : events) n += e == number;
        return n;
    }
};

const uint32_t kLoopback = 0x7F000001;
// What a filtered transport decodes ahead of its owner's reads.
constexpr size_t kReadAhead = 256 * 1024;

// The transports are declared last, so they are destroyed before the owners their handlers point
// to.
class SecureTransport : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        std::string reason;
        // The same c.pem goes to both contexts: the server presents it and the client checks
        // against it. It names "localhost", the host ConnectPair gives the client session.
        ASSERT_TRUE(UTlsFiles::MakeSelfSigned(folder_ / "c.pem", folder_ / "k.pem", "localhost",
                                              false, 30, reason));
        serverTls_ = CTlsContext::LoadServer(folder_ / "c.pem", folder_ / "k.pem", reason);
        clientTls_ = CTlsContext::NewClient(folder_ / "c.pem", reason);
        ASSERT_TRUE(serverTls_ && clientTls_) << reason;
        listener_ = UTransport::New(UTransport::kStream);
        listener_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
        // Set before Listen so that no connection can come in without it. Each accepted connection
        // gets a filter and a server session of its own.
        listener_->SetAcceptFilter(
            [this] { return std::make_unique<CTlsStreamFilter>(serverTls_->NewServerSession()); });
        // Port 0 lets the system choose a free one; ConnectPair asks the listener which it was.
        listener_->Listen(SNetAddress::Make(0));
    }
    void TearDown() override {
        // The transports go first and the queue is cleared after them, so nothing posted up to
        // their end is left for the next test.
        server_.reset();
        client_.reset();
        listener_.reset();
        UMessageQueue::Clear();
    }

    // Connects client_ (with a client filter unless `plain`) and accepts server_.
    void ConnectPair(bool plain = false) {
        // Returns once the connection is accepted, without waiting for the handshake. Tests that
        // need it finished send one byte from the client and read it on the server first.
        client_ = UTransport::New(UTransport::kStream);
        client_->SetMessageHandler(&SOwner::Handle, &clientOwner_);
        client_->Connect(SNetAddress::Make(listener_->GetLocalPort(), kLoopback));
        if (!plain)
            client_->SetFilter(
                std::make_unique<CTlsStreamFilter>(clientTls_->NewClientSession("localhost")));
        ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.Count(msgConnectionRequest); }));
        server_ = listener_->Accept();
        ASSERT_NE(server_, nullptr);
        // Holds for a plain client too: the filter comes from the listener, whatever the peer
        // speaks.
        ASSERT_NE(server_->Filter(), nullptr);
        server_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
    }

    // Takes what has arrived on each turn of the loop until `want` bytes are there. On a timeout
    // it returns the shorter string, so the caller's comparison fails; it may also return more
    // than `want` if more came.
    std::string ReadAll(UTransport& t, size_t want) {
        std::string got;
        UEventLoop::RunUntil(
            [&] {
                std::vector<uint8_t> piece = t.ReceiveAll();
                got.append(piece.begin(), piece.end());
                return got.size() >= want;
            },
            30000);
        return got;
    }

    CTempFolder folder_;
    std::shared_ptr<CTlsContext> serverTls_, clientTls_;
    SOwner serverOwner_, clientOwner_;
    std::unique_ptr<UTransport> listener_, client_, server_;
};

// Letters whose order shifts by one step every 977 bytes, so a lost, repeated or swapped piece is
// likely to show. Index 0 gives 'a' and index 1 gives 'f' (31 % 26 = 5); index 977 gives 'y',
// where the plain 26-letter cycle would give 'x'.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 977) % 26);
    return s;
}

TEST_F(SecureTransport, PlaintextTravelsBothWaysThroughTheLoop) {
    ConnectPair();
    client_->Send("hello", 5);  // waits for the handshake
    EXPECT_EQ(ReadAll(*server_, 5), "hello");
    EXPECT_GT(serverOwner_.Count(msgDataArrived), 0);
    ASSERT_NE(UTlsTransport::Of(*server_), nullptr);
    EXPECT_EQ(UTlsTransport::Of(*server_)->Session().Version(), "TLSv1.3");
    // More than the 262144 bytes of kReadAhead, so the client cannot hold the whole answer decoded
    // before its owner reads.
    const std::string answer = Pattern(300000);
    server_->Send(answer.data(), answer.size());
    EXPECT_EQ(ReadAll(*client_, answer.size()), answer);
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_TRUE(UTlsTransport::Of(*server_)->Failure().empty());
}

TEST_F(SecureTransport, WhatIsNotTlsEndsTheConnectionWithTheReason) {
    ConnectPair(true);
    const char hello[] = "TRTPCRVN\0\1\0\2";
    // Eight letters and four binary bytes; the literal's closing zero is left out.
    client_->Send(hello, 12);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.Count(msgConnectionClosed); }));
    EXPECT_EQ(serverOwner_.Count(msgConnectionClosed), 1);
    EXPECT_EQ(serverOwner_.Count(msgDataArrived), 0) << "the owner never hears of the bytes";
    EXPECT_FALSE(server_->IsConnected());
    EXPECT_NE(UTlsTransport::Of(*server_)->Failure().find("TLS failed in the handshake"),
              std::string::npos)
        << UTlsTransport::Of(*server_)->Failure();
    EXPECT_EQ(server_->GetReceiveSize(), 0u);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return clientOwner_.Count(msgConnectionClosed); }));
}

TEST_F(SecureTransport, AFileRangeGoesOutInBoundedTurnsAndArrivesWhole) {
    ConnectPair();
    client_->Send("x", 1);
    ASSERT_EQ(ReadAll(*server_, 1), "x");
    const std::string data = Pattern(3 * 1024 * 1024 + 17);
    folder_.WriteFile("file", data);
    int fd = ::open((folder_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    server_->SetBulk();
    server_->Send("head", 4);
    server_->SendFile(std::make_shared<CSendFileSource>(fd), 10, data.size() - 10);
    // Unsent output is counted in plaintext bytes, file range included: 4 for the head and 3145735
    // for the file from offset 10.
    EXPECT_EQ(server_->GetUnsentSize(), 4 + data.size() - 10);
    // 4 + size - 10 is size - 6. The head must come before the file's bytes.
    EXPECT_EQ(ReadAll(*client_, data.size() - 6), "head" + data.substr(10));
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_FALSE(server_->HasSendFailed());
}

TEST_F(SecureTransport, AFileThatShrankFailsTheSend) {
    ConnectPair();
    client_->Send("x", 1);
    ASSERT_EQ(ReadAll(*server_, 1), "x");
    folder_.WriteFile("short", Pattern(1000));
    int fd = ::open((folder_ / "short").c_str(), O_RDONLY | O_CLOEXEC);
    // The range claims 5000 bytes of a 1000-byte file, as if it had shrunk after being queued. The
    // send cannot be completed, so the client must see the connection close rather than wait for
    // the other 4000.
    server_->SendFile(std::make_shared<CSendFileSource>(fd), 0, 5000);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return server_->HasSendFailed(); }));
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return clientOwner_.Count(msgConnectionClosed); }));
}

TEST_F(SecureTransport, AnOwnerThatDoesNotReadHoldsBoundedPlaintext) {
    ConnectPair();
    const std::string flood = Pattern(4 * 1024 * 1024);
    client_->Send(flood.data(), flood.size());
    // The server decodes ahead of its owner up to the bound, then leaves the socket.
    UEventLoop::RunUntil([&] { return server_->GetReceiveSize() >= kReadAhead; });
    // More rounds after the bound is reached give the server the chance to go on decoding; without
    // them the upper check would prove little.
    for (int i = 0; i < 50; ++i) UEventLoop::RunOnce(5);
    EXPECT_GE(server_->GetReceiveSize(), kReadAhead);
    // At most 336 KiB of the 4 MiB sent may be held.
    EXPECT_LE(server_->GetReceiveSize(), kReadAhead + 64 * 1024 + 16 * 1024);
    // Reading takes it all, the rest from the socket as it goes.
    EXPECT_TRUE(ReadAll(*server_, flood.size()) == flood);
}

TEST_F(SecureTransport, AReaderThatDoesNotReadIsSeenByTheSendLimit) {
    ConnectPair();
    client_->Send("x", 1);
    ASSERT_EQ(ReadAll(*server_, 1), "x");
    server_->SetSendLimit(2 * 1024 * 1024);
    const std::string block = Pattern(256 * 1024);
    // At most 10 MiB is offered, five times the limit, while the client's owner reads nothing. The
    // limit is tested before each block, so the last one can overshoot it by up to 256 KiB, which
    // the bound below allows for.
    for (int i = 0; i < 40 && !server_->IsOverSendLimit(); ++i) {
        server_->Send(block.data(), block.size());
        for (int j = 0; j < 3; ++j) UEventLoop::RunOnce(1);
    }
    EXPECT_TRUE(server_->IsOverSendLimit());
    // What waits is mostly plaintext, never encoded far ahead of the socket.
    EXPECT_LE(server_->GetUnsentSize(), 2 * 1024 * 1024 + block.size() + 200 * 1024);
}

TEST_F(SecureTransport, CloseWhenSentDeliversEverythingThenTheEnd) {
    ConnectPair();
    client_->Send("x", 1);
    ASSERT_EQ(ReadAll(*server_, 1), "x");
    const std::string last = Pattern(500000);
    server_->Send(last.data(), last.size());
    // Called with output still queued: the close must wait for the last byte.
    server_->CloseWhenSent();
    EXPECT_EQ(ReadAll(*client_, last.size()), last);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return clientOwner_.Count(msgConnectionClosed); }));
    // PeerClosed tells a TLS stream ended by its peer from a socket that merely stopped.
    EXPECT_TRUE(UTlsTransport::Of(*client_)->Session().PeerClosed()) << "a clean end, not a cut";
}

TEST_F(SecureTransport, APeerThatHangsUpMidStreamIsAClose) {
    ConnectPair();
    client_->Send("x", 1);
    ASSERT_EQ(ReadAll(*server_, 1), "x");
    // Destroys the client's transport without CloseWhenSent; the server's owner must hear of it
    // exactly once.
    client_.reset();
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.Count(msgConnectionClosed); }));
    EXPECT_EQ(serverOwner_.Count(msgConnectionClosed), 1);
    EXPECT_FALSE(server_->IsConnected());
}

}  // namespace
