// End-to-end tests of client sessions: admission, handshakes, the request flood limit, away
// marking, dispatch before login, unknown types, user-list notices, the error reset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/UAccess.h"
#include "core/CMyApplication.h"
#include "persistence/UPreferences.h"
#include "support/ProtocolNumbers.h"
#include "support/ServerHarness.h"
#include "support/TestClient.h"

namespace {

std::unique_ptr<CTestClient> Connect(CServerHarness& server, const char* from = nullptr) {
    auto client = std::make_unique<CTestClient>(server.Port(), from);
    EXPECT_TRUE(client->Connected());
    return client;
}

// A client logged in as admin (old style) with the nickname, its agreement read.
std::unique_ptr<CTestClient> Admin(CServerHarness& server, const std::string& nick,
                                   const char* from = nullptr) {
    auto client = CTestClient::LoginAs(server.Port(), "admin", "adminpw", nick, from);
    client->WaitFor(kTxShowAgreement);
    return client;
}

size_t CountLog(const CServerHarness& server, const std::string& text) {
    size_t n = 0;
    for (const auto& line : server.LogLines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace

TEST(Admission, FifthConnectionFromAnAddressIsAdmittedSixthClosed) {
    CServerHarness server;
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(Connect(server, "127.0.0.3"));
        EXPECT_EQ(clients.back()->Handshake(), 0) << "connection " << i + 1;
    }
    auto sixth = Connect(server, "127.0.0.3");
    EXPECT_TRUE(sixth->WaitClosed());
    // Another address is not affected.
    auto other = Connect(server, "127.0.0.4");
    EXPECT_EQ(other->Handshake(), 0);
}

// Out of descriptors, the listener still takes a new connection, with the one descriptor it
// keeps in reserve, and closes it at once: the client hears at once that the server is full
// instead of waiting unanswered in the backlog. The server logs the limit once, however many
// are closed, and once more when a descriptor is free again; the next client is then served.
TEST(Admission, AtTheDescriptorLimitANewConnectionIsClosedAtOnce) {
    CServerHarness::SOptions options;
    options.started = [](CMyApplication&) {
        // Four descriptors more than the server holds now: the free ones below its highest
        // are taken (and kept until the child ends), which leaves it room for three clients.
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
            if (fd < highest) continue;
            ::close(fd);
            break;
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(highest) + 4;
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    CServerHarness server(options);
    const std::string handshake("TRTPCRVN\x00\x01\x00\x02", 12);
    // A client that comes and goes while descriptors are plenty takes the server once through
    // every step it takes below with none to spare. The sanitizers' first check of each call
    // site needs descriptors of their own (UBSan's vptr check makes a pipe); from then on the
    // answer is cached.
    {
        auto first = Connect(server, "127.0.5.1");
        EXPECT_EQ(first->Handshake(), 0);
    }
    ASSERT_TRUE(server.WaitForLog("Connection closed"));

    std::vector<std::unique_ptr<CTestClient>> served;
    std::vector<std::unique_ptr<CTestClient>> refused;
    for (int i = 0; i < 20 && refused.size() < 2; ++i) {
        const std::string from = "127.0.5." + std::to_string(i + 2);
        auto client = Connect(server, from.c_str());
        client->SendBytes(handshake);
        // The bound is reached only when the connection hangs, which fails below.
        if (client->ReadBytes(8, 20000).size() == 8) {
            ASSERT_TRUE(refused.empty()) << "served after the limit was reached";
            served.push_back(std::move(client));
            continue;
        }
        // No answer: the server must have closed the connection, not left it waiting.
        EXPECT_TRUE(client->WaitClosed(100)) << "connection " << i + 2 << " hangs";
        refused.push_back(std::move(client));
    }
    ASSERT_EQ(refused.size(), 2u) << "the server never ran out of descriptors";
    ASSERT_FALSE(served.empty());
    ASSERT_TRUE(server.WaitForLog("No descriptor left: new connections are closed at once"));
    EXPECT_EQ(CountLog(server, "No descriptor left"), 1u) << "two connections closed, one line";

    // One client leaves: its descriptor is free, the server says so and serves the next.
    const size_t clients = served.size() + 2;  // with the first and the one below
    served.pop_back();
    ASSERT_TRUE(server.WaitForLog("Descriptors are free again: new connections are taken"));
    EXPECT_EQ(CountLog(server, "Descriptors are free again"), 1u);
    auto later = Connect(server, "127.0.6.1");
    EXPECT_EQ(later->Handshake(), 0);

    // Leave the server descriptors to stop with: its signal handling, first reached at the
    // stop, needs some for the sanitizers' check.
    later.reset();
    refused.clear();
    served.clear();
    for (int spin = 0; spin < 3000 && CountLog(server, "Connection closed") < clients; ++spin)
        ::usleep(10000);
    EXPECT_EQ(CountLog(server, "Connection closed"), clients);
}

namespace {

// Makes eleven connections from the address with the clock moved `spacingMs` before each
// one after the first, keeping at most four in the list (so the per-address limit never
// refuses first), then moves the clock once more and connects a twelfth. The twelfth (closed
// at once) when it was refused, else nothing; the four last stay open in `open`.
std::unique_ptr<CTestClient> TwelfthConnection(CServerHarness& server, const char* address,
                                               int spacingMs,
                                               std::vector<std::unique_ptr<CTestClient>>& open) {
    for (int i = 1; i <= 11; ++i) {
        if (open.size() == 4) {
            size_t closedBefore = CountLog(server, "Connection closed");
            open.erase(open.begin());
            server.Clock().AdvanceMilliseconds(1);
            EXPECT_TRUE(server.WaitForLog("Connection closed"));
            for (int spin = 0; spin < 200 && CountLog(server, "Connection closed") <= closedBefore;
                 ++spin)
                open.back()->ReadBytes(1, 10);
        }
        if (i > 1) server.Clock().AdvanceMilliseconds(spacingMs);
        open.push_back(Connect(server, address));
        EXPECT_EQ(open.back()->Handshake(), 0) << "connection " << i;
    }
    size_t closedBefore = CountLog(server, "Connection closed");
    open.erase(open.begin());
    for (int spin = 0; spin < 500 && CountLog(server, "Connection closed") <= closedBefore; ++spin)
        open.back()->ReadBytes(1, 10);
    server.Clock().AdvanceMilliseconds(spacingMs);
    auto twelfth = Connect(server, address);
    if (twelfth->Handshake() == 0) {
        open.push_back(std::move(twelfth));
        return nullptr;
    }
    return twelfth;
}

}  // namespace

TEST(Admission, TwelveConnectionsFromOneAddressWithin30SecondsAreBanned) {
    CServerHarness server;
    // Three seconds apart, the twelfth comes 33 s after the first: outside the window.
    std::vector<std::unique_ptr<CTestClient>> slow;
    EXPECT_FALSE(TwelfthConnection(server, "127.0.0.4", 3000, slow));
    EXPECT_EQ(CountLog(server, "Autobanned for flooding"), 0u);

    std::vector<std::unique_ptr<CTestClient>> open;
    auto twelfth = TwelfthConnection(server, "127.0.0.5", 1, open);
    ASSERT_TRUE(twelfth);
    EXPECT_TRUE(twelfth->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    // Banned for 30 minutes: closed at accept; other addresses still come in.
    auto again = Connect(server, "127.0.0.5");
    EXPECT_TRUE(again->WaitClosed());
    auto other = Connect(server, "127.0.0.6");
    EXPECT_EQ(other->Handshake(), 0);
    // After 1801 s the ban is gone.
    server.Clock().AdvanceSeconds(1801);
    auto later = Connect(server, "127.0.0.5");
    EXPECT_EQ(later->Handshake(), 0);
}

TEST(Handshake, OutcomesAndTheirLogLines) {
    CServerHarness server;
    auto good = Connect(server);
    EXPECT_EQ(good->Handshake("CRVN", 1, 2), 0);
    EXPECT_TRUE(server.WaitForLog("Connection established"));

    auto oldSub = Connect(server);
    EXPECT_EQ(oldSub->Handshake("CRVN", 1, 1), 1);
    EXPECT_TRUE(oldSub->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Incompatible version (CRVN1)"));

    auto otherTag = Connect(server);
    EXPECT_EQ(otherTag->Handshake("ABCD", 1, 2), 1);
    EXPECT_TRUE(server.WaitForLog("Incompatible version (ABCD2)"));

    auto wrongVersion = Connect(server);
    EXPECT_EQ(wrongVersion->Handshake("CRVN", 2, 2), 1);

    auto stranger = Connect(server);
    stranger->SendBytes("GET / HTTP/1.0\r\n");
    EXPECT_TRUE(stranger->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Killed unknown protocol!"));

    // Eleven bytes wait for the twelfth.
    auto slow = Connect(server);
    slow->SendBytes(std::string("TRTPCRVN\x00\x01\x00", 11));
    EXPECT_EQ(slow->ReadBytes(8, 200), "");
    slow->SendBytes(std::string("\x02", 1));
    EXPECT_EQ(slow->ReadBytes(8), std::string("TRTP\x00\x00\x00\x00", 8));
}

TEST(Dispatch, RequestsBeforeLoginAreDroppedAndUnknownTypesAnswered) {
    CServerHarness server;
    auto client = Connect(server);
    ASSERT_EQ(client->Handshake(), 0);
    uint32_t early = client->Send(kTxGetFileList);
    // The login reply comes; the file list request before it got nothing.
    auto login = client->LoginOld("admin", "adminpw", "ann", 1);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->errorCode, 0u);
    for (const auto& t : client->Notices()) EXPECT_FALSE(t.isReply && t.id == early);

    // Request id 7 of unknown type 999: the exact error reply, byte for byte.
    uint32_t last = 0;
    while (last < 6) last = client->Send(kTxGetUserNameList);
    ASSERT_TRUE(client->ReplyTo(6));  // everything before it has been read
    ASSERT_EQ(client->Send(999), 7u);
    const std::string expected = std::string(
                                     "\x00\x01\x00\x00\x00\x00\x00\x07\x00\x00\x00\x01"
                                     "\x00\x00\x00\x1F\x00\x00\x00\x1F\x00\x01\x00\x64\x00\x19",
                                     26) +
                                 "Unknown transaction type!";
    EXPECT_EQ(client->ReadBytes(expected.size()), expected);
    EXPECT_TRUE(server.WaitForLog("Received unknown transaction type!"));
}

TEST(Flood, The122ndRequestInAMinuteAbortsAndBans) {
    CServerHarness server;
    auto client = Connect(server, "127.0.0.7");
    ASSERT_EQ(client->Handshake(), 0);
    ASSERT_TRUE(client->LoginOld("admin", "adminpw", "flo", 1));  // request 1
    for (int i = 2; i <= 121; ++i) client->Send(kTxGetUserNameList);
    // All 121 are served.
    int replies = 0;
    while (replies < 120 && client->Read(5000)) {
        // Count only the list replies (ids 2..121).
        ++replies;
    }
    EXPECT_FALSE(client->WaitClosed(100));
    client->Send(kTxGetUserNameList);  // the 122nd
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    auto again = Connect(server, "127.0.0.7");
    EXPECT_TRUE(again->WaitClosed());

    // The window is 60 s: after 61 s another 121 requests pass.
    auto steady = Connect(server, "127.0.0.8");
    ASSERT_EQ(steady->Handshake(), 0);
    ASSERT_TRUE(steady->LoginOld("admin", "adminpw", "steady", 1));
    uint32_t last = 0;
    for (int i = 2; i <= 121; ++i) last = steady->Send(kTxGetUserNameList);
    ASSERT_TRUE(steady->ReplyTo(last));
    server.Clock().AdvanceSeconds(61);
    for (int i = 1; i <= 121; ++i) last = steady->Send(kTxGetUserNameList);
    EXPECT_TRUE(steady->ReplyTo(last)) << "requests of a new window were refused";
    EXPECT_FALSE(steady->WaitClosed(100));
}

// A watcher and an idle client, logged in in that order, and the idle one's user id as the
// watcher heard it (0 when it heard nothing).
struct SWatchedIdle {
    std::unique_ptr<CTestClient> watcher;
    std::unique_ptr<CTestClient> idle;
    int64_t id = 0;
};

SWatchedIdle WatcherAndIdle(CServerHarness& server) {
    SWatchedIdle w;
    w.watcher = Admin(server, "watcher");
    w.idle = Admin(server, "idle");
    if (auto joined = w.watcher->WaitFor(kTxUserChanged)) w.id = *joined->Int(kFldUserId);
    return w;
}

TEST(Away, IdleClientsAreMarkedAfter600SecondsAndClearedByTheirNextRequest) {
    CServerHarness server;
    auto [watcher, idle, id] = WatcherAndIdle(server);
    ASSERT_NE(id, 0);

    // 599 s without a request is not away yet. Two round trips: the pass that a request
    // starts sends the away notices after that request's reply.
    server.Clock().AdvanceSeconds(599);
    watcher->Call(kTxGetUserNameList);
    watcher->Call(kTxGetUserNameList);
    EXPECT_FALSE(watcher->WaitFor(kTxUserChanged, 0)) << "away after 599 s";

    server.Clock().AdvanceSeconds(2);
    watcher->Call(kTxGetUserNameList);  // a request starts a pass
    // The idle client is marked; the watcher, idle 2 s, is not.
    bool sawIdleAway = false;
    for (int i = 0; i < 4 && !sawIdleAway; ++i) {
        auto notice = watcher->WaitFor(kTxUserChanged, 2000);
        if (!notice) break;
        if (*notice->Int(kFldUserId) == id) {
            EXPECT_EQ(*notice->Int(kFldUserFlags), 3);  // away + administrator
            sawIdleAway = true;
        }
    }
    EXPECT_TRUE(sawIdleAway);
    auto list = watcher->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    bool listedAway = false;
    for (const auto& f : list->fields)
        if (f.id == kFldUserListEntry && f.data.substr(8) == "idle")
            listedAway = (static_cast<uint8_t>(f.data[5]) == 3);
    EXPECT_TRUE(listedAway);

    idle->Call(kTxGetUserNameList);
    for (;;) {
        auto notice = watcher->WaitFor(kTxUserChanged, 2000);
        ASSERT_TRUE(notice);
        if (*notice->Int(kFldUserId) == id) {
            EXPECT_EQ(*notice->Int(kFldUserFlags), 2);
            break;
        }
    }
}

TEST(Away, AnIdleClientIsMarkedOnTimeWithoutAnyOtherTraffic) {
    // Nobody sends anything: the server's own timer finds the idle client, so the notice
    // does not wait for some later request (and idle clients do not all go away at once
    // when the next one comes).
    CServerHarness server;
    auto [watcher, idle, id] = WatcherAndIdle(server);
    ASSERT_NE(id, 0);
    // Past the login deadlines first, and a tick of the timer to see them through.
    server.Clock().AdvanceSeconds(61);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.Clock().AdvanceSeconds(540);
    bool sawIdleAway = false;
    while (!sawIdleAway) {
        auto notice = watcher->WaitFor(kTxUserChanged, 5000);
        ASSERT_TRUE(notice) << "no away notice without traffic";
        sawIdleAway = *notice->Int(kFldUserId) == id && *notice->Int(kFldUserFlags) == 3;
    }
}

TEST(UserList, EntriesFlagsAndUserLeft) {
    CServerHarness server;
    auto ann = Admin(server, "ann");
    auto bare = Connect(server);  // past the handshake, never logged in: not listed
    ASSERT_EQ(bare->Handshake(), 0);
    auto bob = Admin(server, "bob");
    auto list = ann->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& f : list->fields) {
        ASSERT_EQ(f.id, kFldUserListEntry);
        uint16_t len = static_cast<uint16_t>((static_cast<uint8_t>(f.data[6]) << 8) |
                                             static_cast<uint8_t>(f.data[7]));
        ASSERT_EQ(f.data.size(), 8u + len);
        names.push_back(f.data.substr(8));
        EXPECT_EQ(static_cast<uint8_t>(f.data[5]), 2);  // administrator, not away
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob"}));

    auto bobJoined = ann->WaitFor(kTxUserChanged);
    ASSERT_TRUE(bobJoined);
    int64_t bobId = *bobJoined->Int(kFldUserId);
    bob.reset();
    auto left = ann->WaitFor(kTxUserLeft);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left->Int(kFldUserId), bobId);
    // A client that never logged in is announced as leaving too.
    bare.reset();
    EXPECT_TRUE(ann->WaitFor(kTxUserLeft));
}

TEST(ErrorHook, MoreThanAHundredErrorsResetTheServer) {
    CServerHarness server;
    // txAgreed after a successful login re-reads the account; a removed account makes every
    // such request fail in its handler.
    auto client = Connect(server);
    ASSERT_EQ(client->Handshake(), 0);
    server.AddAccount("gone", "pw", "Gone", {accReadChat});
    ASSERT_TRUE(client->LoginNew("gone", "pw"));
    std::filesystem::remove_all(server.Folder() / "Users/gone");
    for (int i = 0; i < 101; ++i) {
        auto reply = client->Call(kTxAgreed, {}, 5000);
        ASSERT_TRUE(reply) << "request " << i;
    }
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("SERVER RESET - too many errors"));
    EXPECT_TRUE(server.Folder().Exists("Error Log.txt"));
    // The listeners stay: new clients come in.
    auto next = Connect(server);
    EXPECT_EQ(next->Handshake(), 0);
}

TEST(Startup, SecondServerOnTheSamePortFailsToBindAndStaysUp) {
    CServerHarness first;
    CServerHarness::SOptions options;
    options.port = first.Port();
    CServerHarness second(options);
    EXPECT_TRUE(second.WaitForLog("Server Error"));
    EXPECT_NE(second.Alerts().find("Cannot bind to the specified address"), std::string::npos);
    for (const auto& line : second.LogLines())
        EXPECT_EQ(line.find("Corvane Server started"), std::string::npos);
}

TEST(Startup, SigtermSavesThePreferences) {
    CServerHarness server;
    std::filesystem::remove(server.Folder() / "Prefs");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    SPreferences prefs;
    EXPECT_TRUE(UPreferences::ReadPreferences(server.Folder().Path(), prefs));
    EXPECT_EQ(prefs.serverPort, server.Port());
}

TEST(Limits, RequestsBeforeLoginAreKeptSmall) {
    CServerHarness server;
    std::string big = STestFields()
                          .Text(kFldData, std::string(60000, 'x'))
                          .Text(kFldUserName, std::string(60000, 'y'))
                          .Encode();
    auto early = Connect(server);
    ASSERT_EQ(early->Handshake(), 0);
    early->SendRaw(999, big);  // 120 KB before login
    EXPECT_TRUE(early->WaitClosed());

    auto member = Admin(server, "big");
    auto reply = member->ReplyTo(member->SendRaw(999, big));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Text(kFldErrorText), "Unknown transaction type!");
}

TEST(Limits, AClientThatNeverReadsIsDroppedBeforeItsQueueGrowsWithoutBound) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        folder.WriteFile("Agreement.txt", std::string(60000, 'a'));
    };
    CServerHarness server(options);
    server.AddAccount("reader", "pw", "Reader", {accReadChat});
    auto slow = Connect(server, "127.0.0.9");
    int small = 4096;
    setsockopt(slow->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(slow->Handshake(), 0);
    // Every login is answered with the 60000-byte agreement; none of it is read.
    STestFields login;
    login.Text(kFldUserLogin, CTestClient::Complement("reader"))
        .Text(kFldUserPassword, "pw")
        .Int(kFldVersion, 150);
    for (int i = 0; i < 60; ++i) slow->Send(kTxLogin, login);
    EXPECT_TRUE(server.WaitForLog("Disconnected: too much unsent data", 20000));
    // Everyone else is still served.
    auto other = Admin(server, "other");
    EXPECT_TRUE(other->Call(kTxGetUserNameList));
}

// Clients that never read, each within its own limit: once their output together passes the
// total bound (output.limit-mib, 16 MiB here), the largest holders are dropped until the rest
// fits, and a client that reads is served throughout.
TEST(SendQueue, OutputForAllClientsTogetherIsBounded) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        folder.WriteFile("Agreement.txt", std::string(60000, 'a'));
        folder.WriteFile("Settings.conf", "output.limit-mib 16\n");
    };
    CServerHarness server(options);
    STestFields login;  // as guest: no password to check, so every answer comes at once
    login.Int(kFldVersion, 150);
    std::vector<std::unique_ptr<CTestClient>> sleepers;
    constexpr size_t kSleepers = 16;
    for (size_t i = 0; i < kSleepers; ++i) {
        auto c = Connect(server, ("127.0.3." + std::to_string(i + 1)).c_str());
        int small = 4096;
        setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(c->Handshake(), 0);
        // 30 agreements of 60000 bytes: 1.8 MB, under the 2 MiB one client may hold.
        for (int j = 0; j < 30; ++j) c->Send(kTxLogin, login);
        sleepers.push_back(std::move(c));
    }
    EXPECT_TRUE(server.WaitForLog("Disconnected: too much unsent data", 20000));
    auto other = Admin(server, "other");
    EXPECT_TRUE(other->Call(kTxGetUserNameList));
    size_t dropped = 0;
    for (const std::string& line : server.LogLines())
        if (line.find("Disconnected: too much unsent data") != std::string::npos) ++dropped;
    EXPECT_GE(dropped, 1u);
    EXPECT_LT(dropped, kSleepers) << "more clients dropped than bring the total within the bound";
}

