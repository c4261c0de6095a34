/*
 * Interprets printf-like formats over typed arguments, and also formats numbers and sizes, parses
 * integers, rewrites bytes in place and measures edit distance. FormatList walks the format once:
 * a directive is gathered into an SDirective, its arguments come in order from an SArgCursor, and
 * the Emit functions send the result through one SWriter. When the buffer is full, false travels
 * back up and the call ends with the bytes written so far. Functions that fill a caller's buffer
 * return a length and add no terminating zero. No state is kept between calls.
 */
#include "support/UText.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace UText {
namespace {

using EKind = SFormatArg::EKind;

// Widths and precisions beyond this are taken as this; the capacity ends the output long before.
constexpr int64_t kMaxField = 0x7FFFFFFF;
// The longest text a length-prefixed string can stand for.
constexpr size_t kMaxPString = 255;

// Stands in for an argument past the end of the list; static storage lets Next() return a
// reference to it.
constexpr SFormatArg kMissing{};

// Output with the capacity check before every byte. A false return means the capacity is
// reached: the caller returns at once with `count`.
struct SWriter {
    uint8_t* out;
    size_t capacity;
    size_t count = 0;

    bool Put(uint8_t c) {
        if (count >= capacity) return false;
        out[count++] = c;
        return true;
    }
    // A negative count writes nothing and succeeds, so callers pass width minus length without
    // checking its sign.
    bool Repeat(uint8_t c, int64_t times) {
        for (int64_t i = 0; i < times; ++i) {
            if (!Put(c)) return false;
        }
        return true;
    }
    bool Bytes(const uint8_t* p, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            if (!Put(p[i])) return false;
        }
        return true;
    }
};

struct SArgCursor {
    std::span<const SFormatArg> args;
    size_t next = 0;

    const SFormatArg& Next() { return next < args.size() ? args[next++] : kMissing; }
    // The next argument as a 32-bit word; anything but an integer counts as 0.
    uint32_t NextWord() {
        const SFormatArg& a = Next();
        return a.kind == EKind::kInteger ? a.word : 0;
    }
};

// Width and precision are held in 64 bits so that the subtractions in the Emit functions cannot
// overflow.
struct SDirective {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    bool half = false;
    int64_t width = 0;
    int64_t precision = -1;  // -1: none
};

// The width never shortens the text. For "%-5s" and "abc", pad is 2 and the spaces follow the
// text.
bool EmitPadded(SWriter& w, const SDirective& d, const uint8_t* text, size_t length) {
    const int64_t pad = d.width - static_cast<int64_t>(length);
    if (!d.left && !w.Repeat(' ', pad)) return false;
    if (!w.Bytes(text, length)) return false;
    if (d.left && !w.Repeat(' ', pad)) return false;
    return true;
}

// An integer conversion: prefix (sign or "0x"), leading zeros, digits, padded to the width.
bool EmitNumber(SWriter& w, const SDirective& d, uint32_t magnitude, unsigned base, bool upper,
                const char* prefix) {
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Filled lowest digit first. The longest case is 32 bits in octal, 11 digits.
    uint8_t digits[16];
    size_t digitCount = 0;
    // With precision 0 the value 0 has no digits at all, so "%.0d" of 0 leaves just the sign, if
    // any, and the padding.
    if (!(d.precision == 0 && magnitude == 0)) {
        do {
            digits[digitCount++] = static_cast<uint8_t>(digitSet[magnitude % base]);
            magnitude /= base;
        } while (magnitude != 0);
    }
    const size_t prefixLength = std::strlen(prefix);

    // An explicit precision overrides the "0" flag. Without one, zero filling takes the width less
    // the prefix, so the sign stays in front: "%05d" of -42 gives minDigits 4, zeros 2 and
    // "-0042".
    int64_t minDigits = 1;
    if (d.precision >= 0) {
        minDigits = d.precision;
    } else if (d.zero) {
        minDigits = d.width - static_cast<int64_t>(prefixLength);
        if (minDigits < 1) minDigits = 1;
    }
    int64_t zeros = minDigits - static_cast<int64_t>(digitCount);
    if (zeros < 0) zeros = 0;
    // "%#o" shows a leading 0 unless the digits already start with one.
    if (base == 8 && d.alt && zeros == 0 && (digitCount == 0 || digits[digitCount - 1] != '0')) {
        zeros = 1;
    }

    const int64_t total =
        static_cast<int64_t>(prefixLength) + zeros + static_cast<int64_t>(digitCount);
    // Spaces go outside the prefix, zeros between prefix and digits: "%6.3d" of -7 is two spaces,
    // then "-007".
    const int64_t pad = d.width - total;
    if (!d.left && !w.Repeat(' ', pad)) return false;
    if (!w.Bytes(reinterpret_cast<const uint8_t*>(prefix), prefixLength)) return false;
    if (!w.Repeat('0', zeros)) return false;
    for (size_t i = digitCount; i > 0; --i) {
        if (!w.Put(digits[i - 1])) return false;
    }
    if (d.left && !w.Repeat(' ', pad)) return false;
    return true;
}

