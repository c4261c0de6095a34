/*
 * Feeds hand-built transaction parts to the assembler and checks which requests come out, in what
 * order, and when the stream is failed or held back. Bytes go in through Feed, or through Space
 * and Commit; a request is then taken, its data moved out with TakeData, and the request given
 * back with Dispose. No socket is involved, so each test controls exactly where the stream is cut.
 * The default limits apply unless a test passes its own SReceiveLimits.
 */
#include "protocol/URequestAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/STransaction.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of one part.
Bytes Part(uint16_t type, uint32_t id, uint32_t totalSize, const Bytes& data, uint8_t isReply = 0) {
    STransactionHeader h;
    h.isReply = isReply;
    h.type = type;
    h.id = id;
    h.totalSize = totalSize;
    // dataSize follows the data given while totalSize is the caller's choice, so a request can be
    // split over parts or made inconsistent. A false dataSize has to be patched in afterwards.
    h.dataSize = static_cast<uint32_t>(data.size());
    SByteWriter w;
    h.Write(w);
    w.Bytes(data.data(), data.size());
    return w.Take();
}

// Values count up from first, which makes the order of joined parts visible: Filled(6, 1) followed
// by Filled(4, 7) equals Filled(10, 1).
Bytes Filled(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Taken {
    uint16_t type;
    uint32_t id;
    Bytes data;
};

// Takes and disposes every complete request, oldest first.
std::vector<Taken> Drain(URequestAssembler& a) {
    std::vector<Taken> out;
    // Type 0 matches requests of every type, and true leaves incomplete ones where they are.
    while (SPendingRequest* r = a.Take(0, true)) {
        out.push_back({r->type, r->id, a.TakeData(*r)});
        a.Dispose(r);
    }
    return out;
}

}  // namespace

TEST(RequestAssembler, TwoPartsBecomeOneRequest) {
    URequestAssembler a;
    const Bytes first = Part(105, 9, 10, Filled(6, 1));
    const Bytes second = Part(105, 9, 10, Filled(4, 7));
    EXPECT_EQ(a.Feed(first), first.size());
    EXPECT_EQ(a.Take(0, true), nullptr) << "half a request is not returned";
    EXPECT_EQ(a.Feed(second), second.size());
    auto got = Drain(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 105);
    EXPECT_EQ(got[0].id, 9u);
    EXPECT_EQ(got[0].data, Filled(10, 1));
    EXPECT_EQ(a.PendingCount(), 0u);
}

TEST(RequestAssembler, AnyChunkingGivesTheSameRequests) {
    // Request 3 is split around request 4, so the joining has to go by id and not by adjacency.
    const Bytes stream = Concat({Part(107, 1, 8, Filled(8)), Part(300, 2, 0, {}),
                                 Part(0, 1, 3, Filled(3), 1), Part(200, 3, 5, Filled(2, 50)),
                                 Part(105, 4, 2, Filled(2, 90)), Part(200, 3, 5, Filled(3, 52))});
    // A header is 20 bytes, so 19, 20 and 21 cut the stream just before, at and just after the end
    // of the first one; 1 cuts everywhere.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{19}, size_t{20}, size_t{21}, stream.size()}) {
        URequestAssembler a;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            ASSERT_EQ(a.Feed(std::span<const uint8_t>(stream).subspan(at, n)), n);
        }
        auto got = Drain(a);
        ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
        EXPECT_EQ(got[0].id, 1u);  // the empty request 2 and the reply are dropped
        EXPECT_EQ(got[0].data, Filled(8));
        EXPECT_EQ(got[1].id, 3u) << "the oldest request first, by first arrival";
        EXPECT_EQ(got[1].data, Concat({Filled(2, 50), Filled(3, 52)}));
        EXPECT_EQ(got[2].id, 4u);
        EXPECT_TRUE(a.AtPartBoundary());
        EXPECT_FALSE(a.Failed());
    }
}