// A client whose socket takes nothing for output.stalled-for (30 s) may hold only
// output.stalled-kib (256 KiB) queued, far less than a reader's 2 MiB.
TEST(SendQueue, AClientThatStoppedReadingIsHeldToALowerCap) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        folder.WriteFile("Agreement.txt", std::string(60000, 'a'));
    };
    CServerHarness server(options);
    auto sleeper = Connect(server, "127.0.4.1");
    int small = 4096;
    setsockopt(sleeper->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(sleeper->Handshake(), 0);
    STestFields login;  // as guest (no password to check), each login logged as "Guest"
    login.Text(kFldUserName, "sleeper").Int(kFldUserIcon, 1).Int(kFldVersion, 150);
    for (int j = 0; j < 30; ++j) sleeper->Send(kTxLogin, login);  // 1.8 MB, under 2 MiB
    auto logins = [&] {
        int n = 0;
        for (const std::string& line : server.LogLines())
            n += line.find("Guest") != std::string::npos &&
                 line.find("Login successful") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 400 && logins() < 30; ++i) ::usleep(25000);
    ASSERT_EQ(logins(), 30);
    auto other = Admin(server, "other");
    ASSERT_TRUE(other->Call(kTxGetUserNameList));
    // A second later its queue has settled: the socket took what it could and no more.
    server.Clock().AdvanceSeconds(1);
    ASSERT_TRUE(other->Call(kTxGetUserNameList));
    server.Clock().AdvanceSeconds(28);
    ASSERT_TRUE(other->Call(kTxGetUserNameList));
    EXPECT_FALSE(server.WaitForLog("Disconnected: too much unsent data", 300));
    server.Clock().AdvanceSeconds(2);
    ASSERT_TRUE(other->Call(kTxGetUserNameList));
    EXPECT_TRUE(server.WaitForLog("Disconnected: too much unsent data"));
}

