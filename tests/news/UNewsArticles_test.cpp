// The article operations: posting into the reply tree, reading, listing, deleting with and
// without replies, placeholders, ids and counters.
#include <gtest/gtest.h>

#include "NewsFixture.h"

using NewsImage::BlockAt;
using NewsImage::InUse;
using NewsImage::U32At;

// Runs the article calls on small files and compares the parsed list, the article summaries and
// some raw header, table and bitmap fields with expected values. Most tests begin with Create, and
// since a new file numbers its articles 1, 2, 3 and so on, expected ids are written as plain
// numbers. Two tests install a built image instead, to get a depth or a set of ids that posting
// would reach slowly. Loops over cases remove the file after each round, so every case starts its
// ids again.
TEST_F(NewsTest, ANewFileListsAsTenZeroBytes) {
    Create();
    EXPECT_EQ(NZGetArticleList(file_), std::vector<uint8_t>(10, 0));
}

// Two kinds of delete come between the posts: a single article (1), then a thread with its reply
// (2 and 3). The next ids are still 2 and 4, so an id comes from a stored counter and not from the
// highest id left in the file.
TEST_F(NewsTest, IdsStartAtOneAndAreNeverHandedOutAgain) {
    Create();
    EXPECT_EQ(Post(0), 1u);
    NZDeleteArticle(file_, 1, false);
    EXPECT_EQ(Post(0), 2u);
    EXPECT_EQ(Post(2), 3u);
    NZDeleteArticle(file_, 2, true);
    EXPECT_EQ(Post(0), 4u);
    SNZCategoryInfo info = NZReadInfo(file_);
    // Four posts were made, so 1 + 4 = 5; deletes do not lower it.
    EXPECT_EQ(info.postCounter, 5u);  // starts at 1, one per article added
    EXPECT_EQ(info.secondCounter, 1u);
    EXPECT_EQ(info.articleCount, 1u);
    // Offset 56 of the header holds the next id to hand out.
    EXPECT_EQ(U32At(Bytes(), 56), 5u);
}

// The reply tree as a table: posts (parent index into the ids so far, -1 top level), then the
// list expected as (id, parent id) in tree order.
TEST_F(NewsTest, PostsLinkAtTheTrueEndOfTheirList) {
    struct Case {
        const char* what;
        std::vector<int> parents;
        // Tree order puts an article's replies, and theirs, right after it and before its next
        // sibling. With parents {-1, -1, 0, 0, 1}, ids 3 and 4 answer 1 and id 5 answers 2, so the
        // list runs 1, 3, 4, 2, 5.
        std::vector<std::pair<uint32_t, uint32_t>> listed;
    } cases[] = {
        {"top level in order", {-1, -1, -1}, {{1, 0}, {2, 0}, {3, 0}}},
        {"first reply", {-1, 0}, {{1, 0}, {2, 1}}},
        {"replies before later threads",
         {-1, -1, 0, 0, 1},
         {{1, 0}, {3, 1}, {4, 1}, {2, 0}, {5, 2}}},
        {"nested", {-1, 0, 1, 0}, {{1, 0}, {2, 1}, {3, 2}, {4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Create();
        std::vector<uint32_t> ids;
        // Turns an index into the id that post received; a parent must stand earlier in the table,
        // or ids[p] would read past the end.
        for (int p : c.parents) ids.push_back(Post(p < 0 ? 0 : ids[p]));
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (auto& e : List()) got.push_back({e.id, e.parentId});
        EXPECT_EQ(got, c.listed);
        ::unlink(file_.path.c_str());
    }
}

TEST_F(NewsTest, The101stReplyAndLaterStillGoAtTheEnd) {
    Create();
    uint32_t parent = Post(0);
    // All replies go to the same parent and get ids 2 to 151. With one thread in the file, list
    // position i therefore holds id i + 1, which the loop below relies on.
    for (int i = 0; i < 150; ++i) Post(parent);
    auto list = List();
    ASSERT_EQ(list.size(), 151u);
    for (uint32_t i = 1; i < 151; ++i) {
        EXPECT_EQ(list[i].id, i + 1);
        EXPECT_EQ(list[i].parentId, parent);
    }
    auto last = NZGetArticleData(file_, 151, "text/plain").summary;
    EXPECT_EQ(last.prevId, 150u);
    // A next id of 0 means the article ends its list of siblings.
    EXPECT_EQ(last.nextId, 0u);
    EXPECT_EQ(last.parentId, 1u);
    EXPECT_EQ(NZGetArticleData(file_, 1, "text/plain").summary.firstReplyId, 2u);
}

TEST_F(NewsTest, AReplyToAnIdTheFileLacksIsTopLevel) {
    Create();
    Post(0);
    // A missing parent is no error: the article is kept as a new thread and its parent id reads as
    // 0.
    uint32_t id = Post(77);
    auto list = List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, id);
    EXPECT_EQ(list[1].parentId, 0u);
}

TEST_F(NewsTest, TextsAreCutToTheirFields) {
    Create();
    std::string flavor(40, 'f');
    std::string data = "abc";
    // Each text is longer than its field: a title keeps 63 characters, a poster and a flavor name
    // 31. The flags use four different bytes, so a swapped byte order would show.
    NZAddArticle(file_, 0, std::string(80, 'T'), std::string(40, 'P'), 0x01020304, std::nullopt,
                 SNZFlavor{flavor, std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(data.data()), 3)});
    auto list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, std::string(63, 'T'));
    EXPECT_EQ(list[0].poster, std::string(31, 'P'));
    EXPECT_EQ(list[0].flags, 0x01020304u);
    ASSERT_EQ(list[0].flavors.size(), 1u);
    EXPECT_EQ(list[0].flavors[0].first, std::string(31, 'f'));
    EXPECT_EQ(list[0].flavors[0].second, 3u);
    // The stored, shortened name is the one to ask for, since that is what the list shows to a
    // reader.
    auto got = NZGetArticleData(file_, 1, std::string(31, 'f'));
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), "abc");
    EXPECT_EQ(got.summary.title, std::string(63, 'T'));
}

