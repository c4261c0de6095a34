/*
 * Compares the text helpers with tables of exact expected results: printf-style formatting, number
 * and size text, parsing, character replacement and edit distance. Many formatting checks go
 * through F, which returns a string of up to 512 characters. Checks of the capacity limit call
 * UText::Format on a local buffer, because the output carries no terminator and the returned count
 * is the sole measure of its length.
 */
#include "support/UText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A length-prefixed string in a buffer, as records hold them.
struct SPString {
    // One length byte and 255 text bytes fill the array exactly, so the text passed in must not be
    // longer than 255 bytes.
    uint8_t bytes[256];
    explicit SPString(std::string_view text) {
        bytes[0] = static_cast<uint8_t>(text.size());
        std::memcpy(bytes + 1, text.data(), text.size());
    }
    // The pointer type matters: a uint8_t pointer is formatted as length-prefixed text, with or
    // without '#'. It points into this object, which must outlive the call.
    const uint8_t* get() const { return bytes; }
};

template <typename... Args>
std::string F(const char* format, const Args&... args) {
    return UText::FormatString(512, format, args...);
}

}  // namespace

// Zero padding gives way to '-' and to a precision: %05.3d of 42 is two spaces and 042. The 0x
// prefix counts toward the width, so %#08x leaves six places for digits. An octal '#' adds a zero
// just when the digits do not already start with one, as %#.3o of 8 shows.
TEST(TextFormat, IntegerConversions) {
    struct {
        const char* format;
        // Passed as a signed 32-bit argument whatever the format, so h and c must narrow it: 65543
        // is 65536 + 7 and gives 7 under %hu, 0x18000 keeps 0x8000 and gives -32768 under %hi, and
        // 0x141 keeps 0x41, the letter A.
        int32_t value;
        const char* expected;
    } cases[] = {
        {"%d", 0, "0"},
        {"%d", -42, "-42"},
        {"%i", 2147483647, "2147483647"},
        {"%d", INT32_MIN, "-2147483648"},
        {"%u", -1, "4294967295"},
        {"%+d", 5, "+5"},
        {"%+d", -5, "-5"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"%+u", 5, "5"},
        {"%5d", 42, "   42"},
        {"%-5d|", 42, "42   |"},
        {"%05d", 42, "00042"},
        {"%05d", -42, "-0042"},
        {"%+05d", 42, "+0042"},
        {"%-05d|", 42, "42   |"},
        {"%05.3d", 42, "  042"},
        {"%.3d", 7, "007"},
        {"%.0d", 0, ""},
        {"%5.0d|", 0, "     |"},
        {"%d", 0, "0"},
        {"%.d", 0, ""},
        {"%1d", 12345, "12345"},
        {"%hd", 65535, "-1"},
        {"%hi", 0x18000, "-32768"},
        {"%hu", 65543, "7"},
        {"%hx", 0x12345678, "5678"},
        {"%ld", -3, "-3"},
        {"%Lu", 3, "3"},
        {"%x", 0xBEEF, "beef"},
        {"%X", 0xBEEF, "BEEF"},
        {"%#x", 0xBEEF, "0xbeef"},
        {"%#X", 0xBEEF, "0XBEEF"},
        {"%#08x", 0xBEEF, "0x00beef"},
        {"%08X", 0xBEEF, "0000BEEF"},
        {"%o", 8, "10"},
        {"%#o", 8, "010"},
        {"%#o", 0, "0"},
        {"%#.3o", 8, "010"},
        {"%#.0o", 0, "0"},
        {"%#5o", 8, "  010"},
        {"%c", 'A', "A"},
        {"%c", 0x141, "A"},
        {"%3c", 'A', "  A"},
        {"%-3c|", 'A', "A  |"},
        {"%2.2hu", 7, "07"},
        {"%2.2hu", 65543, "07"},
        {"%2.2hu", 123, "123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(F(c.format, c.value), c.expected) << "format " << c.format;
    }
}

TEST(TextFormat, ServerForms) {
    EXPECT_EQ(F("%lu:%.2lu:%.2lu", 1, 2, 3), "1:02:03");
    EXPECT_EQ(F("%lu:%.2lu:%.2lu", 100u, 59u, 0u), "100:59:00");
    EXPECT_EQ(F("%d.%d.%d.%d", 192, 168, 0, 1), "192.168.0.1");
    EXPECT_EQ(F("%4.4s", "CRVNxyz"), "CRVN");
    EXPECT_EQ(F("%4.4s", std::string_view("TEXT")), "TEXT");

    SPString longText("abcdefghijklmnopqrstuvwxyz0123");  // 30 bytes
    SPString shortText("hello");
    EXPECT_EQ(F("%#-21.21s|", longText.get()), "abcdefghijklmnopqrstu|");
    EXPECT_EQ(F("%#-21.21s|", shortText.get()), "hello                |");
    EXPECT_EQ(F("%#s", shortText.get()), "hello");

    SPString name("song.mp3"), reason("Disk full"), id("ID 4/101");
    EXPECT_EQ(
        F("Cannot accept upload of \xD2%#s\xD3:\r%#s\r%#s", name.get(), reason.get(), id.get()),
        "Cannot accept upload of \xD2song.mp3\xD3:\rDisk full\rID 4/101");

    // The log window line: time, who, what.
    SPString when("12/22/26 14:30:00"), who("guest"), what("Login");
    EXPECT_EQ(F("\r%#-21.21s %#-20.20s %#s", when.get(), who.get(), what.get()),
              "\r12/22/26 14:30:00     guest                Login");
}

TEST(TextFormat, Strings) {
    const char* nullText = nullptr;
    std::string owned = "owned text";
    // Longer than 255, to show that '#' limits even a std::string to what one length byte can
    // express, while plain %s gives the full 300.
    std::string longOwned(300, 'x');
    SPString empty("");
    SPString wide("abc");
    struct {
        // The argument types differ from row to row, so the rows hold finished results instead of
        // formats for the loop to run.
        std::string got, expected;
    } cases[] = {
        {F("[%s]", "plain"), "[plain]"},     {F("[%s]", nullText), "[]"},
        {F("[%5s]", nullText), "[     ]"},   {F("[%8s]", "abc"), "[     abc]"},
        {F("[%-8s]", "abc"), "[abc     ]"},  {F("[%2s]", "abcdef"), "[abcdef]"},
        {F("[%.2s]", "abcdef"), "[ab]"},     {F("[%.0s]", "abcdef"), "[]"},
        {F("[%.10s]", "abc"), "[abc]"},      {F("[%08s]", "abc"), "[     abc]"},
        {F("[%s]", owned), "[owned text]"},  {F("[%s]", std::string_view("view")), "[view]"},
        {F("[%#s]", owned), "[owned text]"}, {F("[%#s]", empty.get()), "[]"},
        {F("[%#.2s]", wide.get()), "[ab]"},  {F("[%#5s]", wide.get()), "[  abc]"},
        {F("%s", longOwned), longOwned},     {F("%#s", longOwned), longOwned.substr(0, 255)},
        {F("[%s]", wide.get()), "[abc]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// A star takes its argument before the value is taken. A negative width means left-justify within
// its magnitude, which also turns off zero padding. A negative precision counts as not given, so
// zero still prints a digit and the 0 flag keeps working.
TEST(TextFormat, StarTakesWidthAndPrecisionFromArguments) {
    EXPECT_EQ(F("[%*d]", 5, 42), "[   42]");
    EXPECT_EQ(F("[%*d]", -5, 42), "[42   ]");
    EXPECT_EQ(F("[%0*d]", -5, 42), "[42   ]");
    EXPECT_EQ(F("[%.*d]", 4, 42), "[0042]");
    EXPECT_EQ(F("[%.*d]", -1, 0), "[0]");
    EXPECT_EQ(F("[%05.*d]", -1, 42), "[00042]");
    EXPECT_EQ(F("[%*.*s]", 6, 2, "abcdef"), "[    ab]");
    EXPECT_EQ(F("[%*d]", INT32_MIN, 1).size(), 512u);  // huge width: cut at capacity
}

TEST(TextFormat, PointerIsEightUpperCaseHexDigits) {
    EXPECT_EQ(F("%p", 0xABCDEFu), "00ABCDEF");
    EXPECT_EQ(F("%p", nullptr), "00000000");
    int object = 0;
    const void* p = &object;
    const std::string text = F("%p", p);
    ASSERT_EQ(text.size(), 8u);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(F("[%10p]", 1), "[  00000001]");
    EXPECT_EQ(F("[%-10p]", 1), "[00000001  ]");
}

TEST(TextFormat, CountStoresCharactersSoFar) {
    int32_t n32 = -1;
    int16_t n16 = -1;
    uint16_t u16 = 0;
    // Three characters precede %n, and the two of "de" bring the count for %hn to five.
    EXPECT_EQ(F("abc%n%s%hn", &n32, "de", &n16), "abcde");
    EXPECT_EQ(n32, 3);
    EXPECT_EQ(n16, 5);
    // A plain %n must honour the 16-bit pointer, which has room for just two bytes behind it.
    EXPECT_EQ(F("xy%n", &u16), "xy");
    EXPECT_EQ(u16, 2);
    // A count beyond the capacity is never stored: the output ends first.
    int32_t late = -1;
    char buf[4];
    EXPECT_EQ(UText::Format(buf, sizeof buf, "abcdef%n", &late), 4u);
    EXPECT_EQ(late, -1);
    // Stores the count of what was written, within capacity.
    int32_t atCap = -1;
    // Filling the buffer exactly does not end the output; a fifth character would. So %n is still
    // reached here.
    EXPECT_EQ(UText::Format(buf, sizeof buf, "abcd%n", &atCap), 4u);
    EXPECT_EQ(atCap, 4);
}

// An unknown or unfinished conversion ends the output there: text before it stays, text after it
// is dropped.
TEST(TextFormat, PercentAndUnknownConversions) {
    EXPECT_EQ(F("100%%"), "100%");
    EXPECT_EQ(F("%q rest"), "");
    EXPECT_EQ(F("ab%qcd"), "ab");
    EXPECT_EQ(F("ab%5.2lqcd", 1), "ab");
    EXPECT_EQ(F("ab%f", 1), "ab");
    EXPECT_EQ(F("ab%lld", 1), "ab");  // one length modifier only
    EXPECT_EQ(F("ab%"), "ab");
    EXPECT_EQ(F("ab%-5"), "ab");
    EXPECT_EQ(F("ab%.*"), "ab");
}

TEST(TextFormat, CapacityCutsEverywhere) {
    char buf[32];
    std::memset(buf, '@', sizeof buf);
    EXPECT_EQ(UText::Format(buf, 5, "abcdefgh"), 5u);
    EXPECT_EQ(std::string(buf, 6), "abcde@");

    struct {
        const char* format;
        size_t capacity;
        const char* expected;
    } cases[] = {
        {"ab%5d", 4, "ab  "}, {"ab%-5d|", 4, "ab42"}, {"%08x", 3, "000"},
        {"%#x", 1, "0"},      {"%s!", 2, "he"},       {"%d", 0, ""},
    };
    for (const auto& c : cases) {
        std::memset(buf, '@', sizeof buf);
        // The %s row needs text; the others share the number 42, so ab%5d at capacity 4 keeps ab
        // and two of the three padding spaces.
        const size_t n = std::strcmp(c.format, "%s!") == 0
                             ? UText::Format(buf, c.capacity, c.format, "hello")
                             : UText::Format(buf, c.capacity, c.format, 42);
        EXPECT_EQ(std::string(buf, n), c.expected) << c.format;
        EXPECT_EQ(buf[n], '@') << c.format;  // no terminator, nothing beyond
    }
    EXPECT_EQ(UText::Format(nullptr, 10, "abc"), 0u);
    EXPECT_EQ(UText::Format(buf, 10, nullptr), 0u);
    EXPECT_EQ(UText::FormatString(3, "%s", "abcdef"), "abc");
}

// An argument that is absent or of the wrong kind reads as zero for numbers and as nothing for
// text, while the literal text around it still prints. %n without a pointer stores nothing.
TEST(TextFormat, WrongOrMissingArgumentsAreHarmless) {
    EXPECT_EQ(F("[%s]", 42), "[]");
    EXPECT_EQ(F("[%#s]", 42), "[]");
    EXPECT_EQ(F("[%d]", "text"), "[0]");
    EXPECT_EQ(F("[%x]", std::string("text")), "[0]");
    EXPECT_EQ(F("[%d]"), "[0]");
    EXPECT_EQ(F("[%s]"), "[]");
    EXPECT_EQ(F("[%c]"), "[]");
    EXPECT_EQ(F("[%n]"), "[]");
    EXPECT_EQ(F("[%n]", 5), "[]");
    EXPECT_EQ(F("[%d %d]", 1), "[1 0]");
    // The text given for the width counts as no width but is still used up, so 7 goes to %d.
    EXPECT_EQ(F("[%*d]", "x", 7), "[7]");
    const uint8_t* nullPString = nullptr;
    EXPECT_EQ(F("[%#s]", nullPString), "[]");
}

TEST(TextFormat, ArgumentKinds) {
    enum : int16_t { kValue = -3 };
    enum class EScoped : uint8_t { kTwo = 2 };
    EXPECT_EQ(F("%d %d", kValue, EScoped::kTwo), "-3 2");
    EXPECT_EQ(F("%hd", int16_t{-7}), "-7");
    // A 64-bit argument is reduced to its low 32 bits: 0x100000005 leaves 5.
    EXPECT_EQ(F("%u", uint64_t{0x100000005}), "5");
    EXPECT_EQ(F("%d", true), "1");
    char mutableText[] = "mutable";
    EXPECT_EQ(F("%s", mutableText), "mutable");
    uint8_t pstring[4] = {3, 'a', 'b', 'c'};
    EXPECT_EQ(F("%#s", pstring), "abc");
}

// Commas are counted from the right and the minus sign is left out of the grouping. INT32_MIN
// covers a magnitude that no positive int32_t can hold.
TEST(TextNumber, FormatNumber) {
    struct {
        int32_t value;
        bool separators;
        const char* expected;
    } cases[] = {
        {1234567, true, "1,234,567"},
        {1234567, false, "1234567"},
        {-1000, true, "-1,000"},
        {0, true, "0"},
        {999, true, "999"},
        {100000, true, "100,000"},
        {INT32_MIN, true, "-2,147,483,648"},
        {INT32_MAX, false, "2147483647"},
    };
    for (const auto& c : cases) {
        char buf[32];
        const size_t n = UText::FormatNumber(buf, sizeof buf, c.value, c.separators);
        EXPECT_EQ(std::string(buf, n), c.expected);
    }
    char small[4];
    EXPECT_EQ(UText::FormatNumber(small, sizeof small, 1234567, true), 4u);
    EXPECT_EQ(std::string(small, 4), "1,23");
}

TEST(TextNumber, FormatSize) {
    struct {
        uint64_t count;
        // Value 1 turns a nonzero count below 1024 into <1K. Value 2 adds a tenth to K below 10K,
        // while M shows a tenth without it. A zero tenth is dropped, as 1126 shows.
        uint32_t flags;
        // Tenths are not rounded up: 1536 is exactly 1.5 times 1024 and is expected as 1.4K, so a
        // changed division shows here.
        const char* expected;
    } cases[] = {
        {0, 0, "0K"},
        {0, 1, "0K"},
        {500, 0, "500"},
        {500, 1, "<1K"},
        {1023, 0, "1023"},
        {1024, 0, "1K"},
        {1536, 2, "1.4K"},
        {1536, 0, "1K"},
        {10239, 2, "9.9K"},
        {10240, 2, "10K"},
        {1048575, 2, "1023K"},
        {1048576, 0, "1M"},
        {1572864, 0, "1.4M"},
        {1677722, 0, "1.5M"},
        {2097152, 0, "2M"},
        {1126, 2, "1K"},
        {4294967295u, 0, "4095.9M"},
        {uint64_t{5} << 30, 0, "5120M"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UText::FormatSizeString(c.count, c.flags), c.expected) << c.count;
    }
    char buf[2];
    EXPECT_EQ(UText::FormatSize(1572864, buf, 0, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "1.");
}

TEST(TextNumber, ParseNumber) {
    struct {
        std::string text;
        // Base 0 reads the prefix, so 0x1F is hexadecimal and 010 is octal. Base 37 is out of
        // range and gives 0.
        int base;
        int32_t expected;
    } cases[] = {
        {"42", 10, 42},
        {"  -17xyz", 10, -17},
        {"ff", 16, 255},
        {"0x1F", 0, 31},
        {"010", 0, 8},
        {"", 10, 0},
        {"abc", 10, 0},
        {"99999999999", 10, INT32_MAX},
        {"-99999999999", 10, INT32_MIN},
        {"5500", 37, 0},
        {std::string(70, '1'), 2, INT32_MAX},
        {std::string(62, '0') + "12", 10, 1},  // only the first 63 bytes count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UText::ParseNumber(c.text, c.base), c.expected) << c.text;
    }
    // The third digit lies just past the given length, so reading too far would give 123.
    const char noTerminator[3] = {'1', '2', '3'};
    EXPECT_EQ(UText::ParseNumber(noTerminator, 2, 10), 12);
}

TEST(TextUtilities, LowerCaseTouchesOnlyAsciiLetters) {
    std::string text = "Hello WORLD @[`{ \x80\xE7Z";
    UText::LowerCase(text);
    EXPECT_EQ(text, "hello world @[`{ \x80\xE7z");
}

TEST(TextUtilities, MaskControlChars) {
    // The literals are split because a hex escape takes in the hex digits after it: \x01 directly
    // followed by e would be one escape.
    const std::string original(
        "a\tb\nc\rd\x01"
        "e\x7F"
        "f\x8E"
        "g\x0C\x0B\x08 ~",
        18);
    std::string keepLines = original;
    // Without the flag, tab, line feed, carriage return, form feed and vertical tab stay; 0x01,
    // 0x7F, 0x8E and backspace are replaced one for one.
    UText::MaskControlChars(keepLines, '?', 0);
    EXPECT_EQ(keepLines, std::string("a\tb\nc\rd?e?f?g\x0C\x0B? ~", 18));
    std::string all = original;
    UText::MaskControlChars(all, '.', UText::kMaskLineControls);
    EXPECT_EQ(all, "a.b.c.d.e.f.g... ~");
}

// Swapping two neighbouring letters is not a single edit, so prefs and perfs are 2 apart. Against
// an empty word the distance is the other word's length.
TEST(EditDistance, CountsSingleByteEdits) {
    struct {
        const char* a;
        const char* b;
        size_t distance;
    } cases[] = {{"", "", 0},
                 {"init", "init", 0},
                 {"int", "init", 1},
                 {"bannd", "banned", 1},
                 {"acount", "account", 1},
                 {"prefs", "perfs", 2},
                 {"", "list", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(UText::EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
}
