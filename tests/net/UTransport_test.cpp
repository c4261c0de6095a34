#include "net/UTransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/CFlushPacer.h"
#include "net/UNameLookup.h"
#include "net/UOutputPool.h"
#include "platform/UEventLoop.h"

namespace {

struct SEvent {
    // Only compared with other pointers and never followed, so an event may outlive the transport
    // it names.
    void* object;
    uint32_t number;
};

// Records the transport messages delivered to it.
struct SOwner {
    std::vector<SEvent> events;
    // The context is the pointer handed to SetMessageHandler, so the owner must stay at its
    // address as long as a transport can deliver to it. The payload is dropped; tests read data
    // from the transport itself.
    static void Handle(void* context, void* object, uint32_t number, const uint8_t*, size_t) {
        static_cast<SOwner*>(context)->events.push_back({object, number});
    }
    // A null object counts the message from whichever transport it came.
    int Count(uint32_t number, const void* object = nullptr) const {
        int n = 0;
        for (const SEvent& e : events)
            if (e.number == number && (object == nullptr || e.object == object)) ++n;
        return n;
    }
};

const uint32_t kLoopback = 0x7F000001;

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        listener_ = UTransport::New(UTransport::kStream);
        listener_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
        listener_->Listen(SNetAddress::Make(0));
        port_ = listener_->GetLocalPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        if (pacerOnTestClock_) UTransport::Pacer() = CFlushPacer();
        server_.reset();
        client_.reset();
        listener_.reset();
        UMessageQueue::Clear();
    }

    // Connects client_ to the listener and accepts server_, both with owners.
    void ConnectPair() {
        client_ = UTransport::New(UTransport::kStream);
        client_->SetMessageHandler(&SOwner::Handle, &clientOwner_);
        client_->Connect(SNetAddress::Make(port_, kLoopback));
        ASSERT_TRUE(UEventLoop::RunUntil(
            [&] { return serverOwner_.Count(msgConnectionRequest, listener_.get()) > 0; }));
        server_ = listener_->Accept(&peer_);
        ASSERT_NE(server_, nullptr);
        // The accepted end shares its owner with the listener, so tests pass the object to Count
        // where the two must be told apart.
        server_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
    }

    // `count` connected pairs more, for output to many receivers: the test's ends in
    // `clients`, the accepted ones in `servers`.
    void ConnectPairs(uint64_t count, std::vector<std::unique_ptr<UTransport>>& clients,
                      std::vector<std::unique_ptr<UTransport>>& servers) {
        for (uint64_t i = 0; i < count; ++i) {
            clients.push_back(UTransport::New(UTransport::kStream));
            clients.back()->SetMessageHandler(&SOwner::Handle, &clientOwner_);
            clients.back()->Connect(SNetAddress::Make(port_, kLoopback));
            std::unique_ptr<UTransport> accepted;
            ASSERT_TRUE(
                UEventLoop::RunUntil([&] { return (accepted = listener_->Accept()) != nullptr; }));
            accepted->SetMessageHandler(&SOwner::Handle, &serverOwner_);
            servers.push_back(std::move(accepted));
        }
    }

    // The transports' pacer on a clock the test moves (nanoseconds in now_, each reading
    // moving it on by tick_ first), made afresh at the end of the test.
    CFlushPacer& PacerOnTestClock() {
        pacerOnTestClock_ = true;
        return UTransport::Pacer() = CFlushPacer([this] { return now_ += tick_; });
    }
    // Brings the pacer (on the test's clock) to where the next busy round is held: a flush far
    // longer than the reserve, then busy rounds in quick succession.
    void HoldTheNextBusyRound(CFlushPacer& pacer) {
        constexpr int64_t kMs = 1'000'000;
        pacer.RoundEnded(0);
        now_ += 600 * kMs;
        pacer.Flushed();
        for (size_t i = 0; i + 1 < CFlushPacer::kBusyRounds; ++i) {
            now_ += kMs;
            ASSERT_TRUE(pacer.RoundEnded(CFlushPacer::kBusySends));
            pacer.Flushed();
        }
    }
    // kBusySends numbered notices from server_ to its peer: the bytes of them all.
    std::string SendNumberedNotices() {
        std::string notices;
        for (uint64_t i = 0; i < CFlushPacer::kBusySends; ++i) {
            std::string line = "notice " + std::to_string(i) + ";";
            notices += line;
            server_->Send(line.data(), line.size());
        }
        return notices;
    }
    int64_t now_ = 1000 * 1'000'000LL;
    int64_t tick_ = 0;
    bool pacerOnTestClock_ = false;

    // Reads from t until `want` bytes came (or the loop gives up).
    std::string ReadAll(UTransport& t, size_t want) {
        std::string got;
        // The condition does the reading itself, which makes room for the sender to go on. The
        // result of the loop is not looked at: if it gives up, the text is too short and the
        // caller's comparison shows it.
        UEventLoop::RunUntil(
            [&] {
                std::vector<uint8_t> piece = t.ReceiveAll();
                got.append(piece.begin(), piece.end());
                return got.size() >= want;
            },
            30000);
        return got;
    }

    // Queues output on server_ until the socket refuses part of a send.
    std::string FillServerQueue() {
        std::string sent;
        // The loop does not run here, so the client reads nothing and the socket buffers fill up.
        // The bound of 4096 blocks of 256 KiB ends the attempt after 1 GiB if nothing is ever
        // refused.
        for (int i = 0; server_->GetUnsentSize() == 0 && i < 4096; ++i) {
            std::vector<uint8_t> block = UTransport::NewBuffer(256 * 1024);
            // The letter depends on the position in the whole stream, not in the block: 262144 %
            // 26 is 12, so the second block starts with 'm'. A lost, repeated or swapped block
            // therefore shows in the comparison.
            for (size_t j = 0; j < block.size(); ++j)
                block[j] = static_cast<uint8_t>('a' + (sent.size() + j) % 26);
            // Copied before the send, because the block is moved away in the next step.
            sent.append(block.begin(), block.end());
            server_->SendBuffer(std::move(block));
            UTransport::FlushAll();  // as the round's end would
        }
        EXPECT_GT(server_->GetUnsentSize(), 0u);
        return sent;
    }

    // Declared before the transports and so destroyed after them, since the transports keep
    // pointers to these owners.
    SOwner serverOwner_, clientOwner_;
    std::unique_ptr<UTransport> listener_, client_, server_;
    SNetAddress peer_;
    uint16_t port_ = 0;
};

