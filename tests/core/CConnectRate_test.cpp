// The per-address connection window: what counts within it, where its edge is, and how the
// bounded table makes room.
#include "core/CConnectRate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ConnectRate, CountsTheConnectionsOfTheLast30SecondsOfEachAddress) {
    const struct {
        uint32_t address;
        uint32_t time;
        size_t count;
    } rows[] = {
        {1, 0, 1},   {1, 10, 2}, {2, 10, 1},
        {1, 29, 3},  {1, 30, 3},  // the one at 0 is exactly 30 s old: it no longer counts
        {1, 40, 3},               // nor the one at 10
        {2, 40, 1},               // the other address kept its own window
        {1, 100, 1},
    };
    CConnectRate rate(30, 12, 8192);
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rate.Count(rows[i].address, rows[i].time), rows[i].count) << "row " << i;
}

TEST(ConnectRate, KeepsAtMostTheLimitOfTimesPerAddress) {
    CConnectRate rate(30, 12, 8192);
    for (int i = 0; i < 11; ++i) rate.Count(7, 0);
    EXPECT_EQ(rate.Count(7, 0), 12u);
    EXPECT_EQ(rate.Count(7, 0), 12u);  // the count stays at the bound, the flood still seen
    rate.Forget(7);
    EXPECT_EQ(rate.Count(7, 0), 1u);
}

TEST(ConnectRate, AFullTableDropsAddressesOutOfTheWindowThenTheOldest) {
    CConnectRate rate(30, 12, 3);
    rate.Count(1, 0);
    rate.Count(2, 10);
    rate.Count(3, 20);
    rate.Count(4, 35);  // 1 left the window: it goes
    EXPECT_EQ(rate.Size(), 3u);
    EXPECT_EQ(rate.Count(2, 36), 2u);  // 2 was kept
    rate.Count(5, 37);                 // none left the window: the oldest last one (3 at 20) goes
    EXPECT_EQ(rate.Size(), 3u);
    EXPECT_EQ(rate.Count(3, 38), 1u);
}

}  // namespace
