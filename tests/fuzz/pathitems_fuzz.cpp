// Arbitrary bytes as a transaction path and name: parsing never reads outside the field, the
// server's own encoding of the parsed items parses back to the same items, and resolution
// either refuses the path (no reference, or an SError of the file-system class) or names
// something at or below the root. The root holds no aliases, so nothing may lead out of it.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "files/UFileSys.h"
#include "support/SError.h"

using namespace UFileSys;

namespace {

std::string gRoot;

bool Below(const std::string& path) {
    if (path != gRoot && path.rfind(gRoot + "/", 0) != 0) return false;
    // No component may climb or stay: ".", ".." or an empty one.
    size_t pos = gRoot.size();
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        std::string_view component(path.data() + pos + 1, next - pos - 1);
        if (component.empty() || component == "." || component == "..") return false;
        pos = next;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/corvane-pathfuzz-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    gRoot = pattern;
    // A little tree so that some paths resolve: a/, a/b/, a/b/f, and a folder named "a-b".
    for (const char* folder : {"/a", "/a/b", "/a-b", "/-x"}) {
        std::string p = gRoot + folder;
        if (::mkdir(p.c_str(), 0777) != 0) std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const ResolveFlags flags = ((data[0] << 8) | data[1]) & 0x3FF;
    std::span<const uint8_t> rest(data + 2, size - 2);

    auto items = ParsePathItems(rest);
    for (const auto& item : items) {
        if (item.empty() || item.size() > 255) std::abort();
    }
    if (ParsePathItems(EncodePathItems(items)) != items) std::abort();

    SFileRef root(gRoot);
    // Without a name (the last item is the name), and with the first item as the name.
    for (int form = 0; form < 2; ++form) {
        std::unique_ptr<SFileRef> ref;
        try {
            if (form == 0) {
                ref = ResolvePath(root, rest, std::nullopt, flags);
            } else if (!items.empty()) {
                ref = ResolvePath(root, rest, std::string_view(items.front()), flags);
            }
        } catch (const SError& e) {
            if (e.type != kErrFileSystem) std::abort();
            continue;
        }
        if (ref && !Below(ref->path)) std::abort();
    }
    try {
        CheckName(items.empty() ? std::string() : items.front());
    } catch (const SError& e) {
        if (e.type != kErrFileSystem || e.id != kErrBadName) std::abort();
    }
    return 0;
}
