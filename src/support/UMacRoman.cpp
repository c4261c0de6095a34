/*
 * Converts text between Mac OS Roman and UTF-8 and swaps line ends. One table of the upper 128
 * characters drives both directions: MacRomanToUtf8 indexes it by byte, while ToMacRoman searches
 * an inverted copy sorted by character. DecodeOne is the single UTF-8 parser, so Utf8ToMacRoman
 * and IsValidUtf8 agree on what is malformed; the first turns each broken piece into "?" and goes
 * on, the second stops there. All tables are constant, and the functions keep no state between
 * calls.
 */
#include "support/UMacRoman.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace UMacRoman {
namespace {

// The characters of the bytes 0x80..0xFF.
constexpr char32_t kHighHalf[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 0x88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 0x98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // 0xA8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // 0xB8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x0394, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // 0xC8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xD8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // 0xE8
    0xE01E, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // 0xF8
};

struct SReverse {
    char32_t character;
    uint8_t byte;
};

// kHighHalf inverted and sorted by character, plus the other tables' forms of two bytes.
struct SReverseTable {
    // One entry for each of the 128 upper bytes, plus two aliases; another alias needs a larger
    // array here.
    SReverse entries[130];
    constexpr SReverseTable() : entries() {
        for (int i = 0; i < 128; ++i) {
            entries[i] = {kHighHalf[i], static_cast<uint8_t>(0x80 + i)};
        }
        // The aliases work only towards Mac OS Roman. U+2206 becomes 0xC6, but 0xC6 goes back to
        // UTF-8 as U+0394, the character in kHighHalf.
        entries[128] = {0x2206, 0xC6};  // INCREMENT for the delta
        entries[129] = {0xF8FF, 0xF0};  // the other private-use form
        // ToMacRoman does a binary search, which needs this order; kHighHalf itself is ordered by
        // byte, not by character. The sort runs at compile time, since kReverse is constexpr.
        std::sort(std::begin(entries), std::end(entries),
                  [](const SReverse& a, const SReverse& b) { return a.character < b.character; });
    }
};
constexpr SReverseTable kReverse;

// A Latin letter and a combining accent that make one Mac OS Roman letter, sorted.
struct SComposition {
    char32_t base;
    char32_t mark;
    uint8_t byte;
};
// Every base is an ASCII character and every mark lies in U+0300..U+036F. Utf8ToMacRoman tests for
// just these ranges before it calls Compose, so a row outside them would never be found.
constexpr SComposition kCompositions[] = {
    {0x003D, 0x0338, 0xAD}, {0x0041, 0x0300, 0xCB}, {0x0041, 0x0301, 0xE7}, {0x0041, 0x0302, 0xE5},
    {0x0041, 0x0303, 0xCC}, {0x0041, 0x0308, 0x80}, {0x0041, 0x030A, 0x81}, {0x0043, 0x0327, 0x82},
    {0x0045, 0x0300, 0xE9}, {0x0045, 0x0301, 0x83}, {0x0045, 0x0302, 0xE6}, {0x0045, 0x0308, 0xE8},
    {0x0049, 0x0300, 0xED}, {0x0049, 0x0301, 0xEA}, {0x0049, 0x0302, 0xEB}, {0x0049, 0x0308, 0xEC},
    {0x004E, 0x0303, 0x84}, {0x004F, 0x0300, 0xF1}, {0x004F, 0x0301, 0xEE}, {0x004F, 0x0302, 0xEF},
    {0x004F, 0x0303, 0xCD}, {0x004F, 0x0308, 0x85}, {0x0055, 0x0300, 0xF4}, {0x0055, 0x0301, 0xF2},
    {0x0055, 0x0302, 0xF3}, {0x0055, 0x0308, 0x86}, {0x0059, 0x0308, 0xD9}, {0x0061, 0x0300, 0x88},
    {0x0061, 0x0301, 0x87}, {0x0061, 0x0302, 0x89}, {0x0061, 0x0303, 0x8B}, {0x0061, 0x0308, 0x8A},
    {0x0061, 0x030A, 0x8C}, {0x0063, 0x0327, 0x8D}, {0x0065, 0x0300, 0x8F}, {0x0065, 0x0301, 0x8E},
    {0x0065, 0x0302, 0x90}, {0x0065, 0x0308, 0x91}, {0x0069, 0x0300, 0x93}, {0x0069, 0x0301, 0x92},
    {0x0069, 0x0302, 0x94}, {0x0069, 0x0308, 0x95}, {0x006E, 0x0303, 0x96}, {0x006F, 0x0300, 0x98},
    {0x006F, 0x0301, 0x97}, {0x006F, 0x0302, 0x99}, {0x006F, 0x0303, 0x9B}, {0x006F, 0x0308, 0x9A},
    {0x0075, 0x0300, 0x9D}, {0x0075, 0x0301, 0x9C}, {0x0075, 0x0302, 0x9E}, {0x0075, 0x0308, 0x9F},
    {0x0079, 0x0308, 0xD8},
};

constexpr uint8_t kReplacement = '?';

// The Mac OS Roman byte of a character, or kReplacement.
uint8_t ToMacRoman(char32_t c) {
    // ASCII must be answered here, because the reverse table holds only characters from 0x80 up.
    if (c < 0x80) return static_cast<uint8_t>(c);
    const auto* end = std::end(kReverse.entries);
    const auto* it =
        std::lower_bound(std::begin(kReverse.entries), end, c,
                         [](const SReverse& e, char32_t value) { return e.character < value; });
    // The search stops at the first entry not below c, which may be a larger character or the end,
    // so only an exact match counts. U+0100, for example, lands on U+0131 and gives "?".
    return it != end && it->character == c ? it->byte : kReplacement;
}

// The composed letter of base + mark, or 0.
uint8_t Compose(char32_t base, char32_t mark) {
    // Every byte in the table is 0x80 or higher, so 0 can't be confused with a composed letter.
    for (const SComposition& k : kCompositions) {
        if (k.base == base && k.mark == mark) return k.byte;
    }
    return 0;
}

// Writes one to four bytes: a lead byte with the length mark and the top bits, then six bits in
// each continuation byte. U+20AC becomes E2 82 AC. Character values come from kHighHalf or ASCII,
// so no check for surrogates is made.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character at text[pos]. On success returns true with the character and its
// length. On failure returns false with `length` the bytes of the broken piece (at least 1):
// the lead byte and the continuation bytes that were still acceptable.
bool DecodeOne(std::string_view text, size_t pos, char32_t& c, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(pos);
    // Even a lead byte that fails counts as one byte, so a caller that skips `length` always moves
    // forward.
    length = 1;
    if (lead < 0x80) {
        c = lead;
        return true;
    }
    size_t need;
    // Only the second byte can reveal an overlong form, a surrogate or a value past the end of
    // Unicode, so only its range is narrowed. E0 80 80 fails at its second byte because 80 is
    // below A0.
    uint8_t low = 0x80, high = 0xBF;  // the range allowed for the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        // A stray continuation byte (80..BF), C0 and C1, which could only start overlong forms,
        // and F5..FF can't begin a character.
        return false;
    }
    for (size_t i = 1; i <= need; ++i) {
        if (pos + i >= text.size()) return false;
        const uint8_t b = byte(pos + i);
        const uint8_t lo = i == 1 ? low : 0x80;
        const uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return false;
        c = (c << 6) | (b & 0x3F);
        // The length grows only after a byte is accepted. E2 82 41 therefore fails with length 2,
        // and the 41 is decoded next as an "A" rather than lost.
        length = i + 1;
    }
    return true;
}

}  // namespace

