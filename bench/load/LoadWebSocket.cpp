/*
 * Builds what a load client sends to the web door: the upgrade request, then frames around the
 * native bytes, and finds a free port for the door to listen on.
 */
#include "load/LoadWebSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace load {

bool gWebSocket = false;
uint16_t gWebPort = 0;

uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose one and getsockname reads it back. A failed
    // socket call makes bind fail too and ends in the same exception.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free port for the web door");
    return ntohs(a.sin_port);
}

const std::string& UpgradeRequest() {
    static const std::string request =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvane.v1\r\n\r\n";
    return request;
}

std::vector<uint8_t> WebSocketFrame(std::span<const uint8_t> payload, uint8_t opcode) {
    std::vector<uint8_t> f;
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of masking key.
    f.reserve(payload.size() + 14);
    // The top bit marks the final fragment, as each message is a single frame.
    f.push_back(static_cast<uint8_t>(0x80 | opcode));
    if (payload.size() < 126) {
        f.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        // 126 announces a 16-bit length, high byte first: 300 bytes gives 0x01, 0x2C.
        f.push_back(0x80 | 126);
        f.push_back(static_cast<uint8_t>(payload.size() >> 8));
        f.push_back(static_cast<uint8_t>(payload.size()));
    } else {
        f.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> shift));
    }
    f.insert(f.end(), 4, 0);  // the masking key: 0, so the payload goes as it is
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace load
