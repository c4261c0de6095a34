/*
 * Checks the accept value computed for a WebSocket key and the refusal of malformed keys.
 */
#include "web/UWebSocketKey.h"

#include <gtest/gtest.h>

namespace {

TEST(WebSocketKey, AcceptIsTheHashOfTheKeyAndTheGuid) {
    // The example of the WebSocket standard.
    EXPECT_EQ(UWebSocketKey::Accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketKey, KeysThatAreNotSixteenBytesAreRefused) {
    // The last two are well-formed base64 but decode to 15 and 18 bytes, so length alone rules
    // them out.
    for (const char* key :
         {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZ\r\n",
          "dGhlIHNhbXBsZSBub25j", "aGVsbG8gd29ybGQgaGVsbG8h"})
        EXPECT_FALSE(UWebSocketKey::Accept(key).has_value()) << key;
}

}  // namespace
