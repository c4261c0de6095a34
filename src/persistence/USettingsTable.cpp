/*
 * Holds the fixed table of server settings and checks typed values against it. A caller finds a
 * row by key and passes it with the value to Check, which picks the rules by the row's kind, tests
 * the row's limits and answers with an empty text or the reason for refusal. An accepted value can
 * also be returned in a normal form, so that different spellings of one setting end up alike. The
 * table is constant and the functions keep no state, so calls need no order.
 */
#include "persistence/USettingsTable.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "net/SNetAddress.h"

namespace USettingsTable {

namespace {

using enum EKind;

// A row's last two numbers depend on its kind: the value range for numbers, seconds for durations,
// and for texts, paths and lists the second is a limit in bytes. Flags and addresses use neither.
constexpr uint64_t kPathMax = 1023;
// Applies to the whole comma-separated value, not to one entry.
constexpr uint64_t kListMax = 1023;

// New settings go here, grouped by what they serve.
constexpr std::array kRows = {
    // Where the server listens, and what it tells its clients when it is stopped.
    SRow{"bind", kAddress, "0.0.0.0", 0, 0,
         "the address the control and transfer ports listen on (0.0.0.0: every address)"},
    SRow{"quit-message", kText, "The server is shutting down.", 0, 255,
         "the message connected clients get when the server is stopped (SIGTERM)"},
    // The flood and throttle limits: the defaults are the server's own numbers.
    SRow{"flood.clients-per-address", kNumber, "5", 1, 10000,
         "clients connected at once from one address; one more is closed at once"},
    SRow{"flood.connections", kNumber, "11", 1, 100000,
         "connections one address may open within flood.window; the next is a flood (banned)"},
    SRow{"flood.window", kDuration, "30s", 1, 3600, "the window of flood.connections"},
    SRow{"flood.requests-per-minute", kNumber, "121", 1, 1000000,
         "requests a client may send within a minute; the next ends it and bans its address"},
    SRow{"flood.ban-length", kDuration, "30m", 60, 30 * 86400,
         "how long a flood, spam or guessing ban (and a kick with a temporary ban) lasts"},
    SRow{"flood.exempt", kNetworks, "", 0, kListMax,
         "addresses or networks the flood, spam and login limits never ban (privileges apply)"},
    SRow{"login.failures-before-delay", kNumber, "5", 1, 10000,
         "failed logins from one address within a minute before its logins are delayed"},
    SRow{"login.failures-before-ban", kNumber, "20", 1, 100000,
         "failed logins from one address within 10 minutes that ban it"},
    // Output queued for clients that do not read it.
    SRow{"output.limit-mib", kNumber, "256", 16, 1048576,
         "MiB of output queued for all clients together; past it the largest holders are "
         "dropped"},
    SRow{"output.stalled-kib", kNumber, "256", 16, 1048576,
         "KiB a client may hold queued once it has read nothing for output.stalled-for"},
    SRow{"output.stalled-for", kDuration, "30s", 1, 86400,
         "how long a client may read nothing before output.stalled-kib applies"},
    // Transfers.
    SRow{"transfers.pending-per-client", kNumber, "4", 1, 1000,
         "transfers one client may have waiting for their transfer connection (queued downloads "
         "and folder walks count); one more is refused"},
    // The secure port.
    SRow{"tls", kFlag, "off", 0, 0, "the secure (TLS) port: on or off; needs tls.cert and tls.key"},
    SRow{"tls.port", kNumber, "0", 0, 65534,
         "the secure control port (its transfers use the next); 0: the port + 100"},
    SRow{"tls.cert", kPath, "", 0, kPathMax, "the certificate chain file (PEM)"},
    SRow{"tls.key", kPath, "", 0, kPathMax,
         "the private key file (PEM), readable only by the server's user"},
    // The web door.
    SRow{"web", kFlag, "off", 0, 0, "the web listener (HTTP and WebSocket): on or off"},
    SRow{"web.port", kNumber, "5580", 1, 65535, "the web listener's port"},
    SRow{"web.bind", kAddress, "0.0.0.0", 0, 0,
         "the address the web listener binds (0.0.0.0: every address)"},
    SRow{"web.folder", kPath, "", 0, kPathMax, "the web client's files; empty: the installed ones"},
    SRow{"web.trusted-proxy", kNetworks, "", 0, kListMax,
         "proxies whose X-Forwarded-For is believed (addresses or networks a.b.c.d/n)"},
    SRow{"web.allowed-origin", kList, "", 0, kListMax,
         "origins besides the listener's own allowed to open sessions (https://host:port,...)"},
    SRow{"web.metrics-from", kNetworks, "127.0.0.1", 0, kListMax,
         "addresses or networks that may read /metrics"},
};

// Takes plain decimal digits only: std::from_chars skips no blanks and accepts no sign for an
// unsigned type. `out` may already be written when this returns false, as with "12x", where the
// digits parse but the end check fails.
bool ParseUnsigned(std::string_view text, uint64_t& out) {
    // Nineteen digits always fit in 64 bits: 9999999999999999999 is below the maximum of
    // 18446744073709551615.
    if (text.empty() || text.size() > 19) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The cast keeps UTF-8 text acceptable: where char is signed, bytes from 0x80 up would be negative
// and count as below 0x20.
bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits a comma-separated list, each entry trimmed; empty entries are kept (and refused).
std::vector<std::string_view> SplitList(std::string_view text) {
    // The entries are views into `text` and must not outlive it.
    std::vector<std::string_view> out;
    // A blank value is a list with no entries, which is how an empty setting passes Check. Without
    // this it would yield one empty entry and be refused.
    if (Trim(text).empty()) return out;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        // At the last entry comma is npos, and substr cuts the oversized count to what is left.
        // "a, ,b" gives "a", "" and "b".
        out.push_back(Trim(text.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        // After a trailing comma start equals the size, which substr still allows, so "a," ends
        // with an empty entry.
        start = comma + 1;
    }
    return out;
}

std::string CheckNetwork(std::string_view entry) {
    std::string_view address = entry;
    size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
        address = entry.substr(0, slash);
        uint64_t bits = 0;
        if (!ParseUnsigned(entry.substr(slash + 1), bits) || bits > 32)
            return "\"" + std::string(entry) + "\" has no network length 0 to 32 after the /";
    }
    uint32_t ignored = 0;
    if (!UNetAddress::ParseDotted(address, ignored))
        return "\"" + std::string(entry) + "\" is not a dotted IPv4 address or network";
    return {};
}

std::string Range(const SRow& row) {
    return std::to_string(row.min) + " to " + std::to_string(row.max);
}

}  // namespace

std::span<const SRow> Rows() { return kRows; }

// The pointer leads into the constant table, so it stays valid for the whole run. Keys match
// exactly, case included.
const SRow* Find(std::string_view key) {
    auto it =
        std::find_if(kRows.begin(), kRows.end(), [&](const SRow& row) { return row.key == key; });
    return it == kRows.end() ? nullptr : &*it;
}

// Zero in `unit` means no unit letter was seen, and the number is then taken as seconds: "90" is
// 90, "2h" is 2 * 3600 = 7200. Letters count in lower case only; "5M" reaches ParseUnsigned whole
// and fails.
std::optional<uint64_t> DurationSeconds(std::string_view text) {
    uint64_t unit = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                break;
        }
    }
    if (unit != 0)
        text.remove_suffix(1);
    else
        unit = 1;
    uint64_t n = 0;
    // Dividing first finds an overflow before the multiplication could wrap. A lone "h" fails too,
    // since no digits remain once the unit is removed.
    if (!ParseUnsigned(text, n) || n > UINT64_MAX / unit) return std::nullopt;
    return n * unit;
}

