#include "files/UFileSys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/UFileStat.h"
#include "platform/UTrash.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UMacRoman.h"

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

namespace {

std::string gServerFolder;
std::string gTempFolder;

#define RAISE(type, id) RaiseAt(type, id, __FILE__, __LINE__)
#define RAISE_CODE(code) RaiseSystemCode(code, __FILE__, __LINE__)

// A path without trailing "/" (except the root itself).
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return Trimmed(path);
    std::error_code ec;
    auto abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
    if (ec) return Trimmed(path);
    return Trimmed(abs.lexically_normal().string());
}

std::string_view LastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string ParentOf(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Appends "/" and a component, without doubling the separator after the root.
void AppendComponent(std::string& text, std::string_view component) {
    if (component.empty()) return;
    if (!text.empty() && text.back() != '/') text += '/';
    text += component;
}

bool LStat(const std::string& path, UFileStat::SStat& st) {
    return UFileStat::StatAt(AT_FDCWD, path.c_str(), false, st) == 0;
}
bool Stat(const std::string& path, UFileStat::SStat& st) {
    return UFileStat::StatAt(AT_FDCWD, path.c_str(), true, st) == 0;
}
bool IsFolderPath(const std::string& path) {
    UFileStat::SStat st;
    return Stat(path, st) && st.isFolder;
}

void RequireClosed(const SFileRef& ref) {
    if (ref.IsOpen()) RAISE(kErrGeneral, kErrBadState);
}
void RequireOpen(const SFileRef& ref) {
    if (!ref.IsOpen()) RAISE(kErrGeneral, kErrBadState);
}

// A wire name as a disk name for the last place of a path: a leading full stop and every
// separator (and NUL) become "-". Used by both kinds of path after the checks of each.
std::string NameToDisk(std::string_view wireName, bool replaceAllSeparators) {
    std::string name(wireName);
    if (!name.empty() && name.front() == '.') name.front() = '-';
    for (char& c : name) {
        if (c == '\\' || c == '\0' || (replaceAllSeparators && (c == '/' || c == ':'))) c = '-';
    }
    return WireToDiskName(name);
}

// A folder item of a transaction path as a disk name; none when the item cannot name a folder
// below the text so far ("." and anything holding ".." do not resolve).
std::optional<std::string> ItemToDisk(const std::string& wireItem) {
    if (wireItem.empty() || wireItem == "." || wireItem.find("..") != std::string::npos)
        return std::nullopt;
    std::string item = wireItem;
    for (char& c : item) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') c = '-';
    }
    std::string disk = WireToDiskName(item);
    if (disk.size() > NAME_MAX) return std::nullopt;
    return disk;
}

// Appends the folder items to the text; false when they cannot be appended (a bad item, an
// alias that does not lead to a folder, a path too long, a final text that is not a folder).
bool AppendItems(std::string& text, const std::vector<std::string>& items) {
    if (!text.empty() && text.back() != '/') text += '/';
    for (const std::string& item : items) {
        auto disk = ItemToDisk(item);
        if (!disk) return false;
        text += *disk;
        if (text.size() >= kMaxPathBytes) return false;
        UFileStat::SStat ls;
        if (IsAliasName(*disk) && (!LStat(text, ls) || ls.isLink)) {
            auto target = ResolveAlias(text);
            if (!target || !target->isFolder) return false;
            text = target->path;
        }
        if (text.empty() || text.back() != '/') text += '/';
        if (text.size() >= kMaxPathBytes) return false;
    }
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return IsFolderPath(text);
}

// A framework path text (carriage-return separated, wire form) as a relative disk path.
std::string ConvertTextPath(std::string_view text) {
    if (!text.empty() && text.front() == '\r') text.remove_prefix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\r', start);
        if (end == std::string_view::npos) end = text.size();
        std::string item(text.substr(start, end - start));
        for (char& c : item) {
            if (c == '\\' || c == '/' || c == ':' || c == '\0') c = '-';
        }
        if (!item.empty() && item.front() == '.') item.front() = '-';
        AppendComponent(out, WireToDiskName(item));
        start = end + 1;
    }
    return out;
}

