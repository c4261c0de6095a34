// The items of a folder download: the folder itself, then every file and folder below it,
// depth first, each folder before its contents, children in listing order.
//
// Walked once when the download is requested (SFolderItems::Build, off the event loop: see
// CTransfersModule), then kept, immutable, for as long as a download of it lives, and shared by
// every download of the same folder meanwhile. An alias among the entries contributes its
// target (a folder alias its target's tree); an item whose resolved path is already in the tree
// or is a folder being built further up its branch is left out, so aliases can neither make
// the walk endless nor offer an item twice. Entries that are neither files nor folders (FIFOs,
// devices) are left out: they have no bytes to send.
//
// Memory: an item costs a small fixed record and its own name (a followed alias: its target's
// path); the paths of the walk are made again for each item as it is offered. A walk stops at
// kMaxItems items or kMaxNameBytes of names (SLimits): such a folder is too large to offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/UFileSys.h"

struct SFolderTreeItem {
    SFileRef ref;  // the item itself (an alias's target)
    bool isFolder = false;
    uint64_t size = 0;               // a file's bytes
    std::vector<uint8_t> pathItems;  // path items from the downloaded folder's name down
    bool pathFits = true;            // false: the path is too long to offer; the item is skipped
};

struct SFolderItems {
    static constexpr size_t kMaxItems = 200'000;
    static constexpr size_t kMaxNameBytes = 16u << 20;
    struct SLimits {
        size_t items = kMaxItems;
        size_t nameBytes = kMaxNameBytes;
    };

    // Lists `folder` and everything below it. Without `mayAccessDropBoxes`, entries whose name
    // contains "drop box" (ASCII letters compared in lower case), or that lead into one, are
    // left out. Throws the listing's system errors, and kErrAliasTargetMissing for an alias
    // whose target cannot be found. Safe on any thread: it reads only the file system.
    // A walk that reaches a limit stops there, marked tooLarge.
    static std::shared_ptr<const SFolderItems> Build(const SFileRef& folder,
                                                     bool mayAccessDropBoxes,
                                                     const SLimits& limits);
    static std::shared_ptr<const SFolderItems> Build(const SFileRef& folder,
                                                     bool mayAccessDropBoxes);

    struct SEntry {
        uint32_t parent = 0;   // the folder that holds it (the first entry: itself)
        uint32_t pieceAt = 0;  // in `pieces`
        uint16_t pieceSize = 0;
        bool isFolder = false;
        bool absolute = false;  // the piece is a whole path (a followed alias), not a name
        uint64_t size = 0;      // a file's bytes
    };
    std::vector<SEntry> entries;  // in walk order; the first is the downloaded folder
    std::string pieces;           // the entries' disk names (or paths), one after the other
    uint64_t totalSize = 0;
    bool tooLarge = false;  // the walk stopped at kMaxItems or kMaxNameBytes

    // The entry's path on disk, and the item as the walk offers it.
    std::string DiskPath(size_t index) const;
    SFolderTreeItem Item(size_t index) const;
};

// A walk of a folder's items: each download has its own over the shared items.
class SFolderTree {
public:
    SFolderTree() = default;
    explicit SFolderTree(std::shared_ptr<const SFolderItems> items) : items_(std::move(items)) {}
    // Builds the items and walks them (see SFolderItems::Build).
    static SFolderTree Build(const SFileRef& folder, bool mayAccessDropBoxes) {
        return SFolderTree(SFolderItems::Build(folder, mayAccessDropBoxes));
    }

    // Every file and folder in the tree, the downloaded folder not counted.
    uint32_t ItemCount() const {
        return !items_ || items_->entries.empty()
                   ? 0
                   : static_cast<uint32_t>(items_->entries.size() - 1);
    }
    // The sum of the files' sizes.
    uint64_t TotalSize() const { return items_ ? items_->totalSize : 0; }
    const std::shared_ptr<const SFolderItems>& Items() const { return items_; }

    // The next item of the walk, or none after the last; valid until the next call.
    SFolderTreeItem* Next();

private:
    std::shared_ptr<const SFolderItems> items_;
    size_t cursor_ = 0;
    SFolderTreeItem current_;
};

namespace UFolderTree {
// The path items of an item header: the walk's path without its first component.
std::vector<uint8_t> HeaderPath(const std::vector<uint8_t>& walkPath);
}  // namespace UFolderTree
