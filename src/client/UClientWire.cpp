/*
 * Converts typed text and paths into the bytes the server expects, unpacks the server's records
 * into structs, and formats dates, type codes and JSON strings for output. A typed path goes
 * through ParseRemotePath, which converts each component with NameToWire, and EncodePath then
 * packs the names. The record decoders keep names as raw Mac OS Roman bytes, so a caller passes
 * them through FromWire before showing them. The only state kept between calls is the lossy flag,
 * which the conversions raise and TakeLossyNote reads and clears.
 */
#include "client/UClientWire.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "files/UFileSys.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

namespace UClientWire {

namespace {

constexpr uint32_t kFolderType = 0x666C6472;  // "fldr"
constexpr uint32_t kAliasType = 0x616C6973;   // "alis"

// Copies the bytes, so a decoded name outlives the field it was read from.
std::string Text(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Days from 1970-01-01 to 1 January of the year (proleptic Gregorian).
int64_t DaysBeforeYear(int64_t year) {
    // Counts whole years before this one, with their leap days. For 1971, y is 1970: 719050 + 492
    // - 19 + 4 = 719527, and less 719162 that leaves 365.
    int64_t y = year - 1;
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    return days - 719162;  // the same count for 1970
}

// Both branches start from the same second count. A UTC stamp is shifted into the machine's zone
// by localtime_r, while gmtime_r hands a local stamp back unshifted.
std::tm BrokenDown(const SDateStamp& date, bool isUtc) {
    std::tm t{};
    if (isUtc) {
        time_t when = static_cast<time_t>(DateStampToUnix(date));
        localtime_r(&when, &t);
        return t;
    }
    // A local-time stamp: take its calendar without any zone.
    time_t when = static_cast<time_t>(DateStampToUnix(date));
    gmtime_r(&when, &t);
    return t;
}

}  // namespace

namespace {

bool gLossy = false;

}  // namespace

// Comparing counts keeps a typed "?" from raising the flag: "a?" has one before and one after. The
// flag is only ever set here, so one lossy name among many is still reported.
std::string NameToWire(std::string_view utf8) {
    std::string mac = Utf8ToMacRoman(utf8);
    // A character without a Mac OS Roman form becomes "?": more of them than were typed means
    // something was lost.
    if (std::count(mac.begin(), mac.end(), '?') > std::count(utf8.begin(), utf8.end(), '?'))
        gLossy = true;
    return mac;
}

std::string ToWire(std::string_view utf8) { return LineFeedsToReturns(NameToWire(utf8)); }

bool TakeLossyNote() {
    bool lossy = gLossy;
    gLossy = false;
    return lossy;
}

std::string FromWire(std::string_view macRoman) {
    return MacRomanToUtf8(ReturnsToLineFeeds(macRoman));
}

std::vector<std::string> SRemotePath::All() const {
    std::vector<std::string> all = folder;
    if (!name.empty()) all.push_back(name);
    return all;
}

// Splitting "/Uploads//a.jpg" gives "", "Uploads", "" and "a.jpg"; the empty parts go, leaving
// folder {Uploads} and name a.jpg. ".." is not resolved but kept as an ordinary name.
SRemotePath ParseRemotePath(std::string_view utf8) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= utf8.size()) {
        size_t end = utf8.find('/', pos);
        if (end == std::string_view::npos) end = utf8.size();
        std::string_view part = utf8.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(NameToWire(part));
        // At the last component end equals the size, so this steps past it and ends the loop.
        pos = end + 1;
    }
    SRemotePath path;
    if (!parts.empty()) {
        path.name = parts.back();
        parts.pop_back();
    }
    path.folder = std::move(parts);
    return path;
}

std::vector<uint8_t> EncodePath(const std::vector<std::string>& wireNames) {
    if (wireNames.empty()) return {};
    return UFileSys::EncodePathItems(wireNames);
}

bool SFileEntry::IsFolder() const { return type == kFolderType; }
bool SFileEntry::IsUnattachedAlias() const { return type == kAliasType; }

std::optional<SUserEntry> DecodeUserEntry(std::span<const uint8_t> field) {
    SByteReader in(field);
    SUserEntry e;
    e.id = in.U16();
    e.icon = in.U16();
    e.flags = in.U16();
    uint16_t length = in.U16();
    auto name = in.Bytes(length);
    // One check after the last read covers all the reads above, so it must stay ahead of any use
    // of the name. Bytes after the name are ignored.
    if (!in.Ok()) return std::nullopt;
    e.nick = Text(name);
    return e;
}

std::optional<SFileEntry> DecodeFileEntry(std::span<const uint8_t> field) {
    SByteReader in(field);
    SFileEntry e;
    e.type = in.U32();
    e.creator = in.U32();
    e.size = in.U32();
    in.Skip(4);  // reserved
    in.Skip(2);  // name script
    uint16_t length = in.U16();
    auto name = in.Bytes(length);
    if (!in.Ok()) return std::nullopt;
    e.name = Text(name);
    return e;
}

