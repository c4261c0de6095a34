// The block store of a category file: creation, validation, allocation across bitmap bytes
// and windows, bitmap growth, the hint, releases wider than 32 bitmap bytes, the id index.
#include "news/CNZCategoryFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "NewsFixture.h"

using NewsImage::BlockAt;
using NewsImage::InUse;
using NewsImage::PutU32;
using NewsImage::U32At;
using EMode = CNZCategoryFile::EMode;

// The header takes 512 bytes and each block 256, which makes 1024. Blocks are numbered from 1:
// block 1 holds the bitmap and block 2 the bucket table of the id index.
TEST_F(NewsTest, NewFileIsExactlyTheHeaderAndTwoBlocks) {
    NZCreateFile(file_, std::string(40, 'N'), "About things");
    auto bytes = Bytes();
    ASSERT_EQ(bytes.size(), 1024u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CVNZ");
    const std::pair<size_t, uint32_t> fields[] = {
        {4, 2},  {24, 1}, {28, 1}, {32, 256}, {36, 0}, {40, 0},  {44, 0}, {48, 0}, {52, 0},
        {56, 1}, {60, 1}, {64, 1}, {68, 1},   {72, 2}, {76, 31}, {80, 0}, {84, 0}, {88, 0}};
    for (auto [offset, value] : fields)
        EXPECT_EQ(U32At(bytes, offset), value) << "offset " << offset;
    EXPECT_EQ(bytes[92], 31);         // the name cut to 31
    // The GUID starts at offset 8, and the version is the upper half of its byte 6.
    EXPECT_EQ(bytes[6 + 8] >> 4, 4);  // a version-4 GUID
    // The two highest bits stand for blocks 1 and 2, the only ones in use.
    EXPECT_EQ(bytes[512], 0xC0);
    for (size_t i = 513; i < 768; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (size_t i = 768; i < 1024; ++i) ASSERT_EQ(bytes[i], 0) << "block 2 " << i;
    for (size_t i = 380; i < 512; ++i) ASSERT_EQ(bytes[i], 0) << "reserved " << i;

    SNZCategoryInfo info = NZReadInfo(file_);
    EXPECT_EQ(info.name, std::string(31, 'N'));
    EXPECT_EQ(info.description, "About things");
    EXPECT_EQ(info.articleCount, 0u);
    EXPECT_EQ(info.postCounter, 1u);
    EXPECT_EQ(info.secondCounter, 1u);
    EXPECT_EQ(0, std::memcmp(info.guid.data(), &bytes[8], 16));
    // The comma expression creates a second file before reading it, and the two GUIDs must differ.
    EXPECT_NE(NZReadInfo(file_).guid, (NZCreateFile(SFileRef(tmp_ / "b.cnz"), "b", ""),
                                       NZReadInfo(SFileRef(tmp_ / "b.cnz")).guid));
}

TEST_F(NewsTest, ANameFieldLongerThanItsRoomIsReadAsItsFirst31) {
    Create();
    auto bytes = Bytes();
    bytes[92] = 40;  // a length past the field's 31 bytes of room
    // The text has room only at 93 to 123. The letters run on into the bytes after it, so a reader
    // that trusted the length would return 40 of them.
    for (size_t i = 93; i < 93 + 40; ++i) bytes[i] = 'n';
    Install(bytes);
    EXPECT_EQ(NZReadInfo(file_).name, std::string(31, 'n'));
}

TEST_F(NewsTest, CreatingOverAnExistingItemFailsAndLeavesItAlone) {
    tmp_.WriteFile("General.cnz", "keep");
    EXPECT_SERROR(Create(), kErrFileSystem, kErrItemExists);
    EXPECT_EQ(tmp_.ReadFile("General.cnz"), "keep");
}

TEST_F(NewsTest, HeaderChecksNameTheFault) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        int16_t id;
    } cases[] = {
        {"version 1", [](std::vector<uint8_t>& b) { PutU32(b, 4, 1); }, 7},
        {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, 8},
        {"100 bytes", [](std::vector<uint8_t>& b) { b.resize(100); }, 9},
        {"379 bytes", [](std::vector<uint8_t>& b) { b.resize(379); }, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Create refuses an existing item, so each case makes its file anew and removes it at the
        // end.
        Create();
        auto bytes = Bytes();
        c.damage(bytes);
        Install(bytes);
        // Reading the info, listing and posting must all stop at the same check with the same id.
        // A file of 379 bytes is one short of the 380 that precede the reserved area.
        EXPECT_SERROR(NZReadInfo(file_), kErrGeneral, c.id);
        EXPECT_SERROR(NZGetArticleList(file_), kErrGeneral, c.id);
        EXPECT_SERROR(Post(0), kErrGeneral, c.id);
        ::unlink(file_.path.c_str());
    }
}

// Allocation: first fit over the bitmap, bits from the most significant of each byte.
TEST_F(NewsTest, AllocationTakesTheFirstRunThatFits) {
    struct Case {
        std::vector<uint8_t> bitmap;  // the first bytes of the bitmap
        uint32_t n;
        uint32_t expected;
    } cases[] = {
        {{0xC0}, 1, 3},                           // the first free block of a new file
        {{0xFF, 0x00}, 1, 9},                     // the next byte
        {{0xFE, 0xFF, 0x00}, 2, 17},              // block 8 is free but 9 is not: 17 and 18
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 1, 33},  // a full word is skipped
        {{0xC3, 0x00}, 4, 3},                     // 3..6 free, 7 and 8 used: fits before
        {{0xC3, 0x00}, 5, 9},                     // does not: after
        {{0xFF, 0xF0, 0x0F, 0xFF, 0x00}, 8, 13},  // a run across a byte boundary
    };
    for (const Case& c : cases) {
        Create();
        auto bytes = Bytes();
        std::copy(c.bitmap.begin(), c.bitmap.end(), bytes.begin() + 512);
        bytes[512] |= 0xC0;
        Install(bytes);
        {
            // The inner scope closes the writer before the file is read back.
            CNZCategoryFile f(file_, EMode::kWrite);
            // For the last case 0xFF and 0xF0 use up blocks 1 to 12, while the low half of 0xF0
            // and the high half of 0x0F leave 13 to 20 free: exactly eight, starting at 13.
            EXPECT_EQ(f.NZAllocBlocks(c.n), c.expected) << "n=" << c.n;
        }
        auto after = Bytes();
        for (uint32_t k = 0; k < c.n; ++k) EXPECT_TRUE(InUse(after, c.expected + k));
        EXPECT_EQ(U32At(after, 68), 1u) << "the hint is not changed";
        ::unlink(file_.path.c_str());
    }
}