std::unique_ptr<SFileRef> TooLong(ResolveFlags flags, ItemKind* kindOut) {
    if (flags & (kFailIfNothing | kFailIfMissing)) {
        if (kindOut) *kindOut = kItemNothing;
        return nullptr;
    }
    RAISE(kErrFileSystem, kErrFolderNotFound);
}

// The walk of a missing text that tries "<prefix>.lnk" for each missing prefix. Returns the
// walked path when every component was found (some through aliases).
std::optional<std::string> WalkWithAliases(const std::string& text) {
    const bool absolute = !text.empty() && text.front() == '/';
    std::string walked;  // no trailing "/"; "" stands for the root of an absolute text
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view component(text.data() + pos, end - pos);
        pos = end + 1;
        if (component.empty()) continue;
        std::string next = walked;
        if (absolute || !next.empty()) next += '/';
        next += component;
        UFileStat::SStat st;
        if (LStat(next, st)) {
            walked = std::move(next);
            continue;
        }
        if (IsAliasName(component)) return std::nullopt;
        next += ".lnk";
        if (next.size() >= kMaxPathBytes) return std::nullopt;
        auto target = ResolveAlias(next);
        if (!target) return std::nullopt;
        walked = target->path == "/" ? std::string() : target->path;
    }
    if (walked.empty()) return std::string(absolute ? "/" : ".");
    if (walked.size() >= kMaxPathBytes) return std::nullopt;
    return walked;
}

// What the text designates, aliases not followed; *aliasTarget receives an alias's target.
ItemKind Classify(const std::string& text, std::optional<SAliasTarget>* aliasTarget) {
    UFileStat::SStat ls;
    if (LStat(text, ls)) {
        if (ls.isLink && IsAliasName(LastComponent(text))) {
            auto target = ResolveAlias(text);
            ItemKind kind = !target            ? kItemUnattachedAlias
                            : target->isFolder ? kItemFolderAlias
                                               : kItemFileAlias;
            if (aliasTarget) *aliasTarget = std::move(target);
            return kind;
        }
        UFileStat::SStat st;
        if (!ls.isLink) return ls.isFolder ? kItemFolder : kItemFile;
        if (Stat(text, st)) return st.isFolder ? kItemFolder : kItemFile;
        // A plain symbolic link that leads nowhere (dangling or a loop): like an alias whose
        // target cannot be found.
        return kItemUnattachedAlias;
    }
    return kItemNothing;  // the caller tells 0 from 1
}

ItemKind MissingKind(const std::string& text) {
    return IsFolderPath(ParentOf(text)) ? kItemMissing : kItemNothing;
}

// Resolution of a complete text: the kind, then the flags.
std::unique_ptr<SFileRef> Resolve(std::string text, ResolveFlags flags, ItemKind* kindOut) {
    if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    std::string result = text;
    std::optional<SAliasTarget> target;
    ItemKind kind = Classify(text, &target);
    bool fail = false;
    if (kind == kItemNothing) {
        std::optional<std::string> walked;
        if (flags & kFollowAliases) walked = WalkWithAliases(text);
        if (walked) {
            result = *walked;
            kind = IsFolderPath(result) ? kItemFolder : kItemFile;
        } else {
            kind = MissingKind(text);
        }
    } else if (kind >= kItemFileAlias && (flags & kFollowAliases)) {
        if (kind == kItemUnattachedAlias) {
            if (!(flags & kFailIfMissing)) {
                if (kindOut) *kindOut = kind;
                RAISE(kErrFileSystem, kErrAliasTargetMissing);
            }
            fail = true;
        } else {
            result = target->path;
            kind = kind == kItemFolderAlias ? kItemFolder : kItemFile;
        }
    }
    if (kindOut) *kindOut = kind;
    if (fail) return nullptr;

    if (kind >= kItemFile) {
        if (flags & kFailIfExists) return nullptr;
        if (flags & kThrowIfExists) RAISE(kErrFileSystem, kErrItemExists);
        if (flags & kFailUnlessFile) {
            if (kind != kItemFile) return nullptr;
        } else if (flags & kThrowUnlessFile) {
            if (kind != kItemFile) RAISE(kErrFileSystem, kErrNotAFile);
        } else if (flags & kFailUnlessFolder) {
            if (kind != kItemFolder) return nullptr;
        } else if (flags & kThrowUnlessFolder) {
            if (kind != kItemFolder) RAISE(kErrFileSystem, kErrNotAFolder);
        }
    } else {
        if (kind == kItemNothing && (flags & kFailIfNothing)) return nullptr;
        if (flags & kFailIfMissing) return nullptr;
        if (flags & kThrowIfMissing) {
            if (flags & (kFailUnlessFile | kThrowUnlessFile))
                RAISE(kErrFileSystem, kErrFileNotFound);
            if (flags & (kFailUnlessFolder | kThrowUnlessFolder))
                RAISE(kErrFileSystem, kErrFolderNotFound);
            RAISE(kErrFileSystem, kErrPathNotFound);
        }
    }
    return std::make_unique<SFileRef>(Trimmed(std::move(result)));
}

