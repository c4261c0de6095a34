// How the ban list of the options window reads a typed address. (Numbers, tracker addresses
// and the other rules of saving are persistence/UOptionRules.h, shared with corvane-admin.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace UOptionsText {

// "a.b.c.d": each of the first three parts 1 to 3 characters before its dot, the last part
// the rest of the text; a part's leading zeros are skipped and the rest read as a number
// (UOptionRules::ReadNumber, as the General tab reads its fields) that must be 0 to 255.
// Returns the address as a << 24 | b << 16 | c << 8 | d, or nothing when the text is not
// such an address.
std::optional<uint32_t> ParseAddress(std::string_view text);

}  // namespace UOptionsText
