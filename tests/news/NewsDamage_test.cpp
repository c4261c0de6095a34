// Damaged category files: every operation ends in an SError or a result, never a crash, an
// endless walk or a write outside the file; loops are reported as damage (1/9).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "NewsFixture.h"
#include "news/UNewsCheck.h"

using NewsImage::BlockAt;
using NewsImage::PutU32;

namespace {

// Article 1 (block 3) with replies 2 (block 4) and 3 (block 5), 3 with reply 4 (block 6); top
// level 5 (block 7). The bitmap is block 1, the table block 2.
std::vector<uint8_t> Sample() {
    std::vector<NewsImage::SArticle> a(5);
    for (uint32_t i = 0; i < 5; ++i) a[i].id = i + 1;
    a[1].parent = 0;
    a[2].parent = 0;
    a[3].parent = 2;
    return NewsImage::Build(a);
}

// Records are blocks 3.. in id order (the table is block 2).
size_t Rec(uint32_t id) { return BlockAt(2 + id); }

}  // namespace

TEST_F(NewsTest, LoopsAreReportedAsDamageNotWalkedForever) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"next sibling is itself", [](auto& b) { PutU32(b, Rec(3) + 44, 5); }},
        {"reply list points back to its parent", [](auto& b) { PutU32(b, Rec(4) + 52, 5); }},
        {"top level loops to the first", [](auto& b) { PutU32(b, Rec(5) + 44, 3); }},
        {"flavor chain loops",
         [](auto& b) {
             uint32_t flavor = NewsImage::U32At(b, Rec(1));
             PutU32(b, BlockAt(flavor), flavor);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = Sample();
        c.damage(bytes);
        Install(bytes);
        EXPECT_SERROR(NZGetArticleList(file_), kErrGeneral, 9);
    }
    // A loop in the list a reply would be added to.
    auto bytes = Sample();
    PutU32(bytes, Rec(3) + 44, 4);  // 3's next is 2: 2 -> 3 -> 2 ...
    Install(bytes);
    EXPECT_SERROR(Post(1), kErrGeneral, 9);
    EXPECT_SERROR(NZDeleteArticle(file_, 1, true), kErrGeneral, 9);
}

// Every operation over every damage, the check and the repair too: an SError or a result, and
// the file grows by no more than the bitmap can describe.
TEST_F(NewsTest, DamagedFilesNeverCrashOrWriteOutsideTheFile) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"truncated mid-record", [](auto& b) { b.resize(Rec(3) + 100); }},
        {"truncated before the table", [](auto& b) { b.resize(700); }},
        {"first top-level far out", [](auto& b) { PutU32(b, 48, 0xFFFFFFF0u); }},
        {"last top-level far out", [](auto& b) { PutU32(b, 52, 0x7FFFFFFFu); }},
        {"a record's links far out",
         [](auto& b) {
             for (size_t o : {40u, 44u, 48u, 52u}) PutU32(b, Rec(3) + o, 0xFFFFFFFFu);
         }},
        {"a flavor link far out", [](auto& b) { PutU32(b, Rec(2), 0x00FFFFFFu); }},
        {"a flavor length that lies",
         [](auto& b) { PutU32(b, BlockAt(NewsImage::U32At(b, Rec(2))) + 4, 0xFFFFFFFFu); }},
        {"article count that lies", [](auto& b) { PutU32(b, 44, 0xFFFFFFFFu); }},
        {"bucket count that lies", [](auto& b) { PutU32(b, BlockAt(2) + 1 * 8 + 4, 0x7FFFFFFFu); }},
        {"bucket list far out", [](auto& b) { PutU32(b, BlockAt(2) + 2 * 8, 0xFFFFFF00u); }},
        {"index entry to the header's block",
         [](auto& b) { PutU32(b, BlockAt(NewsImage::U32At(b, BlockAt(2) + 3 * 8)) + 4, 0); }},
        {"bucket mask huge", [](auto& b) { PutU32(b, 76, 0xFFFFFFFFu); }},
        {"block size 0", [](auto& b) { PutU32(b, 32, 0); }},
        {"block size odd", [](auto& b) { PutU32(b, 32, 257); }},
        {"bitmap far out", [](auto& b) { PutU32(b, 60, 0x7FFFFFFFu); }},
        {"bitmap length huge", [](auto& b) { PutU32(b, 64, 0xFFFFFFFFu); }},
        {"hint 0", [](auto& b) { PutU32(b, 68, 0); }},
        {"hint past the bitmap", [](auto& b) { PutU32(b, 68, 0x10000000u); }},
        {"bitmap all in use", [](auto& b) { std::fill(b.begin() + 512, b.begin() + 768, 0xFF); }},
        {"bitmap all free", [](auto& b) { std::fill(b.begin() + 512, b.begin() + 768, 0x00); }},
        {"next id 0", [](auto& b) { PutU32(b, 56, 0); }},
        {"next id below the ids", [](auto& b) { PutU32(b, 56, 2); }},
        {"next id at the end", [](auto& b) { PutU32(b, 56, 0xFFFFFFFFu); }},
        {"reply points at a flavor",
         [](auto& b) { PutU32(b, Rec(1) + 52, NewsImage::U32At(b, Rec(1))); }},
        {"record id differs from the index", [](auto& b) { PutU32(b, Rec(2) + 36, 77); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = Sample();
        c.damage(bytes);
        const size_t before = bytes.size();
        Install(bytes);
        auto attempt = [&](auto&& op) {
            try {
                op();
            } catch (const SError&) {
            }
        };
        attempt([&] { NZReadInfo(file_); });
        attempt([&] { NZGetArticleList(file_); });
        for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 77u})
            attempt([&] { NZGetArticleData(file_, id, "text/plain"); });
        attempt([&] { Post(0); });
        attempt([&] { Post(3); });
        attempt([&] { NZAddFlavor(file_, 2, "text/html", std::vector<uint8_t>(600, 1)); });
        attempt([&] { NZDeleteArticle(file_, 2, false); });
        attempt([&] { NZDeleteArticle(file_, 1, false); });
        attempt([&] { NZDeleteArticle(file_, 3, true); });
        attempt([&] { NZGetArticleList(file_); });
        attempt([&] { NZCheckFile(file_); });
        attempt([&] { NZRepairFile(file_); });
        struct stat st {};
        ASSERT_EQ(::stat(file_.path.c_str(), &st), 0);
        // The most the bitmap of this sample can ever describe after a few growths.
        EXPECT_LE(static_cast<size_t>(st.st_size), before + 8u * 2048 * 256) << c.what;
    }
}

