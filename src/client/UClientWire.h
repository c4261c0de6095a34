// UClientWire: the records corvane-client reads from and writes to the server, one function
// per record, with no sockets involved (so tests feed them bytes directly).
//
// Every input span is hostile: decoders check each length against the bytes they were given
// and return std::nullopt (or stop a list) rather than read past the end. Texts stay in Mac OS
// Roman here; FromWire/ToWire convert at the terminal's edge.
//
// Records (all numbers big-endian):
//   user-list entry     id:u16 icon:u16 flags:u16 nameLength:u16 name
//   file-list entry     type:4 creator:4 size:u32 reserved:u32 script:u16 nameLength:u16 name
//   news listing item   kind:u16 (2 bundle: count:u16 name:pstring 0
//                                 3 category: count:u16 guid:16 posts:u32 other:u32 name:pstring)
//   article list        0:u32 count:u32 name:pstring description:pstring, then per article
//                       id:u32 date:8 parent:u32 flags:u32 flavorCount:u16 title:pstring
//                       poster:pstring and flavorCount times name:pstring length:u16
//   transfer handshake  "CVXF" reference:4 size:u32 kind:u16 reserved:u16
//   folder item header  length:u16 isFolder:u16 itemCount:u16 path items (as in fldFilePath)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/SDateStamp.h"

namespace UClientWire {

// Text between the terminal (UTF-8, "\n") and the wire (Mac OS Roman, "\r").
std::string ToWire(std::string_view utf8);
// A UTF-8 name as Mac OS Roman, line feeds as they are (names hold none).
std::string NameToWire(std::string_view utf8);
// True when a text converted by ToWire or NameToWire since the last call had characters that
// Mac OS Roman lacks (they went as "?"); the note is cleared. The command line warns once per
// command.
bool TakeLossyNote();
std::string FromWire(std::string_view macRoman);

// A path on the server as the user types it ("Uploads/photos/a.jpg"), split into the folder
// items and the last name, each in wire form. Empty components and "." are dropped; the empty
// path (or "/") has no items and no name.
struct SRemotePath {
    std::vector<std::string> folder;  // wire names of the enclosing folders
    std::string name;                 // wire name of the item itself; empty for the root
    // All components, the name last (the path of a folder as fldFilePath wants it).
    std::vector<std::string> All() const;
};
SRemotePath ParseRemotePath(std::string_view utf8);
// The fldFilePath bytes of a list of wire names (empty for no items).
std::vector<uint8_t> EncodePath(const std::vector<std::string>& wireNames);

struct SUserEntry {
    uint16_t id = 0;
    uint16_t icon = 0;
    uint16_t flags = 0;  // 1 away, 2 administrator
    std::string nick;    // wire form
};
std::optional<SUserEntry> DecodeUserEntry(std::span<const uint8_t> field);

struct SFileEntry {
    uint32_t type = 0;
    uint32_t creator = 0;
    uint32_t size = 0;  // bytes of a file, items of a folder
    std::string name;   // wire form
    bool IsFolder() const;
    bool IsUnattachedAlias() const;
};
std::optional<SFileEntry> DecodeFileEntry(std::span<const uint8_t> field);

struct SNewsItem {
    bool isBundle = false;
    uint16_t count = 0;  // items of a bundle, articles of a category
    std::string name;    // wire form, a category's ".cnz" included
};
std::optional<SNewsItem> DecodeNewsItem(std::span<const uint8_t> field);

struct SArticle {
    uint32_t id = 0;
    SDateStamp date;
    uint32_t parent = 0;
    uint32_t flags = 0;
    std::string title;                                      // wire form
    std::string poster;                                     // wire form
    std::vector<std::pair<std::string, uint16_t>> flavors;  // name, low 16 bits of the length
    int depth = 0;  // replies below replies: 0 for a thread's first article
};
// The articles in list order (each reply after its parent); a list cut short gives the
// articles that arrived whole.
std::vector<SArticle> DecodeArticleList(std::span<const uint8_t> field);

// The four bytes of a code as text ("TEXT", "MP3 "); bytes below 32 are shown as ".".
std::string FourCCText(uint32_t code);

// A date stamp as seconds since the epoch, taking its calendar as UTC.
int64_t DateStampToUnix(const SDateStamp& date);
// "2026-12-25 00:35" of a date stamp. File dates are UTC (shown in the local zone); news dates
// are already local time (shown as they are).
std::string FormatDate(const SDateStamp& date, bool isUtc);
// A date stamp as ISO 8601 text for JSON ("2026-12-25T00:35:07"), as FormatDate chooses the zone.
std::string FormatDateIso(const SDateStamp& date, bool isUtc);

// A JSON string literal (quotes included) of UTF-8 text.
std::string JsonString(std::string_view utf8);

// The 16-byte handshake of a transfer connection. `kind`: 0 a file, 1 a folder, 2 the banner.
inline constexpr size_t kTransferHandshakeSize = 16;
std::array<uint8_t, kTransferHandshakeSize> EncodeTransferHandshake(
    std::span<const uint8_t> reference, uint32_t uploadSize, uint16_t kind);

// An item header of a folder download: what follows the 2-byte length.
struct SFolderItem {
    bool isFolder = false;
    std::vector<std::string> path;  // wire names below the downloaded folder, the item's last
};
std::optional<SFolderItem> DecodeFolderItem(std::span<const uint8_t> rest);

// Whether a wire name received from the server may become a local file name: not empty, not
// "." or "..", no "/" and no NUL.
bool IsSafeLocalName(std::string_view wireName);

}  // namespace UClientWire
