// The client list and its indexes: arrival numbers, the marks the pass takes in arrival
// order, removal from every index, and the user ids handed out.
#include "core/CSessionIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

std::unique_ptr<SMyClient> Client(uint16_t userId = 0) {
    auto client = std::make_unique<SMyClient>();
    client->userId = userId;
    return client;
}

// Takes every mark above `after` the way the pass does, visiting in order.
std::vector<uint64_t> TakeAll(CSessionIndex& index, uint64_t after = 0) {
    std::vector<uint64_t> visited;
    while (SMyClient* client = index.TakeMarked(after)) {
        after = client->sequence;
        visited.push_back(after);
    }
    return visited;
}

TEST(SessionIndex, ClientsGetArrivalNumbersAndAreMarkedOnArrival) {
    CSessionIndex index;
    for (uint16_t id : {5, 6, 7}) index.Add(Client(id));
    ASSERT_EQ(index.Size(), 3u);
    std::vector<uint64_t> order;
    for (auto& client : index.Clients()) order.push_back(client->sequence);
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(TakeAll(index), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_FALSE(index.AnyMarked());
    EXPECT_EQ(index.BySequence(2)->userId, 6);
    EXPECT_EQ(index.ByUserId(7)->sequence, 3u);
    EXPECT_EQ(index.ByUserId(8), nullptr);
    EXPECT_TRUE(index.Consistent());
}

TEST(SessionIndex, MarksAreTakenInArrivalOrderAndAMarkBehindTheCursorWaits) {
    const struct {
        std::vector<uint64_t> marks;
        uint64_t after;
        std::vector<uint64_t> visited;
        std::vector<uint64_t> left;  // taken by the next pass
    } rows[] = {
        {{3, 1, 2}, 0, {1, 2, 3}, {}},
        {{1, 3}, 2, {3}, {1}},
        {{4, 2}, 4, {}, {2, 4}},
        {{9, 2}, 0, {2}, {}},  // 9 is no client: its mark is dropped
    };
    for (const auto& row : rows) {
        CSessionIndex index;
        for (int i = 0; i < 4; ++i) index.Add(Client());
        TakeAll(index);
        for (uint64_t mark : row.marks) index.Mark(mark);
        EXPECT_EQ(TakeAll(index, row.after), row.visited);
        EXPECT_EQ(TakeAll(index), row.left);
    }
}

TEST(SessionIndex, ARemovedClientLeavesTheListTheIndexesAndTheMarks) {
    CSessionIndex index;
    SMyClient& first = index.Add(Client(1));
    SMyClient& second = index.Add(Client(2));
    index.Add(Client(3));
    ASSERT_EQ(index.Vector().size(), 3u);
    std::unique_ptr<SMyClient> record = index.Remove(second);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->userId, 2);
    EXPECT_EQ(index.Remove(*record), nullptr);  // no longer listed
    EXPECT_EQ(index.BySequence(2), nullptr);
    EXPECT_EQ(index.ByUserId(2), nullptr);
    EXPECT_EQ(TakeAll(index), (std::vector<uint64_t>{1, 3}));
    ASSERT_EQ(index.Vector().size(), 2u);  // the vector follows the list
    EXPECT_EQ(index.Vector()[0], &first);
    EXPECT_TRUE(index.Consistent());
    index.Clear();
    EXPECT_TRUE(index.Empty());
    EXPECT_TRUE(index.Vector().empty());
    EXPECT_EQ(index.Add(Client()).sequence, 4u);  // arrival numbers never repeat
}

// Ids are unique among admitted clients, but the index keeps the list's answer for a repeated
// one: the first listed, and the next once that one leaves.
TEST(SessionIndex, AUserIdFindsTheFirstListedClientWithIt) {
    CSessionIndex index;
    SMyClient& first = index.Add(Client(9));
    SMyClient& second = index.Add(Client(9));
    SMyClient& high = index.Add(Client(65535));
    EXPECT_EQ(index.ByUserId(9), &first);
    EXPECT_EQ(index.ByUserId(65535), &high);
    EXPECT_EQ(index.ByUserId(10), nullptr);
    ASSERT_NE(index.Remove(first), nullptr);
    EXPECT_EQ(index.ByUserId(9), &second);
    EXPECT_TRUE(index.Consistent());
    ASSERT_NE(index.Remove(second), nullptr);
    EXPECT_EQ(index.ByUserId(9), nullptr);
    EXPECT_TRUE(index.Consistent());
    index.Clear();
    EXPECT_EQ(index.ByUserId(65535), nullptr);
}

TEST(SessionIndex, UserIdsWrapFrom65535ToOneAndPassOverIdsInUse) {
    CSessionIndex index;
    EXPECT_EQ(index.NextUserId(), 1);
    index.Add(Client(2));
    index.Add(Client(65535));
    EXPECT_EQ(index.NextUserId(), 3);  // 2 is held
    for (int i = 0; i < 65530; ++i) index.NextUserId();
    EXPECT_EQ(index.NextUserId(), 65534);
    EXPECT_EQ(index.NextUserId(), 1);  // 65535 held, never 0
    EXPECT_EQ(index.NextUserId(), 3);
}

}  // namespace
