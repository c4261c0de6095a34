// CStaticFiles: the web client's files, served from one folder and never from outside it.
//
// Names come from UWebPath (already checked); they are still opened beneath the folder only
// (openat2 with RESOLVE_BENEATH: no "..", no absolute symbolic link, no link that leads
// out), so a link an operator left inside cannot hand out the server's own files. Only
// regular files are served. When the browser accepts gzip and "NAME.gz" lies beside "NAME"
// (made at build time), the .gz is served with Content-Encoding: gzip.
//
// Ownership: the folder's descriptor is the object's; each found file's descriptor is shared
// by the answer's queued range (net/UTransport.h CSendFileSource) and closed with it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/UTransport.h"

struct SStaticFile {
    bool found = false;
    // Either the open file or, for a small one served before and unchanged since, its bytes.
    std::shared_ptr<CSendFileSource> file;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint64_t size = 0;
    std::string_view contentType;
    std::string etag;   // quoted; differs between a file and its .gz
    bool gzip = false;  // the .gz beside the file is what `file` holds
};

class CStaticFiles {
public:
    // Opens the folder; a folder that cannot be opened serves nothing (IsOpen is no).
    explicit CStaticFiles(std::string folder);
    ~CStaticFiles();
    CStaticFiles(const CStaticFiles&) = delete;
    CStaticFiles& operator=(const CStaticFiles&) = delete;

    const std::string& Folder() const { return folder_; }
    bool IsOpen() const { return dirFd_ >= 0; }

    // The regular file `name` (relative, from UWebPath), or not found.
    SStaticFile Open(const std::string& name, bool acceptGzip) const;

    // The Content-Type for a file name, by its extension (application/octet-stream when
    // unknown).
    static std::string_view ContentType(std::string_view name);
    // How long a browser may keep a file without asking again: the index page is asked for
    // every time (it names the rest), other files are revalidated after a short while.
    static std::string_view CacheControl(std::string_view name);

private:
    // A descriptor of `name` opened beneath the folder, or -1.
    int OpenBeneath(const std::string& name) const;

    // Small files are kept in memory once served: a later request costs one stat (the name
    // must still be the same inode, size and time) instead of an open, a stat, a sendfile and
    // a close. The bytes were read through a descriptor opened beneath the folder, and the
    // stat only compares: whatever the name leads to later, only those bytes go out.
    static constexpr uint64_t kCachedFileMax = 64 * 1024;
    static constexpr size_t kCachedFiles = 256;
    struct SCached {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        SStaticFile file;  // with bytes, without the descriptor
    };
    mutable std::unordered_map<std::string, SCached> cache_;

    std::string folder_;
    int dirFd_ = -1;
};
