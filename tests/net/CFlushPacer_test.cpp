#include "net/CFlushPacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1'000'000;

enum class EExpect { kFlush, kHold };

// A run of like rounds: each starts `gap` after the previous one's end, queues `sends`
// transactions and, when it may flush, flushes for `flush`.
struct SPhase {
    int rounds;
    int64_t gap;
    uint64_t sends;
    int64_t flush;
    EExpect expect;  // for every round of the phase
    int64_t dueMs;   // DueInMilliseconds after the phase
};

struct SCase {
    const char* name;
    std::vector<SPhase> phases;
};

constexpr uint64_t kBusy = CFlushPacer::kBusySends;
constexpr uint64_t kQuiet = CFlushPacer::kBusySends - 1;
// One round whose flush took far longer than the reserve: the budget is as low as it goes.
constexpr SPhase kSpendAll{1, 0, kQuiet, 600 * kMs, EExpect::kFlush, -1};

const SCase kCases[] = {
    {"quiet rounds flush however long their flushes take",
     {{300, 1 * kMs, kQuiet, 20 * kMs, EExpect::kFlush, -1}}},
    // Flushing all the time: a full reserve (500 ms) earns nothing more, then each 5 ms flush
    // earns 1.5 ms back, so the reserve lasts 143 rounds; the next waits for its debt of 2 ms
    // to be earned back (2 / 0.3 ms).
    {"busy rounds flush while the reserve lasts, then wait for the debt",
     {{143, 0, kBusy, 5 * kMs, EExpect::kFlush, -1}, {1, 0, kBusy, 5 * kMs, EExpect::kHold, 7}}},
    {"with the reserve spent, seven busy rounds still flush and the eighth waits",
     {kSpendAll,
      {7, 1 * kMs, kBusy, 0, EExpect::kFlush, -1},
      {1, 1 * kMs, kBusy, 0, EExpect::kHold, 25}}},
    {"with the reserve spent, one busy round among quiet ones never waits",
     {kSpendAll,
      {1, 1 * kMs, kBusy, 0, EExpect::kFlush, -1},
      {50, 1 * kMs, kQuiet, 0, EExpect::kFlush, -1},
      {1, 1 * kMs, kBusy, 0, EExpect::kFlush, -1}}},
    // A debt of 25 ms would take 83 ms to earn back; held output waits 25 ms at most.
    {"held output goes 25 ms after the hold began",
     {kSpendAll,
      {7, 1 * kMs, kBusy, 0, EExpect::kFlush, -1},
      {1, 1 * kMs, kBusy, 0, EExpect::kHold, 25},
      {24, 1 * kMs, kBusy, 0, EExpect::kHold, 1},
      {1, 1 * kMs, kBusy, 0, EExpect::kFlush, -1}}},
    {"rounds that hold nothing new still wait out the hold",
     {kSpendAll,
      {7, 1 * kMs, kBusy, 0, EExpect::kFlush, -1},
      {1, 1 * kMs, kBusy, 0, EExpect::kHold, 25},
      {10, 1 * kMs, 0, 0, EExpect::kHold, 15}}},
    // Eight busy rounds 14 ms apart (besides their flushes) fall within 100 ms, 15 ms apart
    // they do not.
    {"busy rounds 15 ms apart flush with the reserve spent",
     {kSpendAll, {50, 15 * kMs, kBusy, 10 * kMs, EExpect::kFlush, -1}}},
    {"busy rounds 14 ms apart wait with the reserve spent",
     {kSpendAll,
      {7, 14 * kMs, kBusy, 10 * kMs, EExpect::kFlush, -1},
      {1, 14 * kMs, kBusy, 10 * kMs, EExpect::kHold, 25}}},
    // The time of the flushes does not count: 5 ms of other work between 10 ms flushes make
    // the rounds as frequent as 5 ms gaps would (a login now and then, each one's notice to
    // thousands of receivers).
    {"busy rounds whose flushes fill the gaps wait with the reserve spent",
     {kSpendAll,
      {7, 5 * kMs, kBusy, 10 * kMs, EExpect::kFlush, -1},
      {1, 5 * kMs, kBusy, 10 * kMs, EExpect::kHold, 25}}},
};

TEST(FlushPacer, RoundsFlushOrWaitAsTheBudgetAndTheBusyRoundsSay) {
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.name);
        int64_t now = 1000 * kMs;
        CFlushPacer pacer([&] { return now; });
        EXPECT_EQ(pacer.DueInMilliseconds(), -1);
        int phaseIndex = 0;
        for (const SPhase& phase : c.phases) {
            SCOPED_TRACE("phase " + std::to_string(phaseIndex++));
            for (int round = 0; round < phase.rounds; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                now += phase.gap;
                const bool mayFlush = pacer.RoundEnded(phase.sends);
                ASSERT_EQ(mayFlush, phase.expect == EExpect::kFlush);
                if (mayFlush) {
                    now += phase.flush;
                    pacer.Flushed();
                    ASSERT_EQ(pacer.DueInMilliseconds(), -1);
                } else {
                    ASSERT_GE(pacer.DueInMilliseconds(), 0);
                    ASSERT_LE(pacer.DueInMilliseconds(), CFlushPacer::kMaxHoldNs / kMs);
                }
            }
            EXPECT_EQ(pacer.DueInMilliseconds(), phase.dueMs);
        }
    }
}