// Share-mode emulation with open-file-description locks on four bytes far past any real data:
// each open holds a shared lock on the bytes of what it does (reads, writes) and of what it
// denies others (reading, writing); an open conflicts when another description holds a byte
// that its own doing or denying excludes.
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00LL);
enum { kLockReads = 0, kLockWrites = 1, kLockDeniesRead = 2, kLockDeniesWrite = 3 };

bool HeldByOther(int fd, int which) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + which;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;  // no locks on this file system
    return fl.l_type != F_UNLCK;
}

void Hold(int fd, int which) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase + which;
    fl.l_len = 1;
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

// False when the share modes of other opens exclude this one.
bool TakeShareLocks(int fd, uint32_t mode) {
    const uint32_t access = mode & 0x0F;
    const uint32_t share = mode & 0xF0;
    const bool reads = (access & kAccessRead) || access == 0;
    const bool writes = access & kAccessWrite;
    const bool deniesRead = share == kShareWrite || share == kShareExclusive;
    const bool deniesWrite = share == kShareRead || share == kShareExclusive;
    if ((reads && HeldByOther(fd, kLockDeniesRead)) ||
        (writes && HeldByOther(fd, kLockDeniesWrite)) ||
        (deniesRead && HeldByOther(fd, kLockReads)) ||
        (deniesWrite && HeldByOther(fd, kLockWrites)))
        return false;
    if (reads) Hold(fd, kLockReads);
    if (writes) Hold(fd, kLockWrites);
    if (deniesRead) Hold(fd, kLockDeniesRead);
    if (deniesWrite) Hold(fd, kLockDeniesWrite);
    return true;
}

int AccessFlags(uint32_t mode) {
    switch (mode & 0x0F) {
        // Write-only opens are made read-write when allowed: a shared lock (what the share
        // emulation holds) can only be taken through a descriptor open for reading.
        case kAccessWrite:
        case kAccessReadWrite:
            return O_RDWR;
        default:
            return O_RDONLY;
    }
}

// Opens with the flags, refuses folders, applies the share mode, truncates when asked.
void OpenWith(SFileRef& ref, int openFlags, uint32_t mode, bool truncate) {
    RequireClosed(ref);
    // An alias is opened through the layer's own reading of it, so that the kernel never
    // follows a chain the layer refuses, nor creates a file at a dangling alias's target.
    std::string openPath = ref.path;
    UFileStat::SStat ls;
    if (IsAliasName(LastComponent(openPath)) && LStat(openPath, ls) && ls.isLink) {
        auto target = ResolveAlias(openPath);
        if (!target) RAISE(kErrFileSystem, kErrAliasTargetMissing);
        if (target->isFolder) RAISE(kErrFileSystem, kErrNotAFile);
        openPath = target->path;
    }
    int fd;
    int access = AccessFlags(mode);
    // O_NONBLOCK: opening a FIFO (or a device) found in the tree must not wait; only plain
    // files are opened, and the flag is cleared again for them below.
    openFlags |= O_NONBLOCK | O_NOCTTY;
    for (;;) {
        fd = ::open(openPath.c_str(), openFlags | access | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) break;
    }
    if (fd < 0 && errno == EACCES && (mode & 0x0F) == kAccessWrite) {
        fd = ::open(openPath.c_str(), openFlags | O_WRONLY | O_CLOEXEC, 0666);
    }
    if (fd < 0) RAISE_SYSTEM();
    UFileStat::SStat st;
    int err = UFileStat::StatFd(fd, st);
    if (err == 0 && st.isFolder) err = EISDIR;
    if (err == 0 && !st.isRegular) {
        ::close(fd);
        RAISE(kErrFileSystem, kErrNotAFile);
    }
    if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err == 0 && !TakeShareLocks(fd, mode)) err = EBUSY;
    if (err == 0 && truncate && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        RAISE_CODE(err);
    }
    ref.fd = fd;
}

