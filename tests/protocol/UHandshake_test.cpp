/*
 * Checks how a client's twelve opening bytes are parsed and judged, and the exact eight bytes sent
 * in answer. Hello lays the bytes out by hand, so the expectations rest on the wire layout and not
 * on a writer from the code under test. Check decides on magic and version alone, while Read keeps
 * the tag and sub-version, which IsServerProtocol then compares.
 */
#include "protocol/UHandshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::array<uint8_t, kHandshakeSize> Hello(const char* magic, const char* tag, uint16_t version,
                                          uint16_t sub) {
    std::array<uint8_t, kHandshakeSize> b{};
    std::copy(magic, magic + 4, b.begin());
    std::copy(tag, tag + 4, b.begin() + 4);
    // Both numbers go high byte first, so version 1 becomes 0, 1 in bytes 8 and 9.
    b[8] = static_cast<uint8_t>(version >> 8);
    b[9] = static_cast<uint8_t>(version);
    b[10] = static_cast<uint8_t>(sub >> 8);
    b[11] = static_cast<uint8_t>(sub);
    return b;
}

}  // namespace

TEST(Handshake, VerdictOnMagicAndVersion) {
    struct {
        std::array<uint8_t, kHandshakeSize> bytes;
        EHandshakeResult result;
    } cases[] = {
        {Hello("TRTP", "CRVN", 1, 2), EHandshakeResult::kAccepted},
        {Hello("TRTP", "XXXX", 1, 9), EHandshakeResult::kAccepted},  // the caller judges the tag
        {Hello("TRTP", "CRVN", 2, 2), EHandshakeResult::kWrongVersion},
        {Hello("TRTP", "CRVN", 0, 2), EHandshakeResult::kWrongVersion},
        {Hello("trtp", "CRVN", 1, 2), EHandshakeResult::kNotOurProtocol},
        {Hello("GET ", "/ HT", 1, 2), EHandshakeResult::kNotOurProtocol},
    };
    for (const auto& c : cases) EXPECT_EQ(SClientHandshake::Check(c.bytes), c.result);
}

TEST(Handshake, TagAndSubVersionAreKept) {
    const auto bytes = Hello("TRTP", "CRVN", 1, 2);
    SClientHandshake h = SClientHandshake::Read(bytes);
    EXPECT_EQ(h.tag, kServerProtocolTag);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.subVersion, 2);
    EXPECT_TRUE(h.IsServerProtocol());
    EXPECT_EQ(h.Bytes(), bytes);
    // One mismatch is enough: first a sub-version of 3 with the right tag, then a tag one letter
    // off with the right sub-version.
    EXPECT_FALSE(SClientHandshake::Read(Hello("TRTP", "CRVN", 1, 3)).IsServerProtocol());
    EXPECT_FALSE(SClientHandshake::Read(Hello("TRTP", "CRVM", 1, 2)).IsServerProtocol());
}

TEST(Handshake, AnswerBytes) {
    EXPECT_EQ(HandshakeReply(kHandshakeAccepted),
              (std::array<uint8_t, 8>{'T', 'R', 'T', 'P', 0, 0, 0, 0}));
    EXPECT_EQ(HandshakeReply(kHandshakeRefused),
              (std::array<uint8_t, 8>{'T', 'R', 'T', 'P', 0, 0, 0, 1}));
}
