// The failed-login table: the delays after a burst, the ban, and what a full table lets go.
#include "core/CLoginThrottle.h"

#include <gtest/gtest.h>

namespace {

using EVerdict = CLoginThrottle::EVerdict;

TEST(LoginThrottle, FiveFailuresWithinAMinuteThrottleWithADoublingDelayAndTheTwentiethBans) {
    const struct {
        uint32_t time;
        EVerdict verdict;
        uint32_t refusedThrough;  // throttled at this time, free one second later (0: not)
    } rows[] = {
        {0, EVerdict::kCounted, 0},    {1, EVerdict::kCounted, 0},   {2, EVerdict::kCounted, 0},
        {3, EVerdict::kCounted, 0},    {4, EVerdict::kThrottled, 4},  // the 5th: 1 s
        {5, EVerdict::kThrottled, 6},                                 // 2 s
        {7, EVerdict::kThrottled, 10},                                // 4 s
    };
    CLoginThrottle throttle;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.time);
        EXPECT_EQ(throttle.Failed(7, row.time), row.verdict);
        if (row.refusedThrough) {
            EXPECT_TRUE(throttle.IsThrottled(7, row.refusedThrough));
            EXPECT_FALSE(throttle.IsThrottled(7, row.refusedThrough + 1));
        }
    }
    for (uint32_t t = 8; t < 20; ++t) throttle.Failed(7, t);  // failures 8 to 19
    EXPECT_TRUE(throttle.IsThrottled(7, 19 + 29));            // at most 30 s
    EXPECT_FALSE(throttle.IsThrottled(7, 19 + 30));
    EXPECT_EQ(throttle.Failed(7, 20), EVerdict::kBan);
    EXPECT_FALSE(throttle.IsThrottled(8, 20));  // other addresses are not touched
}

TEST(LoginThrottle, AFullTableLetsTheOldestLastFailureGoAndAFreshFailerStaysThrottled) {
    CLoginThrottle throttle;
    constexpr uint32_t kOld = 1;
    constexpr uint32_t kFresh = 2;
    // The oldest: throttled for 30 s from its tenth failure at 0.
    for (int i = 0; i < 10; ++i) throttle.Failed(kOld, 0);
    ASSERT_TRUE(throttle.IsThrottled(kOld, 5));
    // The table filled up to one place with single failures at 1.
    for (uint32_t a = 0; throttle.Size() < CLoginThrottle::kMaxAddresses - 1; ++a)
        throttle.Failed(1000 + a, 1);
    // The last place: a fresh failer, throttled for 8 s from its eighth failure at 2.
    for (int i = 0; i < 8; ++i) throttle.Failed(kFresh, 2);
    ASSERT_EQ(throttle.Size(), CLoginThrottle::kMaxAddresses);
    ASSERT_TRUE(throttle.IsThrottled(kFresh, 2));

    // Newcomers make room: the oldest last failure goes first, then the next oldest.
    throttle.Failed(900000, 3);
    EXPECT_EQ(throttle.Size(), CLoginThrottle::kMaxAddresses);
    EXPECT_FALSE(throttle.IsThrottled(kOld, 5)) << "the oldest was let go";
    for (uint32_t a = 1; a <= 20; ++a) throttle.Failed(900000 + a, 3);
    EXPECT_EQ(throttle.Size(), CLoginThrottle::kMaxAddresses);
    EXPECT_TRUE(throttle.IsThrottled(kFresh, 3)) << "the fresh failer stays throttled";
    EXPECT_EQ(throttle.Failed(kFresh, 3), EVerdict::kThrottled);  // its failures were kept
}

}  // namespace
