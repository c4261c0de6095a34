// A WebSocket between a filtered server transport and a test client that frames by itself
// (tests/support/WebSocketFrames.h): payload in, one message per flush out, and every framing
// fault closing this connection with its code.
#include "web/CWebSocketFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "support/WebSocketFrames.h"

namespace {

namespace F = WebSocketFrames;

const uint32_t kLoopback = 0x7F000001;

// One static handler serves every transport, and the context pointer selects whose count goes up.
// Messages other than the close are ignored, so the tests fetch data by polling ReceiveAll.
struct SOwner {
    int closed = 0;
    static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
        if (number == msgConnectionClosed) ++static_cast<SOwner*>(context)->closed;
    }
};

// Joins two real transports over loopback and puts the filter on the server's end only, so the
// client sees the raw frames. The members are public because the fault test drives instances of
// this fixture from outside.
class WebSocketFilter : public ::testing::Test {
public:
    void SetUp() override {
        UMessageQueue::Clear();
        listener_ = UTransport::New(UTransport::kStream);
        listener_->SetMessageHandler(&SOwner::Handle, &ignored_);
        // Port 0 lets the system choose a free port, which the client's Connect then reads back.
        listener_->Listen(SNetAddress::Make(0));
        client_ = UTransport::New(UTransport::kStream);
        client_->SetMessageHandler(&SOwner::Handle, &clientOwner_);
        client_->Connect(SNetAddress::Make(listener_->GetLocalPort(), kLoopback));
        // The condition also does the work: each pass tries to accept and stores the result, until
        // a connection is there.
        ASSERT_TRUE(
            UEventLoop::RunUntil([&] { return (server_ = listener_->Accept()) != nullptr; }));
        server_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
        auto filter = std::make_unique<CWebSocketFilter>();
        // The plain pointer is taken before ownership moves to the transport, and is valid only
        // while server_ keeps the filter.
        filter_ = filter.get();
        server_->SetFilter(std::move(filter));
    }
    void TearDown() override {
        server_.reset();
        client_.reset();
        listener_.reset();
        // Cleared after the transports are gone, so that no message of theirs is left for the next
        // test.
        UMessageQueue::Clear();
    }

    void ClientSends(const std::string& bytes) {
        client_->Send(bytes.data(), bytes.size());
        UTransport::FlushAll();
    }
    // The frames the client received until `count` came (or the loop gave up).
    std::vector<F::SFrame> ClientGets(size_t count) {
        std::vector<F::SFrame> frames;
        UEventLoop::RunUntil([&] {
            std::vector<uint8_t> piece = client_->ReceiveAll();
            // Bytes of an unfinished frame wait in wire_, which outlives this call, until a later
            // piece completes them.
            wire_.append(piece.begin(), piece.end());
            for (F::SFrame& f : F::TakeFrames(wire_)) frames.push_back(std::move(f));
            return frames.size() >= count;
        });
        // May hold fewer frames than asked for if the loop gave up, or more if several came
        // together, so callers check the size.
        return frames;
    }
    std::string ServerReads(size_t want) {
        std::string got;
        UEventLoop::RunUntil([&] {
            std::vector<uint8_t> piece = server_->ReceiveAll();
            got.append(piece.begin(), piece.end());
            return got.size() >= want;
        });
        return got;
    }

    SOwner ignored_, clientOwner_, serverOwner_;
    std::unique_ptr<UTransport> listener_, client_, server_;
    CWebSocketFilter* filter_ = nullptr;
    std::string wire_;
};

TEST_F(WebSocketFilter, BinaryPayloadInAndOneMessagePerFlushOut) {
    const std::string frames = F::ClientFrame(F::kBinary, "TRTPHOTL") +
                               F::ClientFrame(F::kBinary, "ab", false) +
                               F::ClientFrame(F::kPing, "p") +  // between fragments: allowed
                               F::ClientFrame(F::kContinuation, "cd", true);
    // A masked frame this short has a header of 6 bytes, 2 plus the 4 of the mask, so a cut after
    // 5 falls inside the mask.
    ClientSends(frames.substr(0, 5));
    ClientSends(frames.substr(5));
    // 8 bytes from the first message plus 2 from each fragment; the ping's payload must not show
    // up among them.
    EXPECT_EQ(ServerReads(12), "TRTPHOTLabcd");

    // Three sends before a single flush must leave as one message of 70008 bytes, too long for a
    // 16-bit length field.
    server_->Send("one ", 4);
    server_->Send(std::string(70000, 'x').data(), 70000);  // a large buffer: moved, not copied
    server_->Send(" two", 4);
    UTransport::FlushAll();
    std::vector<F::SFrame> got = ClientGets(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].opcode, F::kPong);
    EXPECT_EQ(got[0].payload, "p");
    EXPECT_EQ(got[1].opcode, F::kBinary);
    EXPECT_TRUE(got[1].fin);
    EXPECT_FALSE(got[1].masked);  // a server never masks
    EXPECT_EQ(got[1].payload, "one " + std::string(70000, 'x') + " two");
    EXPECT_EQ(serverOwner_.closed, 0);
}