TEST_F(NewsTest, ARunAcrossASearchWindowIsFound) {
    // A bitmap of 9 blocks (2304 bytes): everything in use up to 4 blocks before the end of the
    // first 2048-byte window; the run of 8 crosses the window's end.
    Create();
    auto bytes = Bytes();
    bytes.resize(512 + 20 * 256, 0);
    PutU32(bytes, 60, 11);  // bitmap at blocks 11..19
    PutU32(bytes, 64, 9);
    // 2047 full bytes cover blocks 1 to 16376, and the 0xF0 after them takes 16377 to 16380.
    for (size_t i = 0; i < 2047; ++i) bytes[BlockAt(11) + i] = 0xFF;
    bytes[BlockAt(11) + 2047] = 0xF0;  // blocks 16381..16384 free
    Install(bytes);
    CNZCategoryFile f(file_, EMode::kWrite);
    // Four blocks come from the last byte of the first window and four, 16385 to 16388, from the
    // first byte of the next. A search that began afresh in each window would answer 16385.
    EXPECT_EQ(f.NZAllocBlocks(8), 16381u);
}

TEST_F(NewsTest, AFullBitmapMovesPastWhatItDescribesAndFreesItsOldBlock) {
    Create();
    auto bytes = Bytes();
    // One bitmap block has 256 * 8 = 2048 bits, so nothing is left to give out.
    std::fill(bytes.begin() + 512, bytes.begin() + 768, 0xFF);  // blocks 1..2048 in use
    Install(bytes);
    uint32_t got;
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        got = f.NZAllocBlocks(1);
    }
    auto after = Bytes();
    // The bitmap cannot grow in place because block 2 follows it. It moves to 2049 and 2050, the
    // first blocks it did not describe before, and the file now ends after block 2050.
    EXPECT_EQ(U32At(after, 60), 2049u);
    EXPECT_EQ(U32At(after, 64), 2u);
    EXPECT_EQ(U32At(after, 68), 1u);
    EXPECT_EQ(after.size(), 512u + 2050 * 256);
    EXPECT_EQ(got, 1u) << "the old bitmap's block is the first free one";
    for (uint32_t b : {1u, 2u, 3u, 2048u, 2049u, 2050u}) EXPECT_TRUE(InUse(after, b)) << b;
    EXPECT_FALSE(InUse(after, 2051));
    // The file still works.
    EXPECT_EQ(Post(0), 1u);
    EXPECT_EQ(Read(1), "text");
}

TEST_F(NewsTest, ReleasingARunWiderThan32BitmapBytesFreesAllOfIt) {
    Create();
    uint32_t first;
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        // In a new file the run is 3 to 602, so it begins and ends inside a byte. The release has
        // to spare the neighbours in those bytes, such as block 2, checked below.
        first = f.NZAllocBlocks(600);  // 75 bitmap bytes
        f.NZFreeBlocks(first, 600);
    }
    auto after = Bytes();
    for (uint32_t b = first; b < first + 600; ++b) ASSERT_FALSE(InUse(after, b)) << b;
    EXPECT_TRUE(InUse(after, 2));
}

