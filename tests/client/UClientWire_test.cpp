// The client's readers and writers of wire records, fed bytes directly.
#include "client/UClientWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/CClientError.h"
#include "client/CControlConnection.h"
#include "client/CProgressMeter.h"
#include "client/UClientOptions.h"

namespace {

using namespace UClientWire;

// Takes ints so that numbers, character literals and computed values can stand in one list. The
// cast keeps the low eight bits of each, so a value above 255 would wrap instead of failing.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Adds the bare characters, with neither a length nor a terminator; a caller writes any length the
// record needs before calling this.
void Append(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

TEST(ClientWire, RemotePathSplitsFolderAndNameInMacRoman) {
    // The empty part between the two slashes and the "." part are dropped, the last part becomes
    // the name, and the two UTF-8 bytes C3 A9 become the single Mac Roman byte 8E.
    SRemotePath p = ParseRemotePath("/Uploads//caf\xC3\xA9/./a.txt");
    EXPECT_EQ(p.folder, (std::vector<std::string>{"Uploads", "caf\x8E"}));
    EXPECT_EQ(p.name, "a.txt");
    // Two bytes of part count (3), then for each part two zero bytes, a length byte and the
    // characters. The length is taken after conversion: "caf" plus 8E counts 4, though it was 5
    // bytes in UTF-8.
    EXPECT_EQ(EncodePath(p.All()),
              Bytes({0, 3,   0,   0,   7,    'U', 'p', 'l', 'o', 'a', 'd', 's', 0,  0,
                     4, 'c', 'a', 'f', 0x8E, 0,   0,   5,   'a', '.', 't', 'x', 't'}));
    SRemotePath root = ParseRemotePath("/");
    EXPECT_TRUE(root.folder.empty());
    EXPECT_TRUE(root.name.empty());
    // With no parts the encoding is no bytes at all, not a count of zero.
    EXPECT_TRUE(EncodePath(root.All()).empty());
}

TEST(ClientWire, UserEntryIsReadAndACutOneRefused) {
    // Four 16-bit numbers, high byte first: id 5, icon 128, flags 3 and nick length 3. The nick's
    // bytes follow.
    std::vector<uint8_t> entry = Bytes({0, 5, 0, 128, 0, 3, 0, 3});
    Append(entry, "bob");
    auto user = DecodeUserEntry(entry);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, 5);
    EXPECT_EQ(user->icon, 128);
    EXPECT_EQ(user->flags, 3);
    EXPECT_EQ(user->nick, "bob");
    // The length still promises three bytes but two remain, so the whole entry is refused; a
    // shortened nick is not returned.
    entry.pop_back();
    EXPECT_FALSE(DecodeUserEntry(entry));
}

TEST(ClientWire, FileEntryKeepsCodesSizeAndName) {
    std::vector<uint8_t> entry;
    Append(entry, "fldr");
    entry.insert(entry.end(), 4, 0);
    // The size 3 is in the first four of these twelve bytes, and the last one is the length 7 of
    // the name that follows.
    for (int b : {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7}) entry.push_back(static_cast<uint8_t>(b));
    Append(entry, "Uploads");
    auto e = DecodeFileEntry(entry);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->IsFolder());
    EXPECT_EQ(e->size, 3u);
    EXPECT_EQ(e->name, "Uploads");
    EXPECT_EQ(FourCCText(e->type), "fldr");
    // One byte short of the promised name length is enough to have the entry refused.
    entry.resize(entry.size() - 1);
    EXPECT_FALSE(DecodeFileEntry(entry));
}

TEST(ClientWire, NewsItemsOfBothKinds) {
    // Kind 2 is a bundle: a 16-bit kind, a 16-bit count of 4, then a one-byte name length, also 4.
    std::vector<uint8_t> bundle = Bytes({0, 2, 0, 4, 4});
    Append(bundle, "Mail");
    // A byte left over after the name neither spoils the entry nor ends up in the name.
    bundle.push_back(0);
    auto b = DecodeNewsItem(bundle);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isBundle);
    EXPECT_EQ(b->count, 4);
    EXPECT_EQ(b->name, "Mail");

    // Kind 3 is a category. Its count sits where a bundle's does, but its name starts 24 bytes
    // later, so the reader must look at the kind before it looks for the name.
    std::vector<uint8_t> category = Bytes({0, 3, 0, 12});
    category.insert(category.end(), 24, 0xAB);  // GUID and two counters
    category.push_back(8);
    Append(category, "News.cnz");
    category.insert(category.end(), 3, 0);
    auto c = DecodeNewsItem(category);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->isBundle);
    EXPECT_EQ(c->count, 12);
    EXPECT_EQ(c->name, "News.cnz");

    // Two refusals: a kind that is neither 2 nor 3, and a bundle whose name length of 5 has one
    // byte behind it.
    EXPECT_FALSE(DecodeNewsItem(Bytes({0, 9, 0, 0, 1, 'x'})));
    EXPECT_FALSE(DecodeNewsItem(Bytes({0, 2, 0, 0, 5, 'x'})));
}

