// UWebSocketKey: the opening handshake's key check and its answer.
//
// The browser sends Sec-WebSocket-Key, 16 random bytes in base64 (24 characters); the server
// proves it read the request by answering base64(SHA-1(key + the fixed GUID)). SHA-1 and
// base64 come from GLib (GChecksum, g_base64_encode), already linked for the platform layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace UWebSocketKey {

// The Sec-WebSocket-Accept value for the key, or nothing when the key is not the base64 form
// of 16 bytes.
std::optional<std::string> Accept(std::string_view key);

}  // namespace UWebSocketKey
