// A temporary folder with one category file in it, for the news tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NewsImage.h"
#include "files/FileSysFixture.h"  // EXPECT_SERROR
#include "files/UFileSys.h"
#include "news/CNZArticleList.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "support/SError.h"
#include "support/TempFolder.h"

// Gives each news test a temporary folder of its own and the path of one category file in it. The
// file does not exist until a test calls Create for an empty one or Install for a prepared image.
// The helpers then go through the store's own calls, except Install and Bytes, which touch the raw
// bytes. Post stores its text as "text/plain", the one flavor Read asks for.
class NewsTest : public ::testing::Test {
protected:
    NewsTest() : file_(tmp_ / "General.cnz") {}

    void Create(const std::string& name = "General") { NZCreateFile(file_, name, ""); }
    void Install(const std::vector<uint8_t>& image) { NewsImage::WriteAll(file_.path, image); }
    std::vector<uint8_t> Bytes() const { return NewsImage::ReadAll(file_.path); }
    std::vector<NewsImage::SListed> List() { return NewsImage::ParseList(NZGetArticleList(file_)); }

    uint32_t Post(uint32_t parent, const std::string& title = "title",
                  const std::string& text = "text") {
        std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return NZAddArticle(file_, parent, title, "poster", 0, std::nullopt,
                            SNZFlavor{"text/plain", data});
    }
    std::string Read(uint32_t id) {
        auto got = NZGetArticleData(file_, id, "text/plain");
        return std::string(got.data.begin(), got.data.end());
    }
    std::vector<uint32_t> Ids() {
        std::vector<uint32_t> ids;
        for (auto& e : List()) ids.push_back(e.id);
        return ids;
    }

    // Declared before file_ because members are initialised in this order and file_'s path is
    // built from it.
    CTempFolder tmp_;
    SFileRef file_;
};
