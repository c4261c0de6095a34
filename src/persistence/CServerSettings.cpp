/*
 * Keeps the side settings as a sparse map of checked values and converts it to and from the text
 * of the settings file. Loading flows from Load through Parse into Set, which checks and
 * normalises a value before it touches the map. The typed readers go through Show, which falls
 * back to the table's default for a key that isn't stored. Saving goes the other way, with Text
 * rendering the stored entries and Save replacing the file with them.
 */
#include "persistence/CServerSettings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <span>

#include "net/SNetAddress.h"
#include "persistence/USettingsTable.h"
#include "platform/UFileIO.h"
#include "support/SError.h"
#include "support/UErrorText.h"

using USettingsTable::EKind;
using USettingsTable::SRow;

namespace {

// With NDEBUG the assert is gone, and the raise then keeps a null row from being dereferenced.
const SRow& RowOf(std::string_view key) {
    const SRow* row = USettingsTable::Find(key);
    assert(row && "not a key of the settings table");
    if (!row) Raise(kErrGeneral, kErrMissing);
    return *row;
}

// Splits at commas without trimming, so it depends on text already in normal form. "a,b" gives "a"
// and "b", empty text gives an empty list, and a trailing comma adds no empty last entry.
std::vector<std::string> SplitNormalList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

}  // namespace

bool SNetworkRange::Contains(uint32_t hostOrderAddress) const {
    if (bits == 0) return true;
    // Shifting a 32-bit value by 32 is undefined, so a full-length prefix gets its own mask. For
    // 24 bits, 0xFFFFFFFF >> 24 is 0xFF and its complement is 0xFFFFFF00. Both sides are masked,
    // so host bits set in the range's own address don't matter.
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (hostOrderAddress & mask) == (address & mask);
}

bool InNetworks(const std::vector<SNetworkRange>& ranges, uint32_t hostOrderAddress) {
    for (const SNetworkRange& r : ranges)
        if (r.Contains(hostOrderAddress)) return true;
    return false;
}

CServerSettings CServerSettings::Parse(std::string_view text, std::vector<std::string>* problems) {
    CServerSettings settings;
    size_t lineNumber = 0;
    auto report = [&](const std::string& why) {
        if (problems)
            problems->push_back(std::string(kFileName) + " line " + std::to_string(lineNumber) +
                                ": " + why);
    };
    while (!text.empty()) {
        // Counted before any line is skipped, so reported numbers match what an editor shows.
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still handled: the whole remainder is taken and the
        // text becomes empty, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        size_t blank = line.find_first_of(" \t");
        std::string_view key = line.substr(0, blank);
        std::string_view value;
        if (blank != std::string_view::npos) {
            value = line.substr(blank);
            // The search gives npos when only blanks follow the key; the min turns that into the
            // full length, leaving an empty value.
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
        }
        // Looked up ahead of Set so that an unknown key is reported as ignored, not as falling
        // back to a default.
        const SRow* row = USettingsTable::Find(key);
        if (!row) {
            report("unknown setting \"" + std::string(key) + "\" (ignored)");
            continue;
        }
        std::string why = settings.Set(key, value);
        if (!why.empty()) report(why + "; the default is used");
    }
    return settings;
}

CServerSettings CServerSettings::Load(const std::string& folder,
                                      std::vector<std::string>* problems) {
    std::string path = folder + "/" + std::string(kFileName);
    std::string bytes;
    bool larger = false;
    try {
        if (!UFileIO::ReadRegularFile(path, bytes, kMaxFileBytes, &larger)) {
            struct stat st {};
            // A missing file is normal and stays silent; only something present under that name is
            // reported. lstat examines a link itself, so a symlink with no target still counts as
            // present.
            if (::lstat(path.c_str(), &st) == 0 && problems)
                problems->push_back(std::string(kFileName) +
                                    " is not a plain file; every side setting has its default");
            return {};
        }
    } catch (const SError& e) {
        if (problems)
            problems->push_back(std::string(kFileName) + " cannot be read (" + DescribeError(e) +
                                "); every side setting has its default");
        return {};
    }
    if (larger) {
        if (problems)
            problems->push_back(std::string(kFileName) + " is larger than " +
                                std::to_string(kMaxFileBytes / 1024) +
                                " KiB; every side setting has its default");
        return {};
    }
    return Parse(bytes, problems);
}

