/*
 * Checks the conversions between Mac OS Roman and UTF-8, and between line feeds and carriage
 * returns, against fixed byte strings. The character table is also compared with the one in iconv,
 * as an independent source. Round trips cover all 256 bytes, and the tables of cases pin down how
 * broken UTF-8, unmapped characters and combining marks come out.
 */
#include "support/UMacRoman.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

std::string AllBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
}

// glibc's own conversion, to check the built-in table against.
std::string IconvMacintoshToUtf8(const std::string& in) {
    // A system without this table makes the function return an empty string, which the test takes
    // as a reason to skip.
    iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's failure value
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string input = in;
    // A character takes at most 4 bytes in UTF-8, so the output cannot run out of room.
    std::string output(in.size() * 4, '\0');
    char* inPtr = input.data();
    size_t inLeft = input.size();
    char* outPtr = output.data();
    size_t outLeft = output.size();
    const size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return {};
    // outLeft is the unused room, so the rest is the length written.
    output.resize(output.size() - outLeft);
    return output;
}

}  // namespace

TEST(MacRoman, AllBytesRoundTripExactly) {
    const std::string bytes = AllBytes();
    const std::string utf8 = MacRomanToUtf8(bytes);
    // The last check below depends on this one: TextFileToMacRoman converts only valid UTF-8 and
    // passes other bytes through.
    EXPECT_TRUE(IsValidUtf8(utf8));
    EXPECT_EQ(Utf8ToMacRoman(utf8), bytes);
    EXPECT_EQ(TextFileToMacRoman(utf8), bytes);
}

TEST(MacRoman, TableIsGlibcMacintosh) {
    const std::string bytes = AllBytes();
    const std::string expected = IconvMacintoshToUtf8(bytes);
    if (expected.empty()) GTEST_SKIP() << "iconv has no MACINTOSH table here";
    // Going byte by byte names the byte that differs; the whole string afterwards shows that
    // neighbours do not affect each other.
    for (int i = 0; i < 256; ++i) {
        const std::string one(1, static_cast<char>(i));
        EXPECT_EQ(MacRomanToUtf8(one), IconvMacintoshToUtf8(one)) << "byte " << i;
    }
    EXPECT_EQ(MacRomanToUtf8(bytes), expected);
}

TEST(MacRoman, KnownCharacters) {
    // A hex escape takes in every hex digit that follows, so a new case with 0-9 or a-f right
    // after an escape needs its literal split in two.
    struct {
        std::string macRoman, utf8;
    } cases[] = {
        {"\x8E", "\xC3\xA9"},  // é
        {"\xD2quoted\xD3", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"\xD4\xD5", "\xE2\x80\x98\xE2\x80\x99"},  // ‘ ’
        {"\xDB", "\xE2\x82\xAC"},                  // €
        {"\xCA", "\xC2\xA0"},                      // no-break space
        {"\xA5", "\xE2\x80\xA2"},                  // •
        {"caf\x8E.txt", "caf\xC3\xA9.txt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacRomanToUtf8(c.macRoman), c.utf8);
        EXPECT_EQ(Utf8ToMacRoman(c.utf8), c.macRoman);
    }
}

TEST(MacRoman, MissingAndBrokenCharactersBecomeQuestionMarks) {
    // A whole character without a counterpart gives one question mark, and so does a sequence cut
    // short: E2 82 before 'z' is one. In a form that is never valid each byte counts: 80 may not
    // follow E0, so E0 80 AF gives three. The case with a zero byte states its length, because a
    // plain literal would end there.
    struct {
        std::string utf8, macRoman;
    } cases[] = {
        {"\xE6\xBC\xA2\xE5\xAD\x97", "??"},        // two CJK characters
        {"a\xF0\x9F\x98\x80z", "a?z"},             // an emoji
        {"\xC5\x81", "?"},                         // Ł
        {"\xE2\x88\x86\xEF\xA3\xBF", "\xC6\xF0"},  // U+2206, U+F8FF: the other tables' forms
        {"a\x80z", "a?z"},                         // stray continuation byte
        {"a\xFFz", "a?z"},
        {"a\xC3", "a?"},               // cut at the end
        {"a\xE2\x82z", "a?z"},         // cut sequence: one ?
        {"\xC0\xAF", "??"},            // overlong
        {"\xE0\x80\xAF", "???"},       // overlong, three bytes
        {"\xED\xA0\x80", "???"},       // surrogate
        {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToMacRoman(c.utf8), c.macRoman);
    }
}

TEST(MacRoman, DecomposedLettersCompose) {
    EXPECT_EQ(Utf8ToMacRoman("cafe\xCC\x81"), "caf\x8E");  // e + acute
    EXPECT_EQ(Utf8ToMacRoman("A\xCC\x8A"), "\x81");        // A + ring
    // A mark that cannot combine leaves its letter alone and becomes a question mark itself.
    EXPECT_EQ(Utf8ToMacRoman("x\xCC\x81"), "x?");          // no such letter
    EXPECT_EQ(Utf8ToMacRoman("\xCC\x81"), "?");            // a mark alone
}

TEST(MacRoman, TextFiles) {
    // Valid UTF-8 is converted; a byte-order mark is dropped.
    EXPECT_EQ(TextFileToMacRoman("Caf\xC3\xA9\n"), "Caf\x8E\n");
    EXPECT_EQ(TextFileToMacRoman("\xEF\xBB\xBFHi"), "Hi");
    // Not UTF-8: taken as Mac OS Roman bytes as they are.
    EXPECT_EQ(TextFileToMacRoman("Caf\x8E \xD2x\xD3"), "Caf\x8E \xD2x\xD3");
    EXPECT_EQ(TextFileToMacRoman(""), "");
}

TEST(MacRoman, LineEnds) {
    // A CR LF pair is one line end, so "\r\r\n\n" holds three: CR, CR LF and LF.
    struct {
        std::string in, returns, lineFeeds;
    } cases[] = {
        {"a\nb", "a\rb", "a\nb"},
        {"a\r\nb", "a\rb", "a\nb"},
        {"a\rb", "a\rb", "a\nb"},
        {"\n\n", "\r\r", "\n\n"},
        {"\r\r\n\n", "\r\r\r", "\n\n\n"},
        {"end\r", "end\r", "end\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LineFeedsToReturns(c.in), c.returns) << c.in;
        EXPECT_EQ(ReturnsToLineFeeds(c.in), c.lineFeeds) << c.in;
    }
}
