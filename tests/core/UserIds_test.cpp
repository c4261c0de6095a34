// User ids after the 16-bit counter wraps: 65535 is followed by 1 (0 is no id), and an id still
// held by a connected client is never handed to a new one (requests name users by id, and the
// first client with the id would get what was meant for the other).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "core/CMyApplication.h"
#include "platform/UEventLoop.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

// Lives in the server child only: a byte on the pipe moves the id counter on by 65534 ids
// ('a', which brings it to just before the id it last gave out) or by 65533 ('b'); a byte back
// says it is done.
class CIdAdvancer final : public CEventWatcher {
public:
    CMyApplication* app = nullptr;
    int in = -1;
    int out = -1;

    void HandleEvents(int, uint32_t) override {
        char byte;
        if (::read(in, &byte, 1) != 1) return;
        const int steps = byte == 'b' ? 65533 : 65534;
        for (int i = 0; i < steps; ++i) app->NextUserId();
        if (::write(out, "d", 1) != 1) return;
    }
};

CIdAdvancer gAdvancer;

uint16_t IdOf(const std::string& entry) {
    return static_cast<uint16_t>((static_cast<uint8_t>(entry[0]) << 8) |
                                 static_cast<uint8_t>(entry[1]));
}

// The ids in the user list, by nickname.
std::map<std::string, uint16_t> ListedIds(CTestClient& asker) {
    std::map<std::string, uint16_t> ids;
    auto list = asker.Call(kTxGetUserNameList);
    EXPECT_TRUE(list);
    if (!list) return ids;
    for (const auto& f : list->fields) {
        EXPECT_EQ(f.id, kFldUserListEntry);
        if (f.data.size() >= 8) ids[f.data.substr(8)] = IdOf(f.data);
    }
    return ids;
}

TEST(UserIds, AfterTheCounterReaches65535TheNextIsOneAndIdsInUseAreSkipped) {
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
    auto advance = [&](char how) {
        ASSERT_EQ(::write(toChild[1], &how, 1), 1);
        pollfd done{toParent[0], POLLIN, 0};
        ASSERT_EQ(::poll(&done, 1, 10000), 1);
        char ack;
        ASSERT_EQ(::read(toParent[0], &ack, 1), 1);
    };

    auto first = std::make_unique<CTestClient>(server.Port(), "127.0.0.2");
    ASSERT_EQ(first->Handshake(), 0);
    ASSERT_TRUE(first->LoginOld("admin", "adminpw", "one", 1));

    // The counter stands at 65535: the next id would be 1, which "one" holds, so it is 2.
    advance('a');
    auto second = std::make_unique<CTestClient>(server.Port(), "127.0.0.3");
    ASSERT_EQ(second->Handshake(), 0);
    ASSERT_TRUE(second->LoginOld("admin", "adminpw", "two", 1));
    EXPECT_EQ(ListedIds(*second), (std::map<std::string, uint16_t>{{"one", 1}, {"two", 2}}));

    // With 1 free again, 65535 is followed by 1 (never by 0).
    first.reset();
    ASSERT_TRUE(second->WaitFor(kTxUserLeft));
    advance('b');
    auto third = std::make_unique<CTestClient>(server.Port(), "127.0.0.4");
    ASSERT_EQ(third->Handshake(), 0);
    ASSERT_TRUE(third->LoginOld("admin", "adminpw", "three", 1));
    EXPECT_EQ(ListedIds(*third), (std::map<std::string, uint16_t>{{"three", 1}, {"two", 2}}));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
