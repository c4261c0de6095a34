/*
 * Reaches the fields of SPreferences by name, turning typed text into stored values and back. One
 * table, built on first use, pairs each name with its help, its kind and the accessor or option
 * bit behind it; listing, showing, storing and comparing all work from that table, so a new row
 * shows up in all of them. Storing converts and checks into locals first, which is what leaves the
 * settings unchanged on failure. Showing reduces passwords to set or unset, so the comparison has
 * to look at those fields itself.
 */
#include "persistence/UPrefsSettings.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "persistence/PrefsLayout.h"
#include "persistence/UOptionRules.h"
#include "support/UMacRoman.h"

namespace UPrefsSettings {

namespace {

// The kind picks the branch in Show and Set. kSecret is stored exactly like kText but shown only
// as set or unset. kAddress is also cleaned and refreshes the tracker ports. kPort and kLimit
// share the 16-bit reading, then part. kBanner is one option bit like kFlag, with its own two
// words.
enum class EKind { kText, kAddress, kPort, kLimit, kFlag, kBanner, kSecret };

// A row fills only the members its kind uses. Calling an empty std::function throws
// std::bad_function_call, so the kind must agree with the accessor the row carries.
struct SSetting {
    std::string name;
    std::string help;
    EKind kind;
    size_t max = 0;                                   // texts
    uint32_t bit = 0;                                 // flags
    std::function<std::string&(SPreferences&)> text;  // texts, addresses, secrets
    std::function<uint16_t&(SPreferences&)> number;   // ports, limits
};

// Row order is visible outside: Keys lists the rows in this order and ChangedNames reports in it.
// Names must be unique, because Find stops at the first match.
std::vector<SSetting> MakeTable() {
    std::vector<SSetting> t;
    // These helpers fill SSetting by position, as the banner row does. A member inserted in the
    // middle of the struct shifts the values in all of them.
    auto text = [&](std::string name, std::string help, EKind kind, size_t max,
                    std::function<std::string&(SPreferences&)> field) {
        t.push_back({std::move(name), std::move(help), kind, max, 0, std::move(field), {}});
    };
    auto number = [&](std::string name, std::string help, EKind kind,
                      std::function<uint16_t&(SPreferences&)> field) {
        t.push_back({std::move(name), std::move(help), kind, 0, 0, {}, std::move(field)});
    };
    auto flag = [&](std::string name, std::string help, uint32_t bit) {
        t.push_back({std::move(name), std::move(help), EKind::kFlag, 0, bit, {}, {}});
    };
    // The accessors spell out their reference return type because a plain lambda would return a
    // copy, and Set would then not be writing to the settings.
    text("name", "the server's name for trackers, at most 31 characters", EKind::kText,
         kServerNameMax, [](SPreferences& p) -> std::string& { return p.serverName; });
    text("description", "the server's description for trackers, at most 127 characters",
         EKind::kText, kServerDescriptionMax,
         [](SPreferences& p) -> std::string& { return p.serverDescription; });
    number("port", "the control port (transfers use the next one); read at the next start",
           EKind::kPort, [](SPreferences& p) -> uint16_t& { return p.serverPort; });
    number("max-downloads", "downloads at once (0 or less becomes 1)", EKind::kLimit,
           [](SPreferences& p) -> uint16_t& { return p.maxDownloads; });
    number("max-downloads-per-client", "downloads at once per client (0 or less becomes 1)",
           EKind::kLimit, [](SPreferences& p) -> uint16_t& { return p.maxDownloadsPerClient; });
    flag("announce", "list the server with its trackers: on or off", kOptionAnnounce);
    flag("log-downloads", "log downloads to \"Download Log.txt\": on or off", kOptionLogDownloads);
    flag("log-uploads", "log uploads to \"Upload Log.txt\": on or off", kOptionLogUploads);
    flag("log-connects", "log connects to \"Connect Log.txt\": on or off", kOptionLogConnects);
    flag("log-account-changes", "log account changes to \"Account Log.txt\": on or off",
         kOptionLogAccounts);
    flag("play-sounds", "play sounds (console mode only): on or off", kOptionPlaySounds);
    flag("confirm-quit", "ask before quitting with clients connected: on or off",
         kOptionConfirmQuit);
    t.push_back({"banner",
                 "local (banner-image with banner-link) or remote (banner-url)",
                 EKind::kBanner,
                 0,
                 kOptionLocalBanner,
                 {},
                 {}});
    text("banner-image", "the banner image, a file in the server folder, at most 127 characters",
         EKind::kText, kBannerImageNameMax,
         [](SPreferences& p) -> std::string& { return p.bannerImageName; });
    text("banner-link", "the local banner's link, at most 255 characters", EKind::kText,
         kBannerImageLinkMax, [](SPreferences& p) -> std::string& { return p.bannerImageLink; });
    text("banner-url", "the remote banner's address, at most 255 characters (cleaned)",
         EKind::kAddress, kBannerUrlMax,
         [](SPreferences& p) -> std::string& { return p.bannerUrl; });
    // The accessors outlive the loop, so they capture i by value. Index 0 becomes
    // "tracker1.address". ChangedNames counts on this shape, one digit at position 7 and a dot at
    // position 8, which a "tracker10." would not have.
    for (size_t i = 0; i < PrefsLayout::kTrackerCount; ++i) {
        std::string n = "tracker" + std::to_string(i + 1) + ".";
        text(n + "address",
             "host name or dotted address, optionally :port (5499 without); empty: unused",
             EKind::kAddress, kTrackerAddressMax,
             [i](SPreferences& p) -> std::string& { return p.trackers[i].address; });
        text(n + "login", "kept for the operator, never sent, at most 31 characters", EKind::kText,
             kTrackerLoginMax,
             [i](SPreferences& p) -> std::string& { return p.trackers[i].login; });
        text(n + "password", "sent to that tracker, at most 31 characters", EKind::kSecret,
             kTrackerPasswordMax,
             [i](SPreferences& p) -> std::string& { return p.trackers[i].password; });
    }
    return t;
}

// Built on the first call and not altered afterwards, so the pointers Find hands out stay valid.
const std::vector<SSetting>& Table() {
    static const std::vector<SSetting> table = MakeTable();
    return table;
}

// The match is exact, case included; nullptr means there is no such setting.
const SSetting* Find(std::string_view key) {
    for (const SSetting& s : Table())
        if (s.name == key) return &s;
    return nullptr;
}

std::string Quoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// The operator's text as Mac OS Roman, or why it cannot be.
std::string ToMacRoman(std::string_view utf8, size_t max, std::string& out) {
    // Converting there and back shows whether anything was lost: a character without a Mac OS
    // Roman code cannot return as the same UTF-8.
    out = Utf8ToMacRoman(utf8);
    if (MacRomanToUtf8(out) != utf8)
        return Quoted(utf8) + " has characters that Mac OS Roman cannot hold";
    // The limit counts Mac OS Roman bytes, one per character. A name of 31 "é" is 62 bytes as
    // typed but 31 here, so it fits.
    if (out.size() > max)
        return "at most " + std::to_string(max) + " characters, not " + std::to_string(out.size());
    return {};
}

// Negative values pass this step because a download limit of 0 or less is accepted and becomes 1.
// So "-5" is read here, while "65536" is refused. The result is written only on success.
std::string ReadSixteenBits(std::string_view value, int64_t& number) {
    UOptionRules::SNumberText n = UOptionRules::ReadNumber(value);
    if (!n.whole) return Quoted(value) + " is not a number (decimal, 0x hexadecimal or 0 octal)";
    // The field keeps 16 bits; anything no 16-bit field holds is a typing error, not a
    // number to wrap.
    if (n.value < INT16_MIN || n.value > UINT16_MAX)
        return Quoted(value) + " does not fit in 16 bits (-32768 to 65535)";
    number = n.value;
    return {};
}

std::string ReadFlag(std::string_view value, bool& on) {
    std::string v(value);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "on" || v == "yes" || v == "true" || v == "1") {
        on = true;
        return {};
    }
    if (v == "off" || v == "no" || v == "false" || v == "0") {
        on = false;
        return {};
    }
    return Quoted(value) + " is neither on nor off";
}

}  // namespace

