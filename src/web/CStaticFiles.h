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

    // The regular file `name` (relative, from UWebPath), or not found. `now` is whole seconds
    // of a clock that does not go back (the server's uptime): see the cache below.
    SStaticFile Open(const std::string& name, bool acceptGzip, uint32_t now) const;

    // The Content-Type for a file name, by its extension (application/octet-stream when
    // unknown).
    static std::string_view ContentType(std::string_view name);
    // How long a browser may keep a file without asking again: the index page is asked for
    // every time (it names the rest), other files are revalidated after a short while.
    static std::string_view CacheControl(std::string_view name);

private:
    // A descriptor of `name` opened beneath the folder, or -1.
    int OpenBeneath(const std::string& name) const;

    // Small files are kept in memory once served: a later request costs a stat of the name it
    // was read from (it must still be the same inode, size and time) instead of opens, stats,
    // a sendfile and a close. For a browser that accepts gzip the other name of the pair is
    // looked at too, at most once a second (a second stat on every request costs a tenth of
    // the requests a core serves): "NAME.gz" beside a kept "NAME" must still be absent (or the
    // same thing that is not served), "NAME" beside a kept .gz still the same file. So a .gz
    // that appears, changes or goes beside a file, or the file gone from beside its .gz, is
    // seen within a second. The bytes were read through a descriptor opened beneath the
    // folder, and the stats only compare: whatever the names lead to later, only those bytes
    // go out.
    static constexpr uint64_t kCachedFileMax = 64 * 1024;
    static constexpr size_t kCachedFiles = 256;
    // What a stat of a name said: absent, or the file's identity and version.
    struct SStamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        static SStamp Of(const struct stat& st);
        bool operator==(const SStamp& other) const;
    };
    // A stat of `name` beneath the folder, taken as it is now.
    SStamp StampOf(const std::string& name) const;
    struct SCached {
        SStamp plain;
        SStamp gz;              // only for a browser that accepts gzip
        uint32_t pairSeen = 0;  // when the other name was last looked at
        SStaticFile file;       // with bytes, without the descriptor
    };
    mutable std::unordered_map<std::string, SCached> cache_;

    std::string folder_;
    int dirFd_ = -1;
};
