// The items a folder download offers: drop boxes left out for those who may not see them
// (however they are reached), and the limit of an item's path, at it and one byte past it.
#include "transfers/UFolderTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "files/UFileSys.h"
#include "support/TempFolder.h"
#include "transfers/UTransferFormat.h"

namespace fs = std::filesystem;

namespace {

struct SOffered {
    std::string path;  // the components below the downloaded folder, joined by "/"
    bool fits = true;
};

// Every item the walk yields after the downloaded folder itself.
std::vector<SOffered> Walk(SFolderTree& tree) {
    std::vector<SOffered> out;
    EXPECT_NE(tree.Next(), nullptr) << "the downloaded folder itself comes first";
    for (SFolderTreeItem* item = tree.Next(); item; item = tree.Next()) {
        // Path items: a count, then per item a zero word, a length byte and the name.
        const std::vector<uint8_t>& p = item->pathItems;
        std::string joined;
        size_t at = 2;
        for (int i = 0; at + 3 <= p.size(); ++i) {
            size_t length = p[at + 2];
            std::string name(p.begin() + static_cast<long>(at + 3),
                             p.begin() + static_cast<long>(at + 3 + length));
            if (i > 0) joined += (i > 1 ? "/" : "") + name;
            at += 3 + length;
        }
        out.push_back({joined, item->pathFits});
    }
    return out;
}

std::vector<std::string> Paths(const std::vector<SOffered>& offered) {
    std::vector<std::string> out;
    for (const SOffered& o : offered) out.push_back(o.path);
    return out;
}

class FolderTree : public ::testing::Test {
protected:
    void SetUp() override { UFileSys::SetServerFolder(temp_.Path()); }
    fs::path Root() { return fs::path(temp_.Path()) / "Files"; }
    void File(const fs::path& path) {
        fs::create_directories(path.parent_path());
        temp_.WriteFile(fs::relative(path, temp_.Path()).string(), "data");
    }
    SFolderTree Build(const std::string& folder, bool dropBoxes) {
        return SFolderTree::Build(SFileRef((Root() / folder).string()), dropBoxes);
    }
    CTempFolder temp_;
};

TEST_F(FolderTree, DropBoxesAreOfferedOnlyToThoseWhoMaySeeThem) {
    File(Root() / "pack" / "a.txt");
    File(Root() / "pack" / "Drop Box" / "secret.txt");
    File(Root() / "pack" / "sub" / "Our drop box" / "inner" / "deep.txt");
    File(Root() / "Elsewhere Drop Box" / "hidden.txt");
    File(Root() / "Other drop box" / "inner" / "peek.txt");
    // Aliases inside the folder that lead into drop boxes outside it.
    fs::create_directory_symlink(Root() / "Elsewhere Drop Box", Root() / "pack" / "side.lnk");
    fs::create_symlink(Root() / "Other drop box" / "inner" / "peek.txt",
                       Root() / "pack" / "peek.lnk");
    struct {
        bool dropBoxes;
        std::vector<std::string> offered;  // in any order
    } rows[] = {
        {false, {"a.txt", "sub"}},
        {true,
         {"a.txt", "Drop Box", "Drop Box/secret.txt", "sub", "sub/Our drop box",
          "sub/Our drop box/inner", "sub/Our drop box/inner/deep.txt", "Elsewhere Drop Box",
          "Elsewhere Drop Box/hidden.txt", "peek.txt"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dropBoxes ? "may see drop boxes" : "may not");
        SFolderTree tree = Build("pack", row.dropBoxes);
        std::vector<std::string> offered = Paths(Walk(tree));
        std::vector<std::string> want = row.offered;
        std::sort(offered.begin(), offered.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(offered, want);
        EXPECT_EQ(tree.ItemCount(), want.size());
    }
}

// A walk path (count word, then 3 bytes and the name per component, the downloaded folder's
// own name first) is offered when it leaves kItemPathSlack bytes of kItemPathMax: 1018 bytes.
TEST_F(FolderTree, AnItemPathOf1018BytesIsOfferedAndOneByteMoreIsNot) {
    // "p" (4 bytes), three folders of 255 bytes (258 each): 2 + 4 + 774 = 780, so a file name
    // of 235 bytes makes 1018.
    fs::path deep =
        Root() / "p" / std::string(255, 'a') / std::string(255, 'b') / std::string(255, 'c');
    File(deep / std::string(235, 'x'));
    File(deep / std::string(236, 'y'));
    static_assert(UTransferFormat::kItemPathMax - UTransferFormat::kItemPathSlack == 1018);
    SFolderTree tree = Build("p", false);
    for (const SOffered& o : Walk(tree)) {
        const size_t name = o.path.size() - o.path.rfind('/') - 1;
        if (name == 236) {
            EXPECT_FALSE(o.fits) << "1019 bytes";
        } else {
            EXPECT_TRUE(o.fits) << name;  // the 235 bytes' file makes 1018
        }
    }
}

// A walk stops at its limits (items, bytes of names) and says it is too large; one within them
// holds every item and gives each back with its path on disk.
TEST_F(FolderTree, AWalkStopsAtItsLimitsAndSaysSo) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) File(Root() / "four" / "sub" / name);
    const SFileRef folder((Root() / "four").string());
    struct {
        SFolderItems::SLimits limits;
        bool tooLarge;
    } rows[] = {
        {{5, 1 << 20}, false},  // the folder, sub and three files
        {{4, 1 << 20}, true},
        {{5, folder.path.size() + 3 + 5 + 5 + 5}, false},  // the first piece is its path
        {{5, folder.path.size() + 3 + 5 + 5 + 4}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.limits.items) + " items, " +
                     std::to_string(row.limits.nameBytes) + " bytes");
        auto items = SFolderItems::Build(folder, false, row.limits);
        EXPECT_EQ(items->tooLarge, row.tooLarge);
        if (row.tooLarge) continue;
        ASSERT_EQ(items->entries.size(), 5u);
        for (size_t i = 0; i < items->entries.size(); ++i)
            EXPECT_TRUE(fs::exists(items->DiskPath(i))) << items->DiskPath(i);
    }
}

}  // namespace
