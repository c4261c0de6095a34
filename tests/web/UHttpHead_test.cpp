// Reading a request head: what is read, what is refused, and that the bytes after the head
// are left for whoever comes next.
#include "web/UHttpHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using EStatus = CHttpHeadReader::EStatus;

// Hands the whole string to one Feed call. The length is passed explicitly, so text with NUL bytes
// inside arrives uncut. `used` reports what that single call consumed.
EStatus FeedAll(CHttpHeadReader& reader, const std::string& text, size_t& used) {
    return reader.Feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), used);
}

TEST(HttpHead, RequestLineAndFieldsAreRead) {
    CHttpHeadReader reader;
    const std::string head =
        "GET /js/app.js?v=2 HTTP/1.1\r\nHost: example\r\nAccept-Encoding:  gzip, br \r\n"
        "Connection: Keep-Alive, Upgrade\r\nUpgrade: websocket\r\n\r\n";
    size_t used = 0;
    ASSERT_EQ(FeedAll(reader, head + "NEXT", used), EStatus::kDone);
    EXPECT_EQ(used, head.size());  // the next request's bytes are not the head's
    const SHttpHead& h = reader.Head();
    EXPECT_EQ(h.method, "GET");
    EXPECT_EQ(h.target, "/js/app.js?v=2");
    EXPECT_EQ(h.minor, 1);
    // Lookup ignores case: the head was sent with "Accept-Encoding". The assertion stops the test
    // before a null result could be dereferenced on the next line.
    ASSERT_NE(h.Find("accept-encoding"), nullptr);
    // The two spaces before the value and the one after it are trimmed, while the space inside the
    // list stays.
    EXPECT_EQ(*h.Find("accept-encoding"), "gzip, br");
    // The token is matched without regard to case and as one item of a comma list, here the second
    // of "Keep-Alive, Upgrade".
    EXPECT_TRUE(h.HasToken("connection", "upgrade"));
    EXPECT_TRUE(h.upgrade);
    EXPECT_TRUE(h.keepAlive);
    EXPECT_EQ(h.Find("cookie"), nullptr);
}

TEST(HttpHead, AHeadSplitAnywhereIsTheSame) {
    const std::string head = "HEAD / HTTP/1.0\r\nX-A: 1\r\nX-A: 2\r\n\r\n";
    CHttpHeadReader reader;
    size_t used = 0;
    // Feeds one byte per call and stops short of the final LF, so each of these calls must ask for
    // more.
    for (size_t i = 0; i + 1 < head.size(); ++i)
        ASSERT_EQ(FeedAll(reader, head.substr(i, 1), used), EStatus::kMore) << i;
    ASSERT_EQ(FeedAll(reader, head.substr(head.size() - 1), used), EStatus::kDone);
    // `used` counts the last call alone, not the sum over the whole head.
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(reader.Head().method, "HEAD");
    EXPECT_EQ(reader.Head().minor, 0);
    EXPECT_FALSE(reader.Head().keepAlive);  // 1.0 without keep-alive
    EXPECT_EQ(reader.Head().Count("x-a"), 2u);
    // The reader still holds the finished head, so it must be reset before it can read another.
    reader.Reset();
    ASSERT_EQ(FeedAll(reader, "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", used),
              EStatus::kDone);
    EXPECT_TRUE(reader.Head().keepAlive);
}

TEST(HttpHead, HostileHeadsAreRefused) {
    struct SCase {
        const char* what;
        std::string text;
        EStatus want;
    };
    // The NUL cases give their length (21 and 26 bytes) because building a string from the bare
    // literal would end it at the NUL. The "too large" head comes to 9023 bytes: 16 for the
    // request line, 3 for "X: ", 9000 for the value and 4 for the end.
    const SCase cases[] = {
        {"no request line", "\r\n\r\nHello\r\n\r\n", EStatus::kBad},
        {"junk method", "G@T / HTTP/1.1\r\n\r\n", EStatus::kBad},
        {"bad version", "GET / HTTP/x.1\r\n\r\n", EStatus::kBad},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", EStatus::kBad},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), EStatus::kBad},
        {"CR inside a value", "GET / HTTP/1.1\r\nX: a\rInjected: b\r\n\r\n", EStatus::kBad},
        {"NUL inside a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), EStatus::kBad},
        {"a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", EStatus::kBad},
        {"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", EStatus::kBad},
        {"colon-less field", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", EStatus::kBad},
        {"too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         EStatus::kTooLarge},
    };
    for (const SCase& c : cases) {
        CHttpHeadReader reader;
        size_t used = 0;
        EXPECT_EQ(FeedAll(reader, c.text, used), c.want) << c.what;
    }
}

TEST(HttpHead, TheCapCountsEveryByteOfTheHead) {
    // Many small fields that each pass on their own still end at the cap.
    CHttpHeadReader reader;
    size_t used = 0;
    ASSERT_EQ(FeedAll(reader, "GET / HTTP/1.1\r\n", used), EStatus::kMore);
    EStatus status = EStatus::kMore;
    // Each field is 16 bytes, so 2000 rounds offer 32000. The bound makes a reader that never
    // refuses fail the test instead of looping forever.
    for (int i = 0; i < 2000 && status == EStatus::kMore; ++i)
        status = FeedAll(reader, "X-Field: value\r\n", used);
    EXPECT_EQ(status, EStatus::kTooLarge);
    EXPECT_LE(reader.Fed(), CHttpHeadReader::kMaxHead);
    // A head of exactly the cap is still read.
    reader.Reset();
    std::string exact = "GET / HTTP/1.1\r\nX: ";
    // The text so far is 19 bytes and the closing CRLF pairs take 4, so the filler is kMaxHead -
    // 23 and the sum lands on the cap.
    exact += std::string(CHttpHeadReader::kMaxHead - exact.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), CHttpHeadReader::kMaxHead);
    EXPECT_EQ(FeedAll(reader, exact, used), EStatus::kDone);
}

}  // namespace