// The bytes a %s or %#s argument stands for, before the precision cut.
bool StringBytes(const SFormatArg& a, bool alt, int64_t precision, const uint8_t*& text,
                 size_t& length) {
    // Set before anything can fail: the %s branch ignores the result and prints these, so an
    // unusable argument comes out as padding alone.
    text = nullptr;
    length = 0;
    size_t limit = SIZE_MAX;
    if (precision >= 0 && static_cast<uint64_t>(precision) < limit) {
        limit = static_cast<size_t>(precision);
    }
    switch (a.kind) {
        case EKind::kText:
            if (a.ptr == nullptr) return false;
            text = static_cast<const uint8_t*>(a.ptr);
            // Never read past what may be printed: a 4-byte code need not be terminated.
            if (alt && limit > kMaxPString) limit = kMaxPString;
            length = strnlen(reinterpret_cast<const char*>(text), limit);
            return true;
        case EKind::kPString:
            // A length-prefixed string prints its bytes with or without "#": the length byte is
            // the only bound known.
            if (a.ptr == nullptr) return false;
            text = static_cast<const uint8_t*>(a.ptr);
            // The precision may still cut this below: a length byte of 5 under "%.3s" gives 3
            // bytes.
            length = text[0];
            ++text;
            break;
        case EKind::kCounted:
            text = static_cast<const uint8_t*>(a.ptr);
            length = a.size;
            if (alt && length > kMaxPString) length = kMaxPString;
            break;
        default:
            return false;
    }
    if (length > limit) length = limit;
    return true;
}

