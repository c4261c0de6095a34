#include "console/UOptionsText.h"

#include <cctype>

namespace UOptionsText {

namespace {

constexpr size_t kNumberChars = 31;
constexpr size_t kTrackerAddressMax = 255;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The literal's value, with the number of digits read. The value wraps at 32 bits while being
// read; only its low 16 bits are ever kept.
struct SLiteral {
    uint32_t value = 0;
    bool negative = false;
    size_t digits = 0;
};

SLiteral ReadLiteral(std::string_view text) {
    SLiteral lit;
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) lit.negative = text[i++] == '-';
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        i + 2 < text.size() && DigitValue(text[i + 2]) < 16) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        base = 8;
    }
    for (; i < text.size(); ++i) {
        int d = DigitValue(text[i]);
        if (d >= base) break;
        lit.value = lit.value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        ++lit.digits;
    }
    return lit;
}

}  // namespace

uint16_t ReadNumber(std::string_view text) {
    SLiteral lit = ReadLiteral(text.substr(0, kNumberChars));
    uint32_t value = lit.negative ? 0u - lit.value : lit.value;
    return static_cast<uint16_t>(value);
}

uint16_t ReadLimit(std::string_view text) {
    uint16_t value = ReadNumber(text);
    return static_cast<int16_t>(value) <= 0 ? 1 : value;
}

std::optional<uint32_t> ParseAddress(std::string_view text) {
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        std::string_view piece;
        if (part < 3) {
            size_t dot = text.find('.');
            if (dot == std::string_view::npos || dot < 1 || dot > 3) return std::nullopt;
            piece = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        } else {
            piece = text;
        }
        while (!piece.empty() && piece.front() == '0') piece.remove_prefix(1);
        // The whole value is checked, not its 16-bit remainder: "256" and "65792" are both
        // out of range.
        SLiteral lit = ReadLiteral(piece.substr(0, kNumberChars));
        if (lit.negative && lit.value != 0) return std::nullopt;
        if (lit.value > 255 || lit.digits > 3) return std::nullopt;
        address = address << 8 | lit.value;
    }
    return address;
}

std::string CleanTrackerAddress(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    std::string out;
    for (; i < text.size() && !IsBlank(text[i]) && out.size() < kTrackerAddressMax; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c < 128 && std::isgraph(c) ? static_cast<char>(c) : 'x');
    }
    return out;
}

}  // namespace UOptionsText
