// Damaged category files: every operation ends in an SError or a result, never a crash, an
// endless walk or a write outside the file; loops are reported as damage (1/9).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "NewsFixture.h"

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

// Every operation over every damage: an SError or a result, and the file grows by no more than
// the bitmap can describe.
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
