/*
 * Turns an open's mode into byte-range locks: Take works out what the open does and denies, probes
 * the opposing bytes through HeldByOther, and places its own bytes through Hold only when no probe
 * reports a conflict.
 */
#include "files/UShareLock.h"

#include <fcntl.h>

#include "files/UFileSys.h"

namespace UShareLock {

namespace {

constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFFFFFFFF00LL);
enum { kLockReads = 0, kLockWrites = 1, kLockDeniesRead = 2, kLockDeniesWrite = 3 };

bool HeldByOther(int fd, int which) {
    struct flock fl {};
    // A write lock conflicts with the shared locks of other descriptions, so this probe finds any
    // holder, while F_OFD_GETLK itself places nothing.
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

}  // namespace

bool Take(int fd, uint32_t mode) {
    const uint32_t access = mode & 0x0F;
    const uint32_t share = mode & 0xF0;
    const bool reads = (access & UFileSys::kAccessRead) || access == 0;
    const bool writes = access & UFileSys::kAccessWrite;
    const bool deniesRead = share == UFileSys::kShareWrite || share == UFileSys::kShareExclusive;
    const bool deniesWrite = share == UFileSys::kShareRead || share == UFileSys::kShareExclusive;
    // If a first open reads and denies writing, it holds bytes 0 and 3; a second open that writes
    // then finds byte 3 held and gets false.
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

}  // namespace UShareLock
