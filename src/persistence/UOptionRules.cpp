/*
 * Turns typed text into the values the preferences store and applies the rules that span several
 * fields before a save. Callers read a number with ReadNumber and pass the wide result on to the
 * port and limit functions. StoreTracker and FinishSave change the caller's records in place,
 * while the others only return a result.
 */
#include "persistence/UOptionRules.h"

#include <cerrno>
#include <cstdlib>

namespace UOptionRules {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

SNumberText ReadNumber(std::string_view text) {
    SNumberText out;
    bool cut = text.size() > kNumberFieldMax;
    // The copy supplies the terminating null that strtoll needs. "0x1F" reads as 31 and "017" as
    // 15; "80 x" gives 80 with digits set but whole false.
    std::string field(text.substr(0, kNumberFieldMax));
    // strtol's own rules are exactly the literal rules above (base 0), and its leading
    // white space is the blanks.
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 0);
    out.value = value;
    out.digits = end != begin;
    const char* rest = end;
    while (*rest != '\0' && IsBlank(*rest)) ++rest;
    out.whole = out.digits && *rest == '\0' && !cut;
    return out;
}

// Keeps only the low 16 bits, so 65616 would become 80. PortProblem therefore has to see the wide
// value first.
uint16_t PortFrom(int64_t value) { return static_cast<uint16_t>(value); }

std::string PortProblem(int64_t value) {
    if (value >= 1 && value <= kMaxControlPort) return {};
    return std::to_string(value) + " is not a port: the control port is 1 to " +
           std::to_string(kMaxControlPort) + " (transfers use the next one)";
}

uint16_t DownloadLimitFrom(int64_t value) {
    // The limit is narrowed before its sign is tested: 40000 is -25536 as a signed 16-bit number
    // and becomes 1.
    auto kept = static_cast<uint16_t>(value);
    return static_cast<int16_t>(kept) <= 0 ? uint16_t{1} : kept;
}

std::string CleanAddress(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) ++start;
    std::string out;
    // Only a space or tab ends the address; a line break inside it becomes 'x'. A tab followed by
    // "ab\ncd ef" gives "abxcd".
    for (size_t i = start; i < text.size() && !IsBlank(text[i]) && out.size() < kTrackerAddressMax;
         ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c > 0x20 && c < 0x7F ? static_cast<char>(c) : 'x');
    }
    return out;
}

void StoreTracker(STrackerEntry& entry, std::string_view address, std::string_view login,
                  std::string_view password) {
    entry.address = CleanAddress(address);
    entry.login = std::string(login.substr(0, kTrackerLoginMax));
    entry.password = std::string(password.substr(0, kTrackerPasswordMax));
    // Must come after the address is stored, since the port is derived from it.
    UPreferences::UpdateTrackerPort(entry);
}

bool AnyTrackerAddress(const SPreferences& prefs) {
    for (const STrackerEntry& entry : prefs.trackers)
        if (!entry.address.empty()) return true;
    return false;
}

bool FinishSave(SPreferences& prefs) {
    prefs.options &= kSavedOptionBits;
    for (STrackerEntry& entry : prefs.trackers) UPreferences::UpdateTrackerPort(entry);
    // Read after the mask and before the rule below, so the result reports only a switch-off made
    // by that rule.
    bool wasOn = (prefs.options & kOptionAnnounce) != 0;
    if (!AnyTrackerAddress(prefs) || prefs.serverName.empty())
        prefs.options &= ~uint32_t{kOptionAnnounce};
    return wasOn && !(prefs.options & kOptionAnnounce);
}

}  // namespace UOptionRules
