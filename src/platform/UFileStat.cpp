/*
 * Wraps statx, renameat2, statvfs and the extended-attribute calls so that a failure comes back as
 * the errno value of the call that failed, and 0 means success. Both stat functions request the
 * same field mask and share one conversion into SStat. No state is kept between calls.
 */
#include "platform/UFileStat.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>

namespace UFileStat {

namespace {

void Fill(const struct statx& sx, SStat& out) {
    const mode_t type = sx.stx_mode & S_IFMT;
    out.isFolder = type == S_IFDIR;
    out.isRegular = type == S_IFREG;
    out.isLink = type == S_IFLNK;
    out.size = sx.stx_size;
    // Major number in the upper 32 bits, minor in the lower: device 8:1 becomes 0x800000001.
    out.device = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
    out.inode = sx.stx_ino;
    out.modifiedSeconds = sx.stx_mtime.tv_sec;
    out.modifiedNanoseconds = sx.stx_mtime.tv_nsec;
    // The returned mask tells which fields were really filled; requesting the birth time does not
    // guarantee it.
    if (sx.stx_mask & STATX_BTIME) {
        out.createdSeconds = sx.stx_btime.tv_sec;
        out.createdNanoseconds = sx.stx_btime.tv_nsec;
    } else {
        out.createdSeconds = sx.stx_mtime.tv_sec;
        out.createdNanoseconds = sx.stx_mtime.tv_nsec;
    }
}

constexpr unsigned kMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

}  // namespace

int StatAt(int dirFd, const char* path, bool followLinks, SStat& out) {
    struct statx sx {};
    int flags = AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    // On failure `out` keeps what it held before.
    if (::statx(dirFd, path, flags, kMask, &sx) != 0) return errno;
    Fill(sx, out);
    return 0;
}

int StatFd(int fd, SStat& out) {
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kMask, &sx) != 0) return errno;
    Fill(sx, out);
    return 0;
}

int RenameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system does not know the flag (EINVAL may also mean a move into itself: the
    // plain rename below reports that again).
    struct stat st {};
    // lstat, so that a dangling link at `to` also counts as an existing item.
    if (::lstat(to, &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::rename(from, to) != 0) return errno;
    return 0;
}

int FreeSpace(const char* path, uint64_t& out) {
    struct statvfs sv {};
    if (::statvfs(path, &sv) != 0) return errno;
    // Blocks are counted in f_frsize units: 1000 blocks of 4096 give 4096000 bytes.
    out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
    return 0;
}

int GetAttribute(const char* path, const char* name, size_t maxBytes, std::string& out) {
    out.resize(maxBytes);
    ssize_t n = ::getxattr(path, name, out.data(), out.size());
    if (n < 0) {
        out.clear();
        return errno;
    }
    // Cuts the buffer from maxBytes down to the value's real length.
    out.resize(static_cast<size_t>(n));
    return 0;
}

int SetAttribute(const char* path, const char* name, std::string_view value) {
    if (value.empty()) {
        if (::removexattr(path, name) == 0 || errno == ENODATA) return 0;
        return errno;
    }
    // Flags 0 creates the attribute or replaces its present value.
    if (::setxattr(path, name, value.data(), value.size(), 0) != 0) return errno;
    return 0;
}

}  // namespace UFileStat