TEST_F(NewsTest, ReadingGivesTheFlavorAndTheNeighbours) {
    Create();
    SDateStamp date{2026, 5, 1234};
    std::string body = "hello";
    NZAddArticle(file_, 0, "one", "ann", 9, date,
                 SNZFlavor{"text/plain", std::span<const uint8_t>(
                                             reinterpret_cast<const uint8_t*>(body.data()), 5)});
    Post(1);
    Post(1);
    Post(0);
    // Article 3 is the second reply to 1. Its neighbours are siblings only, so next is 0 although
    // article 4 follows it in the list.
    auto mid = NZGetArticleData(file_, 3, "text/plain").summary;
    EXPECT_EQ(mid.id, 3u);
    EXPECT_EQ(mid.prevId, 2u);
    EXPECT_EQ(mid.nextId, 0u);
    EXPECT_EQ(mid.parentId, 1u);
    auto first = NZGetArticleData(file_, 1, "text/plain");
    EXPECT_EQ(std::string(first.data.begin(), first.data.end()), "hello");
    EXPECT_EQ(first.summary.date, date);
    EXPECT_EQ(first.summary.flags, 9u);
    EXPECT_EQ(first.summary.poster, "ann");
    // The next thread, not the first reply: replies are reached through firstReplyId.
    EXPECT_EQ(first.summary.nextId, 4u);
    EXPECT_EQ(first.summary.firstReplyId, 2u);
    // Flavor names match by exact case, and a missing flavor gives the same error as a missing
    // article.
    EXPECT_SERROR(NZGetArticleData(file_, 1, "Text/Plain"), kErrGeneral, 12);
    EXPECT_SERROR(NZGetArticleData(file_, 1, "text/html"), kErrGeneral, 12);
    EXPECT_SERROR(NZGetArticleData(file_, 99, "text/plain"), kErrGeneral, 12);
}

