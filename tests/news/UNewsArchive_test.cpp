// Moving old threads into an archive category: whole threads, oldest first, everything
// copied; a run cut short at any write and run again loses nothing and copies nothing twice.
#include "news/UNewsArchive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "NewsFixture.h"
#include "news/CNZCategoryFile.h"
#include "news/UNewsCheck.h"

namespace {

class NewsArchiveTest : public NewsTest {
protected:
    NewsArchiveTest() : archive_(tmp_ / "General Archive.cnz") {}

    // Five threads: 1 (replies 2, 3; 3 has 4), 5, 6 (reply 7), 8, 9; 2 has a second flavor.
    void MakeThreads() {
        Create();
        for (uint32_t parent : {0u, 1u, 1u, 3u, 0u, 0u, 6u, 0u, 0u})
            Post(parent, "t" + std::to_string(parent), "body");
        NZAddFlavor(file_, 2, "text/html", std::vector<uint8_t>{'<', 'b', '>'});
    }
    // (title, parent's title) in list order, and each article's text.
    std::vector<std::pair<std::string, uint32_t>> Shape(const SFileRef& f) {
        std::vector<std::pair<std::string, uint32_t>> out;
        auto list = NewsImage::ParseList(NZGetArticleList(f));
        std::map<uint32_t, size_t> at;
        for (auto& e : list) {
            at[e.id] = out.size();
            out.emplace_back(e.title + "/" + std::to_string(e.flavors.size()),
                             e.parentId ? static_cast<uint32_t>(at[e.parentId]) + 1 : 0);
        }
        return out;
    }
    SFileRef archive_;
};

}  // namespace

TEST_F(NewsArchiveTest, KeepingTheNewestMovesTheOthersWholeWithTheirData) {
    MakeThreads();
    auto result = NZArchiveThreads(file_, archive_, "General Archive", {std::nullopt, 2});
    EXPECT_EQ(result.threadsMoved, 3u);
    EXPECT_EQ(result.articlesMoved, 7u);
    EXPECT_EQ(result.threadsLeft, 2u);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{8, 9}));
    // Oldest first: 5 (newest 5), 6 (7), 1 (4) ... ranked by their newest article.
    using S = std::vector<std::pair<std::string, uint32_t>>;
    EXPECT_EQ(Shape(archive_), (S{{"t0/1", 0},
                                  {"t1/2", 1},
                                  {"t1/1", 1},
                                  {"t3/1", 3},
                                  {"t0/1", 0},
                                  {"t0/1", 0},
                                  {"t6/1", 6}}));
    auto html = NZGetArticleData(archive_, 2, "text/html");
    EXPECT_EQ(std::string(html.data.begin(), html.data.end()), "<b>");
    EXPECT_EQ(NZReadInfo(archive_).name, "General Archive");
    EXPECT_TRUE(NZCheckFile(file_).Clean());
    EXPECT_TRUE(NZCheckFile(archive_).Clean());
    // Nothing more to move: nothing changes.
    EXPECT_EQ(NZArchiveThreads(file_, archive_, "x", {std::nullopt, 2}).threadsMoved, 0u);
}

TEST_F(NewsArchiveTest, ABeforeDateMovesTheThreadsWhoseNewestArticleIsOlder) {
    Create();
    auto at = [&](uint32_t parent, uint16_t year) {
        std::string text = "x";
        return NZAddArticle(file_, parent, "t", "p", 0, SDateStamp{year, 0, 0},
                            SNZFlavor{"text/plain", std::span<const uint8_t>(
                                                        reinterpret_cast<const uint8_t*>("x"), 1)});
    };
    at(0, 2020);  // 1: old
    at(0, 2020);  // 2: old, but a reply of 2026
    at(2, 2026);  // 3
    at(0, 2026);  // 4
    auto result = NZArchiveThreads(file_, archive_, "A", {SDateStamp{2025, 0, 0}, std::nullopt});
    EXPECT_EQ(result.threadsMoved, 1u);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{2, 3, 4}));
}

// Killed before each write in turn and run again: every article is once in the category or
// once in the archive, with its data.
TEST_F(NewsArchiveTest, ARunKilledAtAnyWriteAndRunAgainLosesAndDoublesNothing) {
    MakeThreads();
    const std::vector<uint8_t> image = Bytes();
    static int writes, killAt;
    auto hook = [](uint64_t, size_t) {
        if (++writes == killAt) ::_exit(0);
    };
    writes = 0, killAt = 0;
    CNZCategoryFile::SetWriteHook(hook);
    NZArchiveThreads(file_, archive_, "A", {std::nullopt, 2});
    CNZCategoryFile::SetWriteHook(nullptr);
    const int total = writes;
    auto expected = Shape(archive_);
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE(testing::Message() << "killed before write " << k << " of " << total);
        Install(image);
        ::unlink(archive_.path.c_str());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            writes = 0, killAt = k;
            CNZCategoryFile::SetWriteHook(hook);
            try {
                NZArchiveThreads(file_, archive_, "A", {std::nullopt, 2});
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        try {
            NZArchiveThreads(file_, archive_, "A", {std::nullopt, 2});
        } catch (const SError& e) {
            FAIL() << "the second run failed: " << e.type << "/" << e.id;
        }
        EXPECT_EQ(Ids(), (std::vector<uint32_t>{8, 9}));
        EXPECT_EQ(Shape(archive_), expected);
        EXPECT_TRUE(NZCheckFile(file_).Clean());
    }
}
