#include "files/UFileSys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/UFilePath.h"
#include "platform/UFileIO.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

// The references, bases, names, path items, inspection and roots of the file layer. Path
// resolution is UPathResolve.cpp, aliases UAliases.cpp, opening, reading, writing, renaming and
// deleting UFileOps.cpp, the sharing modes UShareLock.cpp.

// ---- SFileRef ------------------------------------------------------------------------------

SFileRef& SFileRef::operator=(const SFileRef& other) {
    // Assigning a reference to itself must not close its file. Otherwise the target ends up
    // closed, so two references do not share a descriptor.
    if (this != &other) {
        UFileSys::Close(*this);
        path = other.path;
    }
    return *this;
}

SFileRef::SFileRef(SFileRef&& other) noexcept
    : fd(other.fd),
      path(std::move(other.path)),
      flatten(std::move(other.flatten)),
      unflatten(std::move(other.unflatten)) {
    // Marks the source as closed; its destructor would otherwise close the descriptor this
    // reference now owns.
    other.fd = -1;
}

SFileRef& SFileRef::operator=(SFileRef&& other) noexcept {
    if (this != &other) {
        // What this reference had open is released before its descriptor is overwritten.
        UFileSys::Close(*this);
        fd = other.fd;
        other.fd = -1;
        path = std::move(other.path);
        flatten = std::move(other.flatten);
        unflatten = std::move(other.unflatten);
    }
    return *this;
}

SFileRef::~SFileRef() { UFileSys::Close(*this); }

namespace UFileSys {

using namespace UFilePath;

namespace {

// Empty means not chosen yet. The getters return references to these strings, so a later Set call
// changes what a caller still holds.
std::string gServerFolder;
std::string gTempFolder;

}  // namespace

// ---- Bases ---------------------------------------------------------------------------------

void SetServerFolder(const std::string& diskPath) { gServerFolder = Absolute(diskPath); }

const std::string& ServerFolder() {
    // Fixed at the first call, so a later change of the working directory does not move the base.
    if (gServerFolder.empty()) gServerFolder = Absolute(".");
    return gServerFolder;
}

void SetTempFolder(const std::string& diskPath) { gTempFolder = Absolute(diskPath); }

const std::string& TempFolder() {
    if (gTempFolder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // A relative TMPDIR would depend on the working directory, so /tmp is taken instead.
        gTempFolder = (tmp && tmp[0] == '/') ? Trimmed(tmp) : std::string("/tmp");
    }
    return gTempFolder;
}

std::string BasePath(EFixedBase base) {
    switch (base) {
        case EFixedBase::kServerFolder:
            return ServerFolder();
        case EFixedBase::kTempFolder:
            return TempFolder();
        case EFixedBase::kRoot:
            return "/";
    }
    return "/";
}

// ---- Names ---------------------------------------------------------------------------------

namespace {
bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    return true;
}
}  // namespace

