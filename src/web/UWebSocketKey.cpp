/*
 * Checks the client's handshake key and computes the answer to it with GLib.
 */
#include "web/UWebSocketKey.h"

#include <glib.h>

#include <array>

namespace UWebSocketKey {

std::optional<std::string> Accept(std::string_view key) {
    if (key.size() != 24) return std::nullopt;
    // g_base64_decode skips characters outside its alphabet, so they have to be refused before
    // decoding.
    for (char c : key)
        if (!g_ascii_isalnum(c) && c != '+' && c != '/' && c != '=') return std::nullopt;
    std::string text(key);
    gsize decodedLength = 0;
    guchar* decoded = g_base64_decode(text.c_str(), &decodedLength);
    g_free(decoded);
    // Of the decoded key just the length matters: 24 characters without padding would give 18
    // bytes. The digest below is taken over the key's text, not over these bytes.
    if (decodedLength != 16) return std::nullopt;

    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    text += kGuid;
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    std::array<guint8, 20> digest{};
    gsize digestLength = digest.size();
    g_checksum_get_digest(sha1, digest.data(), &digestLength);
    g_checksum_free(sha1);
    gchar* encoded = g_base64_encode(digest.data(), digestLength);
    std::string answer(encoded);
    g_free(encoded);
    return answer;
}

}  // namespace UWebSocketKey
