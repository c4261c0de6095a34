/*
 * Exercises two kinds of address ban: a bounded table in memory, and a list kept in a file named
 * Banned inside a given folder. The file tests work on two levels: the folder functions read,
 * replace and back up the file, while SerializeBanList and ParseBanList turn entries into bytes
 * and back. Parsing gives the whole entries and a damage text; picking the addresses in force from
 * those entries is a separate step. Times and dates are passed in as arguments, so no test waits
 * for a clock.
 */
#include "accounts/UBans.h"

#include <gtest/gtest.h>

#include "support/TempFolder.h"

using namespace UBans;

TEST(TempBans, ThirtyThirdBanDropsTheOldestAndEntriesExpireAfter1800Seconds) {
    CTempBanTable table;
    // Addresses run from 0x0A000000 to 0x0A000020 (32 in hex) at times 100 to 132. That span is
    // far below 1800 s, so the first address can only go for lack of room.
    for (uint32_t i = 0; i < 33; ++i) table.Add(0x0A000000 + i, 100 + i);
    EXPECT_EQ(table.Count(), 32u);
    EXPECT_FALSE(table.Contains(0x0A000000));
    EXPECT_TRUE(table.Contains(0x0A000001));
    EXPECT_TRUE(table.Contains(0x0A000020));

    CTempBanTable one;
    one.Add(0x7F000001, 1000);
    // Contains takes no time, so an entry leaves by age only through Purge. The limit is strict:
    // 2800 - 1000 = 1800 stays, 2801 - 1000 = 1801 goes.
    one.Purge(1000 + 1800);
    EXPECT_TRUE(one.Contains(0x7F000001));  // exactly 1800 s: still banned
    one.Purge(1000 + 1801);
    EXPECT_FALSE(one.Contains(0x7F000001));
}

TEST(BanFile, PermanentBanWritesTheFileLayout) {
    CTempFolder dir;
    auto addresses = AddPermanentBan(dir.Path(), 0xC0A80102, "12/22/26 14:00:00", "");
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(addresses[0], 0xC0A80102u);
    std::string bytes = dir.ReadFile("Banned");
    // 6 bytes of header, 40 of fixed entry fields (state 1, address 4, date length 1, date 32, two
    // zeros) and the byte that holds the reason's length.
    ASSERT_EQ(bytes.size(), 6u + 40u + 1u);
    // Version 1 in two bytes, then the count in four, high byte first. The explicit length keeps
    // the zero bytes, at which a plain literal would end.
    std::string expected("\x00\x01\x00\x00\x00\x01", 6);
    expected += std::string("\x01\xC0\xA8\x01\x02", 5);
    expected += '\x11';  // date length 17
    expected += "12/22/26 14:00:00";
    expected += std::string(32 - 17, '\0');
    expected += std::string("\x00\x00", 2);
    expected += '\0';  // empty reason
    EXPECT_EQ(bytes, expected);
    // There was no earlier list to save, so the first ban makes no backup.
    EXPECT_FALSE(dir.Exists("Banned.bak"));

    AddPermanentBan(dir.Path(), 0x0A000001, "d", "spam");
    EXPECT_EQ(dir.ReadFile("Banned.bak"), expected);  // the backup is the previous list
    auto list = ReadBanList(dir.Path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].reason, "spam");
    EXPECT_FALSE(dir.Exists("Banned.tmp"));
}

TEST(BanFile, FiveHundredEntriesReplaceTheFirst) {
    CTempFolder dir;
    std::vector<SPermanentBan> list(500);
    // Addresses 1 to 500 fill the list. The next ban takes slot 0 and nothing shifts, so address 2
    // is still second.
    for (uint32_t i = 0; i < 500; ++i) list[i].address = i + 1;
    WriteBanList(dir.Path(), list);
    AddPermanentBan(dir.Path(), 0xFFFFFFF0, "now", "r");
    auto after = ReadBanList(dir.Path());
    ASSERT_EQ(after.size(), 500u);
    EXPECT_EQ(after[0].address, 0xFFFFFFF0u);
    EXPECT_EQ(after[1].address, 2u);
}

TEST(BanFile, EmptyListLeavesOnlyTheBackupAndCountZeroIsDeletedAtRead) {
    CTempFolder dir;
    AddPermanentBan(dir.Path(), 1, "d", "");
    EXPECT_TRUE(WriteBanList(dir.Path(), {}).empty());
    EXPECT_FALSE(dir.Exists("Banned"));
    EXPECT_TRUE(dir.Exists("Banned.bak"));

    dir.WriteFile("Banned", std::string("\x00\x01\x00\x00\x00\x00", 6));
    EXPECT_TRUE(LoadBanAddresses(dir.Path()).empty());
    EXPECT_FALSE(dir.Exists("Banned"));
}

