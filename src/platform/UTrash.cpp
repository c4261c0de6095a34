/*
 * Hands a disk path to GIO's trash call and turns a failure into a raised error, going from GIO
 * code to errno to system error.
 */
#include "platform/UTrash.h"

#include <gio/gio.h>

#include <cerrno>

#include "support/SError.h"

namespace UTrash {

namespace {

// GIO's error codes, back to the errno values the error mapping knows.
int ErrnoOf(const GError* error) {
    // A GError code has meaning only within its domain, so a number from another domain must not
    // reach the switch. The result 0 means that no errno fits.
    if (error->domain != G_IO_ERROR) return 0;
    switch (error->code) {
        case G_IO_ERROR_NOT_FOUND:
            return ENOENT;
        case G_IO_ERROR_EXISTS:
            return EEXIST;
        case G_IO_ERROR_IS_DIRECTORY:
            return EISDIR;
        case G_IO_ERROR_NOT_DIRECTORY:
            return ENOTDIR;
        case G_IO_ERROR_NOT_EMPTY:
            return ENOTEMPTY;
        case G_IO_ERROR_FILENAME_TOO_LONG:
            return ENAMETOOLONG;
        case G_IO_ERROR_NO_SPACE:
            return ENOSPC;
        case G_IO_ERROR_NOT_SUPPORTED:
            return EOPNOTSUPP;
        case G_IO_ERROR_PERMISSION_DENIED:
            return EACCES;
        case G_IO_ERROR_READ_ONLY:
            return EROFS;
        case G_IO_ERROR_BUSY:
            return EBUSY;
        case G_IO_ERROR_TOO_MANY_LINKS:
            return ELOOP;
        default:
            return 0;
    }
}

}  // namespace

void MoveToTrash(const std::string& diskPath) {
    GFile* file = g_file_new_for_path(diskPath.c_str());
    GError* error = nullptr;
    gboolean ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return;
    // The errno is read before the GError is freed, and both GIO objects are released before
    // raising, since nothing after a raise would run. A code of 0 becomes the general
    // not-supported error.
    int code = error ? ErrnoOf(error) : 0;
    if (error) g_error_free(error);
    if (code == 0) Raise(kErrFileSystem, kErrNotSupported);
    RaiseSystemCode(code, __FILE__, __LINE__);
}

}  // namespace UTrash