// A header announcing more than a client may send is that client's fault: its connection ends,
// logged on its line, and it never counts toward the server's reset. 101 such clients that
// never log in (21 addresses, 5 each) leave a logged-in user connected.
TEST(ErrorHook, ClientsBreakingTheFramingNeverResetTheServer) {
    CServerHarness server;
    auto alice = Admin(server, "alice", "127.0.0.2");
    std::string header("\0\0\0\x69\0\0\0\x01\0\0\0\0\xFF\xFF\xFF\xF0\xFF\xFF\xFF\xF0", 20);
    std::vector<std::unique_ptr<CTestClient>> attackers;
    for (int i = 0; i < 101; ++i) {
        // Round the addresses, so that no address connects twice in a row.
        std::string from = "127.0.9." + std::to_string(1 + i % 21);
        auto c = Connect(server, from.c_str());
        ASSERT_EQ(c->Handshake(), 0) << "connection " << i;
        c->SendBytes(header);
        attackers.push_back(std::move(c));
    }
    for (auto& c : attackers) EXPECT_TRUE(c->WaitClosed());
    auto list = alice->Call(kTxGetUserNameList, {});
    ASSERT_TRUE(list) << "the logged-in user is still served";
    EXPECT_EQ(list->errorCode, 0u);
    EXPECT_EQ(CountLog(server, "SERVER RESET"), 0u);
    EXPECT_EQ(CountLog(server, "Disconnected: malformed transactions"), 101u);
    EXPECT_FALSE(server.Folder().Exists("Error Log.txt"));
}