TEST(BanFile, DamagedFilesKeepWhatWasReadWhole) {
    std::vector<SPermanentBan> list(2);
    list[0].address = 7;
    list[0].reason = std::string(63, 'r');
    list[1].address = 8;
    list[1].state = 0;  // kept, not in force
    auto bytes = SerializeBanList(list);
    auto parsed = ParseBanList(bytes);
    ASSERT_EQ(parsed.entries.size(), 2u);
    EXPECT_EQ(AddressesInForce(parsed.entries), std::vector<uint32_t>{7});

    // Only state 1 is in force; every other state keeps the entry without effect.
    std::vector<SPermanentBan> states(5);
    const uint8_t stateOf[] = {1, 0, 2, 0x80, 255};
    for (size_t i = 0; i < states.size(); ++i) {
        states[i].state = stateOf[i];
        states[i].address = static_cast<uint32_t>(100 + i);
    }
    auto readStates = ParseBanList(SerializeBanList(states));
    ASSERT_EQ(readStates.entries.size(), 5u);
    EXPECT_EQ(readStates.entries[4].state, 255);
    EXPECT_EQ(AddressesInForce(readStates.entries), std::vector<uint32_t>{100});

    // The second entry has no reason, so its last byte is the reason's length. Losing that one
    // byte drops the entry whole.
    bytes.pop_back();  // second entry cut short
    EXPECT_EQ(ParseBanList(bytes).entries.size(), 1u);
    bytes[1] = 2;  // version 2: nothing
    EXPECT_TRUE(ParseBanList(bytes).entries.empty());

    // A reason longer than 63 is read whole and cut.
    std::vector<uint8_t> longReason = {0, 1, 0, 0, 0, 2};
    for (int i = 0; i < 40; ++i) longReason.push_back(i == 0 ? 1 : 0);
    longReason.push_back(100);
    longReason.insert(longReason.end(), 100, 'x');
    // These 41 zeros are a whole second entry with an empty reason. It is found only if all 100
    // bytes of the long reason were consumed, not just the 63 kept.
    for (int i = 0; i < 41; ++i) longReason.push_back(0);
    auto cut = ParseBanList(longReason);
    ASSERT_EQ(cut.entries.size(), 2u);
    EXPECT_EQ(cut.entries[0].reason.size(), 63u);
}

TEST(BanFile, DamageIsNamedForTheCheckTool) {
    UBans::SPermanentBan ban;
    ban.address = 0x7F000001;
    ban.reason = "flood";
    // Each entry takes 41 + 5 = 46 bytes with this reason, which is the surplus the last case
    // reports when the count names one entry of two.
    const std::vector<uint8_t> sound = UBans::SerializeBanList({ban, ban});
    struct SCase {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* damage;
        size_t entries;  // what a reader takes from the file
    };
    std::vector<uint8_t> shortCount = sound, extra = sound, badVersion = sound, cut = sound,
                         oneOfTwo = sound;
    shortCount[5] = 3;
    extra.push_back(0);
    badVersion[1] = 2;
    cut.resize(cut.size() - 1);
    oneOfTwo[5] = 1;  // a whole second entry follows the one the count names
    const SCase cases[] = {
        {"sound", sound, "", 2},
        {"header cut", {0, 1, 0}, "shorter than its 6-byte header", 0},
        {"version", badVersion, "format version 2, not 1", 0},
        {"count", shortCount, "says 3 entries but holds 2 whole ones", 2},
        {"cut entry", cut, "says 2 entries but holds 1 whole ones", 1},
        {"trailing", extra, "1 bytes after the last entry", 2},
        {"entry after the count", oneOfTwo, "46 bytes after the last entry", 1},
    };
    for (const SCase& c : cases) {
        const UBans::SBanFileContents contents = UBans::ParseBanList(c.bytes);
        EXPECT_EQ(contents.damage, c.damage) << c.what;
        EXPECT_EQ(contents.entries.size(), c.entries) << c.what;
    }
}

// A timed ban is an entry of state 2 whose date is its end in UTC; a reader that knows only
// state 1 keeps it without effect, as it keeps any other state.
TEST(BanFile, TimedBansAreInForceUntilTheEndTheirDateHolds) {
    UBans::SPermanentBan timed;
    timed.state = UBans::kStateTimed;
    timed.address = 0xC0000207;
    timed.date = UBans::TimedBanDate(1700001800);
    EXPECT_EQ(timed.date, "2023-11-14T22:43:20Z");
    EXPECT_EQ(UBans::TimedBanEnd(timed), 1700001800);
    // The end itself is outside the ban: one second before it is in force, at the end no longer.
    EXPECT_TRUE(UBans::InForceAt(timed, 1700001799));
    EXPECT_FALSE(UBans::InForceAt(timed, 1700001800));

    UBans::SPermanentBan permanent;
    permanent.address = 0x0A000001;
    UBans::SPermanentBan off = timed;
    off.state = 0;
    UBans::SPermanentBan garbled = timed;
    garbled.date = "tomorrow";
    EXPECT_FALSE(UBans::TimedBanEnd(permanent));
    EXPECT_FALSE(UBans::TimedBanEnd(garbled));
    // A timed entry whose date cannot be read has no end and is never taken as endless, even at
    // time 0.
    EXPECT_FALSE(UBans::InForceAt(garbled, 0));

    std::vector<UBans::SPermanentBan> list = {permanent, timed, off, garbled};
    // Without a time to compare with, only state 1 counts, so the timed ban is left out here and
    // appears in the call below.
    EXPECT_EQ(UBans::AddressesInForce(list), (std::vector<uint32_t>{0x0A000001}));
    EXPECT_EQ(UBans::AddressesInForceAt(list, 1700000000),
              (std::vector<uint32_t>{0x0A000001, 0xC0000207}));
    EXPECT_EQ(UBans::AddressesInForceAt(list, 1700001800), (std::vector<uint32_t>{0x0A000001}));

    // The entry goes through the file as it is.
    auto parsed = UBans::ParseBanList(UBans::SerializeBanList(list));
    ASSERT_EQ(parsed.entries.size(), 4u);
    EXPECT_EQ(parsed.entries[1].state, UBans::kStateTimed);
    EXPECT_EQ(parsed.entries[1].date, timed.date);
}