TEST_F(Transport, AcceptReportsPeerAndDataArrives) {
    ConnectPair();
    EXPECT_TRUE(server_->IsConnected());
    EXPECT_EQ(peer_.family, kAddressFamilyInternet);
    EXPECT_EQ(peer_.address, SNetAddress::Make(0, kLoopback).address);
    // The client never chose a port, so this is the one the system gave it when it connected.
    EXPECT_EQ(peer_.port, client_->GetLocalPort());
    EXPECT_EQ(server_->GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(server_->GetLocalAddress(), "127.0.0.1");
    char text[4];
    EXPECT_EQ(server_->GetRemoteAddress(text, sizeof text), 4u);  // cut to capacity
    EXPECT_EQ(std::string(text, 4), "127.");
    EXPECT_EQ(listener_->Accept(), nullptr);  // nothing else waits

    client_->Send("hello", 5);
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return serverOwner_.Count(msgDataArrived, server_.get()) > 0; }));
    EXPECT_EQ(server_->GetReceiveSize(), 5u);
    char buf[8];
    // A read smaller than what waits takes the front and leaves the rest for the next call.
    EXPECT_EQ(server_->Receive(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    std::vector<uint8_t> rest = server_->ReceiveAll();
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "lo");
    // An empty buffer on an open connection gives 0 bytes and raises nothing.
    EXPECT_EQ(server_->Receive(buf, sizeof buf), 0u);
    EXPECT_TRUE(server_->ReceiveAll().empty());
}

TEST_F(Transport, BytesPutBackAreReadBeforeTheSocketsOwn) {
    ConnectPair();
    client_->Send("socket", 6);
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return serverOwner_.Count(msgDataArrived, server_.get()) > 0; }));
    const uint8_t handshake[] = {'C', 'V', 'X', 'F'};
    server_->Unread(handshake);
    EXPECT_EQ(server_->GetReceiveSize(), 10u);
    char buf[3];
    EXPECT_EQ(server_->Receive(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "CVX");
    server_->Unread(std::span<const uint8_t>(handshake, 1));  // ahead of what is left
    EXPECT_EQ(ReadAll(*server_, 8), "CFsocket");
}

TEST_F(Transport, AnyAddressListenerNamesAnAddressOfTheMachine) {
    std::string local = listener_->GetLocalAddress();
    uint32_t address = 0;
    EXPECT_TRUE(UNetAddress::ParseDotted(local, address)) << local;
    EXPECT_NE(address, 0u);
}

TEST_F(Transport, PartialSendQueuesTheRestAndLaterSendsWaitBehindIt) {
    ConnectPair();
    std::string sent = FillServerQueue();
    size_t queued = server_->GetUnsentSize();
    // FillServerQueue stops at the first refusal, so what is left belongs to a single block, and
    // one buffer still counts as short. The four bytes below add a second buffer and the queue is
    // no longer short, so the measure is buffers and not bytes.
    EXPECT_TRUE(server_->IsSendQueueShort());
    EXPECT_EQ(UTransport::TotalUnsentSize(), queued);
    server_->Send("TAIL", 4);  // must not overtake the queued bytes
    sent += "TAIL";
    EXPECT_EQ(server_->GetUnsentSize(), queued + 4);
    EXPECT_FALSE(server_->IsSendQueueShort());

    std::string got = ReadAll(*client_, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both of the very long
    // strings.
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_EQ(UTransport::TotalUnsentSize(), 0u);
}

// What a round sends to one connection goes out together: nothing before the round's flush,
// then everything in one system call, in the order of the sends.
TEST_F(Transport, OutputOfARoundIsCoalescedIntoOneSend) {
    ConnectPair();
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        std::string line = "line " + std::to_string(i) + ";";
        sent += line;
        server_->Send(line.data(), line.size());
    }
    // One byte over the limit, so this block is not merged with the small lines around it, yet it
    // must still leave in the same system call.
    std::vector<uint8_t> big(UTransport::kCoalesceLimit + 1, 'B');  // queued as it is
    // Passed as a copy, because the bytes are needed again for the expected text.
    server_->SendBuffer(big);
    sent.append(big.begin(), big.end());
    server_->Send("end", 3);
    sent += "end";
    EXPECT_EQ(server_->GetUnsentSize(), sent.size());  // held until the round ends
    EXPECT_EQ(client_->GetReceiveSize(), 0u);

    // The counter runs on across tests and transports, so only the difference says anything.
    const uint64_t before = UTransport::SendCallCount();
    UTransport::FlushAll();
    EXPECT_EQ(UTransport::SendCallCount() - before, 1u);
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_EQ(ReadAll(*client_, sent.size()), sent);

    // A round with nothing new to send makes no system call.
    const uint64_t idle = UTransport::SendCallCount();
    UEventLoop::RunOnce(0);
    EXPECT_EQ(UTransport::SendCallCount(), idle);
}

