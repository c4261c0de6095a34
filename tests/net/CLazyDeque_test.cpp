/*
 * Walks one deque of strings through its storage states: untouched, filled, emptied by popping,
 * released, filled again and cleared. Each step starts from the state the previous one left, so
 * the order of the calls is part of the test.
 */
#include "net/CLazyDeque.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Items(const CLazyDeque<std::string>& queue) {
    return std::vector<std::string>(queue.begin(), queue.end());
}

TEST(LazyDeque, KeepsOrderAndHoldsNoStorageUntilUsedOrOnceReleased) {
    CLazyDeque<std::string> queue;
    EXPECT_FALSE(queue.HoldsStorage());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(Items(queue).empty());

    queue.push_back("one");
    queue.emplace_back("two");
    queue.back() += "!";
    EXPECT_EQ(Items(queue), (std::vector<std::string>{"one", "two!"}));
    EXPECT_EQ(queue.front(), "one");
    queue.pop_front();
    EXPECT_EQ(queue.size(), 1u);
    queue.pop_front();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(Items(queue).empty());
    EXPECT_TRUE(queue.HoldsStorage());  // kept for the next item
    queue.Release();
    EXPECT_FALSE(queue.HoldsStorage());
    EXPECT_TRUE(queue.empty());

    // Filled again after emptying, and cleared.
    queue.push_back("three");
    queue.Release();  // not empty: kept
    EXPECT_EQ(Items(queue), (std::vector<std::string>{"three"}));
    queue.clear();
    EXPECT_FALSE(queue.HoldsStorage());
    EXPECT_TRUE(queue.empty());
    // With no storage behind them, begin() and end() must still compare equal. This covers the
    // mutable iterators; Items walks the const ones.
    for (std::string& item : queue) item.clear();  // an empty walk
}

}  // namespace