// The argument's kind sets how many bytes are stored; "h" just narrows the value, so a count of
// 65537 under "%hn" stores 1. memcpy puts no alignment demand on the target. Arguments of other
// kinds store nothing.
void StoreCount(const SFormatArg& a, size_t count, bool half) {
    uint32_t value = static_cast<uint32_t>(count);
    if (half) value = static_cast<uint16_t>(value);
    if (a.kind == EKind::kCount16 && a.ptr != nullptr) {
        const uint16_t v16 = static_cast<uint16_t>(value);
        std::memcpy(const_cast<void*>(a.ptr), &v16, sizeof v16);
    } else if (a.kind == EKind::kCount32 && a.ptr != nullptr) {
        std::memcpy(const_cast<void*>(a.ptr), &value, sizeof value);
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Moves f past the digits and gives 0 when there are none, so "%.s" has precision 0. Clamping
// after each digit keeps the next multiplication by 10 well inside 64 bits.
int64_t ReadDigits(const char*& f) {
    int64_t value = 0;
    while (IsDigit(*f)) {
        value = value * 10 + (*f - '0');
        if (value > kMaxField) value = kMaxField;
        ++f;
    }
    return value;
}

}  // namespace

// Returns the bytes written, not the length the full text would have had, so a result equal to
// capacity may have been cut. A null format or destination gives 0.
size_t FormatList(void* dest, size_t capacity, const char* format,
                  std::span<const SFormatArg> args) {
    SWriter w{static_cast<uint8_t*>(dest), dest == nullptr ? 0 : capacity};
    if (format == nullptr) return 0;
    SArgCursor cursor{args};
    const char* f = format;

    while (*f != '\0') {
        if (*f != '%') {
            if (!w.Put(static_cast<uint8_t>(*f))) return w.count;
            ++f;
            continue;
        }
        ++f;

        SDirective d;
        // Flags may come in any order and repeat. At the first other character, continue skips the
        // advance so that it is left for the width.
        for (bool more = true; more;) {
            switch (*f) {
                case '-':
                    d.left = true;
                    break;
                case '+':
                    d.plus = true;
                    break;
                case ' ':
                    d.space = true;
                    break;
                case '#':
                    d.alt = true;
                    break;
                case '0':
                    d.zero = true;
                    break;
                default:
                    more = false;
                    continue;
            }
            ++f;
        }
        if (*f == '*') {
            ++f;
            // A negative width argument means left alignment: -8 acts like "-" with width 8. The
            // 64-bit v lets -2147483648 be negated.
            const int64_t v = static_cast<int32_t>(cursor.NextWord());
            if (v < 0) {
                d.left = true;
                d.width = -v;
            } else {
                d.width = v;
            }
        } else {
            d.width = ReadDigits(f);
        }
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                ++f;
                const int64_t v = static_cast<int32_t>(cursor.NextWord());
                d.precision = v < 0 ? -1 : v;
            } else {
                d.precision = ReadDigits(f);
            }
        }
        // One size letter is taken; a second, as in "%lld", is read as the conversion and ends the
        // output. "l" changes nothing, since integer arguments are 32-bit words.
        if (*f == 'h') {
            d.half = true;
            ++f;
        } else if (*f == 'l' || *f == 'L') {
            ++f;
        }
        // Zero filling would use up the width and leave no spaces to put on the right.
        if (d.left) d.zero = false;

        const char conversion = *f;
        // A format that ends inside a directive stops here, before f can step past the terminating
        // zero.
        if (conversion == '\0') return w.count;
        ++f;

        bool ok = true;
        switch (conversion) {
            case 'd':
            case 'i': {
                uint32_t word = cursor.NextWord();
                // With "h" the low 16 bits are read as signed: 0xFFFF prints -1.
                const int64_t v = d.half ? static_cast<int16_t>(word) : static_cast<int32_t>(word);
                const char* sign = v < 0 ? "-" : d.plus ? "+" : d.space ? " " : "";
                ok = EmitNumber(w, d, static_cast<uint32_t>(v < 0 ? -v : v), 10, false, sign);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                uint32_t v = cursor.NextWord();
                if (d.half) v = static_cast<uint16_t>(v);
                const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
                const char* prefix = "";
                // The prefix is written for 0 as well: "%#x" of 0 gives "0x0".
                if (d.alt && conversion == 'x') prefix = "0x";
                if (d.alt && conversion == 'X') prefix = "0X";
                ok = EmitNumber(w, d, v, base, conversion == 'X', prefix);
                break;
            }
            case 'p': {
                // Shown as eight uppercase hex digits whatever the value; of a wider pointer the
                // low 32 bits remain.
                const SFormatArg& a = cursor.Next();
                uint32_t v = 0;
                if (a.kind == EKind::kInteger) {
                    v = a.word;
                } else {
                    v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.ptr));
                }
                uint8_t text[8];
                for (int i = 7; i >= 0; --i) {
                    text[i] = static_cast<uint8_t>("0123456789ABCDEF"[v & 0xF]);
                    v >>= 4;
                }
                ok = EmitPadded(w, d, text, sizeof text);
                break;
            }
            case 'c': {
                const SFormatArg& a = cursor.Next();
                const uint8_t c = static_cast<uint8_t>(a.word);
                ok = EmitPadded(w, d, &c, a.kind == EKind::kInteger ? 1 : 0);
                break;
            }
            case 's': {
                const uint8_t* text = nullptr;
                size_t length = 0;
                StringBytes(cursor.Next(), d.alt, d.precision, text, length);
                ok = EmitPadded(w, d, text, length);
                break;
            }
            case 'n':
                StoreCount(cursor.Next(), w.count, d.half);
                break;
            case '%':
                ok = w.Put('%');
                break;
            default:
                // Not a conversion of this formatter: the result is what is written so far.
                return w.count;
        }
        if (!ok) return w.count;
    }
    return w.count;
}

std::string FormatStringList(size_t capacity, const char* format,
                             std::span<const SFormatArg> args) {
    std::string out(capacity, '\0');
    out.resize(FormatList(out.data(), out.size(), format, args));
    return out;
}

// A result longer than capacity loses its right end: 1234567 with separators into 4 bytes gives
// "1,23".
size_t FormatNumber(void* dest, size_t capacity, int32_t value, bool withSeparators) {
    // Built from the right: at most 10 digits, 3 separators and a sign.
    char text[16];
    size_t start = sizeof text;
    // Unsigned subtraction gives 2147483648 for INT32_MIN, which has no positive int32_t.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    int group = 0;
    do {
        // The comma is written just before a fourth digit, so none leads the number: 123 stays
        // "123", 1234 becomes "1,234".
        if (withSeparators && group == 3) {
            text[--start] = ',';
            group = 0;
        }
        text[--start] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
        ++group;
    } while (magnitude != 0);
    if (value < 0) text[--start] = '-';

    size_t length = sizeof text - start;
    if (dest == nullptr) return 0;
    if (length > capacity) length = capacity;
    std::memcpy(dest, text + start, length);
    return length;
}