// Small sends go into blocks of the output pool; once all of it went, the connection holds
// none (an idle client holds no output memory).
TEST_F(Transport, ASentRoundLeavesNoOutputBlock) {
    ConnectPair();
    UTransport::FlushAll();
    server_->ReleaseIdleMemory();
    const size_t before = UOutputPool::BytesInUse();
    std::string sent;
    for (int i = 0; i < 500; ++i) {
        std::string line = "notice " + std::to_string(i) + ";";
        sent += line;
        server_->Send(line.data(), line.size());
    }
    EXPECT_GT(UOutputPool::BytesInUse(), before);
    UTransport::FlushAll();
    EXPECT_EQ(ReadAll(*client_, sent.size()), sent);
    server_->ReleaseIdleMemory();
    EXPECT_EQ(UOutputPool::BytesInUse(), before);
}

// A peer that reads nothing: each round's small sends go on filling the block the last
// rounds left unsent, so what the queue holds in memory stays close to what it holds in
// bytes (a block per round would hold a block per notice).
TEST_F(Transport, RoundsToAFullSocketShareTheirBlocks) {
    ConnectPair();
    std::string sent = FillServerQueue();
    const size_t before = UOutputPool::BytesInUse();
    for (int i = 0; i < 300; ++i) {
        std::string line = "round " + std::to_string(i) + ";";
        sent += line;
        server_->Send(line.data(), line.size());
        UTransport::FlushAll();
    }
    EXPECT_LT(UOutputPool::BytesInUse() - before, size_t{16} << 10);
    const std::string got = ReadAll(*client_, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A bulk connection (a download's) sends a file range a bounded share per round, and goes on
// in the next rounds by itself: a turn that stops at its share leaves the socket able to take
// more, so no writable edge would come.
TEST_F(Transport, BulkConnectionSendsAFileInBoundedTurns) {
    std::string content(16 * UTransport::kBulkTurnBytes + 1000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    int file = memfd_create("bulk", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    // The receiving end is a plain socket with a large buffer, read only when a round sent
    // nothing: the sender's turns then stop at their share rather than at a full socket.
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    int size = 8 * 1024 * 1024;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return serverOwner_.Count(msgConnectionRequest, listener_.get()) > 0; }));
    server_ = listener_->Accept(&peer_);
    ASSERT_NE(server_, nullptr);
    const int controlBuffer = server_->SendBufferSize();
    server_->SetBulk();
    // A file's socket gets a deeper buffer than chat's (a round trip per 128 KiB otherwise).
    EXPECT_GT(server_->SendBufferSize(), controlBuffer);
    server_->SendFile(std::make_shared<CSendFileSource>(file), 0, content.size());
    UTransport::FlushAll();  // the round's output: a bulk connection's waits for its turn
    EXPECT_EQ(server_->GetUnsentSize(), content.size());

    std::string got;
    size_t unsent = content.size(), largestTurn = 0;
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        size_t turn = unsent - server_->GetUnsentSize();
        unsent = server_->GetUnsentSize();
        largestTurn = std::max(largestTurn, turn);
        if (turn == 0) {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
        }
        return unsent == 0;
    }));
    char buffer[65536];
    while (got.size() < content.size()) {
        ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, n);
    }
    close(peer);
    EXPECT_EQ(largestTurn, UTransport::kBulkTurnBytes);
    EXPECT_TRUE(got == content);
}

