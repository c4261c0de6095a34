// The operator's broadcast: txServerMessage with the whole text to every logged-in client.
// The test drives the server child through a pipe made before the fork: a byte written by the
// test makes the child post a message whose handler broadcasts, as the console's broadcast
// window does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "accounts/UAccess.h"
#include "core/CMyApplication.h"
#include "handlers/chat/UChatHandlers.h"
#include "platform/UEventLoop.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"
#include "support/UMessageQueue.h"

namespace {

constexpr uint32_t kMsgBroadcast = 9001;  // only this test's handler receives it

// Lives in the server child only (set up by the `started` hook).
class CBroadcastTrigger final : public CEventWatcher {
public:
    CMyApplication* app = nullptr;
    int fd = -1;
    std::string text;

    void HandleEvents(int, uint32_t) override {
        char byte;
        if (::read(fd, &byte, 1) != 1) return;
        UMessageQueue::Post(kMsgBroadcast, nullptr, 0, 0, &CBroadcastTrigger::Deliver, this,
                            nullptr);
    }

private:
    static void Deliver(void* context, void*, uint32_t, const uint8_t*, size_t) {
        auto* self = static_cast<CBroadcastTrigger*>(context);
        BroadcastOperatorText(*self->app, self->text);
    }
};

CBroadcastTrigger gTrigger;

TEST(OperatorBroadcast, ReachesEveryLoggedInClientWithTheWholeText) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    gTrigger.text = "Going down at noon.\rBack by one.\r" + std::string(5000, 'x');
    CServerHarness::SOptions options;
    options.started = [&](CMyApplication& app) {
        gTrigger.app = &app;
        gTrigger.fd = fds[0];
        UEventLoop::Watch(fds[0], kEventRead, &gTrigger);
    };
    CServerHarness server(options);

    auto first = std::make_unique<CTestClient>(server.Port(), "127.0.0.2");
    ASSERT_EQ(first->Handshake(), 0);
    ASSERT_TRUE(first->LoginOld("guest", "", "one", 1));
    auto second = std::make_unique<CTestClient>(server.Port(), "127.0.0.3");
    ASSERT_EQ(second->Handshake(), 0);
    ASSERT_TRUE(second->LoginOld("guest", "", "two", 1));
    // Shaken hands but not logged in: gets nothing.
    auto waiting = std::make_unique<CTestClient>(server.Port(), "127.0.0.4");
    ASSERT_EQ(waiting->Handshake(), 0);

    ASSERT_EQ(::write(fds[1], "b", 1), 1);
    for (CTestClient* client : {first.get(), second.get()}) {
        auto message = client->WaitFor(kTxServerMessage);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->Text(kFldData), gTrigger.text);
        EXPECT_EQ(message->Count(kFldUserId), 0u);
    }
    // The same SendToAll would have reached it by now.
    EXPECT_FALSE(waiting->Receives(kTxServerMessage, 300));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
