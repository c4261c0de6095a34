// --websocket: the load's clients through the server's web door (docs/web.md). Each client
// opens a WebSocket to /session and carries the native bytes in masked binary messages with
// the masking key 0 (so the client's cost stays that of a native one); what the server sends
// is taken out of its frames in place, and pings are answered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace load {

// Set by --websocket; the door's port is chosen when the server folder is made.
extern bool gWebSocket;
extern uint16_t gWebPort;

// A free loopback port for the door.
uint16_t FreePort();

// The upgrade request for /session.
const std::string& UpgradeRequest();

// A client's message (binary, or a pong) with the masking key 0.
std::vector<uint8_t> WebSocketFrame(std::span<const uint8_t> payload, uint8_t opcode = 0x2);

// The server's frames in what a client read, taken out in place.
struct SDeframer {
    uint64_t left = 0;  // payload bytes of the current frame still to come
    bool control = false;
    uint8_t opcode = 0;
    uint8_t head[10] = {};
    size_t headHave = 0;
    std::string controlPayload;
    // Compacts data[0, n) to the payload of data frames; returns its length. Each whole
    // control frame goes to onControl(opcode, payload).
    template <class F>
    size_t Take(uint8_t* data, size_t n, F&& onControl);
};

template <class F>
size_t SDeframer::Take(uint8_t* data, size_t n, F&& onControl) {
    size_t in = 0, out = 0;
    while (in < n) {
        if (left == 0) {
            while (headHave < 2 && in < n) head[headHave++] = data[in++];
            if (headHave < 2) break;
            const uint8_t len = head[1] & 0x7F;
            const size_t need = len < 126 ? 2 : len == 126 ? 4 : 10;
            while (headHave < need && in < n) head[headHave++] = data[in++];
            if (headHave < need) break;
            uint64_t length = len < 126 ? len : 0;
            for (size_t i = 2; i < need; ++i) length = (length << 8) | head[i];
            opcode = head[0] & 0x0F;
            control = (opcode & 0x8) != 0;
            headHave = 0;
            left = length;
            if (left == 0) {
                if (control) onControl(opcode, std::string());
                continue;
            }
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(left, n - in));
        if (control) {
            controlPayload.append(reinterpret_cast<const char*>(data + in), take);
        } else {
            if (out != in) std::memmove(data + out, data + in, take);
            out += take;
        }
        in += take;
        left -= take;
        if (left == 0 && control) {
            onControl(opcode, controlPayload);
            controlPayload.clear();
        }
    }
    return out;
}

}  // namespace load