// A file that ends inside a queued range (it shrank on disk) fails the send as soon as the
// bytes it still has are out: the peer must not wait for the rest.
TEST_F(Transport, AFileEndingInsideItsRangeFailsTheSend) {
    ConnectPair();
    const std::string content(40000, 'f');
    int file = memfd_create("short", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    server_->SendFile(std::make_shared<CSendFileSource>(file), 0, content.size());
    // Cut after the range was queued and before the flush, so 25000 of the 40000 promised bytes no
    // longer exist.
    ASSERT_EQ(ftruncate(file, 15000), 0);
    UTransport::FlushAll();
    EXPECT_TRUE(server_->HasSendFailed());
    // The missing bytes leave the queue too; otherwise it would wait for data that can never be
    // read.
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_EQ(ReadAll(*client_, 15000), content.substr(0, 15000));
    EXPECT_TRUE(UEventLoop::RunUntil([&] { return !client_->IsConnected(); }));
}

// While the pacer holds a busy round's output, notices wait (25 ms at most), and an answer
// and a transfer's output go at once.
TEST_F(Transport, AHeldRoundSendsAnswersAndTransfersAndKeepsNotices) {
    ConnectPair();  // server_ gets the notices
    std::unique_ptr<UTransport> answerClient, answerServer, bulkClient, bulkServer;
    for (auto* pair : {&answerClient, &bulkClient}) {
        *pair = UTransport::New(UTransport::kStream);
        (*pair)->SetMessageHandler(&SOwner::Handle, &clientOwner_);
        (*pair)->Connect(SNetAddress::Make(port_, kLoopback));
        std::unique_ptr<UTransport> accepted;
        ASSERT_TRUE(
            UEventLoop::RunUntil([&] { return (accepted = listener_->Accept()) != nullptr; }));
        accepted->SetMessageHandler(&SOwner::Handle, &serverOwner_);
        (pair == &answerClient ? answerServer : bulkServer) = std::move(accepted);
    }
    bulkServer->SetBulk();

    constexpr int64_t kMs = 1'000'000;
    int64_t& now = now_;
    CFlushPacer& pacer = PacerOnTestClock();
    HoldTheNextBusyRound(pacer);
    if (HasFatalFailure()) return;

    // The next busy round: notices to server_'s peer, an answer, a transfer's bytes.
    const std::string notices = SendNumberedNotices();
    answerServer->Send("answer", 6);
    answerServer->MarkAnswer();
    bulkServer->Send("bulk", 4);
    now += kMs;
    UTransport::FlushAll();
    EXPECT_EQ(server_->GetUnsentSize(), notices.size());
    EXPECT_EQ(answerServer->GetUnsentSize(), 0u);
    EXPECT_EQ(ReadAll(*answerClient, 6), "answer");
    EXPECT_EQ(ReadAll(*bulkClient, 4), "bulk");  // in the loop's bulk turn
    EXPECT_EQ(server_->GetUnsentSize(), notices.size());

    now += CFlushPacer::kMaxHoldNs - kMs;
    UTransport::FlushAll();
    EXPECT_EQ(server_->GetUnsentSize(), notices.size());
    now += kMs;
    UTransport::FlushAll();
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_EQ(ReadAll(*client_, notices.size()), notices);
}

TEST_F(Transport, NoticesRightAfterNoticesWaitAndOtherOutputTakesThemAlong) {
    // As many receivers as make notices worth holding, and one more.
    std::vector<std::unique_ptr<UTransport>> clients, servers;
    ConnectPairs(CFlushPacer::kBusySends + 1, clients, servers);
    if (HasFatalFailure()) return;
    constexpr int64_t kMs = 1'000'000;
    int64_t& now = now_;
    CFlushPacer& pacer = PacerOnTestClock();
    // Another login's notices went out just now.
    ASSERT_TRUE(pacer.NoticesDue(CFlushPacer::kBusySends));
    pacer.NoticesFlushed();

    now += kMs;
    {
        UTransport::CNoticeScope scope;
        for (auto& server : servers) server->Send("notice;", 7);
    }
    UTransport::FlushAll();
    for (auto& server : servers) ASSERT_EQ(server->GetUnsentSize(), 7u);

    // An answer to one receiver goes at once, with its notice before it.
    servers[0]->Send("answer", 6);
    servers[0]->MarkAnswer();
    UTransport::FlushAll();
    EXPECT_EQ(servers[0]->GetUnsentSize(), 0u);
    EXPECT_EQ(ReadAll(*clients[0], 13), "notice;answer");
    for (size_t i = 1; i < servers.size(); ++i) ASSERT_EQ(servers[i]->GetUnsentSize(), 7u);

    now += CFlushPacer::kNoticeHoldNs - kMs;
    UTransport::FlushAll();
    for (size_t i = 1; i < servers.size(); ++i) {
        EXPECT_EQ(servers[i]->GetUnsentSize(), 0u);
        EXPECT_EQ(ReadAll(*clients[i], 7), "notice;");
    }
}

// Held output may leave by another way than the pacer's flush: a connection's notices go with
// its other output, a held connection closes (and offers what it has). Then nothing is held any
// more, and no wake-up may stay due: one that nothing clears makes the loop poll without
// waiting, round after round, until some later hold happens to end the normal way.
TEST_F(Transport, NoticesTakenAlongByOtherOutputLeaveNoWakeUpDue) {
    std::vector<std::unique_ptr<UTransport>> clients, servers;
    ConnectPairs(CFlushPacer::kBusySends, clients, servers);
    if (HasFatalFailure()) return;
    constexpr int64_t kMs = 1'000'000;
    int64_t& now = now_;
    CFlushPacer& pacer = PacerOnTestClock();
    ASSERT_TRUE(pacer.NoticesDue(CFlushPacer::kBusySends));
    pacer.NoticesFlushed();

    now += kMs;
    {
        UTransport::CNoticeScope scope;
        for (auto& server : servers) server->Send("notice;", 7);
    }
    UTransport::FlushAll();
    ASSERT_GT(pacer.NoticesDueInMilliseconds(), 0);
    // A chat line to everybody: each connection's notice goes with it.
    for (auto& server : servers) server->Send("line;", 5);
    UTransport::FlushAll();
    for (size_t i = 0; i < servers.size(); ++i) {
        ASSERT_EQ(servers[i]->GetUnsentSize(), 0u);
        ASSERT_EQ(ReadAll(*clients[i], 12), "notice;line;");
    }
    EXPECT_EQ(pacer.NoticesDueInMilliseconds(), -1);
    now += CFlushPacer::kNoticeHoldNs;
    UTransport::FlushAll();
    EXPECT_EQ(pacer.NoticesDueInMilliseconds(), -1);
}

TEST_F(Transport, AHeldRoundWhoseConnectionClosedLeavesNoWakeUpDue) {
    ConnectPair();
    constexpr int64_t kMs = 1'000'000;
    int64_t& now = now_;
    CFlushPacer& pacer = PacerOnTestClock();
    HoldTheNextBusyRound(pacer);
    if (HasFatalFailure()) return;
    const std::string notices = SendNumberedNotices();
    now += kMs;
    UTransport::FlushAll();
    ASSERT_EQ(server_->GetUnsentSize(), notices.size());
    ASSERT_GT(pacer.DueInMilliseconds(), 0);

    server_.reset();  // the client left: what it was owed goes as it closes
    EXPECT_EQ(ReadAll(*client_, notices.size()), notices);
    UTransport::FlushAll();
    EXPECT_EQ(pacer.DueInMilliseconds(), -1);
    now += CFlushPacer::kMaxHoldNs;
    UTransport::FlushAll();
    EXPECT_EQ(pacer.DueInMilliseconds(), -1);
}

// The notices' flush tells the pacer how many notices it carried (one per scope that left any
// waiting, however many receivers it reached): after a dear flush of several, the next notice
// waits longer than the short hold; after one of a single notice, it does not.
TEST_F(Transport, AfterADearFlushOfSeveralNoticesTheNextWaitsLonger) {
    std::vector<std::unique_ptr<UTransport>> clients, servers;
    ConnectPairs(CFlushPacer::kBusySends, clients, servers);
    if (HasFatalFailure()) return;
    constexpr int64_t kMs = 1'000'000;
    // Every reading of the clock moves it on by `tick`: a flush takes that long.
    int64_t& now = now_;
    int64_t& tick = tick_;
    PacerOnTestClock();
    auto notice = [&] {
        UTransport::CNoticeScope outer;
        UTransport::CNoticeScope inner;  // nested: still one notice
        for (auto& server : servers) server->Send("n;", 2);
    };
    struct SRow {
        const char* name;
        int notices;
        bool nextWaits;
    };
    const SRow rows[] = {{"one login's notice", 1, false}, {"three logins' notices", 3, true}};
    size_t sent = 0;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        now += CFlushPacer::kMaxNoticeHoldNs;  // a quiet while: the notices go at once
        for (int k = 0; k < row.notices; ++k) notice();
        tick = 10 * kMs;
        UTransport::FlushAll();
        tick = 0;
        for (auto& server : servers) ASSERT_EQ(server->GetUnsentSize(), 0u);
        // One more, past the short hold.
        now += CFlushPacer::kNoticeHoldNs + 10 * kMs;
        notice();
        UTransport::FlushAll();
        for (auto& server : servers) EXPECT_EQ(server->GetUnsentSize(), row.nextWaits ? 2u : 0u);
        now += CFlushPacer::kMaxNoticeHoldNs;
        UTransport::FlushAll();
        for (auto& server : servers) ASSERT_EQ(server->GetUnsentSize(), 0u);
        sent += 2 * static_cast<size_t>(row.notices + 1);
    }
    for (auto& client : clients) EXPECT_EQ(ReadAll(*client, sent), "n;n;n;n;n;n;");
}

