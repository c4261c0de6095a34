// Traversal attempts against the file-system layer: nothing that a client sends (path items,
// names, logins, new names) may name anything outside the root it was resolved from. Aliases
// the operator made may lead out; here none does except through a chain longer than the layer
// follows, which must not lead out either. Loops end with an error or a refusal, never a hang.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "files/FileSysFixture.h"
#include "files/UFileSys.h"
#include "files/UFolderListing.h"
#include "support/SError.h"
#include "support/TestDeadline.h"

using namespace UFileSys;

namespace {

class TraversalTest : public FileSysTest {
protected:
    // The tree holds alias loops: a resolution that loses its chain limit would never end, so
    // every test here fails fast with a message instead of running until ctest's time-out.
    CTestDeadline deadline_{std::chrono::seconds(10), "a resolution in a tree of alias loops"};

    TraversalTest() {
        MakeFolder("root/sub");
        MakeFile("root/sub/f.txt", "f");
        MakeFile("outside/secret", "s");
        MakeFile("root/plain.lnk", "not a link");
        MakeLink("root/loop1.lnk", At("root/loop2.lnk"));
        MakeLink("root/loop2.lnk", At("root/loop1.lnk"));
        MakeLink("root/self.lnk", "self.lnk");
        MakeLink("root/ploop", At("root/ploop"));
        for (int i = 1; i <= 9; ++i) {
            std::string target =
                i == 9 ? At("outside") : At("root/c" + std::to_string(i + 1) + ".lnk");
            MakeLink("root/c" + std::to_string(i) + ".lnk", target);
        }
        MakeFolder("Users");
        char buffer[PATH_MAX];
        rootReal_ = ::realpath(At("root").c_str(), buffer);
        usersReal_ = ::realpath(At("Users").c_str(), buffer);
    }

    // True when the path names the folder or something below it: its deepest existing part,
    // links resolved, lies inside, and what follows has no "." or ".." component.
    // An alias is named by its own path, so only its folder must lie inside.
    static bool Within(const std::string& path, const std::string& folderReal) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && IsAliasName(path)) {
            size_t slash = path.rfind('/');
            return slash != std::string::npos && slash > 0 &&
                   Within(path.substr(0, slash), folderReal);
        }
        std::string existing = path;
        std::vector<std::string> rest;
        char buffer[PATH_MAX];
        while (!::realpath(existing.c_str(), buffer)) {
            size_t slash = existing.rfind('/');
            if (slash == std::string::npos || existing == "/") return false;
            rest.push_back(existing.substr(slash + 1));
            existing = slash == 0 ? "/" : existing.substr(0, slash);
        }
        std::string real = buffer;
        for (const std::string& component : rest) {
            if (component == "." || component == ".." || component.empty()) return false;
        }
        return real == folderReal || real.rfind(folderReal + "/", 0) == 0;
    }

    std::string rootReal_;
    std::string usersReal_;
};

const ResolveFlags kFlagSets[] = {0,     0x001, 0x002, 0x005, 0x020, 0x200,
                                  0x202, 0x212, 0x208, 0x221, 0x280};

std::vector<std::string> EvilNames() {
    std::vector<std::string> names = {
        "..",
        "../",
        "../..",
        "..\\..",
        "...",
        "....",
        ".",
        "./",
        "/",
        "\\",
        ":",
        "//",
        "a/../..",
        "sub/../..",
        "sub/../../outside",
        "../outside",
        "..\\outside",
        ":..:outside",
        "/etc/passwd",
        "\\etc\\passwd",
        "%2e%2e",
        "%2e%2e%2f",
        "..%2f",
        "%c0%ae%c0%ae",
        "\xC0\xAE\xC0\xAE",
        "\xC9\xC9",
        "\xE2\x80\xA4\xE2\x80\xA4",
        ". .",
        ".. ",
        " ..",
        "..\t",
        "sub.",
        "sub..",
        "sub ",
        "sub. .",
        ".hidden",
        "..\r..",
        "\r..\r",
        "plain.lnk",
        "loop1.lnk",
        "self.lnk",
        "ploop",
        "c1.lnk",
        "outside",
        "sub\\..\\..",
        "sub:..",
        std::string("..\0", 3),
        std::string("\0..", 3),
        std::string(1, '\0'),
        std::string("sub\0/..", 7),
        std::string(255, '.'),
        std::string(255, 'a'),
        std::string(254, 'a') + ".",
        std::string(250, 'x') + ".lnk",
    };
    return names;
}

}  // namespace

TEST_F(TraversalTest, PathItemsAndNamesStayInsideTheRoot) {
    int resolved = 0;
    for (const std::string& evil : EvilNames()) {
        struct SAttempt {
            std::vector<std::string> items;
            std::optional<std::string> name;
        };
        const SAttempt attempts[] = {
            {{evil}, std::nullopt},
            {{evil, "x"}, std::nullopt},
            {{evil, "secret"}, std::nullopt},
            {{"sub", evil}, std::nullopt},
            {{evil, evil, "secret"}, std::nullopt},
            {{}, evil},
            {{"sub"}, evil},
            {{evil}, "secret"},
            {{evil}, evil},
        };
        for (const SAttempt& a : attempts) {
            for (ResolveFlags flags : kFlagSets) {
                SCOPED_TRACE(testing::Message() << "evil \"" << evil << "\" flags " << flags);
                std::unique_ptr<SFileRef> ref;
                try {
                    auto items = Items(a.items);
                    ref = a.name ? ResolvePath(root_, items, std::string_view(*a.name), flags)
                                 : ResolvePath(root_, items, std::nullopt, flags);
                } catch (const SError&) {
                    continue;
                }
                if (!ref) continue;
                ++resolved;
                EXPECT_TRUE(Within(ref->path, rootReal_)) << ref->path;
            }
        }
    }
    EXPECT_GT(resolved, 0);  // the table does reach the success paths
}