// Builds one record of an article list with the poster "amy" and a single flavor. The id and the
// parent are written in the last of four bytes and the title length in one byte, so each must stay
// below 256 for the record to be right.
std::vector<uint8_t> ArticleEntry(uint32_t id, uint32_t parent, const std::string& title) {
    std::vector<uint8_t> out = Bytes({0, 0, 0, static_cast<int>(id)});
    for (int b : {0x07, 0xEA, 0, 0, 0, 0, 0, 60}) out.push_back(static_cast<uint8_t>(b));  // 2026
    // The parent's id comes first, and the closing 0, 1 is the number of flavors, which must match
    // the one flavor appended below.
    for (int b : {0, 0, 0, static_cast<int>(parent), 0, 0, 0, 0, 0, 1})
        out.push_back(static_cast<uint8_t>(b));
    out.push_back(static_cast<uint8_t>(title.size()));
    Append(out, title);
    out.push_back(3);
    Append(out, "amy");
    out.push_back(10);
    Append(out, "text/plain");
    // The flavor's size in two bytes, read back as 42 by the list test.
    out.push_back(0);
    out.push_back(42);
    return out;
}

TEST(ClientWire, ArticleListGivesThreadDepthAndStopsAtACut) {
    std::vector<uint8_t> list = Bytes({0, 0, 0, 0, 0, 0, 0, 3, 0, 0});
    // Each article answers the one before it: 1 has parent 0 and so depth 0, 2 hangs under 1 at
    // depth 1, and 3 under 2 at depth 2. The records hold no depth; the reader works it out from
    // the parents.
    for (auto [id, parent, title] :
         {std::tuple{1u, 0u, "first"}, std::tuple{2u, 1u, "re"}, std::tuple{3u, 2u, "re re"}}) {
        auto e = ArticleEntry(id, parent, title);
        list.insert(list.end(), e.begin(), e.end());
    }
    auto articles = DecodeArticleList(list);
    ASSERT_EQ(articles.size(), 3u);
    EXPECT_EQ(articles[0].title, "first");
    EXPECT_EQ(articles[0].date.year, 2026);
    EXPECT_EQ(articles[0].depth, 0);
    EXPECT_EQ(articles[1].depth, 1);
    EXPECT_EQ(articles[2].depth, 2);
    EXPECT_EQ(articles[2].poster, "amy");
    ASSERT_EQ(articles[2].flavors.size(), 1u);
    EXPECT_EQ(articles[2].flavors[0].second, 42);

    // This removes the flavor size of the third article while the head still says 3. The list
    // reader keeps the two whole articles, where the single-entry readers above return nothing for
    // a cut record.
    list.resize(list.size() - 2);
    EXPECT_EQ(DecodeArticleList(list).size(), 2u);
}

TEST(ClientWire, DatesAreTheStampsCalendar) {
    // 1 March 2024 (a leap year) 00:00:00 is 60 days into the year.
    SDateStamp d{2024, 0, 60 * 86400};
    // 31 days of January and 29 of February make the 60. Their 5184000 seconds added to
    // 1704067200, the start of 2024, give this value.
    EXPECT_EQ(DateStampToUnix(d), 1709251200);
    EXPECT_EQ(FormatDate(d, false), "2024-03-01 00:00");
    // 61 seconds into the year is one minute and one second; this form shows the seconds, which
    // FormatDate leaves out.
    EXPECT_EQ(FormatDateIso(SDateStamp{1970, 0, 61}, false), "1970-01-01T00:01:01");
}