TEST_F(NewsTest, ReleasesBelowTheHintLowerIt) {
    Create();
    auto bytes = Bytes();
    PutU32(bytes, 68, 20);  // a hint another writer left higher
    // Blocks 1 to 8 are marked in use, so block 5 is there to be released.
    bytes[512] = 0xFF;
    Install(bytes);
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        f.NZFreeBlocks(5, 1);
    }
    // The hint counts bitmap bytes from 1, and byte 1 covers blocks 1 to 8. Left at 20, it would
    // let a search start beyond the freed block.
    EXPECT_EQ(U32At(Bytes(), 68), 1u);  // the byte that holds block 5
}

TEST_F(NewsTest, The33rdEntryOfABucketMovesItsListToALongerRun) {
    Create();
    std::vector<uint32_t> records;
    uint32_t oldList;
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        // Loaded before the first insert, as the index calls work on the bucket table.
        f.ReadBucketTable();
        for (uint32_t k = 0; k < 32; ++k) {
            records.push_back(f.NZAllocBlocks(1));
            // Ids that are equal modulo 32 share a bucket: 5, 37, 69 and so on all land in bucket
            // 5. Thirty-two entries fill the list's one block.
            f.NZIndexInsert(5 + 32 * k, records.back());
        }
        // A bucket takes 8 bytes in block 2: the first block of its list, then the number of
        // entries.
        oldList = U32At(Bytes(), BlockAt(2) + 5 * 8);
        records.push_back(f.NZAllocBlocks(1));
        // 1029 is 5 + 32 * 32, the 33rd id of the same bucket, for which the list needs a run of
        // two blocks.
        f.NZIndexInsert(1029, records.back());
        EXPECT_SERROR(f.NZIndexInsert(1029, 9), kErrGeneral, 9);  // ids only grow
        for (uint32_t k = 0; k <= 32; ++k) EXPECT_EQ(f.NZFindBlock(5 + 32 * k), records[k]);
        // Blocks are numbered from 1, so 0 can stand for an id that is not there.
        EXPECT_EQ(f.NZFindBlock(6), 0u);
    }
    auto after = Bytes();
    uint32_t list = U32At(after, BlockAt(2) + 5 * 8);
    EXPECT_EQ(U32At(after, BlockAt(2) + 5 * 8 + 4), 33u);
    EXPECT_NE(list, oldList);
    EXPECT_TRUE(InUse(after, list));
    EXPECT_TRUE(InUse(after, list + 1));
    EXPECT_FALSE(InUse(after, oldList));
    for (uint32_t r : records) EXPECT_TRUE(InUse(after, r));
}

TEST_F(NewsTest, RemovingIndexEntriesReleasesWhatTheListNoLongerNeeds) {
    Create();
    uint32_t list;
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        f.ReadBucketTable();
        f.NZIndexInsert(7, f.NZAllocBlocks(1));
        list = U32At(Bytes(), BlockAt(2) + 7 * 8);
        const uint32_t id = 7;
        f.NZIndexRemove(std::span<const uint32_t>(&id, 1));
        EXPECT_EQ(f.NZFindBlock(7), 0u);
    }
    auto after = Bytes();
    // An emptied bucket goes back to no list and no entries, and the list's block is released as
    // well.
    EXPECT_EQ(U32At(after, BlockAt(2) + 7 * 8), 0u);
    EXPECT_EQ(U32At(after, BlockAt(2) + 7 * 8 + 4), 0u);
    EXPECT_FALSE(InUse(after, list));

    // Several out of one bucket at once, one out of another: the rest stay findable.
    std::vector<uint32_t> blocks(200);
    {
        CNZCategoryFile f(file_, EMode::kWrite);
        f.ReadBucketTable();
        for (uint32_t id = 1; id <= 200; ++id)
            f.NZIndexInsert(id + 100, blocks[id - 1] = f.NZAllocBlocks(1));
        std::vector<uint32_t> gone;
        // Every third id from 101 to 299, 67 in all. 101 and 197 are both in bucket 5, so one call
        // has to take several entries from the same list and close the gaps.
        for (uint32_t id = 101; id <= 300; id += 3) gone.push_back(id);
        f.NZIndexRemove(gone);
    }
    // Opened anew after the writer has closed, so the answers come from what was stored in the
    // file.
    CNZCategoryFile f(file_, EMode::kRead);
    for (uint32_t id = 101; id <= 300; ++id)
        EXPECT_EQ(f.NZFindBlock(id), (id - 101) % 3 == 0 ? 0u : blocks[id - 101]) << id;
}

TEST_F(NewsTest, AWriterShutsOutReadersAndReadersShareTheFile) {
    Create();
    {
        CNZCategoryFile writer(file_, EMode::kWrite);
        // Listing and posting open the file themselves, so the lock has to hold between two
        // openings within one process.
        EXPECT_SERROR(NZGetArticleList(file_), kErrFileSystem, kErrItemInUse);
        EXPECT_SERROR(Post(0), kErrFileSystem, kErrItemInUse);
    }
    CNZCategoryFile reader(file_, EMode::kRead);
    EXPECT_NO_THROW(NZGetArticleList(file_));
    // Posting needs write access, which an open reader shuts out just as a writer does.
    EXPECT_SERROR(Post(0), kErrFileSystem, kErrItemInUse);
}
