// The items of a folder download: the folder itself, then every file and folder below it,
// depth first, each folder before its contents, children in listing order.
//
// Built once when the download is requested. An alias among the entries contributes its target
// (a folder alias its target's tree); an item whose resolved path is already in the tree or is
// a folder being built further up its branch is left out, so aliases can neither make the walk
// endless nor offer an item twice. Entries that are neither files nor folders (FIFOs, devices)
// are left out: they have no bytes to send.
#pragma once

#include <cstddef>
#include <cstdint>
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

class SFolderTree {
public:
    // Lists `folder` and everything below it. Without `mayAccessDropBoxes`, entries whose name
    // contains "drop box" (ASCII letters compared in lower case) are left out. Throws the
    // listing's system errors, and 4/128 for an alias whose target cannot be found.
    static SFolderTree Build(const SFileRef& folder, bool mayAccessDropBoxes);

    // Every file and folder in the tree, the downloaded folder not counted.
    uint32_t ItemCount() const {
        return items_.empty() ? 0 : static_cast<uint32_t>(items_.size() - 1);
    }
    // The sum of the files' sizes.
    uint64_t TotalSize() const { return totalSize_; }

    // The next item of the walk, or none after the last.
    SFolderTreeItem* Next() { return cursor_ < items_.size() ? &items_[cursor_++] : nullptr; }

private:
    std::vector<SFolderTreeItem> items_;
    size_t cursor_ = 0;
    uint64_t totalSize_ = 0;
};

namespace UFolderTree {
// The path items of an item header: the walk's path without its first component.
std::vector<uint8_t> HeaderPath(const std::vector<uint8_t>& walkPath);
}  // namespace UFolderTree