TEST_F(WebSocketFilter, TheClientsCloseIsAnsweredAndEndsTheStream) {
    ClientSends(F::ClientFrame(F::kBinary, "last") + F::ClientClose(1000));
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.closed > 0; }));
    EXPECT_EQ(ServerReads(4), "last");  // what came before the close is still read
    std::vector<F::SFrame> got = ClientGets(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, F::kClose);
    EXPECT_EQ(got[0].CloseCode(), 1000);
    // The server also ends the connection itself after echoing the close code.
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return clientOwner_.closed > 0; }));
    EXPECT_EQ(filter_->CodeReceived(), 1000);
}

TEST_F(WebSocketFilter, TheOwnersCloseSendsItsCode) {
    // The code is set before the close is requested, as the close frame goes out behind the data
    // still to be sent.
    filter_->SetCloseCode(1001);
    server_->Send("bye", 3);
    server_->CloseWhenSent();
    UTransport::FlushAll();
    std::vector<F::SFrame> got = ClientGets(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, "bye");
    EXPECT_EQ(got[1].CloseCode(), 1001);
    // The client never answers the close frame, yet the connection ends.
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return clientOwner_.closed > 0; }));
}

TEST(WebSocketFaults, EachFaultClosesWithItsCode) {
    struct SCase {
        const char* what;
        std::string bytes;
        uint16_t code;
    };
    // Used as a declared length only: that case carries just three bytes, so the header alone must
    // lead to the refusal.
    const uint64_t kTooBig = CWebSocketFilter::kMaxMessage + 1;
    // Each row breaks one framing rule. A control frame may not be fragmented and holds at most
    // 125 bytes, hence the ping of 126. The two fragments add up to 1100000 bytes, so the limit
    // applies to the whole message. In the reserved bit row, 0xC2 is the final flag, a reserved
    // bit and opcode 2, and 0x80 means masked with length 0, followed by four mask bytes.
    const SCase cases[] = {
        {"text message", F::ClientFrame(F::kText, "hello"), 1003},
        {"unmasked frame", F::ClientFrame(F::kBinary, "hello", true, false), 1002},
        {"fragmented ping", F::ClientFrame(F::kPing, "p", false), 1002},
        {"long ping", F::ClientFrame(F::kPing, std::string(126, 'p')), 1002},
        {"length with the top bit", F::ClientFrame(F::kBinary, "", true, true, uint64_t{1} << 63),
         1002},
        {"message over the limit", F::ClientFrame(F::kBinary, "abc", true, true, kTooBig), 1009},
        {"fragments over the limit",
         F::ClientFrame(F::kBinary, std::string(700000, 'a'), false) +
             F::ClientFrame(F::kContinuation, std::string(400000, 'b')),
         1009},
        {"reserved bit", std::string("\xC2\x80\x01\x02\x03\x04", 6), 1002},
        {"continuation first", F::ClientFrame(F::kContinuation, "x"), 1002},
        {"unknown opcode", F::ClientFrame(3, "x"), 1002},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fixture per case, by hand: each case needs a fresh connection.
        struct SRun : WebSocketFilter {
            // Test leaves TestBody pure virtual, so an empty one is needed to create the object.
            // The framework does not run it, which is why SetUp and TearDown are called by hand.
            void TestBody() override {}
        } run;
        run.SetUp();
        run.ClientSends(c.bytes);
        ASSERT_TRUE(UEventLoop::RunUntil([&] {
            run.server_->ReceiveAll();  // an owner that reads, as a session does
            return run.serverOwner_.closed > 0;
        }));
        std::vector<F::SFrame> got = run.ClientGets(1);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().opcode, F::kClose);
        EXPECT_EQ(got.back().CloseCode(), c.code);
        EXPECT_TRUE(UEventLoop::RunUntil([&] { return run.clientOwner_.closed > 0; }));
        run.TearDown();
    }
}

TEST_F(WebSocketFilter, UnansweredPingsEndTheStreamAnsweredOnesDoNot) {
    // Only this test's filter is listed, so a filter must leave the list when it is destroyed.
    ASSERT_EQ(CWebSocketFilter::Live().size(), 1u);
    filter_->Tick();
    std::vector<F::SFrame> got = ClientGets(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode, F::kPing);
    // The pong, then a message: once the message is read, so was the pong.
    ClientSends(F::ClientFrame(F::kPong, got[0].payload) + F::ClientFrame(F::kBinary, "sync"));
    EXPECT_EQ(ServerReads(4), "sync");
    // The first ping was answered, so the count starts afresh: these two ticks send pings that
    // stay unanswered, and the stream remains open. Only the tick after them closes it.
    for (int i = 0; i < 2; ++i) {
        filter_->Tick();
        ASSERT_EQ(ClientGets(1).size(), 1u);
    }
    EXPECT_EQ(serverOwner_.closed, 0);
    filter_->Tick();  // the two last pings went unanswered
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.closed > 0; }));
    got = ClientGets(1);
    ASSERT_FALSE(got.empty());
    // The last frame received must be the close, with code 1001.
    EXPECT_EQ(got.back().CloseCode(), 1001);
}

}  // namespace