void CheckedRename(SFileRef& ref, std::string newPath) {
    if (newPath.size() >= kMaxPathBytes) RAISE(kErrFileSystem, kErrBadName);
    int err = UFileStat::RenameNoReplace(ref.path.c_str(), newPath.c_str());
    if (err != 0) RAISE_CODE(err);
    ref.path = std::move(newPath);
}

std::string NewPathInFolder(const std::string& folder, std::string_view newName) {
    CheckName(newName);
    std::string path = folder;
    AppendComponent(path, WireToDiskName(newName));
    return path;
}

// Removes a folder tree below parentFd without following any link. Returns 0 or an errno.
int RemoveTree(int parentFd, const char* name, int depth) {
    if (depth > 512) return ELOOP;
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlinkat(parentFd, name, 0) == 0 ? 0 : errno;
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int result = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* child = entry->d_name;
        if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            UFileStat::SStat st;
            isDir = UFileStat::StatAt(fd, child, false, st) == 0 && st.isFolder;
        }
        int err =
            isDir ? RemoveTree(fd, child, depth + 1) : (::unlinkat(fd, child, 0) == 0 ? 0 : errno);
        if (err != 0 && err != ENOENT) {
            result = err;
            break;
        }
    }
    ::closedir(dir);
    if (result != 0) return result;
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool QuietDeleteError(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL;
}

SFileRef RootFor(std::string_view login, std::string_view folderName) {
    std::string fallback = ServerFolder();
    AppendComponent(fallback, folderName);
    if (login.empty()) return SFileRef(fallback);
    std::string users = ServerFolder();
    AppendComponent(users, "Users");
    SFileRef usersRef(users);
    try {
        auto root = ResolveTextPath(usersRef, login, folderName,
                                    kFollowAliases | kFailUnlessFolder | kFailIfMissing);
        if (root) return std::move(*root);
    } catch (const SError&) {
        // A broken account folder falls back to the server's folder.
    }
    return SFileRef(fallback);
}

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
        if (c < 32 || std::strchr("\"*/:<>?\\|", ch) || c == 0x81 || c == 0x8D || c == 0x8E ||
            c == 0x8F || c == 0x90 || c == 0x9D || c == 0x9E)
            ch = '-';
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

// ---- Building and inspecting references ----------------------------------------------------

std::unique_ptr<SFileRef> ResolvePath(SFileBase base, std::span<const uint8_t> pathItems,
                                      std::optional<std::string_view> name, ResolveFlags flags,
                                      ItemKind* kindOut) {
    std::string text = base.Ref() ? base.Ref()->path : BasePath(base.Fixed());
    if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    std::vector<std::string> items = ParsePathItems(pathItems);
    std::optional<std::string> finalName;
    if (name) {
        finalName.emplace(*name);
        if (!AppendItems(text, items)) return TooLong(flags, kindOut);
    } else if (items.size() >= 2) {
        finalName = std::move(items.back());
        items.pop_back();
        if (!AppendItems(text, items)) return TooLong(flags, kindOut);
    } else if (items.size() == 1) {
        finalName = std::move(items.front());
    }
    if (finalName) {
        CheckName(*finalName);
        AppendComponent(text, NameToDisk(*finalName, false));
        if (text.size() >= kMaxPathBytes) return TooLong(flags, kindOut);
    }
    return Resolve(std::move(text), flags, kindOut);
}

std::unique_ptr<SFileRef> ResolveTextPath(SFileBase base, std::optional<std::string_view> text,
                                          std::optional<std::string_view> name, ResolveFlags flags,
                                          ItemKind* kindOut) {
    std::string path = base.Ref() ? base.Ref()->path : BasePath(base.Fixed());
    if (!base.Ref() && base.Fixed() != EFixedBase::kRoot && path.size() > kMaxBaseTextBytes)
        return TooLong(flags, kindOut);
    if (text) AppendComponent(path, ConvertTextPath(*text));
    if (name) AppendComponent(path, NameToDisk(*name, true));
    return Resolve(std::move(path), flags, kindOut);
}

