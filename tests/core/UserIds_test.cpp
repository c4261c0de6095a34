// User ids after the 16-bit counter wraps: an id still held by a connected client is never
// handed to a new one (requests name users by id, and the first client with the id would get
// what was meant for the other).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "core/CMyApplication.h"
#include "platform/UEventLoop.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

constexpr uint16_t kTxGetUserNameList = 300;
constexpr uint16_t kFldUserListEntry = 300;

// Lives in the server child only: a byte on the pipe moves the id counter on by 65534 ids,
// which brings it to just before the id it last gave out; a byte back says it is done.
class CIdAdvancer final : public CEventWatcher {
public:
    CMyApplication* app = nullptr;
    int in = -1;
    int out = -1;

    void HandleEvents(int, uint32_t) override {
        char byte;
        if (::read(in, &byte, 1) != 1) return;
        for (int i = 0; i < 65534; ++i) app->NextUserId();
        if (::write(out, "d", 1) != 1) return;
    }
};

CIdAdvancer gAdvancer;

TEST(UserIds, AWrappedCounterSkipsIdsInUse) {
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    CServerHarness::SOptions options;
    options.started = [&](CMyApplication& app) {
        gAdvancer.app = &app;
        gAdvancer.in = toChild[0];
        gAdvancer.out = toParent[1];
        UEventLoop::Watch(toChild[0], kEventRead, &gAdvancer);
    };
    CServerHarness server(options);

    auto first = std::make_unique<CTestClient>(server.Port(), "127.0.0.2");
    ASSERT_EQ(first->Handshake(), 0);
    ASSERT_TRUE(first->LoginOld("guest", "", "one", 1));

    ASSERT_EQ(::write(toChild[1], "a", 1), 1);
    pollfd done{toParent[0], POLLIN, 0};
    ASSERT_EQ(::poll(&done, 1, 10000), 1);
    char ack;
    ASSERT_EQ(::read(toParent[0], &ack, 1), 1);

    auto second = std::make_unique<CTestClient>(server.Port(), "127.0.0.3");
    ASSERT_EQ(second->Handshake(), 0);
    ASSERT_TRUE(second->LoginOld("guest", "", "two", 1));

    auto list = second->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    std::set<std::string> ids;
    for (const auto& f : list->fields) {
        ASSERT_EQ(f.id, kFldUserListEntry);
        ASSERT_GE(f.data.size(), 8u);
        ids.insert(f.data.substr(0, 2));
    }
    EXPECT_EQ(list->fields.size(), 2u);
    EXPECT_EQ(ids.size(), 2u) << "two connected users share one id";
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
