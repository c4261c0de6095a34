// How the options window's ban list reads a typed address.
#include "console/UOptionsText.h"

#include <gtest/gtest.h>

namespace {

using UOptionsText::ParseAddress;

TEST(OptionsAddresses, FourDottedPartsOfZeroTo255) {
    struct {
        const char* text;
        std::optional<uint32_t> address;
    } cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"192.168.1.200", 0xC0A801C8},
        {"001.002.003.004", 0x01020304},  // leading zeros skipped, so never octal
        {"010.0.0.9", 0x0A000009},
        {"1.2.3.4junk", 0x01020304},  // the last part is read up to what does not belong
        {"1.2.3.255", 0x010203FF},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.65792", std::nullopt},  // out of range, whatever its low 16 bits say
        {"1.2.3.-1", std::nullopt},
        {"1.2.3.0x10", 0x01020300},  // zeros skipped first: "x10" has no digits, so 0
        {"1.2.3", std::nullopt},
        {"1234.1.1.1", std::nullopt},  // a first part of four characters
        {".1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.text), c.address) << c.text;
}

}  // namespace
