// The cost of the event path: posting and delivering messages, and moving bytes between two
// transports over loopback through the event loop.
#include <benchmark/benchmark.h>

#include <vector>

#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "support/UMessageQueue.h"

namespace {

void Count(void* context, void*, uint32_t, const uint8_t*, size_t) {
    ++*static_cast<uint64_t*>(context);
}

// Post n messages of mixed priorities, then deliver them all.
void BM_PostAndDeliver(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    uint64_t delivered = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            UMessageQueue::Post(msgDataArrived, nullptr, 0, static_cast<int16_t>(i % 3 - 1), &Count,
                                &delivered, nullptr);
        while (UMessageQueue::DeliverOne()) {
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PostAndDeliver)->Arg(16)->Arg(1024);

// One 4 KiB block sent from one transport and read on the other, through the loop.
void BM_LoopbackBlock(benchmark::State& state) {
    UMessageQueue::Clear();
    auto listener = UTransport::New(UTransport::kStream);
    listener->Listen(SNetAddress::Make(0));
    auto client = UTransport::New(UTransport::kStream);
    client->Connect(SNetAddress::Make(listener->GetLocalPort(), 0x7F000001));
    std::unique_ptr<UTransport> server;
    UEventLoop::RunUntil([&] { return (server = listener->Accept()) != nullptr; });
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> block(size, 'x');
    std::vector<uint8_t> in(size);
    for (auto _ : state) {
        server->Send(block.data(), block.size());
        size_t got = 0;
        while (got < size) {
            got += client->Receive(in.data() + got, size - got);
            if (got < size) UEventLoop::RunOnce(1);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    UMessageQueue::Clear();
}
BENCHMARK(BM_LoopbackBlock)->Arg(4096)->Arg(65536);

}  // namespace
