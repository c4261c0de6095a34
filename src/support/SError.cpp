/*
 * Turns errno values into type and id pairs and throws them as SError values. RaiseSystem hands
 * errno to RaiseSystemCode, which looks it up through MapSystemCode and then adds the source, line
 * and raw code. Raise and RaiseAt bypass the table and throw the pair they are given.
 */
#include "support/SError.h"

#include <cerrno>
#include <cstddef>
#include <iterator>

namespace {

struct SCodeRow {
    int32_t code;
    int16_t type;
    int16_t id;
};

// errno -> (type, id), sorted by errno for the binary search below.
constexpr SCodeRow kCodeTable[] = {
    {EPERM, kErrFileSystem, kErrAccessDenied},           // 1
    {ENOENT, kErrFileSystem, kErrFileNotFound},          // 2
    {EIO, kErrFileSystem, kErrDiskDamaged},              // 5
    {ENOMEM, kErrMemory, kErrNoMemory},                  // 12
    {EACCES, kErrFileSystem, kErrAccessDenied},          // 13
    {EBUSY, kErrFileSystem, kErrItemInUse},              // 16
    {EEXIST, kErrFileSystem, kErrItemExists},            // 17
    {EXDEV, kErrFileSystem, kErrNotSameDisk},            // 18
    {ENOTDIR, kErrFileSystem, kErrPathNotFound},         // 20
    {EISDIR, kErrFileSystem, kErrNotAFile},              // 21
    {ETXTBSY, kErrFileSystem, kErrItemInUse},            // 26
    {ENOSPC, kErrFileSystem, kErrDiskFull},              // 28
    {EROFS, kErrFileSystem, kErrWriteProtected},         // 30
    {EPIPE, kErrNetwork, kErrConnectionLost},            // 32
    {ENAMETOOLONG, kErrFileSystem, kErrBadName},         // 36
    {ENOTEMPTY, kErrFileSystem, kErrItemExists},         // 39
    {EOPNOTSUPP, kErrFileSystem, kErrNotSupported},      // 95
    {EADDRINUSE, kErrNetwork, kErrAddressInUse},         // 98
    {EADDRNOTAVAIL, kErrNetwork, kErrAddressInUse},      // 99
    {ENETDOWN, kErrNetwork, kErrNetUnreachable},         // 100
    {ENETUNREACH, kErrNetwork, kErrNetUnreachable},      // 101
    {ECONNABORTED, kErrNetwork, kErrConnectionLost},     // 103
    {ECONNRESET, kErrNetwork, kErrConnectionLost},       // 104
    {ENOTCONN, kErrNetwork, kErrConnectionLost},         // 107
    {ESHUTDOWN, kErrNetwork, kErrConnectionLost},        // 108
    {ETIMEDOUT, kErrNetwork, kErrTimedOut},              // 110
    {ECONNREFUSED, kErrNetwork, kErrConnectionRefused},  // 111
    {EHOSTDOWN, kErrNetwork, kErrNetUnreachable},        // 112
    {EHOSTUNREACH, kErrNetwork, kErrNetUnreachable},     // 113
    {EDQUOT, kErrFileSystem, kErrDiskFull},              // 122
};

// Equal neighbours fail too, so no code can appear twice. The order depends on the platform's
// errno numbers, so a platform that orders them differently stops the build here instead of
// breaking the search.
constexpr bool TableIsSorted() {
    for (size_t i = 1; i < std::size(kCodeTable); ++i)
        if (kCodeTable[i - 1].code >= kCodeTable[i].code) return false;
    return true;
}
static_assert(TableIsSorted(), "the errno table must be sorted by code");

}  // namespace

SError MapSystemCode(int32_t code) {
    SError e;
    // Set before the search, so a code without a row, such as 0, leaves the loop with this pair.
    e.type = kErrGeneral;
    e.id = kErrUnknown;
    // Binary search with 1-based low and high bounds and the midpoint rounded down.
    int low = 1;
    int high = static_cast<int>(std::size(kCodeTable));
    while (low <= high) {
        // For EIO (5) among the 30 rows, mid goes 15, 7 and then 3, where the code matches.
        int mid = (low + high) / 2;
        const SCodeRow& row = kCodeTable[mid - 1];
        if (row.code == code) {
            e.type = row.type;
            e.id = row.id;
            break;
        }
        if (row.code < code)
            low = mid + 1;
        else
            high = mid - 1;
    }
    return e;
}

void Raise(int16_t type, int16_t id) {
    SError e;
    e.type = type;
    e.id = id;
    throw e;
}

void RaiseAt(int16_t type, int16_t id, const char* source, uint32_t line) {
    SError e;
    e.type = type;
    e.id = id;
    // Only the pointer is stored, so the text must outlive the thrown error, as a string literal
    // does.
    e.source = source;
    e.line = line;
    throw e;
}

void RaiseSystemCode(int32_t code, const char* source, uint32_t line) {
    SError e = MapSystemCode(code);
    e.source = source;
    e.line = line;
    // Several codes share one pair, for example EPERM and EACCES, so only the subcode still tells
    // them apart.
    e.subcode = code;
    throw e;
}

// A caller must get here before any other library call, since that call could overwrite errno.
void RaiseSystem(const char* source, uint32_t line) { RaiseSystemCode(errno, source, line); }
