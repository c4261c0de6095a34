/*
 * Carries out the disk-changing work on an SFileRef, which holds a path and, while open, a
 * descriptor. Opening goes through OpenWith, which stores the descriptor only after its checks
 * have passed; ReadAt, WriteAt and SetSize then need that descriptor, and Close gives it up.
 * Renames and moves build a new path and hand it to CheckedRename, which changes the disk first
 * and the reference second. Failures are raised as errors, except that deletions quietly accept
 * those meaning there is nothing to delete.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "files/UFilePath.h"
#include "files/UFileSys.h"
#include "files/UShareLock.h"
#include "platform/UTrash.h"

// What changes the disk: creating, opening, reading and writing files; renaming and moving;
// deleting.

namespace UFileSys {

using namespace UFilePath;

namespace {

// Only the low four bits of the mode choose the access; the whole mode goes to the share lock
// later.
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
    // The descriptor is overwritten at the end, so a reference that is still open would leak its
    // old one.
    RequireClosed(ref);
    // An alias is opened through the layer's own reading of it, so that the kernel never
    // follows a chain the layer refuses, nor creates a file at a dangling alias's target.
    std::string openPath = ref.path;
    UFileStat::SStat ls;
    if (IsAliasName(LastComponent(openPath)) && LStat(openPath, ls) && ls.isLink) {
        auto target = ResolveAlias(openPath);
        // A dangling alias, a loop and too long a chain all come back empty, so each raises this
        // error, even when the disposition would create a file.
        if (!target) RAISE(kErrFileSystem, kErrAliasTargetMissing);
        if (target->isFolder) RAISE(kErrFileSystem, kErrNotAFile);
        // Only the local path changes. ref.path goes on naming the alias, so a later rename or
        // delete acts on the link and not on its target.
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
    // A file that may be written but not read refuses O_RDWR with EACCES. A write-only request
    // then tries again with O_WRONLY; a read-write request fails.
    if (fd < 0 && errno == EACCES && (mode & 0x0F) == kAccessWrite) {
        fd = ::open(openPath.c_str(), openFlags | O_WRONLY | O_CLOEXEC, 0666);
    }
    if (fd < 0) RAISE_SYSTEM();
    UFileStat::SStat st;
    // The first failure is kept in err and skips the steps after it, so that the descriptor is
    // closed before anything is raised.
    int err = UFileStat::StatFd(fd, st);
    // A read-only open of a folder succeeds, so folders have to be refused here.
    if (err == 0 && st.isFolder) err = EISDIR;
    if (err == 0 && !st.isRegular) {
        ::close(fd);
        RAISE(kErrFileSystem, kErrNotAFile);
    }
    if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
    if (err == 0 && !UShareLock::Take(fd, mode)) err = EBUSY;
    // Truncating waits for the share lock and is not left to O_TRUNC at the open: a file whose
    // sharing is refused must keep its contents.
    if (err == 0 && truncate && ::ftruncate(fd, 0) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        RAISE_CODE(err);
    }
    ref.fd = fd;
}

// The path is updated only once the rename has succeeded, so after an error the reference still
// names the item where it is.
void CheckedRename(SFileRef& ref, std::string newPath) {
    if (newPath.size() >= kMaxPathBytes) RAISE(kErrFileSystem, kErrBadName);
    int err = UFileStat::RenameNoReplace(ref.path.c_str(), newPath.c_str());
    if (err != 0) RAISE_CODE(err);
    ref.path = std::move(newPath);
}

// The name arrives in wire form and is checked before it is converted. The check refuses
// separators and "..", so the name adds exactly one component to the folder.
std::string NewPathInFolder(const std::string& folder, std::string_view newName) {
    CheckName(newName);
    std::string path = folder;
    AppendComponent(path, WireToDiskName(newName));
    return path;
}

// Removes a folder tree below parentFd without following any link. Returns 0 or an errno.
int RemoveTree(int parentFd, const char* name, int depth) {
    // Every level keeps a descriptor open and uses stack, so the depth is bounded: the top folder
    // is level 0, and level 513 gives ELOOP.
    if (depth > 512) return ELOOP;
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The name is a file or a link, not a folder, so the entry itself is unlinked. This also
        // covers a folder replaced by a link after it was listed.
        if (errno == ENOTDIR || errno == ELOOP)
            return ::unlinkat(parentFd, name, 0) == 0 ? 0 : errno;
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns fd and closedir closes it; only after a failure must it be closed
    // by hand.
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
        // Some file systems give no type in the listing. The stat does not follow links, so a link
        // to a folder is unlinked and not entered.
        if (entry->d_type == DT_UNKNOWN) {
            UFileStat::SStat st;
            isDir = UFileStat::StatAt(fd, child, false, st) == 0 && st.isFolder;
        }
        int err =
            isDir ? RemoveTree(fd, child, depth + 1) : (::unlinkat(fd, child, 0) == 0 ? 0 : errno);
        // An entry that vanished meanwhile is as good as deleted. Any other error ends the walk,
        // and what was removed before it stays removed.
        if (err != 0 && err != ENOENT) {
            result = err;
            break;
        }
    }
    ::closedir(dir);
    if (result != 0) return result;
    // The folder goes last, because only an empty one can be removed.
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Errors that count as nothing to delete, such as a missing item or a parent that is no folder.
// Others, such as EACCES, are raised by the callers.
bool QuietDeleteError(int err) {
    return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL;
}
}  // namespace

// ---- Files ---------------------------------------------------------------------------------

void CreateFile(const SFileRef& ref) {
    RequireClosed(ref);
    // O_EXCL makes an existing name an error, even when it is a dangling link. The reference
    // itself stays closed.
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
            // Any other disposition means a new file: O_EXCL fails when the name is taken.
            OpenWith(ref, O_CREAT | O_EXCL, mode, false);
            break;
    }
}

void Open(SFileRef& ref, uint32_t mode) { OpenWith(ref, 0, mode, false); }

// Reads on after short reads until count bytes or the end of the file, so a smaller result means
// the file ended: asking for 100 bytes at offset 60 of an 80-byte file returns 20.
size_t ReadAt(SFileRef& ref, uint64_t offset, void* buffer, size_t count) {
    RequireOpen(ref);
    // The offset becomes a signed off_t below, so a value that would turn negative is refused
    // first.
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

// Short writes are continued until all bytes are written. When an error is raised, earlier parts
// may already be in the file.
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
    // Growing the file fills the new part with zero bytes; shrinking cuts its end off.
    if (::ftruncate(ref.fd, static_cast<off_t>(size)) != 0) RAISE_SYSTEM();
}

// Also works on a closed reference, where the descriptor test skips the close. The path is kept,
// so the reference can be opened again.
void Close(SFileRef& ref) {
    ref.flatten.reset();
    ref.unflatten.reset();
    if (ref.fd >= 0) ::close(ref.fd);
    ref.fd = -1;
}

uint64_t Size64(const SFileRef& ref) {
    UFileStat::SStat st;
    // An open file is measured through its descriptor, which still finds it after its name has
    // changed or gone; a closed one is looked up by path, links followed.
    int err = ref.IsOpen() ? UFileStat::StatFd(ref.fd, st)
                           : UFileStat::StatAt(AT_FDCWD, ref.path.c_str(), true, st);
    if (err != 0) RAISE_CODE(err);
    return st.size;
}

// Keeps the low 32 bits: 4294967301 bytes come out as 5, so large files need Size64.
uint32_t Size(const SFileRef& ref) { return static_cast<uint32_t>(Size64(ref)); }

// ---- Changing names and places -------------------------------------------------------------

void RenameItem(SFileRef& ref, std::string_view newName) {
    CheckedRename(ref, NewPathInFolder(ParentOf(ref.path), newName));
}

// Makes no disk call: the reference then names a sibling of its former path, which need not exist.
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
        // Without a new name the item keeps its disk name as it is, with no check or conversion:
        // /a/x.txt moved into /b becomes /b/x.txt.
        AppendComponent(path, LastComponent(ref.path));
    }
    CheckedRename(ref, std::move(path));
}
// ---- Deleting ------------------------------------------------------------------------------

void DeleteToRecycleBin(const SFileRef& ref) {
    UFileStat::SStat st;
    // The link itself is looked at, so a dangling one still counts as an item; a missing item is
    // no error.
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
}  // namespace UFileSys