const std::vector<SKey>& Keys() {
    // Copies only name and help, so callers do not see the kinds or accessors.
    static const std::vector<SKey> keys = [] {
        std::vector<SKey> k;
        for (const SSetting& s : Table()) k.push_back({s.name, s.help});
        return k;
    }();
    return keys;
}

bool IsKey(std::string_view key) { return Find(key) != nullptr; }

// An unknown key also gives false, so a caller that needs the difference asks IsKey first.
bool IsSecret(std::string_view key) {
    const SSetting* s = Find(key);
    return s && s->kind == EKind::kSecret;
}

std::string Show(const SPreferences& prefs, std::string_view key) {
    const SSetting* s = Find(key);
    if (!s) return {};
    SPreferences p = prefs;  // the accessors are Set's, which need a settings to change
    switch (s->kind) {
        case EKind::kText:
        case EKind::kAddress:
            return MacRomanToUtf8(s->text(p));
        case EKind::kSecret:
            return s->text(p).empty() ? "unset" : "set";
        case EKind::kPort:
        case EKind::kLimit:
            return std::to_string(s->number(p));
        case EKind::kFlag:
            return (prefs.options & s->bit) ? "on" : "off";
        case EKind::kBanner:
            return (prefs.options & s->bit) ? "local" : "remote";
    }
    return {};
}