TEST(ClientWire, JsonStringsEscapeWhatJsonRequires) {
    // The quote, the backslash and the newline have short escapes; the control byte 01 has none
    // and takes the four-digit form.
    EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    // Bytes above 7F pass through unchanged, since JSON text may hold UTF-8 directly.
    EXPECT_EQ(JsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

TEST(ClientWire, TransferHandshakeAndFolderItems) {
    // Sixteen bytes: a four-letter tag, the reference as given, the 32-bit number high byte first,
    // the last argument in two bytes, and two zero bytes.
    auto h = EncodeTransferHandshake(Bytes({0x11, 0x22, 0x33, 0x44}), 0x01020304, 1);
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()),
              Bytes({'C', 'V', 'X', 'F', 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 0, 1, 0, 0}));

    // The first two bytes being zero mean a file, and the next two give the number of path parts.
    // The parts have the same layout as in EncodePath: two zero bytes, a length, the characters.
    auto item = DecodeFolderItem(Bytes({0, 0, 0, 2, 0, 0, 3, 's', 'u', 'b', 0, 0, 1, 'f'}));
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->isFolder);
    EXPECT_EQ(item->path, (std::vector<std::string>{"sub", "f"}));
    EXPECT_FALSE(DecodeFolderItem(Bytes({0, 1})));
}

TEST(ClientWire, LocalNamesThatWouldLeaveTheFolderAreRefused) {
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(IsSafeLocalName(bad)) << bad;
    // The explicit length 3 matters: built from a plain literal the string would end at the zero
    // byte, and the test would check the harmless name "a".
    EXPECT_FALSE(IsSafeLocalName(std::string("a\0b", 3)));
    // Two leading dots are refused only as the whole name, not as the start of a longer one.
    EXPECT_TRUE(IsSafeLocalName("..x"));
    EXPECT_TRUE(IsSafeLocalName("notes.txt"));
}

TEST(ClientOptions, OptionsStandAnywhereAndPasswordsNeverOnTheLine) {
    // A value may follow its option as the next word or after "=". Past the bare "--" everything
    // is a word, so "--x" is kept as one instead of being refused as unknown.
    SClientOptions o = ParseClientOptions(
        {"--login", "amy", "host:6000", "get", "--raw", "a.txt", "--timeout=5", "--", "--x"});
    EXPECT_EQ(o.login, "amy");
    EXPECT_TRUE(o.raw);
    EXPECT_EQ(o.timeoutSeconds, 5);
    EXPECT_EQ(o.words, (std::vector<std::string>{"host:6000", "get", "a.txt", "--x"}));

    struct SBad {
        std::vector<std::string> args;
    };
    // In order: a password in both spellings, an unknown option, a missing value, a value given to
    // a switch that takes none, and an icon number above 65535.
    for (const SBad& bad : {SBad{{"--password", "x"}}, SBad{{"--password=x"}}, SBad{{"--nope"}},
                            SBad{{"--login"}}, SBad{{"--json=1"}}, SBad{{"--icon", "70000"}}}) {
        try {
            ParseClientOptions(bad.args);
            // Without this line a call that throws nothing would pass unnoticed. The try block
            // stands in for EXPECT_THROW because the exit status has to be read from the
            // exception.
            ADD_FAILURE() << bad.args[0] << " was taken";
        } catch (const CClientError& e) {
            EXPECT_EQ(e.ExitStatus(), 2) << bad.args[0];
        }
    }
}

TEST(ClientOptions, ServerAddressTakesAPortBelowTheLast) {
    SServerAddress a = ParseServerAddress("example.org");
    EXPECT_EQ(a.host, "example.org");
    EXPECT_EQ(a.port, 5500);
    EXPECT_EQ(ParseServerAddress("10.0.0.1:6000").port, 6000);
    // No host, no port after the colon, port 0, the last port, and a port that is not a number.
    // 65535 is refused because transfers use the port one higher, which would be 65536.
    for (const char* bad : {":5500", "h:", "h:0", "h:65535", "h:x"})
        EXPECT_THROW(ParseServerAddress(bad), CClientError) << bad;
}

TEST(ClientOptions, SecureAddressFormsNameTheSecurePort) {
    // Either the scheme or the option makes the address secure, and that alone moves the default
    // port from 5500 to 5600. A port written out wins over both defaults, and a slash after it is
    // ignored.
    const struct {
        const char* text;
        bool tlsOption;
        const char* host;
        uint16_t port;
        bool secure;
    } cases[] = {
        {"corvanes://example.org", false, "example.org", 5600, true},
        {"corvanes://example.org:7000/", false, "example.org", 7000, true},
        {"example.org", true, "example.org", 5600, true},
        {"example.org:5600", true, "example.org", 5600, true},
        {"example.org", false, "example.org", 5500, false},
    };
    for (const auto& c : cases) {
        SServerAddress a = ParseServerAddress(c.text, c.tlsOption);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.secure, c.secure) << c.text;
    }
    // Another scheme is an error; it is not read as a host called "http".
    for (const char* bad :
         {"corvanes://", "corvanes://:5600", "http://example.org", "corvanes://h:0"})
        EXPECT_THROW(ParseServerAddress(bad), CClientError) << bad;
}

