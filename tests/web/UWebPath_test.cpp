// The property: a request target names a file inside the web folder, or nothing. The table
// attacks it with the escapes the file layer's traversal tests use, in URL form.
#include "web/UWebPath.h"

#include <gtest/gtest.h>

namespace {

TEST(WebPath, TargetsNameFilesInsideTheFolder) {
    struct SCase {
        const char* target;
        const char* path;
        const char* file;
    };
    // `path` is the decoded target without scheme, host or query. `file` drops its leading slash
    // and gains "index.html" when the path ends in a slash. An escaped slash separates folders
    // like a plain one, and two dots within a longer name are harmless.
    const SCase cases[] = {
        {"/", "/", "index.html"},
        {"/index.html", "/index.html", "index.html"},
        {"/js/app.js?v=3", "/js/app.js", "js/app.js"},
        {"/img/", "/img/", "img/index.html"},
        {"/a%20b.png", "/a b.png", "a b.png"},
        {"/a%2Fb", "/a/b", "a/b"},
        {"http://example.org:5580/x.css", "/x.css", "x.css"},
        {"http://example.org", "/", "index.html"},
        {"/session", "/session", "session"},
        {"/name..txt", "/name..txt", "name..txt"},
    };
    for (const SCase& c : cases) {
        std::optional<SWebPath> p = UWebPath::Resolve(c.target);
        ASSERT_TRUE(p.has_value()) << c.target;
        EXPECT_EQ(p->path, c.path) << c.target;
        EXPECT_EQ(p->file, c.file) << c.target;
    }
}

TEST(WebPath, EscapesAndHiddenNamesNameNothing) {
    // The checks must hold after decoding: "/a%2f..%2f..%2fb" becomes "/a/../../b". Backslashes,
    // control bytes, cut or non-hex escapes, empty segments and names starting with a dot are
    // refused too. The last entry is one byte over kMaxPath, since the slash comes on top of the
    // filler.
    const std::string refused[] = {
        "",
        "*",
        "index.html",
        "/..",
        "/../etc/passwd",
        "/a/../../b",
        "/a/./b",
        "/%2e%2e/etc/passwd",
        "/%2E%2E%2Fetc%2Fpasswd",
        "/a%2f..%2f..%2fb",
        "/..%5cwin.ini",
        "/a\\b",
        "/a%5cb",
        "/a%00.html",
        "/a%0d%0aSet-Cookie:x",
        "/a%",
        "/a%4",
        "/a%zz",
        "//etc/passwd",
        "/a//b",
        "/.hidden",
        "/.git/config",
        "/a/.htpasswd",
        "http://example.org/../secret",
        "http://example.org/%2e%2e/secret",
        "/" + std::string(UWebPath::kMaxPath, 'a'),
    };
    for (const std::string& t : refused) EXPECT_FALSE(UWebPath::Resolve(t).has_value()) << t;
}

}  // namespace
