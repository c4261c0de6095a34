// The values of the side settings (persistence/USettingsTable.h) and their file
// "Settings.conf" in the server folder.
//
// The file is text: one "key value" per line (the value is the rest of the line after the
// blanks that follow the key), blank lines and lines starting with '#' ignored. Keys the
// table does not know and values that fail their row's check are reported and leave the
// setting at its default; a missing file is every default. The server reads the file at start
// and on SIGHUP; corvane-admin writes it. Only settings that differ from their default are
// written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 network: the addresses whose top `bits` bits equal those of `address` (host order).
struct SNetworkRange {
    uint32_t address = 0;
    uint8_t bits = 32;
    bool Contains(uint32_t hostOrderAddress) const;
    bool operator==(const SNetworkRange&) const = default;
};

class CServerSettings {
public:
    static constexpr std::string_view kFileName = "Settings.conf";
    static constexpr size_t kMaxFileBytes = 64 * 1024;

    // Every setting at its default.
    CServerSettings() = default;

    // Reads `folder`/Settings.conf. Each line it could not use is added to `problems` (when
    // given) as "Settings.conf line N: why". A file that cannot be read at all (not a regular
    // file, no permission, larger than kMaxFileBytes) is reported the same way and gives the
    // defaults.
    static CServerSettings Load(const std::string& folder,
                                std::vector<std::string>* problems = nullptr);
    // The same for the text of a file.
    static CServerSettings Parse(std::string_view text, std::vector<std::string>* problems);

    // Writes `folder`/Settings.conf whole (a temporary file, flushed, renamed over the old
    // one), mode 0640. Run as root, the file keeps the owner of the file it replaces, or takes
    // the folder's. Raises SError on failure; the old file then stays.
    void Save(const std::string& folder) const;
    // The file's text as Save writes it.
    std::string Text() const;

    // Typed reads. REQUIRES: the key is in the table with a kind that the read serves
    // (Flag: flag; Number: number and duration, in seconds for durations; Text: text, path and
    // address; Networks: networks; List: list).
    bool Flag(std::string_view key) const;
    uint64_t Number(std::string_view key) const;
    std::string Text(std::string_view key) const;
    std::vector<SNetworkRange> Networks(std::string_view key) const;
    std::vector<std::string> List(std::string_view key) const;

    // The value as written (the default when unset). REQUIRES: the key is in the table.
    std::string Show(std::string_view key) const;
    // Sets a value: empty when stored, else why not (unknown key, a value its row refuses);
    // on failure nothing changes. Setting the default value removes the key from the file.
    std::string Set(std::string_view key, std::string_view value);

    // The keys whose values differ between the two, in table order.
    std::vector<std::string> Changed(const CServerSettings& other) const;

    bool operator==(const CServerSettings&) const = default;

private:
    std::map<std::string, std::string, std::less<>> values_;  // only those set, normal form
};

// True when the address (host order) is in one of the ranges.
bool InNetworks(const std::vector<SNetworkRange>& ranges, uint32_t hostOrderAddress);