ItemKind KindOf(const SFileRef& ref) {
    ItemKind kind = Classify(ref.path, nullptr);
    return kind == kItemNothing ? MissingKind(ref.path) : kind;
}

ItemKind FollowAlias(SFileRef& ref) {
    std::optional<SAliasTarget> target;
    ItemKind kind = Classify(ref.path, &target);
    if (kind == kItemNothing) return MissingKind(ref.path);
    if ((kind == kItemFileAlias || kind == kItemFolderAlias) && target) {
        RequireClosed(ref);
        ref.path = target->path;
    }
    return kind;
}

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
    std::string list = ParentOf(ref.path);
    AppendComponent(list, ".hidden");
    // O_NONBLOCK and a plain file only: a FIFO of that name must not stop the server.
    int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat listStat;
    const bool plain = ::fstat(fd, &listStat) == 0 && S_ISREG(listStat.st_mode);
    // The list is the operator's; a sane one is small. Read at most 1 MiB of it.
    std::string content;
    char buffer[8192];
    while (plain && content.size() < (1u << 20)) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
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

std::string EnclosingFolderName(const SFileRef& ref) {
    std::string wire = DiskToWireName(LastComponent(ParentOf(ref.path)));
    if (wire.size() > kMaxNameBytes) wire.resize(kMaxNameBytes);
    return wire;
}

std::string EnclosingFolderPath(const SFileRef& ref) { return ParentOf(ref.path); }

// ---- Files ---------------------------------------------------------------------------------

void CreateFile(const SFileRef& ref) {
    RequireClosed(ref);
    int fd = ::open(ref.path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) RAISE_SYSTEM();
    ::close(fd);
}

void CreateFolder(const SFileRef& ref) {
    RequireClosed(ref);
    if (::mkdir(ref.path.c_str(), 0777) != 0) RAISE_SYSTEM();
}

void OpenOrCreate(SFileRef& ref, int disposition, uint32_t mode) {
    switch (disposition) {
        case kCreateAlways:
            OpenWith(ref, O_CREAT, mode, true);
            break;
        case kOpenExisting:
            OpenWith(ref, 0, mode, false);
            break;
        case kOpenAlways:
            OpenWith(ref, O_CREAT, mode, false);
            break;
        default:
            OpenWith(ref, O_CREAT | O_EXCL, mode, false);
            break;
    }
}

void Open(SFileRef& ref, uint32_t mode) { OpenWith(ref, 0, mode, false); }

