// The web folder serves its regular files and nothing else: not folders, not what a link
// leads to outside it.
#include "web/CStaticFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempFolder.h"

namespace {

std::string Content(const SStaticFile& f) {
    if (f.bytes) return std::string(f.bytes->begin(), f.bytes->end());
    std::string bytes(f.size, '\0');
    EXPECT_EQ(pread(f.file->Fd(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
}

class StaticFiles : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((outside_ / "web").c_str(), 0755);
        outside_.WriteFile("secret.txt", "server secret");
        outside_.WriteFile("web/index.html", "<html>hi</html>");
        outside_.WriteFile("web/index.html.gz", "GZIPPED");
        outside_.WriteFile("web/app.js", "let x;");
        mkdir((outside_ / "web/img").c_str(), 0755);
        outside_.WriteFile("web/img/logo.PNG", "png");
        ASSERT_EQ(symlink((outside_ / "secret.txt").c_str(), (outside_ / "web/abs.txt").c_str()),
                  0);
        ASSERT_EQ(symlink("../secret.txt", (outside_ / "web/rel.txt").c_str()), 0);
        ASSERT_EQ(symlink("app.js", (outside_ / "web/inside.js").c_str()), 0);
    }
    CTempFolder outside_;
};

TEST_F(StaticFiles, RegularFilesAreServedWithTheirType) {
    CStaticFiles files(outside_ / "web");
    ASSERT_TRUE(files.IsOpen());
    SStaticFile f = files.Open("app.js", false, 0);
    ASSERT_TRUE(f.found);
    EXPECT_EQ(Content(f), "let x;");
    EXPECT_EQ(f.contentType, "text/javascript; charset=utf-8");
    EXPECT_FALSE(f.gzip);
    SStaticFile logo = files.Open("img/logo.PNG", true, 0);
    ASSERT_TRUE(logo.found);
    EXPECT_EQ(logo.contentType, "image/png");
    EXPECT_FALSE(logo.gzip);  // no .gz beside it
    // A link that stays inside is followed.
    EXPECT_TRUE(files.Open("inside.js", false, 0).found);
}

TEST_F(StaticFiles, TheGzipBesideAFileIsServedWhenAccepted) {
    CStaticFiles files(outside_ / "web");
    SStaticFile plain = files.Open("index.html", false, 0);
    SStaticFile packed = files.Open("index.html", true, 0);
    ASSERT_TRUE(plain.found && packed.found);
    EXPECT_EQ(Content(plain), "<html>hi</html>");
    EXPECT_EQ(Content(packed), "GZIPPED");
    EXPECT_TRUE(packed.gzip);
    EXPECT_EQ(packed.contentType, "text/html; charset=utf-8");  // the file's, not the .gz's
    EXPECT_NE(plain.etag, packed.etag);
    EXPECT_EQ(plain.etag, files.Open("index.html", false, 0).etag);  // stable while unchanged
}

TEST_F(StaticFiles, NothingOutsideTheFolderOrNotAFileIsServed) {
    CStaticFiles files(outside_ / "web");
    for (const char* name :
         {"abs.txt", "rel.txt", "../secret.txt", "img", "img/", "missing.js", "/etc/passwd", ""})
        EXPECT_FALSE(files.Open(name, false, 0).found) << name;
    CStaticFiles none(outside_ / "no such folder");
    EXPECT_FALSE(none.IsOpen());
    EXPECT_FALSE(none.Open("index.html", false, 0).found);
}

// A small file is kept once served, and a change of the file (its size, its time, or another
// file under the name) is seen at the next request.
TEST_F(StaticFiles, AKeptFileIsServedUntilItChanges) {
    CStaticFiles files(outside_ / "web");
    SStaticFile first = files.Open("app.js", false, 0);
    SStaticFile again = files.Open("app.js", false, 0);
    ASSERT_TRUE(first.found && again.found);
    EXPECT_EQ(Content(again), "let x;");
    EXPECT_EQ(again.etag, first.etag);
    outside_.WriteFile("web/app.js", "let y = 1;");
    SStaticFile changed = files.Open("app.js", false, 0);
    EXPECT_EQ(Content(changed), "let y = 1;");
    EXPECT_NE(changed.etag, first.etag);
    // The name now a link that leads out: not served, whatever was kept.
    ASSERT_EQ(unlink((outside_ / "web/app.js").c_str()), 0);
    ASSERT_EQ(symlink((outside_ / "secret.txt").c_str(), (outside_ / "web/app.js").c_str()), 0);
    EXPECT_FALSE(files.Open("app.js", false, 0).found);
}

// The .gz beside a kept file is looked at too: one that appears, changes or goes is seen by
// a browser that accepts gzip, at once when it is what was kept, else from the next second
// on; the file gone from beside its .gz likewise.
TEST_F(StaticFiles, AGzipAppearingChangingOrGoingBesideAKeptFileIsSeen) {
    CStaticFiles files(outside_ / "web");
    struct SStep {
        const char* what;
        const char* gz;          // the .gz's new content, or nullptr: removed
        const char* sameSecond;  // served in the second of the request before
        const char* served;      // served from the next second on
    };
    const SStep steps[] = {
        {"none yet", nullptr, "let x;", "let x;"},      {"appears", "GZ-1", "let x;", "GZ-1"},
        {"changes", "GZ-TWO", "GZ-TWO", "GZ-TWO"},      {"goes", nullptr, "let x;", "let x;"},
        {"comes back", "GZ-3rd!", "let x;", "GZ-3rd!"},
    };
    uint32_t now = 100;
    EXPECT_EQ(Content(files.Open("app.js", true, now)), "let x;");
    for (const SStep& step : steps) {
        if (step.gz)
            outside_.WriteFile("web/app.js.gz", step.gz);
        else
            unlink((outside_ / "web/app.js.gz").c_str());
        EXPECT_EQ(Content(files.Open("app.js", true, now)), step.sameSecond) << step.what;
        ++now;
        for (int request = 0; request < 2; ++request) {  // the second from what was kept
            SStaticFile f = files.Open("app.js", true, now);
            ASSERT_TRUE(f.found) << step.what;
            EXPECT_EQ(Content(f), step.served) << step.what;
            EXPECT_EQ(f.gzip, step.gz != nullptr) << step.what;
            EXPECT_EQ(Content(files.Open("app.js", false, now)), "let x;") << step.what;
        }
    }
    // The file gone, its .gz beside it is not served either from the next second on.
    ASSERT_EQ(unlink((outside_ / "web/app.js").c_str()), 0);
    EXPECT_FALSE(files.Open("app.js", false, now).found);
    EXPECT_FALSE(files.Open("app.js", true, now + 1).found);
}

TEST(StaticFileTypes, ExtensionsAndCaching) {
    EXPECT_EQ(CStaticFiles::ContentType("a.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(CStaticFiles::ContentType("a.wasm"), "application/wasm");
    EXPECT_EQ(CStaticFiles::ContentType("README"), "application/octet-stream");
    EXPECT_EQ(CStaticFiles::CacheControl("index.html"), "no-cache");
    EXPECT_EQ(CStaticFiles::CacheControl("app.js"), "public, max-age=300");
}

}  // namespace
