// How the options window reads what the operator typed: numbers written like integer
// literals, dotted IPv4 addresses for the ban list, and tracker addresses cleaned of anything
// that cannot travel in an announcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace UOptionsText {

// The first 31 characters read like an integer literal: leading blanks skipped, an optional
// sign, then hexadecimal after "0x" or "0X", octal after a leading 0, decimal otherwise;
// reading stops at the first character that does not belong; no digits give 0. The result is
// kept as 16 bits ("0x1F" 31, "010" 8, "70000" 4464, "-1" 65535).
uint16_t ReadNumber(std::string_view text);

// A download limit: the number, with 0 or less (as a signed 16-bit number) becoming 1.
uint16_t ReadLimit(std::string_view text);

// "a.b.c.d": each of the first three parts 1 to 3 characters before its dot, the last part
// the rest of the text; a part's leading zeros are skipped and the rest read as a number
// (ReadNumber) that must be 0 to 255. Returns the address as a.b.c.d = a << 24 | ... | d, or
// nothing when the text is not such an address.
std::optional<uint32_t> ParseAddress(std::string_view text);

// A tracker address as stored: leading blanks skipped, the text ends at the next blank, every
// character other than a printable ASCII letter, digit or punctuation mark becomes "x", and at
// most 255 characters are kept.
std::string CleanTrackerAddress(std::string_view text);

}  // namespace UOptionsText