size_t ReadAt(SFileRef& ref, uint64_t offset, void* buffer, size_t count) {
    RequireOpen(ref);
    if (offset > static_cast<uint64_t>(INT64_MAX)) RAISE(kErrGeneral, kErrMissing);
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pread(ref.fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            RAISE_SYSTEM();
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

size_t WriteAt(SFileRef& ref, uint64_t offset, const void* buffer, size_t count) {
    RequireOpen(ref);
    if (offset > static_cast<uint64_t>(INT64_MAX)) RAISE(kErrGeneral, kErrMissing);
    size_t done = 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::pwrite(ref.fd, in + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            RAISE_SYSTEM();
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

void SetSize(SFileRef& ref, uint64_t size) {
    RequireOpen(ref);
    if (size > static_cast<uint64_t>(INT64_MAX)) RAISE(kErrGeneral, kErrMissing);
    if (::ftruncate(ref.fd, static_cast<off_t>(size)) != 0) RAISE_SYSTEM();
}

void Close(SFileRef& ref) {
    ref.flatten.reset();
    ref.unflatten.reset();
    if (ref.fd >= 0) ::close(ref.fd);
    ref.fd = -1;
}

uint64_t Size64(const SFileRef& ref) {
    UFileStat::SStat st;
    int err = ref.IsOpen() ? UFileStat::StatFd(ref.fd, st)
                           : UFileStat::StatAt(AT_FDCWD, ref.path.c_str(), true, st);
    if (err != 0) RAISE_CODE(err);
    return st.size;
}

uint32_t Size(const SFileRef& ref) { return static_cast<uint32_t>(Size64(ref)); }

// ---- Changing names and places -------------------------------------------------------------

void RenameItem(SFileRef& ref, std::string_view newName) {
    CheckedRename(ref, NewPathInFolder(ParentOf(ref.path), newName));
}

void SetNameOnly(SFileRef& ref, std::string_view newName) {
    std::string path = NewPathInFolder(ParentOf(ref.path), newName);
    if (path.size() >= kMaxPathBytes) RAISE(kErrFileSystem, kErrBadName);
    ref.path = std::move(path);
}

void MoveInto(SFileRef& ref, const SFileRef& folder, std::optional<std::string_view> newName) {
    std::string path;
    if (newName) {
        path = NewPathInFolder(folder.path, *newName);
    } else {
        path = folder.path;
        AppendComponent(path, LastComponent(ref.path));
    }
    CheckedRename(ref, std::move(path));
}

// ---- Aliases -------------------------------------------------------------------------------

void MakeAliasOf(SFileRef& aliasRef, const SFileRef& target) {
    std::string aliasPath = Trimmed(aliasRef.path);
    if (!IsAliasName(LastComponent(aliasPath))) aliasPath += ".lnk";
    if (LastComponent(aliasPath).size() > NAME_MAX || aliasPath.size() >= kMaxPathBytes)
        RAISE(kErrFileSystem, kErrBadName);
    const std::string targetPath = Absolute(target.path);
    // Made under a temporary name and renamed into place, so that an existing alias is
    // replaced in one step and a failure leaves it as it was.
    static unsigned counter = 0;
    std::string temp = ParentOf(aliasPath);
    AppendComponent(temp,
                    ".cvalias-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (::symlink(targetPath.c_str(), temp.c_str()) != 0) RAISE_SYSTEM();
    if (::rename(temp.c_str(), aliasPath.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        RAISE_CODE(err);
    }
    aliasRef.path = std::move(aliasPath);
}

std::optional<SAliasTarget> ResolveAlias(const std::string& aliasDiskPath) {
    std::string current = Trimmed(aliasDiskPath);
    for (int link = 0; link < kMaxAliasChain; ++link) {
        char buffer[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
        std::string content(buffer, static_cast<size_t>(n));
        if (content.find('\0') != std::string::npos) return std::nullopt;
        std::string next;
        if (content.front() == '/') {
            next = Trimmed(content);
        } else {
            next = ParentOf(current);
            AppendComponent(next, content);
            next = Trimmed(next);
        }
        if (next.size() >= kMaxPathBytes) return std::nullopt;
        UFileStat::SStat st;
        if (!LStat(next, st)) return std::nullopt;
        if (st.isLink && IsAliasName(LastComponent(next))) {
            current = std::move(next);
            continue;
        }
        if (st.isLink && !Stat(next, st)) return std::nullopt;
        return SAliasTarget{std::move(next), st.isFolder};
    }
    return std::nullopt;  // a chain longer than the limit, or a loop
}

// ---- Deleting ------------------------------------------------------------------------------

void DeleteToRecycleBin(const SFileRef& ref) {
    UFileStat::SStat st;
    if (!LStat(ref.path, st)) return;
    if (ref.path.size() >= kMaxPathBytes - 1) RAISE(kErrFileSystem, kErrBadName);
    UTrash::MoveToTrash(ref.path);
}

void DeleteFile(const SFileRef& ref) {
    if (ref.IsOpen()) RAISE(kErrFileSystem, kErrItemInUse);
    if (::unlink(ref.path.c_str()) != 0 && !QuietDeleteError(errno)) RAISE_SYSTEM();
}

void RemoveFolder(const SFileRef& ref) {
    RequireClosed(ref);
    UFileStat::SStat st;
    if (!LStat(ref.path, st)) return;
    if (!st.isFolder) RAISE(kErrFileSystem, kErrNotAFolder);  // a file, or a link: not followed
    int err = RemoveTree(AT_FDCWD, ref.path.c_str(), 0);
    if (err != 0 && !QuietDeleteError(err)) RAISE_CODE(err);
}

// ---- Roots ---------------------------------------------------------------------------------

SFileRef FilesRoot(std::string_view login) { return RootFor(login, "Files"); }
SFileRef NewsRoot(std::string_view login) { return RootFor(login, "News"); }

}  // namespace UFileSys