TEST(RequestAssembler, EmptyPartsAndRepliesAreDropped) {
    URequestAssembler a;
    // The second part announces 4 bytes but carries none and leaves nothing pending either. The
    // last has 0x80 as its reply flag, so the flag cannot simply be compared with 1.
    a.Feed(Concat({Part(105, 1, 0, {}), Part(105, 1, 4, {}), Part(0, 1, 4, Filled(4), 1),
                   Part(0, 2, 4, Filled(4), 0x80)}));
    EXPECT_EQ(a.PendingCount(), 0u);
    EXPECT_EQ(a.Take(0, false), nullptr);
    EXPECT_FALSE(a.Failed());
}

TEST(RequestAssembler, AReusedIdAfterCompletionStartsANewRequest) {
    URequestAssembler a;
    a.Feed(Concat({Part(105, 5, 2, Filled(2, 1)), Part(106, 5, 2, Filled(2, 3))}));
    auto got = Drain(a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 105);
    EXPECT_EQ(got[1].type, 106);
    EXPECT_EQ(got[1].data, Filled(2, 3));
}

TEST(RequestAssembler, TakeFiltersByTypeAndCompleteness) {
    URequestAssembler a;
    a.Feed(Concat({Part(200, 1, 10, Filled(4)), Part(105, 2, 2, Filled(2))}));
    EXPECT_EQ(a.Take(200, true), nullptr);
    // Taking an incomplete request does not detach it: the assembler goes on adding parts to it
    // until Dispose, so the pointer stays in use below.
    SPendingRequest* incomplete = a.Take(200, false);
    ASSERT_NE(incomplete, nullptr);
    EXPECT_EQ(incomplete->count, 4u);
    EXPECT_EQ(a.TakeData(*incomplete).size(), 4u);
    EXPECT_TRUE(a.TakeData(*incomplete).empty()) << "the data moves once";
    // The rest of the taken request still joins it.
    a.Feed(Part(200, 1, 10, Filled(6)));
    EXPECT_TRUE(incomplete->Complete());
    // Only the bytes that came after the first TakeData are here, though Complete counts all 10 of
    // the total.
    EXPECT_EQ(a.TakeData(*incomplete), Filled(6));
    SPendingRequest* chat = a.Take(0, true);
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->id, 2u);
    // Both requests are still held but already taken, and a taken request is not handed out twice.
    EXPECT_EQ(a.Take(0, false), nullptr);
    a.Dispose(incomplete);
    a.Dispose(chat);
    a.Dispose(nullptr);
    EXPECT_EQ(a.PendingCount(), 0u);
    EXPECT_EQ(a.IncompleteBytes(), 0u);
}

TEST(RequestAssembler, LimitsFailTheStream) {
    SReceiveLimits limits;
    // Each case crosses one of these: 101 bytes in a request, 80 + 80 = 160 incomplete bytes, or a
    // third incomplete request. The cases of a part or parts exceeding their own total stay below
    // all three.
    limits.maxRequestBytes = 100;
    limits.maxIncompleteBytes = 150;
    limits.maxIncompleteRequests = 2;
    struct {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"part above the request limit", Part(105, 1, 101, Filled(101))},
        {"total above the request limit", Part(105, 1, 1000, Filled(10))},
        {"reply above the request limit", Part(0, 1, 101, Filled(101), 1)},
        {"part larger than its total", Part(105, 1, 5, Filled(6))},
        {"parts overrun their total",
         Concat({Part(105, 1, 8, Filled(6)), Part(105, 1, 8, Filled(6))})},
        {"incomplete bytes",
         Concat({Part(105, 1, 100, Filled(80)), Part(105, 2, 100, Filled(80))})},
        {"incomplete requests", Concat({Part(105, 1, 9, Filled(1)), Part(105, 2, 9, Filled(1)),
                                        Part(105, 3, 9, Filled(1))})},
        {"huge dataSize in a header alone", Part(105, 1, 0xFFFFFFFF, {0, 0, 0})},
    };
    for (auto& c : cases) {
        if (std::string(c.what) == "huge dataSize in a header alone") {
            // Part wrote 3 here from the data it was given. With the total also at 0xFFFFFFFF the
            // two sizes agree, so the failure has to come from the limit.
            StoreU32(c.stream.data() + kHeaderDataSizeOffset, 0xFFFFFFFF);
        }
        URequestAssembler a(limits);
        a.Feed(c.stream);
        EXPECT_TRUE(a.Failed()) << c.what;
        EXPECT_TRUE(a.Space().empty()) << c.what;
        EXPECT_EQ(a.Feed(Part(105, 9, 1, Filled(1))), 0u) << "nothing more is read: " << c.what;
        // The bound is far below the announced sizes, so memory must not be reserved on the word
        // of a header.
        EXPECT_LE(a.HeldBytes(), 400u) << c.what;
    }
}