TEST_F(Transport, SendLimitIsReportedNotEnforced) {
    ConnectPair();
    server_->SetSendLimit(1000);
    EXPECT_FALSE(server_->IsOverSendLimit());
    // Far more than 1000 bytes are offered and all are taken. Holding back is left to the caller,
    // who has to ask IsOverSendLimit.
    std::string sent = FillServerQueue();
    EXPECT_TRUE(server_->IsOverSendLimit());
    EXPECT_EQ(ReadAll(*client_, sent.size()).size(), sent.size());
    // The state follows the queue, so it clears without a further call once the client has read
    // everything.
    EXPECT_FALSE(server_->IsOverSendLimit());
}

// Answers the peer asked for count apart from the limit until the socket takes them: two
// large answers in a row pass, while anything past the limit beside them does not.
TEST_F(Transport, AnswersCountApartFromTheSendLimitUntilTaken) {
    ConnectPair();
    std::string sent = FillServerQueue();  // the socket is full: what follows stays queued
    const size_t limit = server_->GetUnsentSize() + 1000;
    server_->SetSendLimit(limit);
    for (int i = 0; i < 2; ++i) {
        std::string answer(5000, static_cast<char>('0' + i));
        server_->Send(answer.data(), answer.size());
        server_->AllowOverLimit(answer.size());
        sent += answer;
        EXPECT_FALSE(server_->IsOverSendLimit()) << "answer " << i;
    }
    EXPECT_EQ(server_->AnswersOwed(), 10000u);
    std::string notice(1500, 'n');
    server_->Send(notice.data(), notice.size());
    sent += notice;
    EXPECT_TRUE(server_->IsOverSendLimit());
    EXPECT_LT(server_->BytesTaken(), sent.size());
    EXPECT_EQ(ReadAll(*client_, sent.size()).size(), sent.size());
    EXPECT_EQ(server_->BytesTaken(), sent.size());
    EXPECT_EQ(server_->AnswersOwed(), 0u);
    EXPECT_FALSE(server_->IsOverSendLimit());
}

