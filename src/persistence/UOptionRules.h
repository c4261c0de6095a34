// The rules that saving the options applies to the settings, whoever edits them: the options
// window of the console and `corvane-admin prefs set` both store what the operator typed
// through these, so a setting means the same whichever way it was made.
//
// Numbers are read from text like an integer literal; tracker addresses and the banner
// address are cleaned so that a stray blank or control character cannot reach the name
// resolver; a tracker's port is derived from its address; and announcing stays on only while
// there is something to announce (a server name) and somewhere to announce it (an address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "persistence/UPreferences.h"

namespace UOptionRules {

// A number field holds at most this many characters that count.
inline constexpr size_t kNumberFieldMax = 31;
// Option bits that a save keeps; every higher bit becomes 0.
inline constexpr uint32_t kSavedOptionBits = 0xFF;

// A number as read from the first kNumberFieldMax characters of a text: leading blanks
// skipped, an optional sign, then hexadecimal after "0x" or "0X", octal after a leading 0,
// decimal otherwise; reading stops at the first character that does not belong.
struct SNumberText {
    int64_t value = 0;    // 0 when the text has no digits
    bool digits = false;  // any digit was read
    bool whole = false;   // nothing but blanks follows the number (and it fit in 31 characters)
};
SNumberText ReadNumber(std::string_view text);

// The stored forms, kept as 16-bit values: the port as it is (0 stays 0 here; reading the
// file makes it 5500), a download limit that is 0 or negative as a signed 16-bit number
// becomes 1.
uint16_t PortFrom(int64_t value);

// The highest control port: its transfer port, the next one, must be a port too.
inline constexpr int64_t kMaxControlPort = 65534;

// Why a typed control port cannot be saved ("... is not a port ..."), or empty when it is one
// (1 to kMaxControlPort). Both the options window and corvane-admin refuse such a value.
std::string PortProblem(int64_t value);
uint16_t DownloadLimitFrom(int64_t value);

// The clean-up of an address typed for a tracker or the banner: leading blanks skipped, the
// text ends at the next blank, every character other than a printable ASCII letter, digit or
// punctuation mark becomes 'x', and at most 255 characters are kept.
std::string CleanAddress(std::string_view text);

// Stores a tracker row: the address cleaned, the login and password cut to 31 characters,
// the port derived from the address.
void StoreTracker(STrackerEntry& entry, std::string_view address, std::string_view login,
                  std::string_view password);

// True when some tracker has an address.
bool AnyTrackerAddress(const SPreferences& prefs);

// The last steps of a save before the file is written: bits above 7 cleared, every tracker's
// port derived again, and announcing switched off when no tracker has an address or the
// server name is empty. Returns true when it switched announcing off.
bool FinishSave(SPreferences& prefs);

}  // namespace UOptionRules
