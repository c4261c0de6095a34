/*
 * Reads what a folder view needs straight from the disk: the entries of a folder, item counts,
 * dates, type and creator codes, free space and the comment stored as a file attribute. A listing
 * examines each entry without following links, then fills links from their targets, folders from a
 * count of their entries, and files from their size and the codes their name gives. The codes come
 * from the extension alone; file contents are not looked at. Nothing is cached between calls, so
 * each answer reflects the disk at that moment.
 */
#include "files/UFolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/UFilePath.h"
#include "platform/UFileStat.h"
#include "support/SError.h"

namespace UFileSys {

namespace {

// The lookup upper-cases a name's extension and gives up beyond 3 characters, so a row with
// lower-case letters or a longer extension would not match anything.
struct STypeRow {
    const char* extension;  // upper case, 1 to 3 characters
    uint32_t type;
    uint32_t creator;
};

// Searched from the top by whole extension, and the first match wins. "jpg" finds a row, while
// "jpeg" is too long and gets the default codes.
constexpr STypeRow kTypeTable[] = {
    {"TXT", FourCharCode("TEXT"), FourCharCode("ttxt")},
    {"SIT", FourCharCode("SITD"), FourCharCode("SIT!")},
    {"MOV", FourCharCode("MooV"), FourCharCode("TVOD")},
    {"AVI", FourCharCode("AVI "), FourCharCode("TVOD")},
    {"GIF", FourCharCode("GIFf"), FourCharCode("GKON")},
    {"WAV", FourCharCode("WAVE"), FourCharCode("TVOD")},
    {"JPG", FourCharCode("JPEG"), FourCharCode("GKON")},
    {"TIF", FourCharCode("TIFF"), FourCharCode("GKON")},
    {"MPG", FourCharCode("MPG "), FourCharCode("TVOD")},
    {"DAT", FourCharCode("BINA"), FourCharCode("hDmp")},
    {"EXE", FourCharCode("DEXE"), FourCharCode("CWIE")},
    {"MP3", FourCharCode("MP3 "), FourCharCode("MAmp")},
    {"RA", FourCharCode("RAE "), FourCharCode("REAL")},
    {"RAE", FourCharCode("RAE "), FourCharCode("REAL")},
    {"ZIP", FourCharCode("ZIP "), FourCharCode("ZIP ")},
    {"DOC", FourCharCode("W6BN"), FourCharCode("MSWD")},
    {"BMP", FourCharCode("BMP "), FourCharCode("GKON")},
    {"C", FourCharCode("TEXT"), FourCharCode("CWIE")},
    {"CP", FourCharCode("TEXT"), FourCharCode("CWIE")},
    {"CPP", FourCharCode("TEXT"), FourCharCode("CWIE")},
    {"H", FourCharCode("TEXT"), FourCharCode("CWIE")},
    {"HPP", FourCharCode("TEXT"), FourCharCode("CWIE")},
    {"CPF", FourCharCode("CVft"), FourCharCode("CRVC")},
    {"CBM", FourCharCode("CVbm"), FourCharCode("CRVC")},
};

// Used for a name without a dot, with nothing after its last dot, or with an extension the table
// lacks.
constexpr STypeAndCreator kDefaultCodes{FourCharCode("BINA"), FourCharCode("dosa")};

// Matches just "." and "..", so names such as ".profile" or "..." are still listed and counted.
// Each byte is tested before the next is read, which keeps the check inside short names.
bool IsDotEntry(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

SFileDates DatesFrom(const UFileStat::SStat& st) {
    SFileDates dates;
    dates.modified = UDateStamp::FromUnixUtc(st.modifiedSeconds, st.modifiedNanoseconds);
    dates.created = UDateStamp::FromUnixUtc(st.createdSeconds, st.createdNanoseconds);
    return dates;
}

// Counts the entries of an open folder descriptor (taken over and closed); -1 with errno set
// when the folder cannot be read.
int64_t CountEntries(int fd) {
    // On success the stream owns the descriptor and closedir closes it too. On failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved because close may overwrite errno, from which CountFolderItemsAt raises its error.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    int64_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (!IsDotEntry(entry->d_name)) ++count;
    }
    ::closedir(dir);
    return count;
}

// Caps instead of wrapping: 4294967296 becomes 4294967295, not 0. Callers must sort out -1 first.
uint32_t Clamp32(int64_t n) { return n > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

// The item count of a folder for its listing entry; 0 when it cannot be counted.
uint32_t CountOrZero(int dirFd, const char* name) {
    // O_DIRECTORY makes the open fail for anything but a folder, which then counts as 0.
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int64_t n = CountEntries(fd);
    return n < 0 ? 0 : Clamp32(n);
}

// An entry that stands for what a link leads to: the target's dates, its item count when a
// folder, else its size and the codes of codeName. A target that cannot be found leaves the
// link's own dates and makes the entry `alis`.
void FillFromTarget(SListingEntry& entry, const std::string& targetPath,
                    std::string_view codeName) {
    UFileStat::SStat st;
    // The link is followed here. On failure the function returns before touching the dates, so the
    // ones the caller filled in from the link itself remain.
    if (UFileStat::StatAt(AT_FDCWD, targetPath.c_str(), true, st) != 0) {
        entry.type = kTypeAlias;
        return;
    }
    SFileDates dates = DatesFrom(st);
    entry.created = dates.created;
    entry.modified = dates.modified;
    if (st.isFolder) {
        entry.type = kTypeFolder;
        entry.size = CountOrZero(AT_FDCWD, targetPath.c_str());
    } else {
        STypeAndCreator codes = TypeAndCreatorOfName(codeName);
        entry.type = codes.type;
        entry.creator = codes.creator;
        entry.size = static_cast<uint32_t>(st.size);
    }
}

}  // namespace

// Entries come in the order readdir gives them, unsorted. A folder that cannot be opened throws,
// but a single entry that cannot be examined is just left out.
std::vector<SListingEntry> ListFolder(const SFileRef& folder) {
    int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RAISE_SYSTEM();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        RaiseSystemCode(err, __FILE__, __LINE__);
    }
    std::vector<SListingEntry> entries;
    while (dirent* d = ::readdir(dir)) {
        if (IsDotEntry(d->d_name)) continue;
        SListingEntry entry;
        entry.name = DiskToWireName(d->d_name);
        // Cut after the conversion, so the limit applies to wire bytes rather than disk bytes.
        if (entry.name.size() > kMaxNameBytes) entry.name.resize(kMaxNameBytes);
        UFileStat::SStat st;
        // Looked up relative to the open folder and without following links, otherwise isLink
        // could not be seen below.
        if (UFileStat::StatAt(fd, d->d_name, false, st) != 0) continue;  // vanished meanwhile
        SFileDates own = DatesFrom(st);
        entry.created = own.created;
        entry.modified = own.modified;
        if (st.isLink) {
            std::string linkPath = folder.path;
            // Avoids a doubled slash: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
            if (linkPath.empty() || linkPath.back() != '/') linkPath += '/';
            linkPath += d->d_name;
            if (IsAliasName(d->d_name)) {
                // An alias: what its target is, under the codes of the target's name.
                auto target = ResolveAlias(linkPath);
                if (target)
                    FillFromTarget(entry, target->path,
                                   DiskToWireName(UFilePath::LastComponent(target->path)));
                else
                    entry.type = kTypeAlias;
            } else {
                // A plain link is listed like the item it leads to, under its own name's codes.
                FillFromTarget(entry, linkPath, entry.name);
            }
        } else if (st.isFolder) {
            entry.type = kTypeFolder;
            entry.size = CountOrZero(fd, d->d_name);
        } else {
            STypeAndCreator codes = TypeAndCreatorOfName(entry.name);
            entry.type = codes.type;
            entry.creator = codes.creator;
            entry.size = static_cast<uint32_t>(st.size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
}

// Unlike the count inside a listing, a folder that cannot be opened or read throws here instead of
// giving 0.
uint32_t CountFolderItemsAt(const std::string& diskPath) {
    int fd = ::open(diskPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) RAISE_SYSTEM();
    int64_t n = CountEntries(fd);
    if (n < 0) RAISE_SYSTEM();
    return Clamp32(n);
}

uint32_t CountFolderItems(const SFileRef& folder, std::optional<std::string_view> subName) {
    std::string path = folder.path;
    if (subName) {
        // Checked in its wire form, before it is converted and becomes part of a path.
        CheckName(*subName);
        if (path.empty() || path.back() != '/') path += '/';
        path += WireToDiskName(*subName);
    }
    return CountFolderItemsAt(path);
}

STypeAndCreator TypeAndCreatorOfName(std::string_view name) {
    name = UFilePath::LastComponent(name);
    // The last dot counts: "a.tar.zip" is looked up as "ZIP".
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return kDefaultCodes;
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 3) return kDefaultCodes;
    // Zero-filled and one byte longer than the longest extension accepted, so strcmp always finds
    // a terminator.
    char upper[4] = {};
    for (size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        // Only ASCII letters change, whatever the locale; other bytes are compared as they are.
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const STypeRow& row : kTypeTable) {
        if (std::strcmp(row.extension, upper) == 0) return {row.type, row.creator};
    }
    return kDefaultCodes;
}

STypeAndCreator TypeAndCreatorOf(const SFileRef& ref) {
    return TypeAndCreatorOfName(DiskToWireName(UFilePath::LastComponent(ref.path)));
}

SFileDates DatesOf(const SFileRef& ref) {
    UFileStat::SStat st;
    // An open reference is asked through its descriptor, so the dates belong to the file actually
    // open even if its path has since been renamed or replaced.
    if (ref.IsOpen()) {
        int err = UFileStat::StatFd(ref.fd, st);
        if (err != 0) RaiseSystemCode(err, __FILE__, __LINE__);
        return DatesFrom(st);
    }
    // The entry itself; a plain link stands for what it leads to, an alias for itself.
    if (UFileStat::StatAt(AT_FDCWD, ref.path.c_str(), false, st) != 0)
        RaiseAt(kErrFileSystem, kErrPathNotFound, __FILE__, __LINE__);
    if (st.isLink && !IsAliasName(ref.path)) {
        UFileStat::SStat target;
        // A link whose target cannot be examined keeps its own dates.
        if (UFileStat::StatAt(AT_FDCWD, ref.path.c_str(), true, target) == 0) st = target;
    }
    return DatesFrom(st);
}

// Works for a path that does not exist yet by climbing to the nearest parent that does: if
// "/srv/a/b" and "/srv/a" are missing, "/srv" answers.
uint64_t FreeSpaceOf(const SFileRef& ref) {
    if (ref.path.empty()) RaiseAt(kErrGeneral, kErrMissing, __FILE__, __LINE__);
    std::string path = ref.path;
    for (;;) {
        uint64_t bytes = 0;
        int err = UFileStat::FreeSpace(path.c_str(), bytes);
        if (err == 0) return bytes;
        // Only a missing path or a non-folder in the middle of it is worth climbing for. Stopping
        // at "/" and "." ends the loop, since neither can be shortened further.
        if ((err != ENOENT && err != ENOTDIR) || path == "/" || path == ".")
            RaiseSystemCode(err, __FILE__, __LINE__);
        size_t slash = path.rfind('/');
        // A relative "a" falls back to ".", and "/a" to "/", where a plain cut would leave an
        // empty path.
        path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
}

std::string GetComment(const SFileRef& ref) {
    std::string value;
    int err = UFileStat::GetAttribute(ref.path.c_str(), kCommentAttribute, kMaxCommentBytes, value);
    // A value longer than ours was not written by the server; its first bytes are still shown.
    // 65536 is the largest value Linux keeps.
    if (err == ERANGE)
        err = UFileStat::GetAttribute(ref.path.c_str(), kCommentAttribute, 65536, value);
    // No comment and an unreadable one look the same to the caller: an empty string.
    if (err != 0) return std::string();
    if (value.size() > kMaxCommentBytes) value.resize(kMaxCommentBytes);
    return value;
}

// Text beyond kMaxCommentBytes is dropped silently, whereas a failed write throws.
void SetComment(const SFileRef& ref, std::string_view text) {
    if (ref.path.empty()) RaiseAt(kErrGeneral, kErrMissing, __FILE__, __LINE__);
    const int err = UFileStat::SetAttribute(ref.path.c_str(), kCommentAttribute,
                                            text.substr(0, kMaxCommentBytes));
    if (err != 0) RaiseSystemCode(err, __FILE__, __LINE__);
}

// Lets a caller tell a file system without such attributes from other failures. The two codes are
// equal on Linux, but POSIX allows them to differ.
bool IsCommentUnsupported(const SError& error) {
    return error.type == kErrFileSystem &&
           (error.subcode == ENOTSUP || error.subcode == EOPNOTSUPP);
}

}  // namespace UFileSys