// Fractions are cut, not rounded: 2047 gives "1K", or "1.9K" with kSizeKTenths. Below 1024 the
// count is printed without a unit unless kSizeLessThan1K is set.
size_t FormatSize(uint64_t byteCount, void* dest, uint32_t flags, size_t capacity) {
    constexpr uint64_t kKilo = 1024;
    constexpr uint64_t kMega = 1024 * 1024;
    char text[kFormatSizeMax];
    size_t length = 0;
    auto appendDecimal = [&](uint64_t v) {
        // Digits come out lowest first, so they are collected here and copied in reverse. 64 bits
        // need at most 20.
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) text[length++] = digits[--n];
    };

    if (byteCount == 0) {
        text[length++] = '0';
        text[length++] = 'K';
    } else if (byteCount < kKilo) {
        if (flags & kSizeLessThan1K) {
            // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a counted buffer, not a C string
            std::memcpy(text, "<1K", 3);
            length = 3;
        } else {
            appendDecimal(byteCount);
        }
    } else if (byteCount < kMega) {
        appendDecimal(byteCount / kKilo);
        // The divisor is just over a tenth of 1024, which keeps the result to one digit: 1023 /
        // 103 is 9, where 102 would give 10.
        const uint64_t tenths = (byteCount % kKilo) / 103;
        if ((flags & kSizeKTenths) && tenths != 0 && byteCount < 10 * kKilo) {
            text[length++] = '.';
            text[length++] = static_cast<char>('0' + tenths);
        }
        text[length++] = 'K';
    } else {
        appendDecimal(byteCount / kMega);
        // Likewise just over a tenth of 1048576: the largest remainder, 1048575, still gives 9.
        // These tenths need no flag.
        const uint64_t tenths = (byteCount % kMega) / 104858;
        if (tenths != 0) {
            text[length++] = '.';
            text[length++] = static_cast<char>('0' + tenths);
        }
        text[length++] = 'M';
    }

    if (dest == nullptr) return 0;
    if (length > capacity) length = capacity;
    std::memcpy(dest, text, length);
    return length;
}

std::string FormatSizeString(uint64_t byteCount, uint32_t flags) {
    char text[kFormatSizeMax];
    return std::string(text, FormatSize(byteCount, text, flags, sizeof text));
}

// Reads as strtol does: leading white space is skipped and reading stops at the first character
// that doesn't fit. Null text, text without a number and a base outside 0 and 2 to 36 give 0.
int32_t ParseNumber(const void* text, size_t length, int base) {
    char buffer[64];
    if (text == nullptr) length = 0;
    // The input need not be terminated, so it is copied and closed with a zero; characters past
    // the 63rd are ignored.
    if (length > sizeof buffer - 1) length = sizeof buffer - 1;
    if (length > 0) std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    if (base != 0 && (base < 2 || base > 36)) return 0;
    const long value = std::strtol(buffer, nullptr, base);
    // Where long has 64 bits the value can lie outside int32_t: "3000000000" gives 2147483647.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Changes ASCII letters alone; accented Mac OS Roman letters, from 128 up, stay as they are.
void LowerCase(void* text, size_t length) {
    if (text == nullptr) return;
    auto* p = static_cast<uint8_t*>(text);
    for (size_t i = 0; i < length; ++i) {
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<uint8_t>(p[i] + ('a' - 'A'));
    }
}

// Bytes from 127 up are replaced along with those below 32, so accented Mac OS Roman letters go
// too. Bytes 9 to 13 (tab to carriage return) survive unless kMaskLineControls is set.
void MaskControlChars(void* text, size_t length, uint8_t replacement, uint32_t flags) {
    if (text == nullptr) return;
    auto* p = static_cast<uint8_t*>(text);
    const bool maskLineControls = (flags & kMaskLineControls) != 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = p[i];
        if (c >= 32 && c <= 126) continue;
        if (!maskLineControls && c >= 9 && c <= 13) continue;
        p[i] = replacement;
    }
}

// Counts the fewest single-byte insertions, deletions and substitutions that turn a into b. One
// row of the table is kept, so memory grows with b alone, time with the product of both lengths.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // Here row[j] still holds the previous row's value, row[j - 1] is already this row's,
            // and diagonal is the previous row's j - 1. For "ab" and "b" the last step is min(2,
            // 3, 1 + 0) = 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace UText
