// The bans in force: which addresses are refused when, from the temporary table and the
// permanent list, and what a change of the permanent list leaves on disk.
#include "core/CBansInForce.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/SError.h"
#include "support/TempFolder.h"

namespace {

constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;
constexpr uint32_t kC = 0x0A000003;

TEST(BansInForce, AnAddressIsRefusedWhileItsBanHolds) {
    CTempFolder dir;
    UBans::WriteBanList(dir.Path(), {{1, kC, "d", "for good"}, {0, kB, "d", "not in force"}});
    CBansInForce bans;
    bans.Load(dir.Path());
    bans.Autoban(kA, 100);
    const struct {
        uint32_t address;
        uint32_t now;
        bool banned;
    } rows[] = {
        {kA, 100, true},   {kA, 1900, true},    // exactly 30 minutes: still banned
        {kA, 1901, false}, {kA, 100, false},    // gone for good once purged
        {kB, 0, false},                         // an entry not in force bans nobody
        {kC, 0, true},     {kC, 999999, true},  // banned for good
    };
    for (const auto& row : rows)
        EXPECT_EQ(bans.IsBanned(row.address, row.now), row.banned)
            << std::hex << row.address << " at " << std::dec << row.now;
    EXPECT_TRUE(bans.IsBannedForGood(kC));
    EXPECT_FALSE(bans.IsBannedForGood(kA));
}

TEST(BansInForce, TheTemporaryTableHoldsThe32Latest) {
    CBansInForce bans;
    for (uint32_t i = 0; i < 33; ++i) bans.Autoban(kA + i, 10);
    EXPECT_EQ(bans.TemporaryCount(), 32u);
    EXPECT_FALSE(bans.IsBanned(kA, 10));
    EXPECT_TRUE(bans.IsBanned(kA + 32, 10));
}

TEST(BansInForce, ChangesOfThePermanentListAreWrittenAndTakenAtOnce) {
    CTempFolder dir;
    CBansInForce bans;
    bans.Load(dir.Path());  // no list yet
    EXPECT_FALSE(bans.IsBanned(kA, 0));
    bans.BanForGood(dir.Path(), kA, "01/04/27 06:00:00", "flood");
    EXPECT_TRUE(bans.IsBanned(kA, 0));
    ASSERT_EQ(UBans::ReadBanList(dir.Path()).size(), 1u);

    bans.ReplacePermanent(dir.Path(), {{1, kB, "d", ""}});
    EXPECT_FALSE(bans.IsBanned(kA, 0));
    EXPECT_TRUE(bans.IsBanned(kB, 0));
    CBansInForce again;  // what the next start reads
    again.Load(dir.Path());
    EXPECT_TRUE(again.IsBannedForGood(kB));
    EXPECT_FALSE(again.IsBannedForGood(kA));

    // A list that cannot be written changes nothing.
    CBansInForce elsewhere;
    elsewhere.Load(dir.Path());
    EXPECT_THROW(elsewhere.ReplacePermanent(dir / "no-such-folder", {{1, kC, "d", ""}}), SError);
    EXPECT_TRUE(elsewhere.IsBannedForGood(kB));
    EXPECT_FALSE(elsewhere.IsBannedForGood(kC));
}

}  // namespace

namespace {

// A timed entry of "Banned" (corvane-admin ban add --for) refuses its address until the end
// its date gives, in UTC, and then no more; the file's end is taken over to the uptime clock.
TEST(BansInForce, ATimedEntryOfTheListHoldsUntilItsEnd) {
    CTempFolder dir;
    const int64_t unixNow = 1700000000;
    UBans::WriteBanList(
        dir.Path(), {{UBans::kStateTimed, kA, UBans::TimedBanDate(unixNow + 600), "ten minutes"},
                     {UBans::kStateTimed, kB, UBans::TimedBanDate(unixNow - 1), "ended"}});
    CBansInForce bans;
    bans.Load(dir.Path(), 5000, unixNow);
    EXPECT_TRUE(bans.IsBanned(kA, 5000));
    EXPECT_TRUE(bans.IsBanned(kA, 5599));
    EXPECT_EQ(bans.ListedInForce(), std::vector<uint32_t>{kA});
    EXPECT_FALSE(bans.IsBanned(kB, 5000));
    EXPECT_FALSE(bans.IsBanned(kA, 5600));
    EXPECT_TRUE(bans.ListedInForce().empty());
}

}  // namespace
