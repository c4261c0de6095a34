/*
 * Lets a client that speaks plain TCP reach the server through its web port. One thread accepts
 * connections on a pair of neighbouring ports, opens a WebSocket for each and carries the bytes
 * both ways, framing them towards the server and unwrapping them towards the client. The first
 * port leads to /session and the second to /transfer, matching the control port and control port +
 * 1 of CTestClient. The thread owns the open pairs; closeCodes_ is shared with the test and
 * guarded by mutex_.
 */
#include "support/WebSocketBridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "support/ServerHarness.h"
#include "support/WebSocketFrames.h"

namespace F = WebSocketFrames;

namespace {

int ListenOn(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Allows the bind while old connections of the same port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Run ignores the result: a broken connection shows at its next recv, which ends the pair.
bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Returns -1 only when the bind or connect fails. A refused upgrade still returns the open
// descriptor, so the caller must check the status line in `head` and close the descriptor.
int CWebSocketBridge::Upgrade(uint16_t webPort, const std::string& path, const std::string& headers,
                              std::string* head, std::string* rest, const char* source,
                              int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before the connect, because TCP agrees on its window scale during connection set-up.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(webPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // `headers` goes in just before the blank line that ends the request, so each line in it must
    // bring its own CR LF.
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvane.v1\r\n" +
                          headers + "\r\n";
    SendAll(fd, request);
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    const size_t end = got.find("\r\n\r\n");
    if (head) *head = end == std::string::npos ? got : got.substr(0, end + 4);
    // The first frames may arrive in the same read as the headers; handing them back keeps them
    // from being lost.
    if (rest) *rest = end == std::string::npos ? "" : got.substr(end + 4);
    return fd;
}

// Owns both descriptors, so dropping a pair at any stage closes whatever was opened.
struct CWebSocketBridge::SPair {
    int local = -1;
    int socket = -1;
    std::string wire;  // from the server, not yet a whole frame
    size_t cut = 1;    // where the next message is cut
    ~SPair() {
        if (local >= 0) ::close(local);
        if (socket >= 0) ::close(socket);
    }
};

CWebSocketBridge::CWebSocketBridge(uint16_t webPort, std::string headers, bool answerPings)
    : webPort_(webPort), headers_(std::move(headers)), answerPings_(answerPings) {
    // Another process can take a port between FreePortPair finding it and ListenOn binding it,
    // hence the repeated tries.
    for (int attempt = 0; attempt < 20 && listeners_[1] < 0; ++attempt) {
        port_ = CServerHarness::FreePortPair();
        listeners_[0] = ListenOn(port_);
        listeners_[1] = ListenOn(static_cast<uint16_t>(port_ + 1));
        if (listeners_[1] < 0 && listeners_[0] >= 0) {
            ::close(listeners_[0]);
            listeners_[0] = -1;
        }
    }
    // Without a pipe both ends are -1. poll skips negative descriptors, and the thread then sees
    // stop_ at its next time-out.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    // Started last, since Run uses the listeners and the pipe from its first round.
    thread_ = std::thread([this] { Run(); });
}

// The flag is set before the byte is written, so the woken thread finds it. The descriptors are
// closed only after the join, because Run polls them until it ends.
CWebSocketBridge::~CWebSocketBridge() {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listeners_[0], listeners_[1], wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::vector<uint16_t> CWebSocketBridge::CloseCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeCodes_;
}

void CWebSocketBridge::Run() {
    std::vector<std::unique_ptr<SPair>> pairs;
    while (!stop_) {
        // Built anew each round, as pairs come and go. Three fixed entries come first, then two
        // for each pair: pair 0 has 3 and 4, pair 1 has 5 and 6.
        std::vector<pollfd> fds{
            {wake_[0], POLLIN, 0}, {listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
        for (auto& p : pairs) {
            fds.push_back({p->local, POLLIN, 0});
            fds.push_back({p->socket, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        const size_t polled = pairs.size();  // the accepts below add pairs not polled yet
        for (int i = 0; i < 2; ++i) {
            if (!(fds[1 + i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            int local =
                ::accept4(listeners_[i], reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
            if (local < 0) continue;
            char source[INET_ADDRSTRLEN] = "127.0.0.1";
            // The client's own address is used for the WebSocket too, so the server still sees
            // clients at different 127.0.0.x addresses as different peers.
            inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
            auto pair = std::make_unique<SPair>();
            pair->local = local;
            std::string head, rest;
            pair->socket = Upgrade(webPort_, i == 0 ? "/session" : "/transfer", headers_, &head,
                                   &rest, source);
            if (pair->socket < 0 || head.rfind("HTTP/1.1 101", 0) != 0) continue;  // closes both
            pair->wire = rest;
            pairs.push_back(std::move(pair));
        }
        // Ended pairs are only noted here; removing one inside the loop would shift the rest away
        // from their entries in `fds`.
        std::vector<SPair*> ended;
        for (size_t k = 0; k < polled; ++k) {
            SPair& p = *pairs[k];
            const pollfd& local = fds[3 + 2 * k];
            const pollfd& socket = fds[4 + 2 * k];
            char buf[65536];
            if (local.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(p.local, buf, sizeof buf, 0);
                if (n <= 0) {
                    // The client has closed or failed, so the server gets a close frame before the
                    // socket goes away.
                    SendAll(p.socket, F::ClientClose(1000));
                    ended.push_back(&p);
                    continue;
                }
                // Cut the bytes into two messages at a place that moves along.
                std::string bytes(buf, static_cast<size_t>(n));
                const size_t at = bytes.size() > 1 ? p.cut % bytes.size() : 0;
                // Starting from 1, `cut` runs 1, 10, 73. Three reads of 10 bytes are thus cut at
                // 1, at 0 (sent whole) and at 3, so message borders fall at changing places in the
                // stream.
                p.cut = p.cut * 7 + 3;
                std::string out;
                if (at > 0) out += F::ClientFrame(F::kBinary, bytes.substr(0, at));
                out += F::ClientFrame(F::kBinary, bytes.substr(at));
                SendAll(p.socket, out);
            }
            if (socket.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(p.socket, buf, sizeof buf, 0);
                if (n > 0) p.wire.append(buf, static_cast<size_t>(n));
                // Frames that are already complete are still delivered below before the pair is
                // dropped.
                bool over = n <= 0;
                for (F::SFrame& f : F::TakeFrames(p.wire)) {
                    // Message borders mean nothing to the TCP side, so a continuation is passed on
                    // like the frame that began the message.
                    if (f.opcode == F::kBinary || f.opcode == F::kContinuation) {
                        SendAll(p.local, f.payload);
                    } else if (f.opcode == F::kPing) {
                        // Counted once answered: a ping seen counted has its pong on the way.
                        if (answerPings_) SendAll(p.socket, F::ClientFrame(F::kPong, f.payload));
                        ++pings_;
                    } else if (f.opcode == F::kClose) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        closeCodes_.push_back(f.CloseCode());
                        over = true;
                    }
                }
                if (over) ended.push_back(&p);
            }
        }
        // Erasing destroys the pair and closes both ends. The pointers in `ended` are still good
        // here, because moving a unique_ptr within the vector does not move its object.
        std::erase_if(pairs, [&](const std::unique_ptr<SPair>& p) {
            return std::find(ended.begin(), ended.end(), p.get()) != ended.end();
        });
    }
}
