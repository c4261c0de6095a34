#include "platform/UFileIO.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "support/SError.h"

namespace UFileIO {

bool ReadRegularFile(const std::string& path, std::string& bytes, size_t maxBytes, bool* larger) {
    bytes.clear();
    if (larger) *larger = false;
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; O_NOCTTY: a terminal
    // device never becomes the server's controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        RAISE_SYSTEM();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    if (larger) *larger = size > maxBytes;
    bytes.resize(std::min(size, maxBytes));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            bytes.clear();
            RaiseSystemCode(err, __FILE__, __LINE__);
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was there
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
    std::string bytes;
    const bool found = ReadRegularFile(path, bytes, maxBytes);
    out.assign(bytes.begin(), bytes.end());
    return found;
}

void AppendToRegularFile(const std::string& path, std::string_view bytes,
                         std::string_view headerIfEmpty) {
    // O_NONBLOCK: a FIFO under the name must not make the server wait for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0644);
    if (fd < 0) RAISE_SYSTEM();
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) RAISE_SYSTEM();
        if (!S_ISREG(st.st_mode)) RaiseAt(kErrFileSystem, kErrNotAFile, __FILE__, __LINE__);
        std::string out;
        if (st.st_size == 0) out = headerIfEmpty;
        out += bytes;
        WriteAll(fd, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) RAISE_SYSTEM();
}

void WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            RAISE_SYSTEM();
        }
        done += static_cast<size_t>(n);
    }
}

namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Creates a new file "<path>.tmp.<random>" exclusively (never through a link); returns its
// descriptor and sets `temp` to its name.
int OpenUniqueTemp(const std::string& path, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            random =
                static_cast<uint64_t>(::getpid()) * 2654435761u + static_cast<uint64_t>(attempt);
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp.%016llx",
                      static_cast<unsigned long long>(random));
        temp = path + suffix;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) RAISE_SYSTEM();
    }
    RaiseSystemCode(EEXIST, __FILE__, __LINE__);
}

void WriteAndSync(int fd, std::span<const uint8_t> bytes) {
    WriteAll(fd, bytes);
    if (::fsync(fd) != 0) RAISE_SYSTEM();
}

}  // namespace

void SyncFolder(const std::string& folder) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Writes the bytes to a new temporary file of its own beside `path`, flushed and closed, then
// lets `place` put it where it belongs (rename or link). The temporary name is removed on
// failure, and after a link too; returns nothing, raises what failed.
static void WriteThroughTemp(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                             const std::function<void(const std::string& temp)>& place,
                             bool unlinkAfter) {
    std::string temp;
    int fd = OpenUniqueTemp(path, mode, temp);
    try {
        WriteAndSync(fd, bytes);
        if (::close(fd) != 0) {
            fd = -1;
            RAISE_SYSTEM();
        }
        fd = -1;
        place(temp);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (unlinkAfter) ::unlink(temp.c_str());
}

void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                 const std::function<void()>& beforeRename) {
    WriteThroughTemp(
        path, bytes, mode,
        [&](const std::string& temp) {
            if (beforeRename) beforeRename();
            if (::rename(temp.c_str(), path.c_str()) != 0) RAISE_SYSTEM();
        },
        false);
    // Make the rename itself durable; a folder that cannot be opened or synced changes nothing
    // about the file already in place.
    SyncFolder(FolderOf(path));
}

void CreateFileWhole(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
    const std::string folder = FolderOf(path);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        try {
            WriteAndSync(fd, bytes);
            // An unnamed file is linked through its /proc entry; linkat never replaces.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
                RAISE_SYSTEM();
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        SyncFolder(folder);
        return;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) RAISE_SYSTEM();
    // No unnamed files here: a named temporary file, linked (never renamed) into place so that
    // an existing item still wins.
    WriteThroughTemp(
        path, bytes, mode,
        [&](const std::string& temp) {
            if (::link(temp.c_str(), path.c_str()) != 0) RAISE_SYSTEM();
        },
        true);
    SyncFolder(folder);
}

}  // namespace UFileIO