TEST_F(TraversalTest, OverlongItemListsAreRefused) {
    std::vector<std::string> items(40, std::string(255, 'a'));
    for (ResolveFlags flags : kFlagSets) {
        try {
            auto ref = ResolvePath(root_, Items(items), std::nullopt, flags);
            EXPECT_FALSE(ref);
        } catch (const SError& e) {
            EXPECT_EQ(e.type, kErrFileSystem);
        }
    }
}

TEST_F(TraversalTest, LoginsAndTextNamesStaySingleFolderNames) {
    SFileRef users(At("Users"));
    for (const std::string& evil : EvilNames()) {
        for (ResolveFlags flags : kFlagSets) {
            SCOPED_TRACE(testing::Message() << "evil \"" << evil << "\" flags " << flags);
            for (int form = 0; form < 3; ++form) {
                std::unique_ptr<SFileRef> ref;
                try {
                    if (form == 0) ref = ResolveTextPath(users, evil, std::nullopt, flags);
                    if (form == 1) ref = ResolveTextPath(users, evil, "Files", flags);
                    if (form == 2) ref = ResolveTextPath(users, "bob", evil, flags);
                } catch (const SError&) {
                    continue;
                }
                if (ref) {
                    EXPECT_TRUE(Within(ref->path, usersReal_)) << ref->path;
                }
            }
        }
    }
}

TEST_F(TraversalTest, NewNamesCannotLeaveTheFolder) {
    MakeFile("root/sub/victim", "v");
    SFileRef sub(At("root/sub"));
    for (const std::string& evil : EvilNames()) {
        SCOPED_TRACE(evil);
        SFileRef ref(At("root/sub/victim"));
        try {
            SetNameOnly(ref, evil);
            EXPECT_TRUE(Within(ref.path, rootReal_)) << ref.path;
        } catch (const SError&) {
        }
        ref = SFileRef(At("root/sub/victim"));
        try {
            RenameItem(ref, evil);
            EXPECT_TRUE(Within(ref.path, rootReal_)) << ref.path;
            RenameItem(ref, "victim");
        } catch (const SError&) {
        }
        SFileRef rootRef(root_);
        ref = SFileRef(At("root/sub/victim"));
        try {
            MoveInto(ref, rootRef, std::string_view(evil));
            EXPECT_TRUE(Within(ref.path, rootReal_)) << ref.path;
            MoveInto(ref, sub, std::string_view("victim"));
        } catch (const SError&) {
        }
        ASSERT_TRUE(tmp_.Exists("root/sub/victim"));
        EXPECT_TRUE(Within(SanitizeName(evil).empty()
                               ? root_.path
                               : root_.path + "/" + WireToDiskName(SanitizeName(evil)),
                           rootReal_));
    }
    EXPECT_EQ(tmp_.ReadFile("outside/secret"), "s");
}

TEST_F(TraversalTest, LoopsEndWithAnErrorNeverAHang) {
    for (const char* name : {"loop1.lnk", "self.lnk", "ploop", "c1.lnk"}) {
        SCOPED_TRACE(name);
        SFileRef ref(At(std::string("root/") + name));
        EXPECT_EQ(KindOf(ref), kItemUnattachedAlias);
        EXPECT_FALSE(ResolveAlias(ref.path) && std::string(name) != "ploop");
        EXPECT_SERROR(ResolvePath(root_, {}, name, kFollowAliases), kErrFileSystem,
                      kErrAliasTargetMissing);
        EXPECT_FALSE(ResolvePath(root_, {}, name, kFollowAliases | kFailIfMissing));
        EXPECT_FALSE(ResolvePath(root_, Items({name}), "x", kFailIfMissing));
    }
    // Opening an alias the layer cannot follow does not let the kernel follow it either.
    for (const char* name : {"loop1.lnk", "c1.lnk"}) {
        SFileRef ref(At(std::string("root/") + name));
        EXPECT_SERROR(Open(ref, kAccessRead), kErrFileSystem, kErrAliasTargetMissing);
        EXPECT_SERROR(OpenOrCreate(ref, kOpenAlways, kAccessReadWrite), kErrFileSystem,
                      kErrAliasTargetMissing);
    }
    // The walk that tries ".lnk" for a missing name meets the loop and stops.
    EXPECT_FALSE(ResolvePath(root_, {}, "loop1", kFollowAliases | kFailIfMissing));
    auto entries = ListFolder(root_);
    int aliases = 0;
    for (const SListingEntry& e : entries) aliases += e.type == kTypeAlias;
    EXPECT_EQ(aliases, 5);  // loop1, loop2, self, ploop and the 9-link chain's head
}