std::string CServerSettings::Text() const {
    std::string out =
        "# Corvane Server settings beyond Prefs: one \"key value\" per line.\n"
        "# corvane-admin prefs keys lists them; a running server reads this file on SIGHUP.\n";
    // Walking the table, not the map, gives the file the table's order. An empty value is written
    // as the key and one blank, which Parse reads back as empty.
    for (const SRow& row : USettingsTable::Rows()) {
        auto it = values_.find(row.key);
        if (it != values_.end()) out += std::string(row.key) + " " + it->second + "\n";
    }
    return out;
}

void CServerSettings::Save(const std::string& folder) const {
    std::string path = folder + "/" + std::string(kFileName);
    // The owner must be noted before the replacement, because afterwards the path names the new
    // file. The existing file is asked first and the folder only if that fails. Without root's
    // effective id, ownership is left alone.
    struct stat owner {};
    bool keepOwner = ::geteuid() == 0 &&
                     (::stat(path.c_str(), &owner) == 0 || ::stat(folder.c_str(), &owner) == 0);
    std::string text = Text();
    UFileIO::ReplaceFile(
        path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0640);
    if (keepOwner && owner.st_uid != 0 && ::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0)
        RaiseSystem(__FILE__, __LINE__);
}

// A default is returned as the table spells it, without passing through Check, so the readers that
// split or compare text need defaults already in normal form.
std::string CServerSettings::Show(std::string_view key) const {
    auto it = values_.find(key);
    return it != values_.end() ? it->second : std::string(RowOf(key).defaultValue);
}

std::string CServerSettings::Set(std::string_view key, std::string_view value) {
    const SRow* row = USettingsTable::Find(key);
    if (!row) return "unknown setting \"" + std::string(key) + "\"";
    std::string normal;
    std::string why = USettingsTable::Check(*row, value, &normal);
    if (!why.empty()) return why;
    // The default is normalised too, so that two spellings of one value compare equal. Erasing on
    // a match also drops an earlier override and keeps defaults out of the map.
    std::string defaultNormal;
    USettingsTable::Check(*row, row->defaultValue, &defaultNormal);
    if (normal == defaultNormal)
        values_.erase(std::string(key));
    else
        values_[std::string(key)] = normal;
    return {};
}

// An unknown key still raises with asserts off: Set refuses to store it, so Show ends up in RowOf.
bool CServerSettings::Flag(std::string_view key) const {
    assert(RowOf(key).kind == EKind::kFlag);
    return Show(key) == "on";
}

// Plain numbers and durations share one reader; text it can't read would give 0.
uint64_t CServerSettings::Number(std::string_view key) const {
    [[maybe_unused]] const SRow& row = RowOf(key);
    assert(row.kind == EKind::kNumber || row.kind == EKind::kDuration);
    // The stored value passed its row's check, so it reads.
    return USettingsTable::DurationSeconds(Show(key)).value_or(0);
}

std::string CServerSettings::Text(std::string_view key) const {
    [[maybe_unused]] EKind kind = RowOf(key).kind;
    assert(kind == EKind::kText || kind == EKind::kPath || kind == EKind::kAddress);
    return Show(key);
}

std::vector<SNetworkRange> CServerSettings::Networks(std::string_view key) const {
    assert(RowOf(key).kind == EKind::kNetworks);
    std::vector<SNetworkRange> out;
    for (const std::string& entry : SplitNormalList(Show(key))) {
        SNetworkRange range;
        std::string address = entry;
        size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            address = entry.substr(0, slash);
            range.bits = static_cast<uint8_t>(std::stoul(entry.substr(slash + 1)));
        }
        uint32_t networkOrder = 0;
        UNetAddress::ParseDotted(address, networkOrder);
        range.address = ntohl(networkOrder);
        out.push_back(range);
    }
    return out;
}

std::vector<std::string> CServerSettings::List(std::string_view key) const {
    assert(RowOf(key).kind == EKind::kList);
    return SplitNormalList(Show(key));
}

std::vector<std::string> CServerSettings::Changed(const CServerSettings& other) const {
    std::vector<std::string> out;
    // Comparing through Show makes an unset key count as its default.
    for (const SRow& row : USettingsTable::Rows())
        if (Show(row.key) != other.Show(row.key)) out.emplace_back(row.key);
    return out;
}