namespace {

// The escape of a disk byte in a listed name: the lozenge (0xD7 on the wire, U+25CA) and two
// upper-case hexadecimal digits. Only bytes from 0x80 up are ever escaped, so an escape never
// stands for a separator, a NUL or a full stop.
constexpr char kNameEscape = '\xD7';
constexpr char kHex[] = "0123456789ABCDEF";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 character at `pos`, or 0 for a byte that starts none.
size_t CharacterLength(std::string_view text, size_t pos) {
    const auto lead = static_cast<uint8_t>(text[pos]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (length == 0 || pos + length > text.size()) return 0;
    return IsValidUtf8(text.substr(pos, length)) ? length : 0;
}

}  // namespace

// ASCII is the same in both sets; most names are ASCII, and listings convert every name.
// Otherwise each character goes over as its Mac OS Roman byte when it has one that comes back
// as the very same bytes; anything else (a character Mac OS Roman lacks, a combining accent of
// a decomposed name, bytes that are not UTF-8, the lozenge itself) goes byte by byte as
// escapes. So each disk name has one listed name of its own, and that name leads back to it.
std::string WireToDiskName(std::string_view wireName) {
    if (IsAscii(wireName)) return std::string(wireName);
    std::string disk;
    size_t run = 0;  // start of the bytes not yet converted
    for (size_t i = 0; i < wireName.size(); ++i) {
        if (wireName[i] != kNameEscape || i + 2 >= wireName.size()) continue;
        const int high = HexValue(wireName[i + 1]);
        const int low = HexValue(wireName[i + 2]);
        if (high < 8 || low < 0) continue;  // a lozenge of its own
        disk += MacRomanToUtf8(wireName.substr(run, i - run));
        disk += static_cast<char>(high * 16 + low);
        i += 2;
        run = i + 1;
    }
    disk += MacRomanToUtf8(wireName.substr(run));
    return disk;
}

std::string DiskToWireName(std::string_view diskName) {
    if (IsAscii(diskName)) return std::string(diskName);
    std::string wire;
    wire.reserve(diskName.size());
    size_t pos = 0;
    while (pos < diskName.size()) {
        const size_t length = CharacterLength(diskName, pos);
        if (length == 1) {
            wire += diskName[pos++];
            continue;
        }
        if (length > 1) {
            const std::string_view character = diskName.substr(pos, length);
            const std::string mac = Utf8ToMacRoman(character);
            if (mac.size() == 1 && mac[0] != kNameEscape && MacRomanToUtf8(mac) == character) {
                wire += mac;
                pos += length;
                continue;
            }
        }
        for (size_t k = 0; k < std::max<size_t>(length, 1); ++k) {
            const auto byte = static_cast<uint8_t>(diskName[pos + k]);
            wire += kNameEscape;
            wire += kHex[byte >> 4];
            wire += kHex[byte & 15];
        }
        pos += std::max<size_t>(length, 1);
    }
    return wire;
}

// Something must stand before the extension: "a.LNK" is an alias name, ".lnk" alone is not.
// Setting bit 0x20 makes the letters lower case for the comparison.
bool IsAliasName(std::string_view name) {
    name = LastComponent(name);
    if (name.size() <= 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' &&
           (ext[3] | 0x20) == 'k';
}

void CheckName(std::string_view wireName) {
    // The test for a final dot also refuses a lone ".".
    if (wireName.empty() || wireName == ".." || wireName.back() == '.' ||
        wireName.size() > kMaxNameBytes)
        RAISE(kErrFileSystem, kErrBadName);
    for (char c : wireName) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') RAISE(kErrFileSystem, kErrBadName);
    }
    // A name can grow in conversion, since a non-ASCII MacRoman byte takes two or more bytes in
    // UTF-8, and NAME_MAX counts the bytes on disk.
    if (WireToDiskName(wireName).size() > NAME_MAX) RAISE(kErrFileSystem, kErrBadName);
}

std::string SanitizeName(std::string_view wireName) {
    std::string name(wireName.substr(0, kMaxNameBytes));
    if (!name.empty() && name.front() == '.') name.front() = '-';
    for (char& ch : name) {
        const auto c = static_cast<uint8_t>(ch);
        // The bytes 0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D and 0x9E are kept: they are the letters
        // Å, ç, é, è, ê, ù and û, which become plain UTF-8 letters on disk.
        if (c < 32 || std::strchr("\"*/:<>?\\|", ch)) ch = '-';
    }
    for (size_t i = name.size(); i > 0 && (name[i - 1] == ' ' || name[i - 1] == '.'); --i)
        name[i - 1] = '-';
    return name;
}

// ---- Path items ----------------------------------------------------------------------------

std::vector<std::string> ParsePathItems(std::span<const uint8_t> field) {
    // The bytes 00 01, 00 00, 03, 61 62 63 give one item, "abc": a count, two skipped bytes, a
    // length and the name.
    std::vector<std::string> items;
    // The smallest field with an item has 2 bytes of count, 2 skipped, 1 of length and 1 of name.
    if (field.size() < 6) return items;
    SByteReader in(field);
    const uint16_t count = in.U16();
    // The count is only the sender's claim, so it reserves room for at most 1024 items; further
    // items are still read.
    items.reserve(count < 1024 ? count : 1024);
    for (uint16_t i = 0; i < count; ++i) {
        in.Skip(2);
        const uint8_t length = in.U8();
        // An empty name or a field that ends early stops the reading, and the items before it are
        // returned.
        if (!in.Ok() || length == 0) break;
        auto bytes = in.Bytes(length);
        if (!in.Ok()) break;
        items.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return items;
}

std::vector<uint8_t> EncodePathItems(const std::vector<std::string>& wireNames) {
    SByteWriter out;
    // Holds the place of the count, which is known only after the loop because empty names are
    // left out.
    out.U16(0);
    uint16_t count = 0;
    for (const std::string& name : wireNames) {
        // Stopping at 0xFFFF keeps the 16-bit count from wrapping to 0.
        if (name.empty() || count == 0xFFFF) continue;
        out.U16(0);
        out.ShortString(name);
        ++count;
    }
    out.PatchU16(0, count);
    return out.Take();
}
// ---- Inspecting references -----------------------------------------------------------------

bool Exists(const SFileRef& ref, bool* isFolder) {
    UFileStat::SStat st;
    // The link itself is looked at here, so a dangling link exists. The folder answer below
    // follows links, so a link to a folder counts as a folder.
    bool exists = LStat(ref.path, st);
    if (isFolder) *isFolder = exists && IsFolderPath(ref.path);
    return exists;
}

bool IsHidden(const SFileRef& ref) {
    UFileStat::SStat st;
    if (!LStat(ref.path, st)) return false;
    std::string_view name = LastComponent(ref.path);
    if (name.empty()) return false;
    // The dot test comes first and saves reading the folder's list.
    if (name.front() == '.') return true;
    return IsListedHidden(ParentOf(ref.path), name);
}

bool IsListedHidden(const std::string& folderPath, std::string_view name) {
    // The list is the operator's; a sane one is small. Read at most 1 MiB of it.
    constexpr size_t kHiddenListMax = 1u << 20;
    std::string list = folderPath;
    AppendComponent(list, ".hidden");
    std::string content;
    try {
        if (!UFileIO::ReadRegularFile(list, content, kHiddenListMax)) return false;
    } catch (const SError&) {
        return false;  // an unreadable list hides nothing
    }
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The whole line must match byte for byte, so case and spaces count. The last line needs
        // no line end.
        if (line == name) return true;
        start = end + 1;
    }
    return false;
}

std::string Name(const SFileRef& ref) {
    std::string wire = DiskToWireName(LastComponent(ref.path));
    // Cut after the conversion, where a character is one byte; cutting the UTF-8 form could split
    // one.
    if (wire.size() > kMaxNameBytes) wire.resize(kMaxNameBytes);
    return wire;
}

std::string RealName(const SFileRef& ref) {
    char buffer[PATH_MAX];
    // Links are followed, so an alias gives its target's name; a path that cannot be resolved
    // falls back to its own.
    if (!::realpath(ref.path.c_str(), buffer)) return Name(ref);
    std::string wire = DiskToWireName(LastComponent(buffer));
    if (wire.size() > kMaxNameBytes) wire.resize(kMaxNameBytes);
    return wire;
}

std::string EnclosingFolderName(const SFileRef& ref) {
    std::string wire = DiskToWireName(LastComponent(ParentOf(ref.path)));
    if (wire.size() > kMaxNameBytes) wire.resize(kMaxNameBytes);
    return wire;
}

std::string EnclosingFolderPath(const SFileRef& ref) { return ParentOf(ref.path); }

// Equal texts settle it without the disk. Otherwise only the folder side is followed: a folder
// reference that links to the item matches, while an item that is itself a link to the folder does
// not.
bool IsSameItem(const SFileRef& item, const SFileRef& folder) {
    if (Trimmed(item.path) == Trimmed(folder.path)) return true;
    UFileStat::SStat own, target;
    return LStat(item.path, own) && Stat(folder.path, target) && own.device == target.device &&
           own.inode == target.inode;
}
}  // namespace UFileSys