TEST(RequestAssembler, WithinTheLimitsNothingFails) {
    SReceiveLimits limits;
    limits.maxRequestBytes = 100;
    limits.maxIncompleteBytes = 150;
    limits.maxIncompleteRequests = 2;
    URequestAssembler a(limits);
    // Request 1 is complete at exactly 100 bytes and no longer counts as incomplete; otherwise 100
    // + 70 would break the limit of 150. Requests 2 and 3 together just reach the limit of two.
    a.Feed(Concat({Part(105, 1, 100, Filled(100)), Part(105, 2, 100, Filled(70)),
                   Part(105, 3, 9, Filled(1)), Part(105, 2, 100, Filled(30))}));
    EXPECT_FALSE(a.Failed());
    EXPECT_EQ(Drain(a).size(), 2u);
    EXPECT_EQ(a.IncompleteBytes(), 1u);
}

TEST(RequestAssembler, AFullBacklogHoldsTheRestBack) {
    SReceiveLimits limits;
    limits.readyBacklog = 2;
    URequestAssembler a(limits);
    const Bytes stream = Concat({Part(105, 1, 1, {1}), Part(105, 2, 1, {2}), Part(105, 3, 1, {3})});
    const size_t used = a.Feed(stream);
    // Each part is 20 header bytes and 1 data byte. Feed stops after the second request and
    // reports 42, and the caller must offer the remainder again.
    EXPECT_EQ(used, 2 * 21u);
    EXPECT_TRUE(a.BacklogFull());
    SPendingRequest* r = a.Take(0, true);
    ASSERT_NE(r, nullptr);
    // Take alone makes the room; the request has not been disposed yet.
    EXPECT_FALSE(a.BacklogFull());
    a.Dispose(r);
    EXPECT_EQ(a.Feed(std::span<const uint8_t>(stream).subspan(used)), 21u);
    auto got = Drain(a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, Bytes{3});
}

TEST(RequestAssembler, SpaceAndCommitReceiveInPlace) {
    URequestAssembler a;
    // Announce a large request and check that space is offered in bounded stretches.
    Bytes header = Part(410, 77, 200000, {});
    // Left at 0, the size would make this an empty part, which is dropped. Patched, the header
    // promises 200000 bytes that follow through Space.
    StoreU32(header.data() + kHeaderDataSizeOffset, 200000);
    EXPECT_EQ(a.Feed(header), 20u);
    size_t total = 0;
    while (total < 200000) {
        auto space = a.Space();
        ASSERT_FALSE(space.empty());
        ASSERT_LE(space.size(), 65536u);
        for (size_t i = 0; i < space.size(); ++i) space[i] = static_cast<uint8_t>(total + i);
        total += space.size();
        ASSERT_TRUE(a.Commit(space.size()));
        EXPECT_LE(a.HeldBytes(), 200000u);
    }
    SPendingRequest* r = a.Take(0, true);
    ASSERT_NE(r, nullptr);
    Bytes data = a.TakeData(*r);
    ASSERT_EQ(data.size(), 200000u);
    // The first byte past a full 64 KiB stretch, where a wrong offset between stretches would
    // show.
    EXPECT_EQ(data[65536], static_cast<uint8_t>(65536));
    EXPECT_EQ(data[199999], static_cast<uint8_t>(199999));
}
