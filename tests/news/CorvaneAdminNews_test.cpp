// corvane-admin on news files, run as a program on a temporary server folder: check reports
// each kind of damage and the categories over the list limit, check --repair mends a copy
// kept aside first, news archive moves old threads.
#include <gtest/gtest.h>

#include <filesystem>

#include "NewsFixture.h"
#include "news/UNewsCheck.h"
#include "support/AdminTool.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a server folder of its own, set up by the real init command, holding one
// category of five small articles. The tests change the files through the news functions or as raw
// bytes, then judge the program by its exit status, its output and what the files hold afterwards.
class AdminNewsTest : public ::testing::Test {
protected:
    AdminNewsTest() : talk_(dir_ / "News/Talk.cnz") {
        // EXPECT, because the ASSERT macros return from the function and so cannot be used in a
        // constructor; a failed init is recorded but the set-up goes on.
        EXPECT_EQ(RunAdmin(dir_, "init").status, 0);
        NZCreateFile(talk_, "Talk", "");
        // Ids are handed out from 1, so this makes three threads: 1 with reply 2, 3 with reply 5,
        // and 4 alone. The article and thread counts in the archive test depend on this shape.
        for (uint32_t parent : {0u, 1u, 0u, 0u, 3u}) {
            // The flavor's span only points into this string, so it must outlive the call; the
            // length 4 there must follow the text.
            const std::string text = "body";
            NZAddArticle(
                talk_, parent, "t", "p", 0, std::nullopt,
                SNZFlavor{"text/plain", std::span<const uint8_t>(
                                            reinterpret_cast<const uint8_t*>(text.data()), 4)});
        }
    }
    static bool Has(const std::string& output, const std::string& text) {
        return output.find(text) != std::string::npos;
    }

    // Must stay declared before talk_, whose initializer builds its path from it.
    CTempFolder dir_;
    SFileRef talk_;
};

}  // namespace

TEST_F(AdminNewsTest, CheckNamesTheDamageAndRepairMendsItAfterKeepingACopy) {
    auto bytes = NewsImage::ReadAll(talk_.path);
    NewsImage::PutU32(bytes, 44, 9);  // the count
    // Byte 40 of the map starts 320 blocks in; block 328 therefore means that the map's first bit
    // stands for block 8.
    bytes[512 + 40] |= 0x01;          // block 328 marked in use, used by nothing
    NewsImage::WriteAll(talk_.path, bytes);

    SAdminRun check = RunAdmin(dir_, "check");
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_TRUE(Has(check.output, "News/Talk.cnz: DAMAGED: 1 x the header's article count"))
        << check.output;
    EXPECT_TRUE(Has(check.output, "1 x blocks marked in use that nothing uses")) << check.output;
    EXPECT_TRUE(Has(check.output, "--repair")) << check.output;
    EXPECT_EQ(NewsImage::ReadAll(talk_.path), bytes) << "check alone changes nothing";

    SAdminRun repair = RunAdmin(dir_, "check --repair");
    EXPECT_EQ(repair.status, 0) << repair.output;
    EXPECT_TRUE(Has(repair.output, "News/Talk.cnz: repaired: ")) << repair.output;
    std::vector<fs::path> copies;
    for (auto& e : fs::directory_iterator(dir_ / "Repairs/News")) copies.push_back(e.path());
    // ASSERT, since copies[0] is read next.
    ASSERT_EQ(copies.size(), 1u);
    // rfind from position 0 is a prefix test, leaving the rest of the copy's name open.
    EXPECT_EQ(copies[0].filename().string().rfind("Talk.cnz.", 0), 0u);
    EXPECT_EQ(NewsImage::ReadAll(copies[0].string()), bytes) << "the file as it was";
    EXPECT_TRUE(NZCheckFile(talk_).Clean());
    EXPECT_EQ(NZReadInfo(talk_).articleCount, 5u);

    check = RunAdmin(dir_, "check");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_TRUE(Has(check.output, "News/Talk.cnz: ok")) << check.output;
    EXPECT_TRUE(Has(check.output, "No damage found.")) << check.output;
}

TEST_F(AdminNewsTest, CheckWarnsAboutACategoryWhoseListPassesOneField) {
    // The titles alone take 1500 * 40 = 60000 bytes, so the list passes 65535 once each entry adds
    // 4 bytes or more.
    std::vector<NewsImage::SArticle> articles(1500);
    for (uint32_t i = 0; i < articles.size(); ++i) {
        articles[i].id = i + 1;
        articles[i].title = std::string(40, 't');
    }
    NewsImage::WriteAll(dir_ / "News/Big.cnz", NewsImage::Build(articles));
    SAdminRun check = RunAdmin(dir_, "check");
    // A list over the limit is a warning, not damage: the status stays 0 and the file still counts
    // as ok.
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_TRUE(Has(check.output, "News/Big.cnz: ok")) << check.output;
    EXPECT_TRUE(Has(check.output, "News/Big.cnz: warning: its article list passes 65535 bytes"))
        << check.output;
    EXPECT_TRUE(Has(check.output, "threads of 1500 (corvane-admin news archive")) << check.output;
    EXPECT_FALSE(Has(check.output, "Talk.cnz: warning")) << check.output;
}

TEST_F(AdminNewsTest, NewsArchiveMovesTheOldThreadsBesideTheCategory) {
    SAdminRun run = RunAdmin(dir_, "news archive Talk.cnz --keep 1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Has(run.output,
                    "Moved 2 thread(s) (3 article(s)) from News/Talk.cnz to "
                    "News/Talk Archive.cnz; 1 thread(s) stay."))
        << run.output;
    const SFileRef archive(dir_ / "News/Talk Archive.cnz");
    EXPECT_EQ(NZReadInfo(archive).articleCount, 3u);
    EXPECT_EQ(NZReadInfo(archive).name, "Talk Archive");
    // Two of five articles stay, so the one thread kept is an article with its reply.
    EXPECT_EQ(NZReadInfo(talk_).articleCount, 2u);

    // Status 2 is for arguments refused as such: no limit, two limits, month 13, a keep that is no
    // number, a path out of the folder. A missing category gives 1, and finding nothing old enough
    // is a success.
    struct Case {
        const char* args;
        int status;
    } cases[] = {
        {"news archive Talk.cnz", 2},
        {"news archive Talk.cnz --keep 1 --before 2026-01-01", 2},
        {"news archive Talk.cnz --before 2026-13-01", 2},
        {"news archive Talk.cnz --keep x", 2},
        {"news archive ../Talk.cnz --keep 1", 2},
        {"news archive Gone.cnz --keep 1", 1},
        {"news archive Talk.cnz --before 1990-01-01", 0},
    };
    for (const Case& c : cases) {
        SAdminRun r = RunAdmin(dir_, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    }
    // The cases share one folder, so a move made by any of them would show here.
    EXPECT_EQ(NZReadInfo(talk_).articleCount, 2u);
}
