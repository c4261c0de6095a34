// UFileStat: the Linux calls behind the file-system layer that have no portable form: statx
// (with the birth time), renameat2 without replacing, and the free space of a volume.
//
// These return 0 or an errno value instead of throwing, so that callers decide which codes are
// quiet (a missing item is often an answer, not a failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace UFileStat {

struct SStat {
    bool isFolder = false;
    bool isRegular = false;
    bool isLink = false;  // only when not following links
    // The identity of the entry: two paths name the same item when both agree.
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;
    uint32_t modifiedNanoseconds = 0;
    // The birth time where the file system keeps it, else the modification time.
    int64_t createdSeconds = 0;
    uint32_t createdNanoseconds = 0;
};

// statx of path relative to dirFd (AT_FDCWD for the working directory); links followed or not.
int StatAt(int dirFd, const char* path, bool followLinks, SStat& out);
// statx of an open descriptor.
int StatFd(int fd, SStat& out);

// Renames from -> to, failing with EEXIST when anything is at `to`. On a file system without
// RENAME_NOREPLACE the existence check and the rename are done in two steps.
int RenameNoReplace(const char* from, const char* to);

// Bytes available to unprivileged users on the volume holding path (f_bavail x f_frsize).
int FreeSpace(const char* path, uint64_t& out);

// Extended attributes of the item at path (links followed). GetAttribute reads at most maxBytes
// (a longer value gives ERANGE); an absent attribute gives ENODATA. SetAttribute with an empty
// value removes the attribute (removing an absent one is not an error). A file system without
// user attributes gives ENOTSUP (the same value as EOPNOTSUPP on Linux).
int GetAttribute(const char* path, const char* name, size_t maxBytes, std::string& out);
int SetAttribute(const char* path, const char* name, std::string_view value);

}  // namespace UFileStat