// Returns an empty text on success. Each branch leaves its complaint in `why` and writes to prefs
// only while `why` is empty.
std::string Set(SPreferences& prefs, std::string_view key, std::string_view value) {
    const SSetting* s = Find(key);
    if (!s) return "unknown setting " + Quoted(key);
    std::string why;
    switch (s->kind) {
        case EKind::kText:
        case EKind::kSecret: {
            std::string mac;
            why = ToMacRoman(value, s->max, mac);
            if (why.empty()) s->text(prefs) = std::move(mac);
            break;
        }
        case EKind::kAddress: {
            std::string mac;
            why = ToMacRoman(value, s->max, mac);
            if (!why.empty()) break;
            // The length was checked on the text as typed, before the cleaning.
            s->text(prefs) = UOptionRules::CleanAddress(mac);
            // Must follow the store, since the ports are derived from the addresses: "host:5600"
            // gives 0, "host" gives 5499. This branch does not know which entry changed, or
            // whether it was banner-url, so it refreshes them all.
            for (STrackerEntry& entry : prefs.trackers) UPreferences::UpdateTrackerPort(entry);
            break;
        }
        case EKind::kPort:
        case EKind::kLimit: {
            int64_t number = 0;
            why = ReadSixteenBits(value, number);
            // Only ports can still be refused here; limits go straight to DownloadLimitFrom.
            if (why.empty() && s->kind == EKind::kPort) why = UOptionRules::PortProblem(number);
            if (why.empty())
                s->number(prefs) = s->kind == EKind::kPort
                                       ? UOptionRules::PortFrom(number)
                                       : UOptionRules::DownloadLimitFrom(number);
            break;
        }
        case EKind::kFlag:
        case EKind::kBanner: {
            bool on = false;
            if (s->kind == EKind::kFlag) {
                why = ReadFlag(value, on);
            } else if (value == "local" || value == "remote") {
                // The banner words are matched exactly, so "Local" is refused, whereas ReadFlag
                // ignores case.
                on = value == "local";
            } else {
                why = Quoted(value) + " is neither local nor remote";
            }
            // Touches this one bit and keeps the rest, unnamed bits included. From the default
            // 0x30, log-downloads on gives 0x32 and off gives 0x30 again; banner local would give
            // 0xB0.
            if (why.empty())
                prefs.options = on ? (prefs.options | s->bit) : (prefs.options & ~s->bit);
            break;
        }
    }
    // Puts the key before the reason, as in "port: ...". An unknown key has already returned
    // without this prefix.
    return why.empty() ? why : std::string(key) + ": " + why;
}

std::vector<std::string> ChangedNames(const SPreferences& before, const SPreferences& after) {
    std::vector<std::string> names;
    for (const SKey& key : Keys()) {
        const std::string& name = key.name;
        // "trackerN.address": N is 1 to 5.
        const bool tracker = name.size() > 8 && name.starts_with("tracker") && name[8] == '.';
        bool changed;
        if (tracker && name.ends_with(".password")) {
            // Show would say "set" for both an old and a new password and hide the change, so the
            // stored texts are compared. "tracker2.password" has '2' at position 7, which gives
            // index 1.
            const size_t i = static_cast<size_t>(name[7] - '1');
            changed = i < before.trackers.size() &&
                      before.trackers[i].password != after.trackers[i].password;
        } else {
            changed = Show(before, name) != Show(after, name);
        }
        if (!changed) continue;
        const std::string shown = tracker ? "tracker " + name.substr(7, 1) : name;
        // A tracker has three keys but one shown name, so "tracker 2" is added at the first change
        // and skipped for the others.
        if (std::find(names.begin(), names.end(), shown) == names.end()) names.push_back(shown);
    }
    return names;
}

}  // namespace UPrefsSettings
