/*
 * Builds client frames into byte strings and parses complete frames back out of a receive buffer.
 * Both directions share one layout: two header bytes, an optional extended length, an optional
 * four-byte mask key, then the payload. The functions keep no state, so the caller's buffer
 * carries a partial frame from one TakeFrames call to the next.
 */
#include "support/WebSocketFrames.h"

namespace WebSocketFrames {

uint16_t SFrame::CloseCode() const {
    // Any other opcode, or a payload under two bytes, gives 0.
    if (opcode != kClose || payload.size() < 2) return 0;
    return static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                 static_cast<uint8_t>(payload[1]));
}

std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin, bool mask,
                        std::optional<uint64_t> length) {
    const uint64_t n = length.value_or(payload.size());
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
    const uint8_t maskBit = mask ? 0x80 : 0;
    // The shortest length form is chosen: 300 with a mask is written as FE 01 2C.
    if (n < 126) {
        f.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(maskBit | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n));
    } else {
        f.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
    }
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (mask) f.append(reinterpret_cast<const char*>(key), 4);
    // XOR with the repeating key masks here, and the same XOR in TakeFrames undoes it.
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

std::string ClientClose(uint16_t code) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code));
    return ClientFrame(kClose, payload);
}

std::vector<SFrame> TakeFrames(std::string& buffer) {
    std::vector<SFrame> frames;
    size_t at = 0;
    for (;;) {
        // A header or payload still incomplete ends the loop with `at` unmoved, so the partial
        // frame stays whole.
        if (buffer.size() - at < 2) break;
        const auto* b = reinterpret_cast<const uint8_t*>(buffer.data() + at);
        SFrame f;
        f.fin = (b[0] & 0x80) != 0;
        f.opcode = b[0] & 0x0F;
        f.masked = (b[1] & 0x80) != 0;
        uint64_t n = b[1] & 0x7F;
        size_t header = 2;
        if (n == 126) {
            if (buffer.size() - at < 4) break;
            n = (uint64_t{b[2]} << 8) | b[3];
            header = 4;
        } else if (n == 127) {
            if (buffer.size() - at < 10) break;
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | b[2 + i];
            header = 10;
        }
        if (f.masked) header += 4;
        if (buffer.size() - at < header + n) break;
        f.payload = buffer.substr(at + header, n);
        if (f.masked)
            for (size_t i = 0; i < f.payload.size(); ++i)
                f.payload[i] = static_cast<char>(f.payload[i] ^ b[header - 4 + i % 4]);
        frames.push_back(std::move(f));
        at += header + n;
    }
    // Erasing waits until here because b points into the buffer during the loop.
    buffer.erase(0, at);
    return frames;
}

}  // namespace WebSocketFrames