TEST_F(NewsTest, AFlavorThatFillsWholeBlocksGetsNoPadding) {
    // "text/plain" has 10 characters: H = 20, so 236 bytes of data fill one block exactly.
    struct Case {
        size_t dataBytes;
        // Blocks of 256 bytes needed for 20 + dataBytes, rounded up: 20 + 492 = 512 gives 2, one
        // byte more gives 3. Empty data still takes one block for the 20 bytes in front.
        uint32_t blocks;
    } cases[] = {{0, 1}, {236, 1}, {237, 2}, {492, 2}, {493, 3}};
    for (const Case& c : cases) {
        Create();
        Post(0);  // block 3 record, block 4 its flavor
        const size_t before = Bytes().size();
        std::vector<uint8_t> data(c.dataBytes, 0x5A);
        NZAddFlavor(file_, 1, "text/plain", data);
        auto bytes = Bytes();
        // Nothing was deleted here, so the flavor's blocks are added at the end and the growth in
        // file size counts them.
        EXPECT_EQ(bytes.size() - before, c.blocks * 256u) << c.dataBytes;
        auto got = NZGetArticleData(file_, 1, "text/plain");
        // Adding a flavor under a name already in use does not replace the first: "text" with its
        // 4 bytes is still what is read, while the list shows both.
        EXPECT_EQ(got.data.size(), 4u) << "the first flavor of that name is the one read";
        EXPECT_EQ(List()[0].flavors.size(), 2u);
        ::unlink(file_.path.c_str());
    }
}

TEST_F(NewsTest, DeletingWithoutRepliesKeepsAPlaceholderUntilItsLastReplyGoes) {
    Create();
    Post(0);  // 1
    Post(1);  // 2
    Post(2);  // 3
    Post(0);  // 4
    // 1, 2 and 3 form a chain of replies. Articles 1 and 2 still have a reply when deleted, so
    // they lose their data but keep their place, and 3 stays reachable.
    NZDeleteArticle(file_, 1, false);
    NZDeleteArticle(file_, 2, false);
    auto list = List();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].flavors.empty());
    EXPECT_TRUE(list[1].flavors.empty());
    EXPECT_EQ(list[2].flavors.size(), 1u);
    // Placeholders still count as articles.
    EXPECT_EQ(NZReadInfo(file_).articleCount, 4u);
    EXPECT_SERROR(Read(1), kErrGeneral, 12);  // no data left
    // The last reply goes: the chain of placeholders above it goes with it.
    NZDeleteArticle(file_, 3, false);
    EXPECT_EQ(Ids(), std::vector<uint32_t>{4});
    EXPECT_EQ(NZReadInfo(file_).articleCount, 1u);
    EXPECT_EQ(U32At(Bytes(), 48), U32At(Bytes(), 52));  // first and last top-level: article 4
    EXPECT_EQ(Post(4), 5u);
}

TEST_F(NewsTest, DeletingWithRepliesTakesEveryDescendant) {
    Create();
    // Builds 1 with replies 2 and 3, 4 under 2 and 5 under 4, then a second thread of 6 and 7.
    // Deleting 1 must reach three levels down and leave the other thread alone.
    for (int p : {0, 1, 1, 2, 4, 0, 6}) Post(static_cast<uint32_t>(p));  // ids 1..7
    NZDeleteArticle(file_, 1, true);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{6, 7}));
    EXPECT_EQ(NZReadInfo(file_).articleCount, 2u);
    for (uint32_t id : {1u, 2u, 3u, 4u, 5u}) EXPECT_SERROR(Read(id), kErrGeneral, 12);
    EXPECT_EQ(Read(7), "text");
    // The blocks came back: the next post reuses the lowest of them.
    auto bytes = Bytes();
    // Block 3 holds the record of the first article posted to a new file.
    EXPECT_FALSE(InUse(bytes, 3));
    Post(0);
    EXPECT_TRUE(InUse(Bytes(), 3));
}