TEST(ClientOptions, PasswordComesFromTheFileThenTheEnvironment) {
    SClientEnvironment env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "CORVANE_PASSWORD") return "from-env";
        return std::nullopt;
    };
    EXPECT_EQ(ReadPassword(env, std::nullopt, "CORVANE_PASSWORD", "", false), "from-env");
    EXPECT_EQ(ReadPassword(env, std::nullopt, "OTHER", "", false), "");
    // A password file that was named but cannot be read is an error, even though the variable here
    // would have supplied a password.
    EXPECT_THROW(ReadPassword(env, std::string("/nonexistent/pw"), "CORVANE_PASSWORD", "", false),
                 CClientError);
}

}  // namespace

namespace {

// Runs the given calls on a progress bar that writes to a temporary file and returns every byte
// written, control sequences included.
std::string Drawn(const std::function<void(CProgressMeter&)>& use) {
    std::FILE* out = std::tmpfile();
    {
        // The inner block ends the bar's life before the file is read, so anything written on
        // destruction is caught too.
        CTerminalProgress bar(out);
        use(bar);
    }
    // A stream open for both must be repositioned between writing and reading.
    std::rewind(out);
    std::string text;
    // An int, since EOF has to stay distinct from the byte FF.
    int c;
    while ((c = std::fgetc(out)) != EOF) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
}

TEST(ClientProgress, QueuePositionThenTheBarToItsEnd) {
    std::string text = Drawn([](CProgressMeter& bar) {
        // 2048 bytes are to come and 1024 are already there, so the full bar stands for 3072
        // bytes, the 3.0 KiB expected below.
        bar.Begin("film.bin", 2048, 1024);
        bar.Queued(2);
        bar.Queued(0);
        bar.Advance(2048);
        bar.End();
    });
    EXPECT_NE(text.find("film.bin"), std::string::npos) << text;
    EXPECT_NE(text.find("waiting in the server's queue: position 2"), std::string::npos) << text;
    EXPECT_NE(text.find("[########################] 100% 3.0 KiB/3.0 KiB"), std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(FormatBytes(12), "12 B");
    EXPECT_EQ(FormatBytes(1572864), "1.5 MiB");
}

// Names take their place in characters: a UTF-8 name neither shifts the bar nor is cut inside
// a character.
TEST(ClientProgress, NamesArePaddedAndCutByCharacters) {
    struct SCase {
        std::string name;
        std::string fitted;
    } cases[] = {
        {"a.txt", "a.txt     "},
        {"caf\u00E9 \u00E9.txt", "caf\u00E9 \u00E9.txt"},
        {"\u00C5\u00E7\u00E9\u00E8\u00EA\u00F9\u00FB",
         "\u00C5\u00E7\u00E9\u00E8\u00EA\u00F9\u00FB   "},
        {"abcdefghijkl", "abcdefghi~"},
        {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9",
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9~"},
    };
    // In ten places a name of twelve letters keeps nine and a "~". Eleven accented letters, 22
    // bytes, are cut the same way: nine whole letters, then the "~".
    for (const SCase& c : cases) EXPECT_EQ(FitName(c.name, 10), c.fitted) << c.name;

    auto barColumn = [](const std::string& name) {
        std::string text = Drawn([&](CProgressMeter& bar) {
            bar.Begin(name, 100, 0);
            bar.End();
        });
        size_t bracket = text.find(" [");
        // The erase sequence ends in "K", so the search runs backwards from the bracket to it. The
        // names passed in must therefore hold no capital K.
        size_t start = text.rfind('K', bracket) + 1;  // after the line's erase sequence
        std::string before = text.substr(start, bracket - start);
        return std::count_if(before.begin(), before.end(), [](char ch) {
            // UTF-8 continuation bytes have the form 10xxxxxx. Leaving them out counts characters:
            // C3 A9 counts once.
            return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        });
    };
    // Both names are ten characters long, but one takes ten bytes and the other twelve; padding by
    // bytes would put the bars in different columns.
    EXPECT_EQ(barColumn("cafe e.txt"), barColumn("caf\u00E9 \u00E9.txt"));
}

}  // namespace
