/*
 * Checks a pool that serves blocks in power-of-two sizes out of slabs, together with the allocator
 * and the buffer that draw on it. Each block taken is given back with a size of the same class,
 * and Trim then returns slabs that have no block in use. The pool's counters are shared across
 * tests, so they are compared with values read at the start of a test, not with zero.
 */
#include "net/UOutputPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

TEST(OutputPool, BlockSizesArePowersOfTwoFromTheSmallest) {
    struct SCase {
        size_t asked, block;
    };
    const SCase cases[] = {
        {0, 64},      {1, 64},      {64, 64},       {65, 128},
        {2048, 2048}, {2049, 4096}, {65536, 65536}, {65537, 65537},  // beyond: as asked
    };
    for (const SCase& c : cases) EXPECT_EQ(UOutputPool::BlockSize(c.asked), c.block) << c.asked;
}

TEST(OutputPool, AFreedBlockIsTheNextTakenOfItsSize) {
    // 3000 and 4000 both round up to 4096, so the freed block fits the second request, and Give
    // may be told either size.
    void* first = UOutputPool::Take(3000);
    UOutputPool::Give(first, 3000);
    void* again = UOutputPool::Take(4000);  // the same size class
    EXPECT_EQ(again, first);
    void* other = UOutputPool::Take(100);
    EXPECT_NE(other, again);
    UOutputPool::Give(again, 4000);
    UOutputPool::Give(other, 100);
}

TEST(OutputPool, TrimHandsBackTheSlabsWhoseBlocksAreAllFree) {
    // Drops idle slabs left by earlier tests first, so that the exact comparison with slabs at the
    // end can hold.
    UOutputPool::Trim();
    const size_t slabs = UOutputPool::SlabBytes();
    const size_t inUse = UOutputPool::BytesInUse();
    std::vector<void*> blocks;
    for (int i = 0; i < 12; ++i) blocks.push_back(UOutputPool::Take(UOutputPool::kLargest));
    // At least two new slabs are needed here; with one, the block still held would leave Trim
    // nothing to return.
    EXPECT_GE(UOutputPool::SlabBytes(), slabs + 2 * UOutputPool::kSlabSize);
    std::memset(blocks.back(), 'k', UOutputPool::kLargest);
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        UOutputPool::Give(blocks[i], UOutputPool::kLargest);
    UOutputPool::Trim();
    // Only the slab of the block still held stays, and the block keeps its bytes.
    EXPECT_LE(UOutputPool::SlabBytes(), slabs + UOutputPool::kSlabSize);
    const auto* kept = static_cast<const uint8_t*>(blocks.back());
    EXPECT_EQ(kept[0], 'k');
    EXPECT_EQ(kept[UOutputPool::kLargest - 1], 'k');
    UOutputPool::Give(blocks.back(), UOutputPool::kLargest);
    UOutputPool::Trim();
    EXPECT_EQ(UOutputPool::SlabBytes(), slabs);
    EXPECT_EQ(UOutputPool::BytesInUse(), inUse);
    // A slab given back serves again.
    void* next = UOutputPool::Take(512);
    std::memset(next, 'n', 512);
    UOutputPool::Give(next, 512);
}

TEST(OutputPool, TrimKeepsTheIdleBytesItIsAskedTo) {
    UOutputPool::Trim();
    const size_t slabs = UOutputPool::SlabBytes();
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(UOutputPool::Take(UOutputPool::kLargest));
    for (void* block : blocks) UOutputPool::Give(block, UOutputPool::kLargest);
    // With four slabs' worth idle, a Trim that keeps one has to release something.
    ASSERT_GE(UOutputPool::IdleBytes(), 4 * UOutputPool::kSlabSize);
    UOutputPool::Trim(UOutputPool::kSlabSize);
    EXPECT_LE(UOutputPool::IdleBytes(), UOutputPool::kSlabSize);
    EXPECT_GE(UOutputPool::SlabBytes(), slabs + UOutputPool::kSlabSize);
    UOutputPool::Trim();
    EXPECT_EQ(UOutputPool::SlabBytes(), slabs);
}

TEST(OutputPool, BlocksBeyondTheLargestComeFromTheHeap) {
    const size_t slabs = UOutputPool::SlabBytes();
    const size_t inUse = UOutputPool::BytesInUse();
    // One byte past the largest class: the bytes in use grow by the exact size asked, while the
    // slabs stay as they were.
    void* big = UOutputPool::Take(UOutputPool::kLargest + 1);
    std::memset(big, 'b', UOutputPool::kLargest + 1);
    EXPECT_EQ(UOutputPool::SlabBytes(), slabs);
    EXPECT_EQ(UOutputPool::BytesInUse(), inUse + UOutputPool::kLargest + 1);
    UOutputPool::Give(big, UOutputPool::kLargest + 1);
    EXPECT_EQ(UOutputPool::BytesInUse(), inUse);
}

TEST(OutputPool, TheAllocatorServesAStandardDeque) {
    const size_t inUse = UOutputPool::BytesInUse();
    {
        // The inner scope destroys the deque, and so returns its blocks, before the final count.
        std::deque<uint32_t, COutputAllocator<uint32_t>> numbers;
        for (uint32_t i = 0; i < 10000; ++i) numbers.push_back(i);
        for (int i = 0; i < 5000; ++i) numbers.pop_front();
        EXPECT_GT(UOutputPool::BytesInUse(), inUse);
        EXPECT_EQ(numbers.front(), 5000u);
        EXPECT_EQ(numbers.back(), 9999u);
    }
    EXPECT_EQ(UOutputPool::BytesInUse(), inUse);
}

TEST(OutputBuffer, AppendsUpToItsBlockAndGivesItBack) {
    const size_t inUse = UOutputPool::BytesInUse();
    // 1000 rounds up to a block of 1024, all of it usable: 2 + 1022 bytes fill it exactly.
    COutputBuffer buffer(1000);
    EXPECT_EQ(buffer.Capacity(), 1024u);
    const uint8_t head[] = {'h', 'i'};
    const std::vector<uint8_t> data(1022, 'd');
    buffer.Append(head, data);
    EXPECT_EQ(buffer.Size(), 1024u);
    EXPECT_EQ(buffer.Room(), 0u);
    EXPECT_EQ(buffer.Data()[1], 'i');
    EXPECT_EQ(buffer.Data()[1023], 'd');
    COutputBuffer moved = std::move(buffer);
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from buffer holds no block, by contract
    EXPECT_FALSE(buffer.HasBlock());
    EXPECT_EQ(moved.Size(), 1024u);
    // Assigning an empty buffer makes moved give up its block. The count is back at its start
    // although both buffers are still alive.
    moved = COutputBuffer();
    EXPECT_EQ(UOutputPool::BytesInUse(), inUse);
}

}  // namespace
