/*
 * Exercises the private chat table on its own, without a server or real clients. Ids come from an
 * injected random source, so each expected id can be worked out: the upper 24 bits are the random
 * draw and the low byte is a counter that moves on with each draw. NewId only draws, while Create
 * draws and then steps past ids that rooms hold. Later tests follow rooms and their members
 * through adding, removal and clearing.
 */
#include "handlers/chat/UPrivateChats.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

// Client records are only referenced by the table, never dereferenced, so distinct addresses
// stand in for them.
SMyClient* Fake(int n) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): never dereferenced
    return reinterpret_cast<SMyClient*>(static_cast<uintptr_t>(0x1000 * n));
}

// The closure owns its copy of the values and is mutable so it can use them up. Once they run out
// it returns 0, leaving the counter alone in the id.
CPrivateChats::RandomSource Sequence(std::deque<uint32_t> values) {
    return [values]() mutable {
        uint32_t v = values.empty() ? 0 : values.front();
        if (!values.empty()) values.pop_front();
        return v;
    };
}

TEST(PrivateChats, IdTakesTheCounterInTheLowByte) {
    CPrivateChats chats(Sequence({0xAABBCCDD, 0x11223344, 0x55667788}));
    EXPECT_EQ(chats.NewId(), 0xAABBCC01u);
    EXPECT_EQ(chats.NewId(), 0x11223302u);
    EXPECT_EQ(chats.NewId(), 0x55667703u);
}

// NewId does not reserve what it returns, so 1 may come twice in a row while no room holds it.
TEST(PrivateChats, CounterWrapsAndZeroBecomesOne) {
    CPrivateChats chats([] { return 0u; });
    for (int i = 1; i <= 255; ++i) ASSERT_EQ(chats.NewId(), static_cast<uint32_t>(i));
    EXPECT_EQ(chats.NewId(), 1u);  // counter 0 and random 0: id 0 becomes 1
    EXPECT_EQ(chats.NewId(), 1u);  // counter 1
}

TEST(PrivateChats, TakenIdStepsUpSkippingZero) {
    CPrivateChats chats([] { return 0xFFFFFF00u; });
    // 254 draws leave the counter at 254, so the next room gets 255.
    for (int i = 1; i < 255; ++i) chats.NewId();
    ASSERT_EQ(chats.Create(*Fake(1)).id, 0xFFFFFFFFu);  // counter 255
    for (int i = 0; i < 255; ++i) chats.NewId();        // counter back before 255
    // 0xFFFFFFFF is open: one step gives 0, which becomes 1.
    EXPECT_EQ(chats.Create(*Fake(2)).id, 1u);
}

TEST(PrivateChats, TakenIdSearchesAgainFromTheFirstRoom) {
    // The table holds 0x102 before 0x101. A drawn 0x101 steps to 0x102, which an earlier room
    // holds, so the search starts over and ends at 0x103.
    CPrivateChats chats([] { return 0x100u; });
    chats.NewId();                                 // counter 1
    ASSERT_EQ(chats.Create(*Fake(1)).id, 0x102u);  // counter 2
    for (int i = 0; i < 254; ++i) chats.NewId();   // counters 3..255, 0
    ASSERT_EQ(chats.Create(*Fake(2)).id, 0x101u);  // counter 1
    for (int i = 0; i < 255; ++i) chats.NewId();   // counters 2..255, 0
    EXPECT_EQ(chats.Create(*Fake(3)).id, 0x103u);  // counter 1 again
}

TEST(PrivateChats, RoomLife) {
    CPrivateChats chats(Sequence({0x1000, 0x2000}));
    auto& room = chats.Create(*Fake(1));
    // Copied, because the room is gone after Remove and its id is still looked up.
    const uint32_t id = room.id;
    EXPECT_EQ(chats.Find(id), &room);
    EXPECT_EQ(chats.Find(0), nullptr);
    EXPECT_EQ(chats.Find(id + 1), nullptr);
    ASSERT_EQ(room.members.size(), 1u);
    EXPECT_EQ(room.members[0], Fake(1));
    EXPECT_TRUE(room.subject.empty());

    room.members.push_back(Fake(2));
    room.members.push_back(Fake(3));
    EXPECT_TRUE(room.IsMember(*Fake(2)));
    EXPECT_TRUE(room.RemoveMember(*Fake(2)));
    EXPECT_FALSE(room.RemoveMember(*Fake(2)));
    EXPECT_EQ(room.members, (std::vector<SMyClient*>{Fake(1), Fake(3)}));

    auto& second = chats.Create(*Fake(3));
    ASSERT_EQ(chats.Count(), 2u);
    EXPECT_EQ(&chats.Rooms().back(), &second);

    chats.Remove(id);
    EXPECT_EQ(chats.Find(id), nullptr);
    // A room must keep its address when an earlier one is removed: second was bound before that.
    EXPECT_EQ(chats.Find(second.id), &second);
    chats.Clear();
    EXPECT_EQ(chats.Count(), 0u);
}

TEST(PrivateChats, RemoveMemberEverywhereTellsOccupiedRoomsAndFreesEmptyOnes) {
    CPrivateChats chats(Sequence({0x1000, 0x2000, 0x3000}));
    auto& shared = chats.Create(*Fake(1));
    shared.members.push_back(Fake(2));
    const uint32_t sharedId = shared.id;
    const uint32_t aloneId = chats.Create(*Fake(1)).id;
    const uint32_t otherId = chats.Create(*Fake(3)).id;

    // Client 1 sits in two rooms. Only the one where client 2 stays is told, after the removal;
    // the other is freed silently.
    std::vector<uint32_t> told;
    chats.RemoveMemberEverywhere(*Fake(1), [&](SPrivateChat& room) {
        told.push_back(room.id);
        EXPECT_FALSE(room.IsMember(*Fake(1)));
    });
    EXPECT_EQ(told, std::vector<uint32_t>{sharedId});
    EXPECT_EQ(chats.Find(aloneId), nullptr);
    ASSERT_NE(chats.Find(sharedId), nullptr);
    EXPECT_EQ(chats.Find(sharedId)->members, std::vector<SMyClient*>{Fake(2)});
    EXPECT_NE(chats.Find(otherId), nullptr);
}

TEST(PrivateChats, DefaultSourceGivesDistinctIds) {
    CPrivateChats chats;
    std::vector<uint32_t> ids;
    // Fifty rooms use counters 1 to 50, so the low bytes alone keep the ids apart, whatever the
    // source draws.
    for (int i = 0; i < 50; ++i) ids.push_back(chats.Create(*Fake(1)).id);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(ids[i], 0u);
        for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
    }
}

}  // namespace