TEST_F(NewsTest, DeletingFromTheMiddleOfAListRelinksBothSides) {
    struct Case {
        uint32_t deleted;
        // The three cases remove the first, the middle and the last article of the list, as each
        // touches different links.
        std::vector<uint32_t> left;
    } cases[] = {{1, {2, 3}}, {2, {1, 3}}, {3, {1, 2}}};
    for (const Case& c : cases) {
        Create();
        Post(0), Post(0), Post(0);
        NZDeleteArticle(file_, c.deleted, false);
        EXPECT_EQ(Ids(), c.left);
        // Both directions agree: each one's neighbours are the ones listed beside it.
        for (size_t k = 0; k < c.left.size(); ++k) {
            auto summary = NZGetArticleData(file_, c.left[k], "text/plain").summary;
            EXPECT_EQ(summary.prevId, k ? c.left[k - 1] : 0u) << c.deleted << " " << c.left[k];
            EXPECT_EQ(summary.nextId, k + 1 < c.left.size() ? c.left[k + 1] : 0u) << c.deleted;
        }
        // A new post has to follow the remaining last article. When 3 was the last one and is
        // gone, that is 2.
        EXPECT_EQ(Post(0), 4u);
        auto after = c.left;
        after.push_back(4);
        EXPECT_EQ(Ids(), after);
        ::unlink(file_.path.c_str());
    }
    Create();
    Post(0), Post(1), Post(1), Post(1);
    // The same at both ends of a reply list: 2 is the first reply and 4 the last, so the parent's
    // link must move on to 3.
    NZDeleteArticle(file_, 2, false);
    NZDeleteArticle(file_, 4, false);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(NZGetArticleData(file_, 1, "text/plain").summary.firstReplyId, 3u);
    // Id 0 stands for "no article" and 2 is already gone; both are refused as not found.
    EXPECT_SERROR(NZDeleteArticle(file_, 0, false), kErrGeneral, 12);
    EXPECT_SERROR(NZDeleteArticle(file_, 2, true), kErrGeneral, 12);
}

TEST_F(NewsTest, ABucketsFullListMovesWithoutLosingArticles) {
    Create();
    // Post number i gets id i + 1, so using i as the parent answers the article just before. This
    // makes threads of three: 1, 2, 3, then 4, 5, 6.
    for (int i = 0; i < 1100; ++i) Post(i % 3 == 0 ? 0 : static_cast<uint32_t>(i));
    EXPECT_EQ(List().size(), 1100u);
    // 1029 is 5 + 32 * 32, so with 32 buckets it is the 33rd id in the bucket of 5. At 8 bytes an
    // entry, 32 fill a block of 256, and the 33rd forces the list to grow.
    EXPECT_EQ(Read(1029), "text");
    EXPECT_EQ(Read(5), "text");
    // 97 is 3 * 32 + 1, so each step lands in the next bucket.
    for (uint32_t id = 1; id <= 1100; id += 97) EXPECT_EQ(Read(id), "text") << id;
}

TEST_F(NewsTest, AReplyDepthOf100000IsListedPostedToAndDeleted) {
    // Every article is the only reply of the one before. Code that called itself once per level
    // could run out of stack at this depth.
    Install(NewsImage::Chain(100000));
    auto list = List();
    ASSERT_EQ(list.size(), 100000u);
    EXPECT_EQ(list.back().id, 100000u);
    EXPECT_EQ(list.back().parentId, 99999u);
    EXPECT_EQ(Post(100000), 100001u);
    NZDeleteArticle(file_, 1, true);
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(NZReadInfo(file_).articleCount, 0u);
}