std::string MacRomanToUtf8(std::string_view macRoman) {
    std::string out;
    // This is only a starting size: an upper byte takes two or three bytes in UTF-8, and the
    // string grows as needed.
    out.reserve(macRoman.size());
    for (char ch : macRoman) {
        const auto b = static_cast<uint8_t>(ch);
        AppendUtf8(out, b < 0x80 ? char32_t{b} : kHighHalf[b - 0x80]);
    }
    return out;
}

std::string Utf8ToMacRoman(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t c = 0;
        size_t length = 0;
        if (!DecodeOne(utf8, pos, c, length)) {
            out += static_cast<char>(kReplacement);
            pos += length;
            continue;
        }
        pos += length;
        // The mark is only looked at here; `pos` moves past it when a composed letter exists. "e"
        // with U+0301 gives the single byte 0x8E, while "x" with U+0301 gives "x" now and "?" for
        // the mark on the next round. A broken sequence after the letter is likewise left for the
        // next round.
        if (c < 0x80 && pos < utf8.size()) {
            // A decomposed accented letter: the letter, then a combining mark.
            char32_t mark = 0;
            size_t markLength = 0;
            if (DecodeOne(utf8, pos, mark, markLength) && mark >= 0x0300 && mark <= 0x036F) {
                if (const uint8_t composed = Compose(c, mark)) {
                    out += static_cast<char>(composed);
                    pos += markLength;
                    continue;
                }
            }
        }
        out += static_cast<char>(ToMacRoman(c));
    }
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        size_t length = 0;
        if (!DecodeOne(bytes, pos, c, length)) return false;
        pos += length;
    }
    return true;
}

std::string TextFileToMacRoman(std::string_view fileBytes) {
    if (!IsValidUtf8(fileBytes)) return std::string(fileBytes);
    // The mark has to go before the conversion, since U+FEFF has no Mac OS Roman byte and would
    // show up as a leading "?".
    if (fileBytes.starts_with("\xEF\xBB\xBF")) fileBytes.remove_prefix(3);
    return Utf8ToMacRoman(fileBytes);
}

std::string LineFeedsToReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The pair is taken as one line end, so "a\r\nb" becomes "a\rb" and not "a\r\rb". The
        // bounds test comes first, so a "\r" at the very end is simply copied.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '\r';
            ++i;
        } else {
            out += text[i] == '\n' ? '\r' : text[i];
        }
    }
    return out;
}

std::string ReturnsToLineFeeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "\n" straight after the "\r" is swallowed with it. "\r\r\n" is thus two line ends and
        // becomes "\n\n"; a "\n" on its own passes through unchanged.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace UMacRoman
