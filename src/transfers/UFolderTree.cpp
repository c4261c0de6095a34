#include "transfers/UFolderTree.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "files/UFolderListing.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "transfers/UTransferFormat.h"

namespace F = UTransferFormat;

namespace {

bool NamesDropBox(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("drop box") != std::string::npos;
}

class CBuilder {
public:
    CBuilder(SFolderItems& items, bool mayAccessDropBoxes, const SFolderItems::SLimits& limits)
        : items_(items), dropBoxes_(mayAccessDropBoxes), limits_(limits) {}

    // Adds the folder's entry (under `parent`; the first one under itself) and its contents.
    // False once the walk is too large.
    bool AddFolder(const SFileRef& folder, uint32_t parent, std::string_view piece, bool absolute) {
        seen_.insert(RealPath(folder.path));
        const uint32_t self = static_cast<uint32_t>(items_.entries.size());
        if (!Add(items_.entries.empty() ? self : parent, piece, absolute, true, 0)) return false;
        for (const UFileSys::SListingEntry& entry : UFileSys::ListFolder(folder)) {
            if (!dropBoxes_ && NamesDropBox(entry.name)) continue;
            const std::string diskName = UFileSys::WireToDiskName(entry.name);
            SFileRef child(folder.path + "/" + diskName);
            const std::string lexical = child.path;
            UFileSys::ItemKind kind = UFileSys::FollowAlias(child);
            if (kind == UFileSys::kItemUnattachedAlias)
                RaiseAt(kErrFileSystem, kErrAliasTargetMissing, __FILE__, __LINE__);
            if (kind == UFileSys::kItemFileAlias) kind = UFileSys::kItemFile;
            if (kind == UFileSys::kItemFolderAlias) kind = UFileSys::kItemFolder;
            // The target of an alias, or a folder higher up this branch: offered once only.
            std::string real = RealPath(child.path);
            if (seen_.count(real)) continue;
            // Where an alias or a link leads decides: into a drop box, or into a folder in one,
            // is into a drop box.
            if (!dropBoxes_ && LiesInDropBox(real)) continue;
            // A followed alias is kept as its target's path, anything else as its name.
            const bool followed = child.path != lexical;
            const std::string_view childPiece =
                followed ? std::string_view(child.path) : std::string_view(diskName);
            if (kind == UFileSys::kItemFolder) {
                if (!AddFolder(child, self, childPiece, followed)) return false;
            } else if (kind == UFileSys::kItemFile) {
                struct stat st {};
                if (::stat(child.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    seen_.insert(real);
                    if (!Add(self, childPiece, followed, false, static_cast<uint64_t>(st.st_size)))
                        return false;
                }
            }
        }
        return true;
    }

private:
    bool LiesInDropBox(std::string_view real) const {
        if (real.size() > serverFolder_.size() &&
            real.substr(0, serverFolder_.size()) == serverFolder_ &&
            real[serverFolder_.size()] == '/')
            real.remove_prefix(serverFolder_.size());
        return NamesDropBox(real);
    }

    // Symbolic links not named as aliases are followed by the kernel: compare where items
    // really are, so that no kind of link can lead the walk in a circle.
    static std::string RealPath(const std::string& path) {
        char buffer[PATH_MAX];
        // A path that cannot be resolved is compared as written.
        return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
    }

    bool Add(uint32_t parent, std::string_view piece, bool absolute, bool isFolder, uint64_t size) {
        if (items_.entries.size() >= limits_.items ||
            items_.pieces.size() + piece.size() > limits_.nameBytes || piece.size() > UINT16_MAX) {
            items_.tooLarge = true;
            return false;
        }
        SFolderItems::SEntry e;
        e.parent = parent;
        e.pieceAt = static_cast<uint32_t>(items_.pieces.size());
        e.pieceSize = static_cast<uint16_t>(piece.size());
        e.isFolder = isFolder;
        e.absolute = absolute;
        e.size = size;
        items_.pieces.append(piece);
        items_.totalSize += size;
        items_.entries.push_back(e);
        return true;
    }

    SFolderItems& items_;
    bool dropBoxes_;
    SFolderItems::SLimits limits_;
    std::set<std::string> seen_;
    const std::string serverFolder_ = RealPath(UFileSys::ServerFolder());
};

// A walk of many items holds a few megabytes; when it goes, the allocator is asked to give
// its free pages back, so that a burst of large folder downloads does not stay in the
// server's memory.
constexpr size_t kTrimAfterItems = 10'000;

void Release(const SFolderItems* items) {
    const bool large = items->entries.size() >= kTrimAfterItems;
    delete items;
    if (large) ::malloc_trim(0);
}

}  // namespace

std::shared_ptr<const SFolderItems> SFolderItems::Build(const SFileRef& folder,
                                                        bool mayAccessDropBoxes,
                                                        const SLimits& limits) {
    std::unique_ptr<SFolderItems> items = std::make_unique<SFolderItems>();
    CBuilder(*items, mayAccessDropBoxes, limits).AddFolder(folder, 0, folder.path, true);
    items->entries.shrink_to_fit();
    items->pieces.shrink_to_fit();
    return std::shared_ptr<const SFolderItems>(items.release(), &Release);
}

std::shared_ptr<const SFolderItems> SFolderItems::Build(const SFileRef& folder,
                                                        bool mayAccessDropBoxes) {
    return Build(folder, mayAccessDropBoxes, SLimits());
}

std::string SFolderItems::DiskPath(size_t index) const {
    // The chain up to the nearest whole path, then its names back down.
    std::vector<size_t> chain;
    size_t at = index;
    while (!entries[at].absolute) {
        chain.push_back(at);
        at = entries[at].parent;
    }
    std::string path = pieces.substr(entries[at].pieceAt, entries[at].pieceSize);
    for (auto i = chain.rbegin(); i != chain.rend(); ++i) {
        path += '/';
        path.append(pieces, entries[*i].pieceAt, entries[*i].pieceSize);
    }
    return path;
}

SFolderTreeItem SFolderItems::Item(size_t index) const {
    SFolderTreeItem item;
    item.ref = SFileRef(DiskPath(index));
    item.isFolder = entries[index].isFolder;
    item.size = entries[index].size;
    // Each component under its resolved name: an alias is offered under its target's name.
    std::vector<std::string> names;
    for (size_t at = index;; at = entries[at].parent) {
        std::string_view piece(pieces.data() + entries[at].pieceAt, entries[at].pieceSize);
        names.push_back(UFileSys::Name(SFileRef(std::string(piece))));
        if (at == 0) break;
    }
    std::reverse(names.begin(), names.end());
    item.pathItems = UFileSys::EncodePathItems(names);
    item.pathFits = item.pathItems.size() + F::kItemPathSlack <= F::kItemPathMax;
    return item;
}

SFolderTreeItem* SFolderTree::Next() {
    if (!items_ || cursor_ >= items_->entries.size()) return nullptr;
    current_ = items_->Item(cursor_++);
    return &current_;
}

namespace UFolderTree {

// Example: count 2 with items "A" and "bc" gives skip = 2 + 1 + 1 = 4, so copying starts at byte 6
// and the result is count 1 with "bc". The downloaded folder's own path becomes a bare zero count.
std::vector<uint8_t> HeaderPath(const std::vector<uint8_t>& walkPath) {
    // Count word, then per item a zero word, a length byte and the name.
    if (walkPath.size() < 2) return {0, 0};
    uint16_t count = LoadU16(walkPath.data());
    if (count == 0) return {0, 0};
    size_t first = 2 + 2;
    if (first >= walkPath.size()) return {0, 0};
    size_t skip = 2 + 1 + walkPath[first];
    std::vector<uint8_t> out(2);
    StoreU16(out.data(), static_cast<uint16_t>(count - 1));
    if (2 + skip <= walkPath.size())
        out.insert(out.end(), walkPath.begin() + 2 + skip, walkPath.end());
    return out;
}

}  // namespace UFolderTree
