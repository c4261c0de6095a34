/*
 * Runs real client sockets against a listening UTransactConn on loopback, from the handshake
 * through requests and replies to closing. The fixture accepts connections and records the
 * messages they post, while tests drive everything by running the event loop until a condition
 * holds. A connection has to pass ReceiveHandshake and AcceptHandshake before requests are read,
 * which Ready does for the tests that start beyond that point. Expected replies are mostly spelled
 * out as raw bytes, so a change in the wire format shows up here.
 */
#include "protocol/UTransactConn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/TestClient.h"
#include "support/UMessages.h"

namespace {

std::string Hello(const char* tag, uint16_t version, uint16_t sub) {
    // Built by hand, with both numbers high byte first, to keep the test independent of the
    // handshake code it checks.
    std::string s = "TRTP";
    s += std::string(tag, 4);
    s += static_cast<char>(version >> 8);
    s += static_cast<char>(version & 0xFF);
    s += static_cast<char>(sub >> 8);
    s += static_cast<char>(sub & 0xFF);
    return s;
}

std::string Part(uint16_t type, uint32_t id, uint32_t totalSize, const std::string& data,
                 uint8_t isReply = 0) {
    STransactionHeader h;
    h.isReply = isReply;
    h.type = type;
    h.id = id;
    h.totalSize = totalSize;
    // Only this part's length is derived; totalSize covers the whole request and is larger when
    // more parts are to follow.
    h.dataSize = static_cast<uint32_t>(data.size());
    const auto bytes = h.Bytes();
    return std::string(bytes.begin(), bytes.end()) + data;
}

// A control listener on a free loopback port, recording the messages its connections post.
class TransactConnTest : public ::testing::Test {
protected:
    struct SPosted {
        // Used only for comparing identity and never dereferenced, so it may outlast the
        // connection it names.
        void* object;
        uint32_t number;
    };

    void SetUp() override {
        // The queue is shared through static calls, so messages left by an earlier test must not
        // reach this one.
        UMessageQueue::Clear();
        UMessageQueue::SetDefaultHandler(&TransactConnTest::Default, this);
        listener_ = UTransactConn::New();
        listener_->SetMessageHandler(&TransactConnTest::Record, this);
        // Port 0 lets the system choose a free port, which is why the real number is read back
        // from the transport below.
        listener_->Listen(SNetAddress::Make(0));
        port_ = listener_->GetTransport()->GetLocalPort();
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        // The listener goes first, so that nothing it still posts is left behind by the Clear that
        // follows.
        listener_.reset();
        UMessageQueue::Clear();
    }

    static void Record(void* context, void* object, uint32_t number, const uint8_t*, size_t) {
        static_cast<TransactConnTest*>(context)->posted_.push_back({object, number});
    }
    static void Default(void* context, void*, uint32_t number, const uint8_t* data, size_t length) {
        auto* self = static_cast<TransactConnTest*>(context);
        SError e;
        // Other unclaimed messages are ignored. Tests that expect errors_ to be empty thus check
        // that no error was reported, not that no message came here.
        if (number == msgError && UMessageQueue::ErrorFromMessage(data, length, e)) {
            self->errors_.push_back(e);
        }
    }

    size_t CountPosted(void* object, uint32_t number) const {
        size_t n = 0;
        for (const auto& p : posted_) n += p.object == object && p.number == number;
        return n;
    }

    // Runs the loop until the listener reports a connection, and accepts it.
    std::unique_ptr<UTransactConn> AcceptOne() {
        std::unique_ptr<UTransactConn> conn;
        EXPECT_TRUE(UEventLoop::RunUntil([&] {
            // The guard keeps a connection already accepted from being overwritten if the
            // condition is evaluated again.
            if (!conn) conn = listener_->Accept();
            return conn != nullptr;
        }));
        if (conn) conn->SetMessageHandler(&TransactConnTest::Record, this);
        return conn;
    }

    // Runs the loop until conn has passed on one more data-arrived message.
    bool WaitData(UTransactConn* conn) {
        // Only messages recorded after this point count. Call it straight after sending; if the
        // loop has run in between, the message may already be counted and the wait would be for
        // another one.
        const size_t before = CountPosted(conn, msgDataArrived);
        return UEventLoop::RunUntil([&] { return CountPosted(conn, msgDataArrived) > before; });
    }

