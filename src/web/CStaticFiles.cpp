/*
 * Looks up files beneath one folder descriptor and answers with either an open descriptor or bytes
 * from memory. Open first tries the cache, where an entry holds as long as fresh stamps equal the
 * stored ones; otherwise it opens the name, prefers a .gz neighbour when allowed, and keeps the
 * result if it is small. Open is const but changes cache_, and no lock guards it, so calls on one
 * object must not overlap.
 */
#include "web/CStaticFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

struct SType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array kTypes = {
    SType{".html", "text/html; charset=utf-8"},
    SType{".htm", "text/html; charset=utf-8"},
    SType{".css", "text/css; charset=utf-8"},
    SType{".js", "text/javascript; charset=utf-8"},
    SType{".mjs", "text/javascript; charset=utf-8"},
    SType{".json", "application/json"},
    SType{".map", "application/json"},
    SType{".webmanifest", "application/manifest+json"},
    SType{".txt", "text/plain; charset=utf-8"},
    SType{".svg", "image/svg+xml"},
    SType{".png", "image/png"},
    SType{".jpg", "image/jpeg"},
    SType{".jpeg", "image/jpeg"},
    SType{".gif", "image/gif"},
    SType{".webp", "image/webp"},
    SType{".ico", "image/x-icon"},
    SType{".woff", "font/woff"},
    SType{".woff2", "font/woff2"},
    SType{".wasm", "application/wasm"},
    SType{".wav", "audio/wav"},
};

// `suffix` must be in lower case, because only the name's letters are lowered.
bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string_view tail = name.substr(name.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

CStaticFiles::CStaticFiles(std::string folder) : folder_(std::move(folder)) {
    // O_PATH is enough because the descriptor is just the starting point for openat2 and fstatat.
    // An empty folder name leaves dirFd_ at -1, and Open then finds nothing.
    if (!folder_.empty()) dirFd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

CStaticFiles::~CStaticFiles() {
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::string_view CStaticFiles::ContentType(std::string_view name) {
    // The order of the table does not matter: each extension starts with its only dot, so "a.mjs"
    // matches ".mjs" but not ".js".
    for (const SType& t : kTypes)
        if (EndsWithNoCase(name, t.extension)) return t.type;
    return "application/octet-stream";
}

std::string_view CStaticFiles::CacheControl(std::string_view name) {
    if (EndsWithNoCase(name, ".html") || EndsWithNoCase(name, ".htm")) return "no-cache";
    return "public, max-age=300";
}

int CStaticFiles::OpenBeneath(const std::string& name) const {
    open_how how{};
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; Open then drops it as not
    // a regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do {
        fd = static_cast<int>(syscall(SYS_openat2, dirFd_, name.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

CStaticFiles::SStamp CStaticFiles::SStamp::Of(const struct stat& st) {
    SStamp s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

bool CStaticFiles::SStamp::operator==(const SStamp& o) const {
    if (present != o.present) return false;
    // Two absent stamps are equal, so an entry stored without a .gz stays valid while there is
    // still none.
    return !present || (dev == o.dev && ino == o.ino && size == o.size &&
                        mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec);
}

CStaticFiles::SStamp CStaticFiles::StampOf(const std::string& name) const {
    // Flags of 0 follow links, so the stamp describes the target, as the fstat of an opened file
    // does. Any failure counts as absent.
    struct stat st {};
    return fstatat(dirFd_, name.c_str(), &st, 0) == 0 ? SStamp::Of(st) : SStamp{};
}

SStaticFile CStaticFiles::Open(const std::string& name, bool acceptGzip, uint32_t now) const {
    SStaticFile result;
    // An absolute name would make fstatat ignore dirFd_.
    if (dirFd_ < 0 || name.empty() || name.front() == '/') return result;
    // The two kinds of browser get separate entries, as their bytes and etag may differ: "a.js"
    // and "a.js" plus a line end.
    const std::string key = acceptGzip ? name + "\n" : name;
    const std::string gzName = acceptGzip ? name + ".gz" : std::string();
    auto cached = cache_.find(key);
    if (cached != cache_.end()) {
        SCached& c = cached->second;
        const bool gz = c.file.gzip;
        // The name the kept bytes came from is checked on every hit, the other name of the pair
        // only when `now` has moved on since pairSeen.
        bool same = StampOf(gz ? gzName : name) == (gz ? c.gz : c.plain);
        if (same && acceptGzip && now != c.pairSeen) {
            same = StampOf(gz ? name : gzName) == (gz ? c.plain : c.gz);
            c.pairSeen = now;
        }
        if (same) return c.file;
        cache_.erase(cached);
    }
    int fd = OpenBeneath(name);
    if (fd < 0) return result;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return result;
    }
    SCached entry;
    entry.plain = SStamp::Of(st);
    entry.pairSeen = now;
    if (acceptGzip) {
        int gz = OpenBeneath(gzName);
        struct stat gst {};
        // From here fd and st describe the .gz, so the size and etag below are those of the
        // compressed file. The content type still comes from the plain name.
        if (gz >= 0 && fstat(gz, &gst) == 0 && S_ISREG(gst.st_mode)) {
            ::close(fd);
            fd = gz;
            st = gst;
            result.gzip = true;
            entry.gz = SStamp::Of(gst);
        } else {
            if (gz >= 0) ::close(gz);
            // Absent, or there but not served (not a regular file, or leading out): as a
            // stat sees it, so that only a change shows.
            entry.gz = StampOf(gzName);
        }
    }
    result.found = true;
    result.file = std::make_shared<CSendFileSource>(fd);
    result.size = static_cast<uint64_t>(st.st_size);
    result.contentType = ContentType(name);
    // Three numbers of at most 16 hex digits, two dashes, two quotes and "-gz" make 55 characters
    // at most, so the tag is never cut and n is its true length.
    char tag[96];
    const int n = std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx%s\"",
                                static_cast<unsigned long long>(st.st_ino),
                                static_cast<unsigned long long>(st.st_size),
                                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                                    static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                                result.gzip ? "-gz" : "");
    result.etag.assign(tag, static_cast<size_t>(n));
    if (result.size <= kCachedFileMax) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(result.size);
        // pread leaves the file offset alone, so after a short read the descriptor can still be
        // answered with as it is.
        ssize_t got = pread(fd, bytes->data(), bytes->size(), 0);
        if (got == static_cast<ssize_t>(bytes->size())) {
            // A full cache is emptied whole instead of choosing an entry to drop; files in use
            // come back with their next request.
            if (cache_.size() >= kCachedFiles) cache_.clear();
            entry.file = result;
            // The entry drops its share of the descriptor, so cached files hold none open.
            entry.file.file.reset();
            entry.file.bytes = std::move(bytes);
            cache_[key] = entry;
            return entry.file;  // the descriptor closes with `result`
        }
    }
    return result;
}
