#include "client/CRequestPacer.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = CRequestPacer::Clock;

// Requests go at once until the span holds its limit; the next waits until the oldest of them
// leaves the span, and any span of that length never holds more than the limit.
TEST(RequestPacer, NoSpanEverHoldsMoreThanTheLimit) {
    CRequestPacer pacer(3);
    Clock::time_point t0{};
    struct SStep {
        Clock::duration at;     // when the request is wanted
        Clock::duration delay;  // how long the pacer makes it wait
    } steps[] = {
        {0s, 0s},  {1s, 0s}, {2s, 0s},  // three in the span
        {3s, 59s},                      // the fourth waits until the first is 62 s old
        {62s, 1s},                      // (sent at 62 s) the fifth: until the second is 62 s old
        {70s, 0s},                      // the third left at 64 s
    };
    std::vector<Clock::time_point> sent;
    for (const SStep& s : steps) {
        Clock::time_point want = t0 + s.at;
        Clock::duration delay = pacer.Delay(want);
        EXPECT_EQ(delay, s.delay) << (s.at / 1s);
        pacer.Sent(want + delay);
        sent.push_back(want + delay);
    }
    for (size_t i = 0; i + 3 < sent.size(); ++i)
        EXPECT_GE(sent[i + 3] - sent[i], CRequestPacer::kSpan) << i;
}

TEST(RequestPacer, TheDefaultStaysBelowTheServersHundredAndTwentyAMinute) {
    EXPECT_LE(CRequestPacer::kRequestsPerSpan, 120u);
    EXPECT_GT(CRequestPacer::kSpan, 60s);
    CRequestPacer pacer;
    Clock::time_point t{};
    for (size_t i = 0; i < CRequestPacer::kRequestsPerSpan; ++i) {
        EXPECT_EQ(pacer.Delay(t), Clock::duration::zero());
        pacer.Sent(t);
    }
    EXPECT_EQ(pacer.Delay(t), CRequestPacer::kSpan);
}

}  // namespace
