#include "handlers/login/UAgreement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/SError.h"
#include "support/UMacRoman.h"

namespace UAgreement {

EReadResult ReadLimitedFile(const std::string& path, std::string& bytes) {
    // O_NONBLOCK: a FIFO under the agreement's or the banner's name must not stop the server
    // waiting for a writer (it is not a regular file, so it counts as missing below).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EReadResult::kMissing;
        RAISE_SYSTEM();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return EReadResult::kMissing;
    }
    if (st.st_size > static_cast<off_t>(kMaxAgreementBytes)) {
        ::close(fd);
        return EReadResult::kTooLarge;
    }
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            RaiseSystemCode(err, __FILE__, __LINE__);
        }
        if (n == 0) break;  // the file shrank meanwhile: keep what was there
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    bytes = std::move(out);
    return EReadResult::kLoaded;
}

std::string AgreementForWire(const std::string& fileBytes) {
    return LineFeedsToReturns(TextFileToMacRoman(fileBytes));
}

std::string BannerTypeFor(const std::string& name, const std::string& fileTypeCode) {
    std::string ext;
    if (name.size() > 4) {
        ext = name.substr(name.size() - 4);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == ".jpg" || fileTypeCode == "JPEG" || fileTypeCode == "JFIF") return "JPEG";
    if (ext == ".gif" || fileTypeCode == "GIFf") return "GIFf";
    if (ext == ".pct" || fileTypeCode == "PICT") return "PICT";
    if (ext == ".bmp" || ext == ".dib" || fileTypeCode == "BMP ") return "BMP ";
    return {};
}

}  // namespace UAgreement
