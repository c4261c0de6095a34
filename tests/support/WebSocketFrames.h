// A WebSocket client's framing, written for the tests apart from the server's (which uses
// wslay): frames a client sends (masked, or not, to attack the server) and the frames a server
// sends back, read from a byte buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace WebSocketFrames {

enum : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct SFrame {
    uint8_t opcode = 0;
    bool fin = true;
    bool masked = false;
    std::string payload;
    // A close frame's code (0 when it has none).
    uint16_t CloseCode() const;
};

// A frame as a client sends it. `length` other than the payload's size writes that length in
// the header instead (a lie, to attack the server).
std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true,
                        std::optional<uint64_t> length = std::nullopt);
// A close frame with a code.
std::string ClientClose(uint16_t code);

// Takes the complete frames from the front of `buffer` (what stays is the start of the next).
std::vector<SFrame> TakeFrames(std::string& buffer);

}  // namespace WebSocketFrames