// Queued file ranges stay in their files: the memory total leaves them out, whether they are
// sent or dropped, so a server with downloads under way does not take them for a backlog.
TEST_F(Transport, FileRangesAreNotMemoryQueued) {
    ConnectPair();
    const size_t unsentBefore = UTransport::TotalUnsentSize();
    const size_t memoryBefore = UTransport::TotalQueuedInMemory();
    int file = memfd_create("range", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    std::string content(4 << 20, 'f');
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto source = std::make_shared<CSendFileSource>(file);
    server_->Send("head", 4);
    server_->SendFile(source, 0, content.size());
    EXPECT_EQ(UTransport::TotalUnsentSize(), unsentBefore + 4 + content.size());
    EXPECT_EQ(UTransport::TotalQueuedInMemory(), memoryBefore + 4);
    EXPECT_EQ(ReadAll(*client_, 4 + content.size()).size(), 4 + content.size());
    EXPECT_EQ(UTransport::TotalUnsentSize(), unsentBefore);
    EXPECT_EQ(UTransport::TotalQueuedInMemory(), memoryBefore);

    std::string sent = FillServerQueue();
    server_->SendFile(source, 0, content.size());
    EXPECT_GT(UTransport::TotalUnsentSize(),
              UTransport::TotalQueuedInMemory() + content.size() - 1);
    server_->Abort();
    EXPECT_EQ(UTransport::TotalUnsentSize(), unsentBefore);
    EXPECT_EQ(UTransport::TotalQueuedInMemory(), memoryBefore);
}

TEST_F(Transport, NotifyWhenSentWithShortQueuePostsAtOnce) {
    ConnectPair();
    server_->NotifyWhenSent();
    // The message is posted inside the call but handled only when a round runs, so the owner is
    // not called back from within NotifyWhenSent.
    EXPECT_EQ(UMessageQueue::Count(), 1u);
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.Count(msgDataSent, server_.get()), 1);
}

TEST_F(Transport, NotifyWhenSentWaitsUntilOneBufferIsLeft) {
    ConnectPair();
    std::string sent = FillServerQueue();
    // Adds a second buffer behind the refused block; with only one the notice would be posted at
    // once.
    server_->Send("x", 1);
    sent += "x";
    server_->NotifyWhenSent();
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.Count(msgDataSent), 0);
    // Reading on the client's side is what lets the server's queue drain.
    ReadAll(*client_, sent.size());
    UEventLoop::RunUntil([&] { return serverOwner_.Count(msgDataSent) > 0; });
    EXPECT_EQ(serverOwner_.Count(msgDataSent, server_.get()), 1);
}

TEST_F(Transport, CloseWhenSentWithEmptyQueueShutsDownAtOnce) {
    ConnectPair();
    server_->CloseWhenSent();
    EXPECT_FALSE(server_->IsConnected());
    // IsClosing is true only while queued bytes hold the shutdown back, and here there are none.
    EXPECT_FALSE(server_->IsClosing());
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return clientOwner_.Count(msgConnectionClosed, client_.get()) > 0; }));
    EXPECT_FALSE(client_->IsConnected());
    // The server side hears of its own shutdown once, so a pass can end the connection.
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return serverOwner_.Count(msgConnectionClosed, server_.get()) > 0; }));
    // One more round, so that a second close message would have the chance to turn up.
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.Count(msgConnectionClosed, server_.get()), 1);
}

TEST_F(Transport, CloseWhenSentWithQueueShutsDownAfterTheLastByte) {
    ConnectPair();
    std::string sent = FillServerQueue();
    server_->CloseWhenSent();
    EXPECT_TRUE(server_->IsClosing());
    server_->Send("late", 4);  // nothing more is taken once closing
    EXPECT_EQ(clientOwner_.Count(msgConnectionClosed), 0);
    std::string got = ReadAll(*client_, sent.size());
    EXPECT_TRUE(got == sent);
    // Keeps reading past the expected bytes until the close arrives. If "late" had been taken it
    // would be in got, and the size below would be 4 too large.
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        std::vector<uint8_t> more = client_->ReceiveAll();
        got.append(more.begin(), more.end());
        return clientOwner_.Count(msgConnectionClosed, client_.get()) > 0;
    }));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_FALSE(server_->IsConnected());
}