TEST(FlushPacer, OnlyNoticesAreHeldBack) {
    struct SRow {
        bool bulk, answer, held;
    };
    const SRow rows[] = {
        {false, false, true},  // a notice to others
        {false, true, false},  // an answer its peer waits for
        {true, false, false},  // a transfer's output
        {true, true, false},
    };
    for (const SRow& r : rows) {
        SCOPED_TRACE(std::to_string(r.bulk) + "/" + std::to_string(r.answer));
        EXPECT_EQ(CFlushPacer::HoldsBack(r.bulk, r.answer), r.held);
    }
}

TEST(FlushPacer, NoticesThatFollowAFlushOfNoticesWaitOutTheHold) {
    constexpr size_t kMany = CFlushPacer::kBusySends;
    constexpr int64_t kHoldMs = CFlushPacer::kNoticeHoldNs / kMs;
    constexpr uint64_t kFull = CFlushPacer::kFullBatchNotices;
    struct SStep {
        int64_t atMs;  // since the start
        size_t receivers;
        bool due;
        int64_t dueMs;  // NoticesDueInMilliseconds after the step
        // A due step's flush: the notices it carries and the time it takes.
        uint64_t notices = 1;
        int64_t flushMs = 0;
        uint64_t waiting = 1;  // notices waiting at the step
    };
    struct SNoticeCase {
        const char* name;
        std::vector<SStep> steps;  // every due step is flushed
    };
    const SNoticeCase cases[] = {
        {"the first notices go at once", {{0, kMany, true, -1}}},
        {"notices right after a flush wait for the rest of the hold",
         {{0, kMany, true, -1}, {10, kMany, false, kHoldMs - 10}, {kHoldMs, kMany, true, -1}}},
        {"notices a hold after the last flush go at once",
         {{0, kMany, true, -1}, {kHoldMs, kMany, true, -1}, {3 * kHoldMs, kMany, true, -1}}},
        {"notices to a few receivers never wait",
         {{0, kMany, true, -1}, {1, kMany - 1, true, -1}, {2, 1, true, -1}}},
        // A flush of 5 ms that carried several notices: a hold of 195 ms after it makes the
        // flushes a fortieth of the time.
        {"after a flush of several notices the hold makes flushes a fortieth of the time",
         {{0, kMany, true, -1, 3, 5},
          {5 + kHoldMs, kMany, false, 195 - kHoldMs},
          {5 + 194, kMany, false, 1},
          {5 + 195, kMany, true, -1}}},
        {"several notices waiting make the hold the long one",
         {{0, kMany, true, -1, 1, 5},
          {5 + kHoldMs, kMany, false, 195 - kHoldMs, 1, 0, 2},
          {5 + 195, kMany, true, -1, 2, 0, 2}}},
        {"a full batch of notices waiting brings the short hold back",
         {{0, kMany, true, -1, 3, 5},
          {5 + kHoldMs - 1, kMany, false, 195 - kHoldMs + 1, 1, 0, kFull - 1},
          {5 + kHoldMs - 1, kMany, false, 1, 1, 0, kFull},
          {5 + kHoldMs, kMany, true, -1, kFull, 0, kFull}}},
        {"the long hold is bounded",
         {{0, kMany, true, -1, 3, 100},
          {100 + 249, kMany, false, 1},
          {100 + 250, kMany, true, -1}}},
        {"a quick flush of several notices keeps the short hold",
         {{0, kMany, true, -1, 40, 1},
          {1 + kHoldMs - 1, kMany, false, 1},
          {1 + kHoldMs, kMany, true, -1}}},
        {"a flush of one notice brings the short hold back",
         {{0, kMany, true, -1, 3, 5},
          {200, kMany, true, -1, 1, 5},
          {205 + kHoldMs - 1, kMany, false, 1},
          {205 + kHoldMs, kMany, true, -1}}},
    };
    for (const SNoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = 1000 * kMs;
        const int64_t start = now;
        CFlushPacer pacer([&] { return now; });
        EXPECT_EQ(pacer.NoticesDueInMilliseconds(), -1);
        for (const SStep& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            now = start + step.atMs * kMs;
            ASSERT_EQ(pacer.NoticesDue(step.receivers, step.waiting), step.due);
            if (step.due) {
                now += step.flushMs * kMs;
                pacer.NoticesFlushed(step.notices);
            }
            EXPECT_EQ(pacer.NoticesDueInMilliseconds(), step.dueMs);
        }
    }
}

}  // namespace
