// The session deadlines and away marks: when a handshake or login deadline falls due, who is
// idle long enough to be marked away, and how many marks one pass may make.
#include "core/CSessionDeadlines.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Seqs = std::vector<uint64_t>;

TEST(SessionDeadlines, HandshakeAndLoginDeadlinesFallDueOnceAtTheirSecond) {
    const struct {
        uint32_t now;
        Seqs handshakes;
        Seqs logins;
    } rows[] = {
        {9, {}, {}},    {10, {1}, {}},  // accepted at 0: 10 s to shake hands
        {14, {2}, {}},  {15, {}, {}},   // accepted at 4; each is handed out once
        {59, {}, {}},   {60, {}, {1}},  // 60 s to log in
        {100, {}, {2}},
    };
    CSessionDeadlines deadlines;
    deadlines.Accepted(1, 0);
    deadlines.Accepted(2, 4);
    for (const auto& row : rows) {
        EXPECT_EQ(deadlines.HandshakesDue(row.now), row.handshakes) << "at " << row.now;
        EXPECT_EQ(deadlines.LoginsDue(row.now), row.logins) << "at " << row.now;
    }
}

TEST(SessionDeadlines, DeadlinesStayInOrderWhenTheClockIsSetBack) {
    CSessionDeadlines deadlines;
    deadlines.Accepted(1, 20);
    deadlines.Accepted(2, 5);  // the clock went back
    deadlines.Accepted(3, 20);
    EXPECT_EQ(deadlines.HandshakesDue(25), Seqs{2});
    EXPECT_EQ(deadlines.HandshakesDue(30), (Seqs{1, 3}));
    EXPECT_EQ(deadlines.LoginsDue(80), (Seqs{2, 1, 3}));
}

TEST(SessionDeadlines, AClientIsDueForItsAwayMarkAfterMoreThan600IdleSeconds) {
    const struct {
        uint32_t now;
        Seqs away;
    } rows[] = {
        {600, {}},               // accepted at 0: exactly 600 s idle is not yet away
        {601, {1}},              // the first, once
        {650, {}},               // 2 was active at 100
        {701, {2}}, {2000, {}},  // 3 went away on its own visit; 4 ended
    };
    CSessionDeadlines deadlines;
    for (uint64_t s : {1, 2, 3, 4}) deadlines.Accepted(s, 0);
    deadlines.Active(2, 0, 100);
    deadlines.WentAway(3, 0);
    deadlines.Ended(4, 0);
    for (const auto& row : rows) {
        bool more = true;
        EXPECT_EQ(deadlines.AwayDue(row.now, 4, more), row.away) << "at " << row.now;
        EXPECT_FALSE(more);
    }
    deadlines.Returned(3, 2000);  // back from away: its clock starts again
    bool more = false;
    EXPECT_EQ(deadlines.AwayDue(2601, 4, more), (Seqs{3}));
}

TEST(SessionDeadlines, OnePassMarksAtMostItsShareOfTheAwayNotices) {
    // Each notice goes to every client: the share is 200,000 deliveries divided by the
    // number of clients, never fewer than 16 marks.
    const struct {
        size_t clients;    // connected, all idle since the same second
        size_t firstPass;  // marks of the first pass
    } rows[] = {
        {1, 1},  // only as many as are due
        {400, 400}, {447, 447}, {448, 446}, {1000, 200}, {5000, 40}, {12500, 16}, {20000, 16},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clients);
        CSessionDeadlines deadlines;
        for (uint64_t s = 1; s <= row.clients; ++s) deadlines.Accepted(s, 0);
        size_t marked = 0;
        int passes = 0;
        bool more = true;
        while (more) {
            const Seqs due = deadlines.AwayDue(601, row.clients, more);
            if (passes++ == 0) {
                EXPECT_EQ(due.size(), row.firstPass);
                EXPECT_EQ(more, row.firstPass < row.clients);
                if (!due.empty()) {
                    EXPECT_EQ(due.front(), 1u);  // the longest idle first
                }
            }
            EXPECT_LE(due.size(), row.firstPass);
            marked += due.size();
        }
        EXPECT_EQ(marked, row.clients);  // the others follow in the next passes
        EXPECT_TRUE(deadlines.AwayDue(601, row.clients, more).empty());
    }
    EXPECT_EQ(CSessionDeadlines::AwayShare(0), 200'000u);
}

TEST(SessionDeadlines, IdleWhenNothingCanFallDueAnyMore) {
    CSessionDeadlines deadlines;
    EXPECT_TRUE(deadlines.Idle());
    deadlines.Accepted(1, 0);
    EXPECT_FALSE(deadlines.Idle());
    deadlines.HandshakesDue(10);
    deadlines.LoginsDue(60);
    EXPECT_FALSE(deadlines.Idle());  // its away mark is still to come
    deadlines.WentAway(1, 0);
    EXPECT_TRUE(deadlines.Idle());
    deadlines.Accepted(2, 5);
    deadlines.Clear();
    EXPECT_TRUE(deadlines.Idle());
}

}  // namespace
