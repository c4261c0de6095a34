#include "core/COutputBudget.h"

#include <gtest/gtest.h>

namespace {

using SHolder = COutputBudget::SHolder;

COutputBudget::SLimits Limits(size_t total, size_t stalledCap = 1000, uint32_t seconds = 30) {
    return {total, stalledCap, seconds};
}

// Over the total bound, the largest holders go first, only as many as bring the total back.
TEST(OutputBudget, OverTheBoundTheLargestHoldersGoFirst) {
    struct SCase {
        const char* what;
        std::vector<SHolder> holders;
        size_t total;
        size_t bound;
        std::vector<uint64_t> dropped;
    } cases[] = {
        {"within the bound", {{1, 500, 0}, {2, 400, 0}}, 900, 1000, {}},
        {"exactly the bound", {{1, 600, 0}, {2, 400, 0}}, 1000, 1000, {}},
        {"one over", {{1, 300, 0}, {2, 701, 0}, {3, 200, 0}}, 1201, 1000, {2}},
        {"two to go", {{1, 500, 0}, {2, 400, 0}, {3, 450, 0}, {4, 100, 0}}, 1450, 500, {1, 3}},
        {"other connections' output counts in the total", {{1, 100, 0}}, 5000, 1000, {1}},
    };
    for (const SCase& c : cases) {
        COutputBudget budget;
        EXPECT_EQ(budget.Review(c.holders, c.total, 7, Limits(c.bound, 1'000'000)), c.dropped)
            << c.what;
    }
}

// A client over the stalled cap whose socket took nothing for 30 s goes, whatever the total;
// one whose socket moves, or that holds less than the cap, stays.
TEST(OutputBudget, AClientThatStoppedReadingIsHeldToTheLowerCap) {
    COutputBudget budget;
    const auto limits = Limits(1'000'000, 1000, 30);
    std::vector<SHolder> holders = {{1, 5000, 10}, {2, 5000, 10}, {3, 900, 10}};
    EXPECT_TRUE(budget.Review(holders, 10900, 100, limits).empty());
    holders[1].taken = 20;  // client 2 reads
    EXPECT_TRUE(budget.Review(holders, 10900, 129, limits).empty());
    EXPECT_EQ(budget.Review(holders, 10900, 130, limits), std::vector<uint64_t>{1});
    holders.erase(holders.begin());
    EXPECT_TRUE(budget.Review(holders, 5900, 158, limits).empty());
    EXPECT_EQ(budget.Review(holders, 5900, 159, limits), std::vector<uint64_t>{2});
    // A client that emptied its queue starts afresh when it next holds output.
    COutputBudget again;
    EXPECT_TRUE(again.Review(std::vector<SHolder>{{5, 5000, 1}}, 5000, 0, limits).empty());
    EXPECT_TRUE(again.Review(std::vector<SHolder>{{5, 0, 1}}, 0, 20, limits).empty());
    EXPECT_TRUE(again.Review(std::vector<SHolder>{{5, 5000, 1}}, 5000, 40, limits).empty());
    EXPECT_EQ(again.Review(std::vector<SHolder>{{5, 5000, 1}}, 5000, 70, limits),
              std::vector<uint64_t>{5});
}

TEST(OutputBudget, ReviewsComeOnceASecondOrAtOnceOverTheBound) {
    COutputBudget budget;
    const auto limits = Limits(1000);
    EXPECT_FALSE(budget.ReviewDue(0, 5, limits));
    EXPECT_TRUE(budget.ReviewDue(10, 5, limits));
    budget.Review(std::vector<SHolder>{{1, 10, 0}}, 10, 5, limits);
    EXPECT_FALSE(budget.ReviewDue(10, 5, limits));
    EXPECT_TRUE(budget.ReviewDue(10, 6, limits));
    EXPECT_TRUE(budget.ReviewDue(1001, 5, limits));
}

}  // namespace
