// Cost of the transaction layer per small request: splitting a received stream into requests
// and reading their fields, and building a reply frame (fields, header and data in one buffer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/URequestAssembler.h"
#include "protocol/UTransactConn.h"
#include "protocol/UTransactionTypes.h"

namespace {

// A stream of `count` chat lines of 40 bytes, one part each.
std::vector<uint8_t> ChatStream(size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        UFieldData fields;
        fields.AddText(fldData, "hello everybody, this is a line of chat.");
        fields.AddInteger(fldChatOptions, 0);
        STransaction tx;
        tx.type = txChatSend;
        tx.id = static_cast<uint32_t>(i + 1);
        tx.data = fields.TakeBuffer();
        auto bytes = tx.Encode();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Assembles the stream fed in 16 KiB reads and reads each request's fields.
void BM_ReceiveSmallRequests(benchmark::State& state) {
    const size_t perRound = 1024;
    const std::vector<uint8_t> stream = ChatStream(perRound);
    UFieldData fields;
    size_t requests = 0;
    for (auto _ : state) {
        URequestAssembler assembler;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t n = std::min<size_t>(16384, stream.size() - at);
            size_t used = 0;
            while (used < n) {
                used +=
                    assembler.Feed(std::span<const uint8_t>(stream).subspan(at + used, n - used));
                while (SPendingRequest* r = assembler.Take(0, true)) {
                    fields.SetBuffer(assembler.TakeData(*r));
                    benchmark::DoNotOptimize(fields.GetFieldSize(fldData));
                    benchmark::DoNotOptimize(fields.GetInteger(fldChatOptions));
                    assembler.Dispose(r);
                    ++requests;
                }
            }
            at += n;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(requests));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReceiveSmallRequests);

// A chat notice as the server builds it for each recipient: fields, then one frame.
void BM_BuildReplyFrame(benchmark::State& state) {
    const std::string line = "somebody:  hello everybody, this is a line of chat.";
    uint32_t id = 0;
    for (auto _ : state) {
        UFieldData fields;
        fields.AddText(fldData, line);
        fields.AddInteger(fldUserId, 17);
        const auto list = fields.ListBytes();
        STransactionHeader header;
        header.type = txChatMessage;
        header.id = ++id;
        header.totalSize = header.dataSize = static_cast<uint32_t>(list.size());
        std::vector<uint8_t> frame(kTransactionHeaderSize + list.size());
        header.Store(
            std::span<uint8_t, kTransactionHeaderSize>(frame.data(), kTransactionHeaderSize));
        std::memcpy(frame.data() + kTransactionHeaderSize, list.data(), list.size());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BuildReplyFrame);

// Lookups by id in a request of many fields (the sorted index and the one-entry cache).
void BM_FieldLookups(benchmark::State& state) {
    UFieldData fields;
    for (uint16_t id = 100; id < 140; ++id) fields.AddInteger(id, id);
    const std::vector<uint8_t> list(fields.GetBuffer());
    for (auto _ : state) {
        UFieldData received(list);
        uint32_t sum = 0;
        for (uint16_t id = 100; id < 140; id += 3) sum += received.GetInteger(id);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FieldLookups);

// Connects `clients` loopback sockets to a fresh listener and completes their handshakes on
// the server side. False (with the benchmark skipped) when a connect fails.
bool ConnectClients(benchmark::State& state, size_t clients,
                    std::unique_ptr<UTransactConn>& listener, std::vector<int>& fds,
                    std::vector<std::unique_ptr<UTransactConn>>& conns) {
    listener = UTransactConn::New();
    listener->Listen(SNetAddress::Make(0, 0x7F000001));
    const uint16_t port = listener->GetTransport()->GetLocalPort();
    for (size_t i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            state.SkipWithError("connect failed");
            ::close(fd);
            return false;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
        std::unique_ptr<UTransactConn> conn;
        UEventLoop::RunUntil([&] { return (conn = listener->Accept()) != nullptr; });
        conn->AcceptHandshake();
        conns.push_back(std::move(conn));
    }
    for (int fd : fds) {
        char answer[8];
        if (::recv(fd, answer, sizeof answer, MSG_WAITALL) != 8) state.SkipWithError("no answer");
    }
    return true;
}

// Over loopback: range(0) clients each send range(1) chat lines at once; the server takes
// every request, reads its fields and replies with one small field; the clients read their
// replies. Items are requests answered (client and server share the one core).
void BM_LoopbackRequests(benchmark::State& state) {
    const size_t clients = static_cast<size_t>(state.range(0));
    const size_t perClient = static_cast<size_t>(state.range(1));
    std::unique_ptr<UTransactConn> listener;
    std::vector<int> fds;
    std::vector<std::unique_ptr<UTransactConn>> conns;
    if (!ConnectClients(state, clients, listener, fds, conns)) return;
    const std::vector<uint8_t> burst = ChatStream(perClient);
    const size_t replySize = kTransactionHeaderSize + 2 + 4 + 8;
    std::vector<uint8_t> inbox(replySize * perClient);

    UFieldData fields;
    UFieldData reply;
    size_t answered = 0;
    for (auto _ : state) {
        for (int fd : fds) {
            if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(burst.size())) {
                state.SkipWithError("send failed");
            }
        }
        size_t handled = 0;
        UEventLoop::RunUntil([&] {
            for (auto& conn : conns) {
                while (auto request = conn->NextRequest()) {
                    UTransactConn::GetRequestFields(*request, fields);
                    benchmark::DoNotOptimize(fields.GetFieldSize(fldData));
                    reply.AddField(fldReferenceNumber, "12345678", 8);
                    UTransactConn::SendReply(*request, reply);
                    reply.Clear();
                    ++handled;
                }
            }
            return handled == clients * perClient;
        });
        for (int fd : fds) ::recv(fd, inbox.data(), inbox.size(), MSG_WAITALL);
        answered += handled;
    }
    state.SetItemsProcessed(static_cast<int64_t>(answered));
    conns.clear();
    for (int fd : fds) ::close(fd);
    listener.reset();
    UMessageQueue::Clear();
}
BENCHMARK(BM_LoopbackRequests)
    ->Args({1, 1})
    ->Args({1, 64})
    ->Args({64, 1})
    ->Args({64, 16})
    ->Args({256, 4})
    ->UseRealTime();

// The server's own cost: a client thread keeps range(0) connections busy, each with a window
// of range(1) requests (it sends the next burst once the replies of the last one are in); the
// benchmark thread is the server, running the event loop and answering. CPU time is the
// server thread's, so items per second is requests answered per second of one core.
void BM_ServerCostPerRequest(benchmark::State& state) {
    const size_t clients = static_cast<size_t>(state.range(0));
    const size_t window = static_cast<size_t>(state.range(1));
    std::unique_ptr<UTransactConn> listener;
    std::vector<int> fds;
    std::vector<std::unique_ptr<UTransactConn>> conns;
    if (!ConnectClients(state, clients, listener, fds, conns)) return;
    const std::vector<uint8_t> burst = ChatStream(window);
    const size_t replySize = kTransactionHeaderSize + 2 + 4 + 8;
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        std::vector<size_t> owed(fds.size(), 0);
        std::vector<pollfd> polls(fds.size());
        std::vector<uint8_t> inbox(65536);
        for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
        while (!stop.load(std::memory_order_relaxed)) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (owed[i] == 0) {
                    if (::send(fds[i], burst.data(), burst.size(), MSG_NOSIGNAL) > 0)
                        owed[i] = window * replySize;
                }
            }
            if (::poll(polls.data(), polls.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(polls[i].revents & POLLIN)) continue;
                const ssize_t n = ::recv(fds[i], inbox.data(), inbox.size(), MSG_DONTWAIT);
                if (n > 0) owed[i] -= std::min(owed[i], static_cast<size_t>(n));
            }
        }
    });
    UFieldData fields;
    UFieldData reply;
    size_t answered = 0;
    for (auto _ : state) {
        UEventLoop::RunOnce(10);
        for (auto& conn : conns) {
            while (auto request = conn->NextRequest()) {
                UTransactConn::GetRequestFields(*request, fields);
                benchmark::DoNotOptimize(fields.GetFieldSize(fldData));
                reply.AddField(fldReferenceNumber, "12345678", 8);
                UTransactConn::SendReply(*request, reply);
                reply.Clear();
                ++answered;
            }
        }
    }
    stop = true;
    driver.join();
    state.SetItemsProcessed(static_cast<int64_t>(answered));
    conns.clear();
    for (int fd : fds) ::close(fd);
    listener.reset();
    UMessageQueue::Clear();
}
BENCHMARK(BM_ServerCostPerRequest)->Args({1, 1})->Args({64, 1})->Args({64, 8})->Args({256, 4});

}  // namespace
