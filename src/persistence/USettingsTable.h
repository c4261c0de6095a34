// The settings beyond Prefs' fixed layout: every key of the side file "Settings.conf", with its
// kind, default, range and help line. The table is the one place a new setting is added; the
// server, corvane-admin's `prefs show/set/keys` and docs/prefs.md all follow it.
//
// Kinds and how their values are written (the file holds them as text, UTF-8):
//   flag       on | off
//   number     decimal digits, min..max
//   duration   a number of seconds, or digits with a unit s, m, h or d ("90s", "30m", "2h");
//              min..max seconds
//   text       any text without control characters, at most max bytes (empty allowed)
//   path       a file or folder; relative paths are taken from the server folder
//   address    a dotted IPv4 address
//   networks   a comma-separated list of dotted IPv4 addresses and networks "a.b.c.d/n"
//              (empty: none)
//   list       a comma-separated list of texts without blanks or control characters
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace USettingsTable {

enum class EKind { kFlag, kNumber, kDuration, kText, kPath, kAddress, kNetworks, kList };

struct SRow {
    std::string_view key;
    EKind kind;
    std::string_view defaultValue;  // as written in the file; valid for the row
    uint64_t min = 0;               // numbers and durations
    uint64_t max = 0;               // numbers and durations; texts, paths and lists: bytes
    std::string_view help;
};

// Every row, in the order `prefs show` prints them.
std::span<const SRow> Rows();

// The row of a key, nullptr for an unknown one.
const SRow* Find(std::string_view key);

// Checks a value typed for a row and writes it in its stored form to `*normal` ("ON" -> "on",
// "0030" -> "30", "30m" -> "30m", blanks around list entries removed). Returns an empty text
// when the value is good, else why not, in words for the operator.
std::string Check(const SRow& row, std::string_view value, std::string* normal = nullptr);

// A duration's seconds: digits, optionally followed by a unit s, m, h or d; nothing when the
// text is no duration or its seconds pass 64 bits.
std::optional<uint64_t> DurationSeconds(std::string_view text);

// The name of a kind ("flag", "number", ...), for help texts.
std::string_view KindName(EKind kind);

}  // namespace USettingsTable
