// UText: the bounded printf-like formatter every log line and every message text is built with,
// and the small text utilities that go with it.
//
// Format directive: "%" [flags] [width] [.precision] [h|l|L] conversion.
//   flags      "-" left-justify, "+" / " " before a non-negative signed number, "#" alternate
//              form, "0" pad numbers with zeros up to the width ("-" cancels "0").
//   width      digits, or "*" taking the next argument (negative: "-" and the absolute value).
//   precision  "." then digits (none: 0), or "*" from the next argument (negative: none).
//   length     "h": the argument is 16 bits (truncated, sign-extended for d/i); "l", "L" are
//              accepted and change nothing: every integer argument is one 32-bit word.
//   conversion d i u o x X p c s n %. Any other character (including the end of the format
//              in the middle of a directive) ends the formatting at once.
//
// "%#s" takes a length-prefixed string (a length byte followed by the bytes), the server's usual
// text form. "%p" prints exactly 8 upper-case hexadecimal digits (the low 32 bits).
//
// Arguments are UText::SFormatArg values made implicitly from:
//   integers and enums      one 32-bit word (wider values keep their low 32 bits)
//   const char*             a zero-terminated text (null prints nothing)
//   const unsigned char*    a length-prefixed string (for %#s)
//   std::string_view,       a counted text: %s prints all of it, %#s stands for the
//   const std::string&      length-prefixed string of its first min(size, 255) bytes
//   const void*             a pointer (for %p)
//   int16_t*, int32_t*,     where %n stores the count written so far
//   uint16_t*, uint32_t*
// The wrong kind of argument is harmless: a number where a text is expected prints nothing, a
// text or pointer where a number is expected counts as 0, and a missing argument counts as 0 or
// as an empty text. Only %p shows an address.
//
// The formatter writes at most `capacity` bytes, never a terminator, and allocates nothing.
// When the output reaches capacity it stops at once, even inside a directive, so a cut result is
// exactly `capacity` bytes long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace UText {

struct SFormatArg {
    enum class EKind : uint8_t {
        kNone,     // missing argument
        kInteger,  // `word`
        kText,     // `ptr`: zero-terminated text or null
        kPString,  // `ptr`: length byte then bytes, or null
        kCounted,  // `ptr`, `size`: counted text
        kPointer,  // `ptr`: any pointer, for %p
        kCount16,  // `ptr`: 16-bit integer for %n
        kCount32,  // `ptr`: 32-bit integer for %n
    };

    EKind kind = EKind::kNone;
    uint32_t word = 0;
    const void* ptr = nullptr;
    size_t size = 0;

    constexpr SFormatArg() = default;

    template <typename T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>) constexpr SFormatArg(T value)
        : kind(EKind::kInteger), word(ToWord(value)) {}

    constexpr SFormatArg(const char* text) : kind(EKind::kText), ptr(text) {}
    constexpr SFormatArg(const unsigned char* pstring) : kind(EKind::kPString), ptr(pstring) {}
    constexpr SFormatArg(std::string_view text)
        : kind(EKind::kCounted), ptr(text.data()), size(text.size()) {}
    SFormatArg(const std::string& text)
        : kind(EKind::kCounted), ptr(text.data()), size(text.size()) {}
    constexpr SFormatArg(const void* pointer) : kind(EKind::kPointer), ptr(pointer) {}
    constexpr SFormatArg(std::nullptr_t) : kind(EKind::kPointer) {}
    constexpr SFormatArg(int16_t* count) : kind(EKind::kCount16), ptr(count) {}
    constexpr SFormatArg(uint16_t* count) : kind(EKind::kCount16), ptr(count) {}
    constexpr SFormatArg(int32_t* count) : kind(EKind::kCount32), ptr(count) {}
    constexpr SFormatArg(uint32_t* count) : kind(EKind::kCount32), ptr(count) {}

private:
    template <typename T>
    static constexpr uint32_t ToWord(T value) {
        if constexpr (std::is_enum_v<T>) {
            return static_cast<uint32_t>(static_cast<std::underlying_type_t<T>>(value));
        } else {
            return static_cast<uint32_t>(value);
        }
    }
};

// Formats into dest; returns the number of bytes written (<= capacity, no terminator).
// A null format writes nothing.
size_t FormatList(void* dest, size_t capacity, const char* format,
                  std::span<const SFormatArg> args);

template <typename... Args>
size_t Format(void* dest, size_t capacity, const char* format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatList(dest, capacity, format, {});
    } else {
        const SFormatArg list[] = {SFormatArg(args)...};
        return FormatList(dest, capacity, format, list);
    }
}

// The same into a new string of at most `capacity` bytes.
std::string FormatStringList(size_t capacity, const char* format, std::span<const SFormatArg> args);

template <typename... Args>
std::string FormatString(size_t capacity, const char* format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return FormatStringList(capacity, format, {});
    } else {
        const SFormatArg list[] = {SFormatArg(args)...};
        return FormatStringList(capacity, format, list);
    }
}

// Decimal text of value, "-" for negatives; with separators a "," between every group of three
// digits from the right (1,234,567). Cut to capacity; returns the bytes written.
size_t FormatNumber(void* dest, size_t capacity, int32_t value, bool withSeparators);

// Flags of FormatSize.
inline constexpr uint32_t kSizeLessThan1K = 1;  // below 1024 bytes: "<1K" instead of the count
inline constexpr uint32_t kSizeKTenths = 2;     // below 10 K: a tenths digit ("1.4K")
// The longest text FormatSize writes (a 64-bit count in M with a tenths digit).
inline constexpr size_t kFormatSizeMax = 24;

// A byte count in the short form of listings and statistics: "0K" for 0; below 1024 the count
// (or "<1K"); below 1 M whole kibibytes ("1K", "1.4K" with kSizeKTenths below 10 K); from 1 M
// on whole mebibytes with a tenths digit when it is not 0 ("1.4M", "2M").
// Writes at most `capacity` bytes (kFormatSizeMax is always enough); returns the bytes written.
size_t FormatSize(uint64_t byteCount, void* dest, uint32_t flags, size_t capacity = kFormatSizeMax);
std::string FormatSizeString(uint64_t byteCount, uint32_t flags);

// Reads at most the first 63 bytes of text like strtol with that base (0: C prefixes), clamped
// to the 32-bit range. Leading spaces and a sign are allowed; no digits gives 0.
int32_t ParseNumber(const void* text, size_t length, int base);
inline int32_t ParseNumber(std::string_view text, int base) {
    return ParseNumber(text.data(), text.size(), base);
}

// A to Z become a to z in place; no other byte changes (Mac OS Roman letters stay as they are).
void LowerCase(void* text, size_t length);
inline void LowerCase(std::string& text) { LowerCase(text.data(), text.size()); }

// Flag of MaskControlChars: mask tab, line feed, vertical tab, form feed and return as well.
inline constexpr uint32_t kMaskLineControls = 1;

// Replaces in place every byte outside 32..126 by `replacement`; bytes 9..13 are kept unless
// kMaskLineControls is given.
void MaskControlChars(void* text, size_t length, uint8_t replacement, uint32_t flags);
inline void MaskControlChars(std::string& text, uint8_t replacement, uint32_t flags) {
    MaskControlChars(text.data(), text.size(), replacement, flags);
}

// The number of single-byte insertions, deletions and substitutions that turn a into b (the
// tools' "did you mean" suggestions).
size_t EditDistance(std::string_view a, std::string_view b);

// The hook for developer diagnostics. The server writes nothing.
inline void DebugTrace(const char*) {}
template <typename... Args>
inline void DebugTrace(const char*, const Args&...) {}

}  // namespace UText
