/*
 * Checks the CRC-32/MPEG-2 checksum against its well-known check value, a slow bitwise computation
 * and an input fed in pieces.
 */
#include "support/UCrc32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A bit-at-a-time reference, written straight from the definition, to check the table.
uint32_t BitwiseMpeg2(std::string_view bytes) {
    uint32_t reg = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        // The register shifts left, so a byte enters at the top and the top bit decides when the
        // polynomial is applied.
        reg ^= uint32_t{c} << 24;
        for (int i = 0; i < 8; ++i) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

TEST(Crc32, CheckValue) { EXPECT_EQ(UCrc32::Mpeg2("123456789"), 0x0376E6E7u); }

TEST(Crc32, EmptyInputIsTheInitialValue) { EXPECT_EQ(UCrc32::Mpeg2(""), 0xFFFFFFFFu); }

TEST(Crc32, TableAgreesWithBitwiseDefinition) {
    std::string all;
    // Bytes from 0x80 up would show a char widened with its sign.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::string_view text : {std::string_view("a"), std::string_view("hello"),
                                  std::string_view("\r\r\xD2\xD3"), std::string_view(all)})
        EXPECT_EQ(UCrc32::Mpeg2(text), BitwiseMpeg2(text)) << text.size();
}

TEST(Crc32, UpdateContinuesOverPieces) {
    uint32_t crc = UCrc32::Update(UCrc32::kMpeg2Initial, "1234", 4);
    // The first result is the bare register, with no final inversion, so it can serve as the next
    // start.
    crc = UCrc32::Update(crc, "56789", 5);
    EXPECT_EQ(crc, 0x0376E6E7u);
}

TEST(Crc32, OneChangedCharacterChangesTheChecksum) {
    EXPECT_NE(UCrc32::Mpeg2("hello"), UCrc32::Mpeg2("hellp"));
}

}  // namespace