// Lists over a byte limit keep their newest threads whole. Posts: parent index (-1: a new
// thread) and the title's length; then the limit and the ids expected in the list.
TEST_F(NewsTest, AListOverItsLimitKeepsItsNewestThreadsWhole) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, size_t>> posts;
        size_t limit;
        std::vector<uint32_t> listed;
        // threadsListed counts whole threads only. In the last case 2 and 3 are listed but their
        // thread lacks 4, so it is 0.
        uint32_t threadsListed, threadsTotal;
    } cases[] = {
        // Each article of "text/plain" by "poster": 22 + 1 + t + 7 + 13 = 43 + t bytes.
        {"fits exactly", {{-1, 7}, {-1, 7}, {0, 7}}, 10 + 3 * 50, {1, 3, 2}, 2, 2},
        {"one byte over: the thread with the oldest news goes whole",
         {{-1, 7}, {-1, 7}, {0, 7}},
         10 + 3 * 50 - 1,
         {1, 3},
         1,
         2},
        {"a new reply makes an old thread the newest",
         {{-1, 7}, {-1, 7}, {-1, 7}, {0, 7}},
         10 + 3 * 50,
         {1, 4, 3},
         2,
         3},
        {"older threads are not squeezed in after one that did not fit",
         {{-1, 0}, {-1, 40}, {-1, 0}},
         10 + 43 + 43 + 10,
         {3},
         1,
         3},
        {"the newest thread alone too big: the articles of it that fit",
         {{-1, 7}, {-1, 7}, {1, 7}, {1, 7}},
         10 + 2 * 50,
         {2, 3},
         0,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Create();
        std::vector<uint32_t> ids;
        for (auto [parent, title] : c.posts)
            ids.push_back(Post(parent < 0 ? 0 : ids[parent], std::string(title, 'x')));
        SNZListFit fit;
        auto bytes = NZGetArticleList(file_, c.limit, &fit);
        EXPECT_LE(bytes.size(), c.limit);
        std::vector<uint32_t> got;
        for (auto& e : NewsImage::ParseList(bytes)) got.push_back(e.id);
        EXPECT_EQ(got, c.listed);
        EXPECT_EQ(fit.threadsListed, c.threadsListed);
        EXPECT_EQ(fit.threadsTotal, c.threadsTotal);
        EXPECT_EQ(fit.articlesListed, c.listed.size());
        EXPECT_EQ(fit.articlesTotal, c.posts.size());
        ::unlink(file_.path.c_str());
    }
}

// The largest list one field holds, 65,535 bytes, goes whole.
TEST_F(NewsTest, AListOfExactlyTheFieldLimitIsWhole) {
    Create();
    // 619 articles of 43 + t bytes: 10 + 619 * 43 + sum(t) = 65535 with sum(t) = 38908, so
    // 617 titles of 63 and two of 18 and 19.
    for (int i = 0; i < 619; ++i) Post(0, std::string(i == 0 ? 18 : i == 1 ? 19 : 63, 'x'));
    SNZListFit fit;
    auto whole = NZGetArticleList(file_, 65535, &fit);
    EXPECT_EQ(whole.size(), 65535u);
    EXPECT_EQ(NewsImage::ParseList(whole).size(), 619u);
    EXPECT_TRUE(fit.Whole());
    // One byte less than the whole list needs. Whole threads are left out, so article 1 goes with
    // all its 43 + 18 = 61 bytes.
    auto cut = NZGetArticleList(file_, 65534, &fit);
    EXPECT_EQ(NewsImage::ParseList(cut).size(), 618u);
    EXPECT_EQ(NewsImage::ParseList(cut).front().id, 2u) << "the oldest thread left out";
    EXPECT_FALSE(fit.Whole());
}

// A delete that takes an index list below a block boundary gives the list's last block back.
TEST_F(NewsTest, AnIndexListThatShrinksByABlockReleasesIt) {
    // 33 articles in bucket 1 (ids 1, 33, 65, ... 1025): a list of two blocks.
    std::vector<NewsImage::SArticle> articles(33);
    // Ids 32 apart fall into the same one of the 32 buckets.
    for (uint32_t i = 0; i < 33; ++i) articles[i].id = 1 + 32 * i;
    Install(NewsImage::Build(articles));
    // Bucket 1's entry is the second 8 bytes of the table in block 2: first the list's block, then
    // its count at + 12.
    const uint32_t list = U32At(Bytes(), BlockAt(2) + 8);
    ASSERT_EQ(U32At(Bytes(), BlockAt(2) + 12), 33u);
    // 33 entries of 8 bytes are 264, just over one block.
    ASSERT_TRUE(InUse(Bytes(), list + 1));
    NZDeleteArticle(file_, 33, false);
    auto bytes = Bytes();
    EXPECT_EQ(U32At(bytes, BlockAt(2) + 12), 32u);
    EXPECT_EQ(U32At(bytes, BlockAt(2) + 8), list) << "one entry out: the list stays in place";
    EXPECT_TRUE(InUse(bytes, list));
    EXPECT_FALSE(InUse(bytes, list + 1)) << "the list's second block is free again";
    // The 32 entries left fill exactly one block, so every remaining id must now be found from the
    // first block alone.
    for (uint32_t id = 1; id <= 1025; id += 32)
        if (id != 33) {
            EXPECT_EQ(Read(id), "x") << id;
        }
}
