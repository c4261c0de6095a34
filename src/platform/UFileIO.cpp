#include "platform/UFileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/SError.h"

namespace UFileIO {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        RAISE_SYSTEM();
    }
    out.clear();
    uint8_t buf[8192];
    while (out.size() < maxBytes) {
        size_t want = std::min(sizeof buf, maxBytes - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            RaiseSystemCode(err, __FILE__, __LINE__);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return true;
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

void ReplaceFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                 const std::function<void()>& beforeRename) {
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) RAISE_SYSTEM();
    try {
        WriteAll(fd, bytes);
        if (::fsync(fd) != 0) RAISE_SYSTEM();
        if (::close(fd) != 0) {
            fd = -1;
            RAISE_SYSTEM();
        }
        fd = -1;
        if (beforeRename) beforeRename();
        if (::rename(temp.c_str(), path.c_str()) != 0) RAISE_SYSTEM();
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable; a folder that cannot be opened or synced changes nothing
    // about the file already in place.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace UFileIO