    // A client connected and through the handshake, with its accepted connection.
    std::unique_ptr<UTransactConn> Ready(CTestClient& client) {
        // The server side must be accepted first, since the condition below calls ReceiveHandshake
        // on it. Reading the 8-byte answer at the end leaves the client's stream at the first
        // transaction.
        auto conn = AcceptOne();
        client.SendBytes(Hello("CRVN", 1, 2));
        EXPECT_TRUE(UEventLoop::RunUntil(
            [&] { return conn->ReceiveHandshake().result == EHandshakeResult::kAccepted; }));
        conn->AcceptHandshake();
        // The explicit length is needed because the answer holds zero bytes; without it the string
        // would end after TRTP.
        EXPECT_EQ(client.ReadBytes(8), std::string("TRTP\0\0\0\0", 8));
        return conn;
    }

    // Runs the loop until a complete request is waiting on conn, and takes it.
    std::unique_ptr<SRequest> WaitRequest(UTransactConn* conn) {
        std::unique_ptr<SRequest> request;
        // Polls NextRequest instead of counting messages, because data may arrive, and be
        // reported, before a request is complete.
        EXPECT_TRUE(UEventLoop::RunUntil([&] {
            request = conn->NextRequest();
            return request != nullptr;
        }));
        return request;
    }

    std::unique_ptr<UTransactConn> listener_;
    uint16_t port_ = 0;
    std::vector<SPosted> posted_;
    std::vector<SError> errors_;
};

}  // namespace

TEST_F(TransactConnTest, HandshakeAcceptedAfterTheTwelfthByte) {
    CTestClient client(port_);
    auto conn = AcceptOne();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->HandshakeDone());
    const std::string hello = Hello("CRVN", 1, 2);
    // One byte short of the 12 that a verdict needs. The bytes must stay in the transport, so a
    // later call sees the handshake from its start.
    client.SendBytes(hello.substr(0, 11));
    ASSERT_TRUE(WaitData(conn.get()));
    EXPECT_EQ(conn->ReceiveHandshake().result, EHandshakeResult::kNotYet);
    EXPECT_EQ(conn->GetTransport()->GetReceiveSize(), 11u) << "nothing is read before 12 bytes";
    client.SendBytes(hello.substr(11));
    ASSERT_TRUE(WaitData(conn.get()));
    const SHandshakeState state = conn->ReceiveHandshake();
    EXPECT_EQ(state.result, EHandshakeResult::kAccepted);
    EXPECT_EQ(state.tag, kServerProtocolTag);
    EXPECT_EQ(state.subVersion, 2);
    EXPECT_FALSE(conn->HandshakeDone()) << "accepting is the caller's";
    conn->AcceptHandshake();
    conn->AcceptHandshake();  // once only
    EXPECT_TRUE(conn->HandshakeDone());
    EXPECT_EQ(client.ReadBytes(8), std::string("TRTP\0\0\0\0", 8));
    EXPECT_EQ(conn->ReceiveHandshake().result, EHandshakeResult::kAccepted);
    // Once the acceptance has been given, a refusal would contradict it, so it is rejected with an
    // exception.
    EXPECT_THROW(conn->RefuseHandshake(1), SError);
}

TEST_F(TransactConnTest, ARequestRightBehindTheHandshakeIsNotForgotten) {
    CTestClient client(port_);
    auto conn = AcceptOne();
    // The 12 handshake bytes and a 22-byte login part go out in one send, so the request can be
    // waiting before the handshake is accepted.
    client.SendBytes(Hello("CRVN", 1, 2) + Part(107, 1, 2, std::string("\0\0", 2)));
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return conn->ReceiveHandshake().result == EHandshakeResult::kAccepted; }));
    // Both arrived together and were reported once; nothing has been read past the handshake.
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return UMessageQueue::IsEmpty(); }));
    // Taken once the queue is empty, so a higher count can only come from a message posted after
    // this.
    const size_t before = CountPosted(conn.get(), msgDataArrived);
    // Accepting has to announce the waiting bytes again. The client sends nothing more, so a
    // server that reads only on data-arrived messages would otherwise never see the login.
    conn->AcceptHandshake();
    ASSERT_TRUE(
        UEventLoop::RunUntil([&] { return CountPosted(conn.get(), msgDataArrived) > before; }));
    auto request = conn->NextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, txLogin);
}

TEST_F(TransactConnTest, WrongVersionIsRefusedByTheConnectionItself) {
    CTestClient client(port_);
    auto conn = AcceptOne();
    client.SendBytes(Hello("CRVN", 2, 2));
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return conn->ReceiveHandshake().result != EHandshakeResult::kNotYet; }));
    // Asking again gives the same verdict. The test never calls RefuseHandshake, yet the client
    // receives the refusal with code 1.
    EXPECT_EQ(conn->ReceiveHandshake().result, EHandshakeResult::kWrongVersion);
    EXPECT_EQ(client.ReadBytes(8), std::string("TRTP\0\0\0\1", 8));
    EXPECT_FALSE(conn->HandshakeDone());
}

