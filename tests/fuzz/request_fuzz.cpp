// Arbitrary byte streams, cut into arbitrary chunks, sent by a real loopback client into a
// control connection whose handshake is done: the receive pump, NextRequest and
// GetRequestFields never crash, the bytes held stay bounded, and a stream that breaks the
// limits fails only with 3/101.
//
// Input: 4 bytes seed the chunking and the order of takes; the rest is the stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "StreamFuzzing.h"
#include "net/UTransport.h"
#include "platform/UEventLoop.h"
#include "protocol/UFieldData.h"
#include "protocol/UTransactConn.h"
#include "support/UMessageQueue.h"

namespace {

using StreamFuzzing::Check;
using StreamFuzzing::FuzzLimits;
using StreamFuzzing::SRandom;

UTransactConn& Listener() {
    static std::unique_ptr<UTransactConn> listener = [] {
        auto l = UTransactConn::New();
        l->Listen(SNetAddress::Make(0, 0x7F000001));
        return l;
    }();
    return *listener;
}

int ConnectClient(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    Check(fd >= 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    Check(rc == 0 || errno == EINPROGRESS);
    return fd;
}

// Takes requests as the server's pass does; returns false once the stream failed.
bool TakeSome(UTransactConn& conn, SRandom& random, UFieldData& fields, bool all) {
    try {
        uint32_t takes = all ? 1000000 : random.Next() % 4;
        while (takes-- > 0) {
            std::unique_ptr<SRequest> request = conn.NextRequest(0, random.Next() % 8 != 0);
            if (!request) break;
            UTransactConn::GetRequestFields(*request, fields);
            (void)fields.GetFieldCount();
            (void)fields.GetInteger(101);
            UTransactConn::GetRequestFields(*request, fields);
            Check(fields.GetFieldCount() == 0);
        }
    } catch (const SError& e) {
        Check(e.type == kErrMemory && e.id == kErrNoMemory);
        Check(conn.ReceiveFailed());
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    SRandom random{seed | 1};
    const uint8_t* stream = data + 4;
    const size_t length = size - 4;

    UTransactConn& listener = Listener();
    const int fd = ConnectClient(listener.GetTransport()->GetLocalPort());
    std::unique_ptr<UTransactConn> conn;
    for (int i = 0; i < 1000 && !conn; ++i) conn = listener.Accept();
    Check(conn != nullptr);
    conn->SetReceiveLimits(FuzzLimits());
    conn->AcceptHandshake();

    const SReceiveLimits limits = FuzzLimits();
    const size_t bound = 2 * (limits.maxIncompleteBytes + limits.readyBacklogBytes +
                              2 * size_t{limits.maxRequestBytes}) +
                         2 * 65536;
    UFieldData fields;
    size_t at = 0;
    bool alive = true;
    int stalls = 0;
    while (at < length && alive && stalls < 100) {
        const size_t chunk = std::min<size_t>(1 + random.Next() % 64, length - at);
        const ssize_t sent = ::send(fd, stream + at, chunk, MSG_NOSIGNAL);
        if (sent > 0) {
            at += static_cast<size_t>(sent);
            stalls = 0;
        } else {
            ++stalls;  // the server's window is full: take requests to make room
        }
        // Deliver the transport's reports: the connection pumps on data-arrived (an error
        // raised there is caught by the message loop; ReceiveFailed shows it).
        UEventLoop::RunOnce(0);
        alive = !conn->ReceiveFailed() && TakeSome(*conn, random, fields, sent <= 0);
        Check(conn->HeldBytes() <= bound);
    }
    UEventLoop::RunOnce(0);
    if (alive && !conn->ReceiveFailed()) alive = TakeSome(*conn, random, fields, true);
    Check(conn->HeldBytes() <= bound);
    conn.reset();
    ::close(fd);
    UMessageQueue::Clear();
    return 0;
}