// A chain that runs into the store's own blocks (the bitmap, the bucket table) is damage: a
// delete reports it and those blocks stay in use.
TEST_F(NewsTest, ADeleteNeverReleasesTheBitmapOrTheBucketTable) {
    struct Case {
        const char* what;
        uint32_t flavorLink;  // article 5's first flavor
    } cases[] = {{"into the bucket table", 2}, {"into the bitmap", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = Sample();
        PutU32(bytes, Rec(5), c.flavorLink);
        Install(bytes);
        EXPECT_SERROR(NZDeleteArticle(file_, 5, false), kErrGeneral, 9);
        auto after = Bytes();
        EXPECT_TRUE(NewsImage::InUse(after, 1));
        EXPECT_TRUE(NewsImage::InUse(after, 2));
        EXPECT_EQ(Read(1), "x") << "the index still reads";
    }
}

namespace {

void SetBit(std::vector<uint8_t>& b, uint32_t block, bool inUse) {
    uint8_t& byte = b[BlockAt(1) + (block - 1) / 8];
    const uint8_t mask = static_cast<uint8_t>(0x80u >> ((block - 1) % 8));
    byte = static_cast<uint8_t>(inUse ? byte | mask : byte & ~mask);
}

}  // namespace

// Each kind of damage made by hand is found as that kind, and a repair leaves a file that
// checks clean and reads every article of the tree.
TEST_F(NewsTest, TheCheckFindsEachKindOfDamageAndTheRepairMendsIt) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
        ENZDamage kind;
        std::vector<uint32_t> afterRepair;  // the ids listed once it is mended
    } cases[] = {
        {"count", [](auto& b) { PutU32(b, 44, 9); }, ENZDamage::kCount, {1, 2, 3, 4, 5}},
        {"previous sibling",
         [](auto& b) { PutU32(b, Rec(3) + 40, Rec(5) / 256); },
         ENZDamage::kStaleLink,
         {1, 2, 3, 4, 5}},
        {"parent",
         [](auto& b) { PutU32(b, Rec(2) + 48, 0); },
         ENZDamage::kStaleLink,
         {1, 2, 3, 4, 5}},
        {"last top-level block",
         [](auto& b) { PutU32(b, 52, 3); },
         ENZDamage::kStaleLink,
         {1, 2, 3, 4, 5}},
        {"leaked block",
         [](auto& b) { SetBit(b, 300, true); },
         ENZDamage::kLeakedBlock,
         {1, 2, 3, 4, 5}},
        {"block in use marked free",
         [](auto& b) { SetBit(b, 4, false); },
         ENZDamage::kFreeBlockInUse,
         {1, 2, 3, 4, 5}},
        {"listed but unreadable",
         [](auto& b) { PutU32(b, BlockAt(2) + 3 * 8 + 4, 0); },
         ENZDamage::kUnreadable,
         {1, 2, 3, 4, 5}},
        {"stray index entry",
         [](auto& b) { PutU32(b, BlockAt(NewsImage::U32At(b, BlockAt(2) + 4 * 8)) + 4, 3); },
         ENZDamage::kStrayIndexEntry,
         {1, 2, 3, 4, 5}},
        {"a delete cut short before its first change",
         [](auto& b) {
             PutU32(b, 380, 0x44454C21);  // "DEL!": article 3 (block 5) with its reply 4
             PutU32(b, 384, 5);
             PutU32(b, 388, 3);
             PutU32(b, 392, 1);
             PutU32(b, 396, 3);
         },
         ENZDamage::kPendingDelete,
         {1, 2, 5}},
    };
    Install(Sample());
    ASSERT_TRUE(NZCheckFile(file_).Clean());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = Sample();
        c.damage(bytes);
        Install(bytes);
        const SNZCheckReport found = NZCheckFile(file_);
        EXPECT_GE(found.Count(c.kind), 1u);
        EXPECT_EQ(Bytes(), bytes) << "checking changes nothing";
        EXPECT_GE(NZRepairFile(file_).Count(c.kind), 1u);
        const SNZCheckReport after = NZCheckFile(file_);
        for (const SNZFinding& f : after.findings)
            ADD_FAILURE() << NZDamageText(f.kind) << " at block " << f.block;
        EXPECT_EQ(Ids(), c.afterRepair);
        for (uint32_t id : c.afterRepair) EXPECT_EQ(Read(id), "x") << id;
        EXPECT_EQ(NZReadInfo(file_).articleCount, c.afterRepair.size());
        Post(0);  // a working file: the new article is listed last
        EXPECT_EQ(Ids().back(), 6u);
    }
}
