/*
 * Checks the rules that turn typed settings into stored ones, without any file. Text is first read
 * as a number, the number is then narrowed to a port or a download limit, and addresses are
 * cleaned before a tracker entry takes them. FinishSave comes last because it needs the complete
 * settings to decide whether announcing can stay on.
 */
#include "persistence/UOptionRules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OptionRules, NumbersAreReadLikeIntegerLiterals) {
    struct SCase {
        std::string text;
        int64_t value;
        // The flag digits says that a number was found at all, and whole says that nothing but
        // blanks followed it. Together they tell "abc" from "12abc".
        bool digits, whole;
    };
    // A leading 0 means octal, so "09" gives 0 and stops at the 9, and "0x" gives 0 and stops at
    // the x. In the last case 30 blanks use up all but one of the 31 characters, so only the 1 of
    // "12" is read.
    const SCase cases[] = {
        {"0x1F", 31, true, true},
        {"0X1f", 31, true, true},
        {"010", 8, true, true},
        {"  42", 42, true, true},
        {"42  ", 42, true, true},
        {"+7", 7, true, true},
        {"-3", -3, true, true},
        {"0", 0, true, true},
        {"12abc", 12, true, false},
        {"abc", 0, false, false},
        {"", 0, false, false},
        {"-", 0, false, false},
        {"09", 0, true, false},
        {"0x", 0, true, false},
        {"1 2", 1, true, false},
        // Only the first 31 characters count.
        {std::string(30, ' ') + "12", 1, true, false},
    };
    for (const SCase& c : cases) {
        UOptionRules::SNumberText n = UOptionRules::ReadNumber(c.text);
        EXPECT_EQ(n.value, c.value) << c.text;
        EXPECT_EQ(n.digits, c.digits) << c.text;
        EXPECT_EQ(n.whole, c.whole) << c.text;
    }
}

TEST(OptionRules, StoredNumbersAreSixteenBitsAndLimitsAtLeastOne) {
    EXPECT_EQ(UOptionRules::PortFrom(0), 0);
    EXPECT_EQ(UOptionRules::PortFrom(5600), 5600);
    // Only the low 16 bits are kept: 65616 - 65536 = 80, and -1 becomes 65535.
    EXPECT_EQ(UOptionRules::PortFrom(65536 + 80), 80);
    EXPECT_EQ(UOptionRules::PortFrom(-1), 65535);
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(31), 31);
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(0), 1);
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(-5), 1);
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(32767), 32767);
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(40000), 1);  // negative as a signed 16-bit number
    EXPECT_EQ(UOptionRules::DownloadLimitFrom(65536 + 9), 9);
}

TEST(OptionRules, AddressCleanUp) {
    struct SCase {
        std::string typed, stored;
    };
    // Leading blanks are skipped and the address ends at the next blank. Other bytes outside
    // printable ASCII become an x each, and the result is cut at 255 bytes.
    const SCase cases[] = {
        {"tracker.example:5499", "tracker.example:5499"},
        {"   lead.example", "lead.example"},
        {"\t host.example trailing words", "host.example"},
        {"bad\x01name\x7F", "badxnamex"},
        {"caf\xE9.example", "cafx.example"},  // Mac OS Roman letters are not ASCII
        {"", ""},
        {"    ", ""},
        {std::string(300, 'a'), std::string(255, 'a')},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(UOptionRules::CleanAddress(c.typed), c.stored) << c.typed;
}

TEST(OptionRules, StoringATrackerDerivesItsPort) {
    STrackerEntry entry;
    UOptionRules::StoreTracker(entry, " t.example:6000 ", "me", std::string(40, 'p'));
    EXPECT_EQ(entry.address, "t.example:6000");
    EXPECT_EQ(entry.port, 0);
    EXPECT_EQ(entry.login, "me");
    EXPECT_EQ(entry.password, std::string(31, 'p'));
    // The same entry is used again on purpose: its port must go from 0 back to the default now
    // that the address has no colon.
    UOptionRules::StoreTracker(entry, "t.example", "", "");
    EXPECT_EQ(entry.port, kDefaultTrackerPort);
}

TEST(OptionRules, SaveTurnsAnnouncingOffWithoutATrackerAddressOrAName) {
    struct SCase {
        const char* what;
        const char* name;
        const char* address;
        bool stays;
    };
    for (SCase c :
         {SCase{"name and address", "Alpha", "127.0.0.1", true},
          SCase{"no address", "Alpha", "", false}, SCase{"no name", "", "127.0.0.1", false}}) {
        SPreferences prefs;
        prefs.serverName = c.name;
        prefs.trackers[4].address = c.address;
        // Bit 0x100 is not among the saved options, so it shows that FinishSave strips such bits
        // even when announcing stays on.
        prefs.options = kOptionAnnounce | 0x100;
        // The result is true only if this call switched announcing off, so a caller can tell the
        // user about it.
        bool turnedOff = UOptionRules::FinishSave(prefs);
        EXPECT_EQ(turnedOff, !c.stays) << c.what;
        EXPECT_EQ((prefs.options & kOptionAnnounce) != 0, c.stays) << c.what;
        EXPECT_EQ(prefs.options & ~UOptionRules::kSavedOptionBits, 0u) << c.what;
    }
    SPreferences off;
    EXPECT_FALSE(UOptionRules::FinishSave(off));  // nothing to turn off
}

}  // namespace