std::optional<SNewsItem> DecodeNewsItem(std::span<const uint8_t> field) {
    SByteReader in(field);
    SNewsItem item;
    uint16_t kind = in.U16();
    item.count = in.U16();
    if (kind == 3) {
        in.Skip(16);  // the category's GUID
        in.Skip(8);   // its two counters
    } else if (kind != 2) {
        // The kind decides where the name starts, so an unknown kind cannot be read any further.
        return std::nullopt;
    }
    item.isBundle = kind == 2;
    item.name = in.ShortString();
    if (!in.Ok()) return std::nullopt;
    return item;
}

// The count from the server is only an upper limit: nothing is reserved from it, and the first
// failed read ends the loop before the broken article is stored. Depth builds up in list order:
// article 1 with parent 0 gets 0, article 5 with parent 1 gets 1, article 7 with parent 5 gets 2.
// A parent not found earlier in the list leaves 0.
std::vector<SArticle> DecodeArticleList(std::span<const uint8_t> field) {
    std::vector<SArticle> articles;
    SByteReader in(field);
    in.Skip(4);
    uint32_t count = in.U32();
    in.ShortString();  // name
    in.ShortString();  // description
    if (!in.Ok()) return articles;
    for (uint32_t i = 0; i < count; ++i) {
        SArticle a;
        a.id = in.U32();
        a.date = UDateStamp::Read(in);
        a.parent = in.U32();
        a.flags = in.U32();
        uint16_t flavors = in.U16();
        a.title = in.ShortString();
        a.poster = in.ShortString();
        for (uint16_t f = 0; f < flavors && in.Ok(); ++f) {
            std::string name = in.ShortString();
            uint16_t length = in.U16();
            a.flavors.emplace_back(std::move(name), length);
        }
        if (!in.Ok()) break;
        // Replies follow their parent, so the parent's depth is known already.
        for (const SArticle& earlier : articles)
            if (a.parent != 0 && earlier.id == a.parent) a.depth = earlier.depth + 1;
        articles.push_back(std::move(a));
    }
    return articles;
}

std::string FourCCText(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // Takes the highest byte first: 0x4D503320 gives "MP3 ".
        auto byte = static_cast<unsigned char>(code >> (24 - 8 * i));
        text[static_cast<size_t>(i)] = byte < 32 ? '.' : static_cast<char>(byte);
    }
    return MacRomanToUtf8(text);
}

int64_t DateStampToUnix(const SDateStamp& date) {
    // The stamp holds seconds since its year began: 1971 with 86400 gives 365 * 86400 + 86400 =
    // 31622400, which is 2 January 1971. The 64-bit sum also holds years before 1970, which come
    // out negative.
    return DaysBeforeYear(date.year) * 86400 + int64_t{date.seconds};
}

std::string FormatDate(const SDateStamp& date, bool isUtc) {
    // Year 0 stands for no date.
    if (date.year == 0) return "-";
    std::tm t = BrokenDown(date, isUtc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &t);
    return text;
}

std::string FormatDateIso(const SDateStamp& date, bool isUtc) {
    std::tm t = BrokenDown(date, isUtc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    return text;
}

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and taken for control
        // characters below; they are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::array<uint8_t, kTransferHandshakeSize> EncodeTransferHandshake(
    std::span<const uint8_t> reference, uint32_t uploadSize, uint16_t kind) {
    // The bytes not named here start as zero, so a reference shorter than four bytes is padded
    // with zeros and the last two bytes stay zero.
    std::array<uint8_t, kTransferHandshakeSize> out{'C', 'V', 'X', 'F'};
    for (size_t i = 0; i < 4 && i < reference.size(); ++i) out[4 + i] = reference[i];
    StoreU32(out.data() + 8, uploadSize);
    StoreU16(out.data() + 12, kind);
    return out;
}

std::optional<SFolderItem> DecodeFolderItem(std::span<const uint8_t> rest) {
    // The folder flag and the item count take two bytes each and must be there before LoadU16
    // reads.
    if (rest.size() < 4) return std::nullopt;
    SFolderItem item;
    item.isFolder = LoadU16(rest.data()) != 0;
    // The count and items read as a path field would be.
    item.path = UFileSys::ParsePathItems(rest.subspan(2));
    if (item.path.empty()) return std::nullopt;
    return item;
}

// Judges a single name, not a path, so each component of an item's path has to be checked by
// itself. A NUL would end the name early in system calls that take C strings.
bool IsSafeLocalName(std::string_view wireName) {
    if (wireName.empty() || wireName == "." || wireName == "..") return false;
    return wireName.find('/') == std::string_view::npos &&
           wireName.find('\0') == std::string_view::npos;
}

}  // namespace UClientWire