TEST_F(Transport, PeerCloseIsReportedOnce) {
    ConnectPair();
    client_->Send("bye", 3);
    // No round runs between the send and this reset, so the three bytes must still go out although
    // their transport is destroyed.
    client_.reset();
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return serverOwner_.Count(msgConnectionClosed, server_.get()) > 0; }));
    EXPECT_FALSE(server_->IsConnected());
    // The bytes sent before the close are reported first and can still be read.
    EXPECT_EQ(serverOwner_.Count(msgDataArrived, server_.get()), 1);
    std::vector<uint8_t> got = server_->ReceiveAll();
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.Count(msgConnectionClosed, server_.get()), 1);
}

TEST_F(Transport, RefusedConnectionIsReportedClosed) {
    listener_.reset();  // nothing listens on the port any more
    client_ = UTransport::New(UTransport::kStream);
    client_->SetMessageHandler(&SOwner::Handle, &clientOwner_);
    client_->Connect(SNetAddress::Make(port_, kLoopback));
    // Sending before the connection stands is allowed. The queued bytes must not keep the failure
    // from being reported.
    client_->Send("queued", 6);
    ASSERT_TRUE(UEventLoop::RunUntil(
        [&] { return clientOwner_.Count(msgConnectionClosed, client_.get()) > 0; }));
    EXPECT_FALSE(client_->IsConnected());
}

TEST_F(Transport, AbortDiscardsTheQueue) {
    ConnectPair();
    FillServerQueue();
    server_->Abort();
    EXPECT_EQ(server_->GetUnsentSize(), 0u);
    EXPECT_EQ(UTransport::TotalUnsentSize(), 0u);
    EXPECT_FALSE(server_->IsConnected());
    // Bytes already handed to the socket before the abort may still arrive, so the client empties
    // its side while waiting for the close.
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        client_->ReceiveAll();
        return clientOwner_.Count(msgConnectionClosed, client_.get()) > 0;
    }));
}

// What the owner's output counts as taken is what the peer got: never what Abort discarded.
TEST_F(Transport, OutputTakenIsWhatThePeerGot) {
    ConnectPair();
    const std::string sent = FillServerQueue();
    EXPECT_EQ(server_->OutputTaken() + server_->GetUnsentSize(), sent.size());
    server_->Abort();
    const uint64_t taken = server_->OutputTaken();
    EXPECT_LT(taken, sent.size());
    std::string got;
    ASSERT_TRUE(UEventLoop::RunUntil([&] {
        std::vector<uint8_t> piece = client_->ReceiveAll();
        got.append(piece.begin(), piece.end());
        return clientOwner_.Count(msgConnectionClosed, client_.get()) > 0 && piece.empty();
    }));
    EXPECT_EQ(got.size(), taken);
    EXPECT_TRUE(got == sent.substr(0, got.size()));
    server_->Send("late", 4);  // nothing more is taken
    EXPECT_EQ(server_->OutputTaken(), taken);
}

TEST_F(Transport, DisposeRemovesItsWaitingMessages) {
    ConnectPair();
    server_->NotifyWhenSent();
    client_->NotifyWhenSent();
    EXPECT_EQ(UMessageQueue::Count(), 2u);
    // Only this transport's message may go. If it stayed in the queue, it would be delivered with
    // a pointer to a destroyed object.
    server_.reset();
    EXPECT_EQ(UMessageQueue::Count(), 1u);
    UEventLoop::RunOnce(0);
    EXPECT_EQ(clientOwner_.Count(msgDataSent), 1);
    EXPECT_EQ(serverOwner_.Count(msgDataSent), 0);
}

TEST_F(Transport, NoHandlerNoMessagesThenHandlerHearsWhatWaits) {
    client_ = UTransport::New(UTransport::kStream);
    client_->Connect(SNetAddress::Make(port_, kLoopback));
    client_->Send("early", 5);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return serverOwner_.Count(msgConnectionRequest) > 0; }));
    server_ = listener_->Accept();
    ASSERT_NE(server_, nullptr);
    // Waits on the buffer size and not on a message, since server_ has no handler yet and nothing
    // would be posted.
    UEventLoop::RunUntil([&] { return server_->GetReceiveSize() == 5; });
    UEventLoop::RunOnce(0);
    EXPECT_EQ(UMessageQueue::Count(), 0u);
    // The five bytes came in before there was anyone to tell, so setting the handler has to
    // announce them; without that the owner would wait for a message about data it already has.
    server_->SetMessageHandler(&SOwner::Handle, &serverOwner_);
    UEventLoop::RunOnce(0);
    EXPECT_EQ(serverOwner_.Count(msgDataArrived, server_.get()), 1);
}

TEST_F(Transport, SecondListenerOnThePortFailsAddressInUse) {
    auto second = UTransport::New(UTransport::kStream);
    try {
        // listener_ still holds port_ from SetUp.
        second->Listen(SNetAddress::Make(port_));
        FAIL() << "bound twice";
    } catch (const SError& e) {
        EXPECT_EQ(e.type, kErrNetwork);
        EXPECT_EQ(e.id, kErrAddressInUse);
    }
}