TEST_F(TransactConnTest, OtherTagsAreTheCallersToRefuse) {
    CTestClient client(port_);
    auto conn = AcceptOne();
    // The request behind the handshake is there on purpose: NextRequest returning null at the end
    // then means it was ignored, not that nothing was sent.
    client.SendBytes(Hello("XYZW", 1, 7) + Part(105, 1, 2, "ab"));
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return conn->ReceiveHandshake().result != EHandshakeResult::kNotYet; }));
    const SHandshakeState state = conn->ReceiveHandshake();
    EXPECT_EQ(state.result, EHandshakeResult::kAccepted);
    EXPECT_EQ(std::string(state.tag.begin(), state.tag.end()), "XYZW");
    EXPECT_EQ(state.subVersion, 7);
    conn->RefuseHandshake(0);  // 0 goes out as 1
    // Closes only after the refusal has gone out, so the client can still read its 8 bytes before
    // the end of the stream.
    conn->CloseWhenSent();
    EXPECT_EQ(client.ReadBytes(8), std::string("TRTP\0\0\0\1", 8));
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(conn->NextRequest(), nullptr) << "nothing is received after a refusal";
}

TEST_F(TransactConnTest, NotOurProtocolSendsNothing) {
    CTestClient client(port_);
    auto conn = AcceptOne();
    // At 18 bytes this is more than the 12 a verdict needs, so the result rests on the content and
    // not on the length.
    client.SendBytes("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return conn->ReceiveHandshake().result != EHandshakeResult::kNotYet; }));
    EXPECT_EQ(conn->ReceiveHandshake().result, EHandshakeResult::kNotOurProtocol);
    conn.reset();  // the server disposes it; the client sees the end and no bytes
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.ReadBytes(1, 0), "");
}

TEST_F(TransactConnTest, TwoPartsAreJoinedIntoOneRequest) {
    CTestClient client(port_);
    auto conn = Ready(client);
    // One field: count 1, id 0x65 (101), length 4, then the text, 10 bytes in all. The cut after 6
    // bytes falls between the field's header and its value.
    const std::string data = std::string("\x00\x01\x00\x65\x00\x04", 6) + "abcd";
    client.SendBytes(Part(105, 3, 10, data.substr(0, 6)));
    ASSERT_TRUE(WaitData(conn.get()));
    EXPECT_EQ(conn->NextRequest(), nullptr) << "the first part alone is not a request";
    client.SendBytes(Part(105, 3, 10, data.substr(6)));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(UTransactConn::GetRequestType(*request), txChatSend);
    UFieldData fields;
    UTransactConn::GetRequestFields(*request, fields);
    EXPECT_EQ(fields.GetText(fldData), "abcd");
    // Reading the same request again must also clear what fields held from the first call, not
    // leave the old text in place.
    UTransactConn::GetRequestFields(*request, fields);
    EXPECT_EQ(fields.GetFieldCount(), 0) << "the data moves once";
    EXPECT_FALSE(fields.HasBuffer());
    UTransactConn::DisposeRequest(request);
    EXPECT_EQ(conn->PendingCount(), 0u);
}

TEST_F(TransactConnTest, EmptyPartsAndClientRepliesAreDropped) {
    CTestClient client(port_);
    auto conn = Ready(client);
    // Three parts in one send: an empty request, a reply and a real request. Since the last one
    // comes out, the first two were skipped without upsetting the position in the stream.
    client.SendBytes(Part(300, 1, 0, "") + Part(0, 2, 4, "zzzz", 1) +
                     Part(303, 3, 2, std::string("\0\0", 2)));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 3u);
    EXPECT_EQ(request->type, txGetClientInfoText);
    request.reset();
    EXPECT_EQ(conn->NextRequest(), nullptr);
    EXPECT_EQ(conn->PendingCount(), 0u);
}

