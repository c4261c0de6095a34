// How the options window reads numbers, ban addresses and tracker addresses.
#include "console/UOptionsText.h"

#include <gtest/gtest.h>

namespace {

using UOptionsText::CleanTrackerAddress;
using UOptionsText::ParseAddress;
using UOptionsText::ReadLimit;
using UOptionsText::ReadNumber;

TEST(OptionsNumbers, ReadLikeIntegerLiteralsKeptAsSixteenBits) {
    struct {
        const char* text;
        uint16_t value;
    } cases[] = {
        {"0x1F", 31},   {"0X1f", 31},   {"010", 8},     {"8", 8},        {"  42", 42},
        {"+7", 7},      {"-1", 65535},  {"12abc", 12},  {"09", 0},       {"0x", 0},
        {"letters", 0}, {"", 0},        {"70000", 4464}, {"65535", 65535}, {"0", 0},
        // Only the first 31 characters count: the 5 after thirty-one zeros is never read.
        {"00000000000000000000000000000005", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadNumber(c.text), c.value) << c.text;
}

TEST(OptionsNumbers, DownloadLimitsOfZeroOrLessBecomeOne) {
    struct {
        const char* text;
        uint16_t value;
    } cases[] = {{"0x1F", 31}, {"010", 8}, {"letters", 1}, {"0", 1},
                 {"-5", 1},    {"0x8000", 1}, {"32767", 32767}};
    for (const auto& c : cases) EXPECT_EQ(ReadLimit(c.text), c.value) << c.text;
}

TEST(OptionsAddresses, FourDottedPartsOfZeroTo255) {
    struct {
        const char* text;
        std::optional<uint32_t> address;
    } cases[] = {
        {"10.0.0.1", 0x0A000001},
        {"192.168.1.200", 0xC0A801C8},
        {"001.002.003.004", 0x01020304},  // leading zeros skipped, so never octal
        {"010.0.0.9", 0x0A000009},
        {"1.2.3.4junk", 0x01020304},      // the last part is read up to what does not belong
        {"1.2.3.255", 0x010203FF},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.65792", std::nullopt},    // out of range, whatever its low 16 bits say
        {"1.2.3.-1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1234.1.1.1", std::nullopt},     // a first part of four characters
        {".1.2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.text), c.address) << c.text;
}

TEST(OptionsAddresses, TrackerAddressesCleanedForAnnouncing) {
    struct {
        const char* text;
        const char* cleaned;
    } cases[] = {
        {"tracker.example.net", "tracker.example.net"},
        {"   tracker.example.net:5498 and more", "tracker.example.net:5498"},
        {"tr\xE9" "cker\x01", "trxckerx"},
        {"", ""},
        {"    ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanTrackerAddress(c.text), c.cleaned) << c.text;
    EXPECT_EQ(CleanTrackerAddress(std::string(300, 'a')).size(), 255u);
}

}  // namespace
