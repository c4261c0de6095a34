#include "transfers/UFolderTree.h"

#include <sys/stat.h>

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
    CBuilder(std::vector<SFolderTreeItem>& items, uint64_t& total, bool mayAccessDropBoxes)
        : items_(items), total_(total), dropBoxes_(mayAccessDropBoxes) {}

    void AddFolder(const SFileRef& folder, std::vector<std::string>& names) {
        seen_.insert(RealPath(folder.path));
        Add(folder, true, 0, names);
        for (const UFileSys::SListingEntry& entry : UFileSys::ListFolder(folder)) {
            if (!dropBoxes_ && NamesDropBox(entry.name)) continue;
            SFileRef child(folder.path + "/" + UFileSys::WireToDiskName(entry.name));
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
            names.push_back(UFileSys::Name(child));
            if (kind == UFileSys::kItemFolder) {
                AddFolder(child, names);
            } else if (kind == UFileSys::kItemFile) {
                struct stat st {};
                if (::stat(child.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    seen_.insert(real);
                    Add(child, false, static_cast<uint64_t>(st.st_size), names);
                }
            }
            names.pop_back();
        }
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
        return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
    }

    void Add(const SFileRef& ref, bool isFolder, uint64_t size,
             const std::vector<std::string>& names) {
        SFolderTreeItem item;
        item.ref = ref;
        item.isFolder = isFolder;
        item.size = size;
        item.pathItems = UFileSys::EncodePathItems(names);
        item.pathFits = item.pathItems.size() + F::kItemPathSlack <= F::kItemPathMax;
        total_ += size;
        items_.push_back(std::move(item));
    }

    std::vector<SFolderTreeItem>& items_;
    uint64_t& total_;
    bool dropBoxes_;
    std::set<std::string> seen_;
    const std::string serverFolder_ = RealPath(UFileSys::ServerFolder());
};

}  // namespace

SFolderTree SFolderTree::Build(const SFileRef& folder, bool mayAccessDropBoxes) {
    SFolderTree tree;
    std::vector<std::string> names{UFileSys::Name(folder)};
    CBuilder(tree.items_, tree.totalSize_, mayAccessDropBoxes).AddFolder(folder, names);
    return tree;
}

namespace UFolderTree {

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
