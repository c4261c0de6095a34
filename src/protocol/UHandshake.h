// The client handshake of the control connection and the server's answer.
//
// Client to server, 12 bytes:   "TRTP"  tag:4  version:u16  subVersion:u16
// Server to client,  8 bytes:   "TRTP"  result:u32 (0 accepted, otherwise refused)
//
// The connection reads the 12 bytes only once all of them have arrived. The first word must be
// "TRTP" (otherwise it is not this protocol and nothing is answered); the version must be 1
// (otherwise the refusal with code 1 is sent at once). The tag and sub-version are handed to the
// server, which accepts only kServerProtocolTag with kServerSubVersion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kHandshakeSize = 12;
inline constexpr size_t kHandshakeReplySize = 8;
inline constexpr std::array<uint8_t, 4> kHandshakeMagic = {'T', 'R', 'T', 'P'};
inline constexpr uint16_t kHandshakeVersion = 1;
inline constexpr std::array<uint8_t, 4> kServerProtocolTag = {'C', 'R', 'V', 'N'};
inline constexpr uint16_t kServerSubVersion = 2;

// Results of the answer.
inline constexpr uint32_t kHandshakeAccepted = 0;
inline constexpr uint32_t kHandshakeRefused = 1;

enum class EHandshakeResult {
    kNotYet,          // fewer than 12 bytes have arrived; nothing was read
    kAccepted,        // "TRTP" and version 1: tag and sub-version are stored
    kNotOurProtocol,  // the first word is not "TRTP"; nothing was sent
    kWrongVersion,    // version other than 1; the refusal with code 1 was sent
};

struct SClientHandshake {
    std::array<uint8_t, 4> tag{};
    uint16_t version = 0;
    uint16_t subVersion = 0;

    // Reads the 12 handshake bytes (exactly kHandshakeSize of them).
    static SClientHandshake Read(std::span<const uint8_t, kHandshakeSize> bytes);
    // The verdict on the magic and the version (kAccepted, kNotOurProtocol or kWrongVersion).
    static EHandshakeResult Check(std::span<const uint8_t, kHandshakeSize> bytes);
    // Whether the server takes this tag and sub-version.
    bool IsServerProtocol() const {
        return tag == kServerProtocolTag && subVersion == kServerSubVersion;
    }
    // The 12 bytes a client sends.
    std::array<uint8_t, kHandshakeSize> Bytes() const;
};

// The 8-byte answer with the given result code.
std::array<uint8_t, kHandshakeReplySize> HandshakeReply(uint32_t result);
