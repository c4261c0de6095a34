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
    other.fd = -1;
}

SFileRef& SFileRef::operator=(SFileRef&& other) noexcept {
    if (this != &other) {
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

std::string gServerFolder;
std::string gTempFolder;

}  // namespace

// ---- Bases ---------------------------------------------------------------------------------

void SetServerFolder(const std::string& diskPath) { gServerFolder = Absolute(diskPath); }

const std::string& ServerFolder() {
    if (gServerFolder.empty()) gServerFolder = Absolute(".");
    return gServerFolder;
}

void SetTempFolder(const std::string& diskPath) { gTempFolder = Absolute(diskPath); }

const std::string& TempFolder() {
    if (gTempFolder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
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

// ASCII is the same in both sets; most names are ASCII, and listings convert every name.
std::string WireToDiskName(std::string_view wireName) {
    return IsAscii(wireName) ? std::string(wireName) : MacRomanToUtf8(wireName);
}
std::string DiskToWireName(std::string_view diskName) {
    return IsAscii(diskName) ? std::string(diskName) : Utf8ToMacRoman(diskName);
}

bool IsAliasName(std::string_view name) {
    name = LastComponent(name);
    if (name.size() <= 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'l' && (ext[2] | 0x20) == 'n' &&
           (ext[3] | 0x20) == 'k';
}

void CheckName(std::string_view wireName) {
    if (wireName.empty() || wireName == ".." || wireName.back() == '.' ||
        wireName.size() > kMaxNameBytes)
        RAISE(kErrFileSystem, kErrBadName);
    for (char c : wireName) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') RAISE(kErrFileSystem, kErrBadName);
    }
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
    std::vector<std::string> items;
    if (field.size() < 6) return items;
    SByteReader in(field);
    const uint16_t count = in.U16();
    items.reserve(count < 1024 ? count : 1024);
    for (uint16_t i = 0; i < count; ++i) {
        in.Skip(2);
        const uint8_t length = in.U8();
        if (!in.Ok() || length == 0) break;
        auto bytes = in.Bytes(length);
        if (!in.Ok()) break;
        items.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return items;
}

std::vector<uint8_t> EncodePathItems(const std::vector<std::string>& wireNames) {
    SByteWriter out;
    out.U16(0);
    uint16_t count = 0;
    for (const std::string& name : wireNames) {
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
    bool exists = LStat(ref.path, st);
    if (isFolder) *isFolder = exists && IsFolderPath(ref.path);
    return exists;
}

bool IsHidden(const SFileRef& ref) {
    UFileStat::SStat st;
    if (!LStat(ref.path, st)) return false;
    std::string_view name = LastComponent(ref.path);
    if (name.empty()) return false;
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
        if (line == name) return true;
        start = end + 1;
    }
    return false;
}

std::string Name(const SFileRef& ref) {
    std::string wire = DiskToWireName(LastComponent(ref.path));
    if (wire.size() > kMaxNameBytes) wire.resize(kMaxNameBytes);
    return wire;
}

std::string RealName(const SFileRef& ref) {
    char buffer[PATH_MAX];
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

bool IsSameItem(const SFileRef& item, const SFileRef& folder) {
    if (Trimmed(item.path) == Trimmed(folder.path)) return true;
    UFileStat::SStat own, target;
    return LStat(item.path, own) && Stat(folder.path, target) && own.device == target.device &&
           own.inode == target.inode;
}
}  // namespace UFileSys