TEST_F(TransactConnTest, RepliesAndNewTransactionsOnTheWire) {
    CTestClient client(port_);
    auto conn = Ready(client);
    client.SendBytes(Part(999, 7, 2, std::string("\0\0", 2)));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    UTransactConn::SendErrorReply(*request, "Unknown transaction type!");
    // The header holds the reply flag, type 0, the request's id 7, error code 1 and the size 0x1F
    // twice. That is 31: a 2-byte field count, a 2-byte field id, a 2-byte length and 25
    // characters of text.
    const std::string expected =
        std::string(
            "\x00\x01\x00\x00\x00\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x1F"
            "\x00\x00\x00\x1F\x00\x01\x00\x64\x00\x19",
            26) +
        "Unknown transaction type!";
    EXPECT_EQ(client.ReadBytes(expected.size()), expected);

    UFieldData fields;
    fields.AddInteger(fldUserId, 5);
    conn->SendTransaction(txUserLeft, fields);
    // Type 0x12E is 302 and the id is 1, so the earlier reply, which borrowed the request's id,
    // used none of the connection's own. The 8 data bytes are count 1, field 0x67, length 2 and
    // value 5.
    const std::string userLeft(
        "\x00\x00\x01\x2E\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x08"
        "\x00\x00\x00\x08\x00\x01\x00\x67\x00\x02\x00\x05",
        28);
    EXPECT_EQ(client.ReadBytes(28), userLeft);
    UFieldData empty;
    conn->SendTransaction(txServerMessage, empty);
    // Even without fields, the 2-byte field count is sent, so the size is 2 and not 0. A part of
    // size 0 would be dropped by this protocol's own receiver.
    EXPECT_EQ(client.ReadBytes(22),
              std::string("\x00\x00\x00\x68\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x02"
                          "\x00\x00\x00\x02\x00\x00",
                          22));
    EXPECT_EQ(conn->LastSentId(), 2u);

    // A second reply to the same request, to show that SendErrorReply leaves its error code behind
    // in the request.
    UTransactConn::SendEmptyReply(*request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->isReply, 1);
    EXPECT_EQ(reply->type, 0);
    EXPECT_EQ(reply->id, 7u);
    EXPECT_EQ(reply->errorCode, 1u) << "the error code stays set on the request";
    EXPECT_EQ(reply->data, std::string("\0\0", 2));
}

TEST_F(TransactConnTest, IdsWrapPastZero) {
    EXPECT_EQ(UTransactConn::NextId(0), 1u);
    EXPECT_EQ(UTransactConn::NextId(41), 42u);
    EXPECT_EQ(UTransactConn::NextId(0xFFFFFFFE), 0xFFFFFFFFu);
    // Adding 1 to the highest id wraps to 0, which is skipped, so the next id is 1.
    EXPECT_EQ(UTransactConn::NextId(0xFFFFFFFF), 1u);
}

TEST_F(TransactConnTest, ErrorReplyForACaughtError) {
    CTestClient client(port_);
    auto conn = Ready(client);
    client.SendBytes(Part(204, 1, 2, std::string("\0\0", 2)));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    SError e;
    e.type = kErrFileSystem;
    e.id = kErrFileNotFound;
    UTransactConn::SendErrorReply(*request, e, "Cannot delete \xD2%s\xD3.", "x");
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorCode, 1u);
    // The expected text comes from the same formatter, so this checks that the error, format and
    // argument reach the reply, not how the text is worded.
    EXPECT_EQ(reply->Text(fldErrorText), UErrorReply::TextFor(e, "Cannot delete \xD2%s\xD3.", "x"));
}

TEST_F(TransactConnTest, ManySmallRequestsComeOutInOrder) {
    CTestClient client(port_);
    auto conn = Ready(client);
    std::string burst;
    for (uint32_t id = 1; id <= 500; ++id)
        burst += Part(105, id, 6, std::string("\0\1\0\x65\0\0", 6));
    client.SendBytes(burst);
    uint32_t expect = 1;
    UFieldData fields;
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        // One data message may cover many requests, so each pass takes all that are ready. After
        // request 500, expect stands at 501, which ends the wait.
        while (auto request = conn->NextRequest()) {
            EXPECT_EQ(request->id, expect);
            UTransactConn::GetRequestFields(*request, fields);
            ++expect;
        }
        return expect == 501;
    }));
    EXPECT_EQ(conn->PendingCount(), 0u);
}

TEST_F(TransactConnTest, ALargeRequestArrivesWhole) {
    CTestClient client(port_);
    auto conn = Ready(client);
    std::string value(60000, '\0');
    // The pattern repeats only every 256 bytes, so most shifts or losses in the value would show.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
    std::string list("\x00\x05", 2);
    // Each field is a 4-byte header and 60000 bytes, which makes 2 + 5 * 60004 = 300022 bytes, far
    // more than one 64 KiB stretch of receive space.
    for (int i = 0; i < 5; ++i) list += std::string("\x01\x4D\xEA\x60", 4) + value;  // 333, 60000
    client.SendBytes(Part(410, 1, static_cast<uint32_t>(list.size()), list));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    UFieldData fields;
    UTransactConn::GetRequestFields(*request, fields);
    ASSERT_EQ(fields.GetFieldCount(), 5);
    // Positions count from 1, so this is the last field. It is found only if the four before it
    // were measured correctly.
    const auto bytes = fields.FieldBytesAt(5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), value);
}