// Alternating two addresses used to reset the in-a-row count at every connection: now each
// address's connections are counted within the window too, and its twelfth is a flood.
TEST(Admission, AFloodInterleavedWithAnotherAddressIsBannedToo) {
    CServerHarness server;
    size_t closed = 0;
    for (int i = 0; i < 22; ++i) {
        const char* from = i % 2 == 0 ? "127.0.3.1" : "127.0.3.2";
        auto c = Connect(server, from);
        ASSERT_EQ(c->Handshake(), 0) << "connection " << i + 1;
        c.reset();
        ++closed;
        // Let the server see the close, so that the limit of five per address never applies.
        for (int wait = 0; wait < 500 && CountLog(server, "Connection closed") < closed; ++wait)
            usleep(2000);
    }
    auto twelfth = Connect(server, "127.0.3.1");
    EXPECT_TRUE(twelfth->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Autobanned for flooding"));
    auto later = Connect(server, "127.0.3.1");
    EXPECT_TRUE(later->WaitClosed()) << "banned for 30 minutes";
    auto other = Connect(server, "127.0.3.3");
    EXPECT_EQ(other->Handshake(), 0);
}

// Connections that never shake hands (10 s) or never log in (60 s) are closed, so that idle
// connections cannot hold every descriptor; logged-in users are not concerned.
TEST(Admission, ConnectionsThatDoNotShakeHandsOrLogInInTimeAreClosed) {
    CServerHarness server;
    auto member = Admin(server, "member", "127.0.0.2");
    auto silent = Connect(server, "127.0.0.3");  // never sends its handshake
    auto shy = Connect(server, "127.0.0.4");     // shakes hands, never logs in
    ASSERT_EQ(shy->Handshake(), 0);
    server.Clock().AdvanceSeconds(11);
    ASSERT_TRUE(member->Call(kTxGetUserNameList));  // a pass on the new time
    EXPECT_TRUE(silent->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Disconnected: no handshake within 10 seconds"));
    EXPECT_TRUE(shy->Call(kTxGetUserNameList, {}, 200) == std::nullopt)
        << "not logged in: no reply";
    server.Clock().AdvanceSeconds(50);
    ASSERT_TRUE(member->Call(kTxGetUserNameList));
    EXPECT_TRUE(shy->WaitClosed());
    EXPECT_TRUE(server.WaitForLog("Disconnected: no login within 60 seconds"));
    auto list = member->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->errorCode, 0u);
}
