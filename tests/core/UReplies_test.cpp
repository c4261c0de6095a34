#include "core/UReplies.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "core/SMyClient.h"
#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldData.h"
#include "protocol/UTransactConn.h"
#include "support/ProtocolNumbers.h"
#include "support/TestClient.h"
#include "support/UMessageQueue.h"

namespace {

void Ignore(void*, void*, uint32_t, const uint8_t*, size_t) {}

// One accepted control connection with a request taken from it, its client then gone with a
// reset (so the socket no longer has a peer address).
class RepliesOnResetConnection : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        UMessageQueue::SetDefaultHandler(&Ignore, nullptr);
        listener_ = UTransactConn::New();
        listener_->SetMessageHandler(&Ignore, nullptr);
        listener_->Listen(SNetAddress::Make(0));
        client_ = std::make_unique<CTestClient>(listener_->GetTransport()->GetLocalPort());
        ASSERT_TRUE(UEventLoop::RunUntil([&] {
            if (!conn_) conn_ = listener_->Accept();
            return conn_ != nullptr;
        }));
        conn_->SetMessageHandler(&Ignore, nullptr);
        client_->SendBytes(std::string("TRTPCRVN\0\1\0\2", 12));
        ASSERT_TRUE(UEventLoop::RunUntil(
            [&] { return conn_->ReceiveHandshake().result == EHandshakeResult::kAccepted; }));
        conn_->AcceptHandshake();
        client_->Send(kTxGetUserNameList);
        ASSERT_TRUE(UEventLoop::RunUntil([&] {
            request_ = conn_->NextRequest();
            return request_ != nullptr;
        }));
        linger off{1, 0};
        ::setsockopt(client_->Fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        client_.reset();  // the close sends a reset
        ASSERT_TRUE(UEventLoop::RunUntil([&] { return !conn_->IsConnected(); }));
    }

    void TearDown() override {
        request_.reset();
        conn_.reset();
        listener_.reset();
        UMessageQueue::Clear();
    }

    std::unique_ptr<UTransactConn> listener_;
    std::unique_ptr<CTestClient> client_;
    std::unique_ptr<UTransactConn> conn_;
    std::unique_ptr<SRequest> request_;
};

}  // namespace

// A reply to a client that has just reset its connection is lost quietly: it must not raise
// (an error per such reply would count towards the server reset).
TEST_F(RepliesOnResetConnection, ReplyAndErrorsDoNotRaise) {
    UFieldData fields;
    fields.AddInteger(101, 7);
    EXPECT_NO_THROW(UReplies::Reply(*request_, fields));
    EXPECT_NO_THROW(UReplies::ReplyEmpty(*request_));
    EXPECT_NO_THROW(UReplies::ReplyError(*request_, "no"));
    SMyClient client;
    client.connection = std::move(conn_);
    EXPECT_NO_THROW(UReplies::Send(client, 104, fields));
    request_.reset();
}