TEST_F(TransactConnTest, AnOversizedPartAbortsOnlyItsConnection) {
    CTestClient bad(port_);
    auto badConn = Ready(bad);
    CTestClient good(port_);
    auto goodConn = Ready(good);

    // A header announcing 2 MiB for one request.
    STransactionHeader h;
    h.type = txChatSend;
    h.id = 1;
    // The sizes agree, so the part does not overrun its total; it is the 2097152 bytes announced
    // that are too many. Only 4 of them are sent, so the connection must act on the header.
    h.totalSize = h.dataSize = 2u << 20;
    const auto header = h.Bytes();
    bad.SendBytes(std::string(header.begin(), header.end()) + "xxxx");
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return badConn->ReceiveFailed(); }));
    EXPECT_TRUE(errors_.empty()) << "a client's fault is no error of the server";
    EXPECT_GE(CountPosted(badConn.get(), msgDataArrived), 1u) << "the message is still passed on";
    EXPECT_TRUE(bad.WaitClosed());
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return !badConn->IsConnected(); }));
    EXPECT_EQ(badConn->NextRequest(), nullptr);

    // The second client shares the listener and the event loop, and must still get its answer
    // after the first was cut off.
    good.SendBytes(Part(105, 1, 2, std::string("\0\0", 2)));
    auto request = WaitRequest(goodConn.get());
    ASSERT_TRUE(request);
    UTransactConn::SendEmptyReply(*request);
    auto reply = good.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, 1u);
    EXPECT_TRUE(errors_.empty());
}

TEST_F(TransactConnTest, HalfAHeaderCostsNothingElse) {
    CTestClient slow(port_);
    auto slowConn = Ready(slow);
    CTestClient other(port_);
    auto otherConn = Ready(other);
    // Nine of the 20 header bytes, so not even the size of the part is known yet.
    slow.SendBytes(Part(105, 1, 2, "ab").substr(0, 9));
    other.SendBytes(Part(105, 1, 2, "ab"));
    // Waiting here runs the loop for both connections, so the slow one had its chance to block or
    // fail before it is checked.
    auto request = WaitRequest(otherConn.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(slowConn->NextRequest(), nullptr);
    EXPECT_TRUE(slowConn->IsConnected());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(TransactConnTest, ARequestMayOutliveItsConnection) {
    CTestClient client(port_);
    auto conn = Ready(client);
    client.SendBytes(Part(105, 1, 2, std::string("\0\0", 2)));
    auto request = WaitRequest(conn.get());
    ASSERT_TRUE(request);
    // The request is owned by the test and stays valid, but its data goes with the connection,
    // hence the field count of 0 below.
    conn.reset();
    UFieldData fields;
    UTransactConn::GetRequestFields(*request, fields);
    EXPECT_EQ(fields.GetFieldCount(), 0);
    UTransactConn::SendEmptyReply(*request);  // nothing to send it on
    // Disposing the request last must not reach back into the connection that is gone.
    request.reset();
}

TEST_F(TransactConnTest, MessagesArePassedOnWithTheConnectionAsObject) {
    // Held by pointer so that the client can be closed in mid-test while the accepted connection
    // lives on.
    auto client = std::make_unique<CTestClient>(port_);
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return CountPosted(listener_.get(), msgConnectionRequest) > 0; }));
    auto conn = AcceptOne();
    client->SendBytes("T");
    ASSERT_TRUE(WaitData(conn.get()));
    client.reset();
    ASSERT_TRUE(
        UEventLoop::RunUntil([&] { return CountPosted(conn.get(), msgConnectionClosed) > 0; }));
    EXPECT_FALSE(conn->IsConnected());
    // Disposing drops what is still queued for it.
    UMessageQueue::Post(msgDataArrived, nullptr, 0, 0, &TransactConnTest::Record, this, conn.get());
    conn.reset();
    // Counted before the queue is emptied: the message posted above names the old connection as
    // its object, and its delivery would raise this number.
    const size_t before = posted_.size();
    while (UMessageQueue::DeliverOne()) {
    }
    EXPECT_EQ(posted_.size(), before);
}