TEST_F(Transport, BadArgumentsRaise) {
    auto expect = [](auto&& f, int16_t type, int16_t id) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const SError& e) {
            EXPECT_EQ(e.type, type);
            EXPECT_EQ(e.id, id);
        }
    };
    // 3 is neither the stream nor the datagram kind.
    expect([] { UTransport::New(3); }, kErrNetwork, kErrUnknownTransport);
    auto t = UTransport::New(UTransport::kStream);
    expect([&] { t->SetMessageHandler(nullptr, nullptr); }, kErrGeneral, kErrMissing);
    SNetAddress a = SNetAddress::Make(0);
    // The record itself is valid and only the stated size is one byte short, so the size check has
    // to catch it.
    expect([&] { t->Listen(&a, 11); }, kErrNetwork, kErrHostNotFound);
    a.family = 3;
    expect([&] { t->Listen(a); }, kErrNetwork, kErrHostNotFound);
}

// ---- datagrams ----

class Datagram : public ::testing::Test {
protected:
    void SetUp() override {
        UMessageQueue::Clear();
        receiver_ = UTransport::New(UTransport::kDatagram);
        receiver_->Listen(SNetAddress::Make(0));
        port_ = receiver_->GetLocalPort();
        sender_ = UTransport::New(UTransport::kDatagram);
    }
    void TearDown() override { UMessageQueue::Clear(); }

    std::string NextDatagram() {
        // The empty string stands for a datagram that did not come, so the caller's comparison
        // fails instead of hanging.
        if (!UEventLoop::RunUntil([&] { return receiver_->GetReceiveSize() > 0; }, 10000))
            return "";
        char buf[512];
        // One call takes one datagram even when more are waiting, so "one" and "two" stay apart.
        size_t n = receiver_->Receive(buf, sizeof buf);
        return std::string(buf, n);
    }

    std::unique_ptr<UTransport> receiver_, sender_;
    uint16_t port_ = 0;
};

TEST_F(Datagram, DottedAddressIsSentAtOnce) {
    SNetAddress to = SNetAddress::Make(port_, kLoopback);
    sender_->SendDatagram(&to, sizeof to, "one", 3);
    SNameAddress named = SNameAddress::Make("127.0.0.1:" + std::to_string(port_));
    sender_->SendDatagram(&named, named.Size(), "two", 3);
    // A dotted address inside a name record needs no resolver, so both datagrams have left before
    // the loop runs.
    EXPECT_FALSE(sender_->IsLookupPending());
    EXPECT_EQ(NextDatagram(), "one");
    EXPECT_EQ(NextDatagram(), "two");
}

TEST_F(Datagram, HostNameIsResolvedThenSent) {
    SNameAddress named = SNameAddress::Make("localhost:" + std::to_string(port_));
    sender_->SendDatagram(&named, named.Size(), "hello", 5);
    // Running the loop here also lets a waiting lookup finish, and its datagram goes out then.
    EXPECT_EQ(NextDatagram(), "hello");
    EXPECT_FALSE(sender_->IsLookupPending());
    // The record's own port wins over the one in the text.
    SNameAddress withPort = SNameAddress::Make("localhost:1", port_);
    // Had the port 1 of the text been used, nothing would reach the receiver.
    sender_->SendDatagram(&withPort, withPort.Size(), "again", 5);
    EXPECT_EQ(NextDatagram(), "again");
}

TEST_F(Datagram, InvalidNameFormRaisesAndSendsNothing) {
    SNameAddress noPort = SNameAddress::Make("127.0.0.1");
    try {
        sender_->SendDatagram(&noPort, noPort.Size(), "x", 1);
        FAIL() << "no error";
    } catch (const SError& e) {
        EXPECT_EQ(e.type, kErrNetwork);
        EXPECT_EQ(e.id, kErrHostNotFound);
    }
    EXPECT_EQ(receiver_->GetReceiveSize(), 0u);
}

TEST_F(Datagram, SecondDatagramWhileLookupPendingResolvesAtOnce) {
    // A name outside the hosts file keeps the first lookup waiting on the resolver.
    SNameAddress slow = SNameAddress::Make("corvane-test-host.invalid:" + std::to_string(port_));
    // Names under .invalid are reserved and never resolve, so this datagram cannot arrive and be
    // taken for the second one.
    sender_->SendDatagram(&slow, slow.Size(), "lost", 4);
    if (!sender_->IsLookupPending()) GTEST_SKIP() << "the resolver answered at once";
    SNameAddress named = SNameAddress::Make("localhost:" + std::to_string(port_));
    sender_->SendDatagram(&named, named.Size(), "now", 3);
    // The first lookup goes on unchanged; the second send neither replaces it nor waits behind it.
    EXPECT_TRUE(sender_->IsLookupPending());
    char buf[16];
    EXPECT_EQ(receiver_->Receive(buf, sizeof buf), 3u);  // already there: sent inside the call
    EXPECT_EQ(std::string(buf, 3), "now");
    // Disposing with the lookup still waiting cancels it.
    size_t pending = UNameLookup::PendingCount();
    sender_.reset();
    EXPECT_EQ(UNameLookup::PendingCount(), pending - 1);
}

}  // namespace