std::string_view KindName(EKind kind) {
    switch (kind) {
        case kFlag:
            return "flag";
        case kNumber:
            return "number";
        case kDuration:
            return "duration";
        case kText:
            return "text";
        case kPath:
            return "path";
        case kAddress:
            return "address";
        case kNetworks:
            return "networks";
        case kList:
            return "list";
    }
    // Reached only by a value outside the kinds above. The switch has no default, so compilers can
    // warn when a new kind lacks a name.
    return "?";
}

// Returns an empty text when the value is accepted, else a message that starts with the key.
// `normal` may be null and is written only on success, so a refused value leaves the caller's text
// as it was.
std::string Check(const SRow& row, std::string_view value, std::string* normal) {
    std::string key(row.key);
    std::string out;
    switch (row.kind) {
        case kFlag: {
            std::string lower;
            // Lowers ASCII letters by hand, independent of the locale. Only on and off are taken
            // here, not the yes, true or 1 that UPrefsSettings also accepts.
            for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower != "on" && lower != "off") return key + " takes on or off";
            out = lower;
            break;
        }
        case kNumber: {
            uint64_t n = 0;
            if (!ParseUnsigned(value, n) || n < row.min || n > row.max)
                return key + " takes a whole number from " + Range(row);
            // Printing the parsed number drops leading zeros: "0080" becomes "80".
            out = std::to_string(n);
            break;
        }
        case kDuration: {
            std::optional<uint64_t> seconds = DurationSeconds(value);
            // The range is compared in seconds whatever the unit. For flood.ban-length, 60 to
            // 2592000, "1m" passes and "59" does not.
            if (!seconds || *seconds < row.min || *seconds > row.max)
                return key + " takes a time from " + Range(row) +
                       " seconds, as seconds or with a unit (90s, 30m, 2h, 1d)";
            // Kept as typed (the unit too), without leading zeros.
            const bool unit = value.back() < '0' || value.back() > '9';
            // DurationSeconds has already accepted the value, so it is not empty and these digits
            // parse again without a check. "007m" becomes "7m", and "90" stays without a unit.
            uint64_t digits = 0;
            ParseUnsigned(unit ? value.substr(0, value.size() - 1) : value, digits);
            out = std::to_string(digits) + (unit ? std::string(1, value.back()) : "");
            break;
        }
        case kText:
        case kPath:
            // Line breaks and tabs count as control characters, so an accepted text or path is a
            // single line.
            if (HasControl(value)) return key + " cannot hold control characters";
            if (value.size() > row.max)
                return key + " takes at most " + std::to_string(row.max) + " bytes";
            out = std::string(value);
            break;
        case kAddress: {
            uint32_t ignored = 0;
            if (!UNetAddress::ParseDotted(value, ignored))
                return key + " takes a dotted IPv4 address";
            out = std::string(value);
            break;
        }
        case kNetworks:
        case kList: {
            // Measured before the blanks around entries are trimmed, so the rejoined list cannot
            // exceed the limit either.
            if (value.size() > row.max)
                return key + " takes at most " + std::to_string(row.max) + " bytes";
            for (std::string_view entry : SplitList(value)) {
                if (entry.empty()) return key + " has an empty entry between commas";
                if (row.kind == kNetworks) {
                    std::string why = CheckNetwork(entry);
                    if (!why.empty()) return key + ": " + why;
                } else if (HasControl(entry) ||
                           entry.find_first_of(" \t") != std::string_view::npos) {
                    return key + ": \"" + std::string(entry) +
                           "\" cannot hold blanks or control characters";
                }
                if (!out.empty()) out += ',';
                out += entry;
            }
            break;
        }
    }
    if (normal) *normal = std::move(out);
    return {};
}

}  // namespace USettingsTable
