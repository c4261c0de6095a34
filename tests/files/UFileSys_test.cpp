/*
 * Exercises the file-system layer against real files, folders, symbolic links and FIFOs in a
 * temporary tree. Names arrive in wire form, as path items or as text split at carriage returns,
 * and are resolved below a base folder to an SFileRef whose path the tests compare. Flags decide
 * whether a missing, existing or wrong kind of item gives a reference, an empty result or an
 * SError, while the item's kind is reported separately. The later tests act on such references:
 * renaming, moving, linking, opening with sharing modes, and deleting. Open files carry state
 * between references to the same file, so in those tests the order of opens and closes matters.
 */
#include "files/UFileSys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "files/FileSysFixture.h"
#include "files/UFolderListing.h"
#include "support/SError.h"
#include "support/TestDeadline.h"

using namespace UFileSys;

namespace {

// An absent name makes the last path item the name. An empty string is not the same thing: it
// counts as a name and is refused as a bad one.
std::optional<std::string_view> None() { return std::nullopt; }

}  // namespace

TEST(FileSysNames, SanitizeNameReplacesLeadingDotTrailingDotsAndSpaces) {
    // Length is kept because characters are replaced one for one. The first full stop becomes a
    // dash and the second stays, while the trailing ". ." becomes three dashes.
    EXPECT_EQ(SanitizeName("..name. ."), "-.name---");
    EXPECT_EQ(SanitizeName("a\"b*c/d:e<f>g?h\\i|j"), "a-b-c-d-e-f-g-h-i-j");
    // Control bytes below 0x20 are replaced, but 0x7F passes through unchanged.
    EXPECT_EQ(SanitizeName("a\x01\x1F\x7F-z"), "a--\x7F-z");
    // The letters Å, ç, é, è, ê, ù and û of Mac OS Roman are ordinary letters on disk.
    EXPECT_EQ(SanitizeName("caf\x8E \x81\x8D\x8F\x90\x9D\x9E.txt"),
              "caf\x8E \x81\x8D\x8F\x90\x9D\x9E.txt");
    // The explicit length keeps the zero byte in the string; a plain literal would end at it and
    // test only "x".
    EXPECT_EQ(SanitizeName(std::string("x\0y", 3)), "x-y");
    EXPECT_EQ(SanitizeName("keep me.txt"), "keep me.txt");
    EXPECT_EQ(SanitizeName(std::string(300, 'a')).size(), 255u);
    // Empty input stays empty, so a caller that builds a path from the result has to handle having
    // no name at all.
    EXPECT_EQ(SanitizeName(""), "");
}

// The extension is matched without regard to case at the end of the last path component, and at
// least one character must come before it. Only the text is examined here; whether the item really
// is a link is a matter for KindOf.
TEST(FileSysNames, AliasNamesNeedMoreThanTheExtension) {
    EXPECT_TRUE(IsAliasName("a.lnk"));
    EXPECT_TRUE(IsAliasName("Docs.LNK"));
    EXPECT_TRUE(IsAliasName("/x/y/Docs.Lnk"));
    EXPECT_FALSE(IsAliasName(".lnk"));
    EXPECT_FALSE(IsAliasName("a.lnk.txt"));
    EXPECT_FALSE(IsAliasName("alnk"));
}

// Disk names and their listed (wire) names: Mac OS Roman where it carries the name unchanged,
// escapes ("\xD7" and two hex digits) for every byte it cannot.
TEST(FileSysNames, WireNamesAreMacRomanAndDiskNamesUtf8) {
    struct Case {
        const char* what;
        // The wire literals are split after \xD7 because a C++ hex escape swallows the hex digits
        // that follow it. The decomposed accent, bytes CC 81, becomes D7 'C' 'C' D7 '8' '1', six
        // bytes for two.
        std::string disk, wire;
    } cases[] = {
        {"composed", "caf\xC3\xA9", "caf\x8E"},
        {"decomposed: the accent escaped", "cafe\xCC\x81",
         "cafe\xD7"
         "CC\xD7"
         "81"},
        {"a character Mac OS Roman lacks", "\xE2\x82\xAC\xE4\xB8\xAD",
         "\xDB\xD7"
         "E4\xD7"
         "B8\xD7"
         "AD"},
        {"not UTF-8", "bad\xFF\xC3",
         "bad\xD7"
         "FF\xD7"
         "C3"},
        {"the lozenge itself", "a\xE2\x97\x8A",
         "a\xD7"
         "E2\xD7"
         "97\xD7"
         "8A"},
        {"plain", "plain.txt", "plain.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two directions are checked separately, so a pair of conversions that are wrong in
        // the same way cannot pass by cancelling out.
        EXPECT_EQ(DiskToWireName(c.disk), c.wire);
        EXPECT_EQ(WireToDiskName(c.wire), c.disk);
    }
    // A lozenge that starts no escape is the lozenge; no escape stands for a byte below 0x80.
    EXPECT_EQ(WireToDiskName("\xD7"), "\xE2\x97\x8A");
    // Decoded, this would be "/", a path separator. Leaving it as a lozenge followed by the text
    // 2F means an escape cannot bring a separator into a disk name.
    EXPECT_EQ(WireToDiskName("\xD7"
                             "2F"),
              "\xE2\x97\x8A"
              "2F");
    // Escapes are recognised with capital hex digits, the form DiskToWireName writes; small
    // letters stay plain text.
    EXPECT_EQ(WireToDiskName("\xD7"
                             "e9"),
              "\xE2\x97\x8A"
              "e9");
}

// Over any bytes a name can hold: each disk name has its own listed name, which leads back to
// exactly it.
TEST(FileSysNames, EveryDiskNameHasItsOwnListedNameThatLeadsBack) {
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 rng(2027);
    std::map<std::string, std::string> wireToDisk;
    // The pieces are meant to join into awkward sequences. A lozenge followed by the text "8E"
    // would read as an escape for byte 8E if the lozenge were sent as a bare \xD7, which is why
    // the lozenge is itself escaped. The lone \xC3 can likewise end up before bytes that do not
    // complete it.
    const std::string pieces[] = {"a",
                                  "\xC3\xA9",
                                  "e\xCC\x81",
                                  "\xFF",
                                  "\xE2\x97\x8A",
                                  "\xD7",
                                  "\xE2\x98\x83",
                                  "\xC3",
                                  "8E",
                                  "\xF0\x9F\x98\x80",
                                  " ",
                                  "."};
    for (int i = 0; i < 5000; ++i) {
        std::string disk;
        // One to six pieces are joined; the 12 must match the number of entries in the array.
        for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) disk += pieces[rng() % 12];
        const std::string wire = DiskToWireName(disk);
        ASSERT_EQ(WireToDiskName(wire), disk);
        // The random names repeat, so meeting a known wire name is an error only if it came from a
        // different disk name. emplace leaves the earlier entry in place for that comparison.
        auto [it, fresh] = wireToDisk.emplace(wire, disk);
        ASSERT_TRUE(fresh || it->second == disk) << "two disk names listed as one";
    }
}

// A field is a two-byte count followed by items, each made of two bytes the parser ignores, a
// length byte and that many name bytes.
TEST(FileSysPathItems, ParsingStopsAtZeroLengthAndAtTruncatedItems) {
    EXPECT_TRUE(ParsePathItems({}).empty());
    // The count promises one item of length 1, but the field ends before its byte, so nothing is
    // returned.
    const uint8_t shortField[] = {0, 1, 0, 0, 1};
    EXPECT_TRUE(ParsePathItems(shortField).empty());
    // The 0x12 0x34 before "bc" does not affect the result. The third item has length zero, which
    // ends the parsing before the 'x'.
    const uint8_t two[] = {0, 3, 0, 0, 1, 'a', 0x12, 0x34, 2, 'b', 'c', 0, 0, 0, 'x'};
    EXPECT_EQ(ParsePathItems(two), (std::vector<std::string>{"a", "bc"}));
    // The second item claims nine bytes and has two. It is dropped whole rather than shortened,
    // and the item before it is kept.
    const uint8_t cut[] = {0, 2, 0, 0, 1, 'a', 0, 0, 9, 'b', 'c'};
    EXPECT_EQ(ParsePathItems(cut), (std::vector<std::string>{"a"}));
    // The count is a limit too: a well-formed second item is left out because the count says one.
    const uint8_t countTooSmall[] = {0, 1, 0, 0, 1, 'a', 0, 0, 1, 'b'};
    EXPECT_EQ(ParsePathItems(countTooSmall), (std::vector<std::string>{"a"}));
    auto encoded = EncodePathItems({"Docs", "x"});
    EXPECT_EQ(encoded, (std::vector<uint8_t>{0, 2, 0, 0, 4, 'D', 'o', 'c', 's', 0, 0, 1, 'x'}));
    EXPECT_EQ(ParsePathItems(encoded), (std::vector<std::string>{"Docs", "x"}));
}

TEST_F(FileSysTest, EmptyPathLooksTheNameUpInTheBase) {
    MakeFile("root/a.txt", "hi");
    // Three bytes are too few to hold an item, so this field must act exactly like an empty one
    // despite its count of 1.
    const uint8_t shortField[] = {0, 1, 0};
    for (auto field : {std::span<const uint8_t>(), std::span<const uint8_t>(shortField)}) {
        ItemKind kind = kItemNothing;
        auto ref = ResolvePath(root_, field, "a.txt", kFailIfMissing, &kind);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->path, At("root/a.txt"));
        EXPECT_EQ(kind, kItemFile);
        // With neither items nor a name the result is the base folder itself.
        auto base = ResolvePath(root_, field, None(), 0, &kind);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->path, root_.path);
        EXPECT_EQ(kind, kItemFolder);
    }
}

// Both a file and a folder can be the last item, so a request that sends only a path still reaches
// either kind.
TEST_F(FileSysTest, LastItemIsTheNameWhenNoNameIsGiven) {
    MakeFolder("root/sub");
    MakeFile("root/sub/f.txt");
    auto ref = ResolvePath(root_, Items({"sub", "f.txt"}), None(), kFailIfMissing);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("root/sub/f.txt"));
    ref = ResolvePath(root_, Items({"sub"}), None(), kFailIfMissing);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("root/sub"));
}

TEST_F(FileSysTest, BadNamesAreRefusedWith119) {
    const std::string bad[] = {".",
                               "a.",
                               "..",
                               "...",
                               "/a",
                               "a/b",
                               "a/",
                               "\\a",
                               "a\\b",
                               "a\\",
                               ":a",
                               "a:b",
                               "a:",
                               std::string("a\0b", 3),
                               std::string(1, '\0'),
                               ""};
    // Each name is tried as the separate name and as the last path item, since both routes lead to
    // the same final component.
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_SERROR(ResolvePath(root_, {}, name, kFailIfMissing), kErrFileSystem, kErrBadName);
        // A zero-length item ends the parsing, so the empty name would vanish as an item instead
        // of being refused.
        if (!name.empty())
            EXPECT_SERROR(ResolvePath(root_, Items({name}), None(), kFailIfMissing), kErrFileSystem,
                          kErrBadName);
    }
    // A name longer than the file system allows (each byte becomes two on disk).
    EXPECT_SERROR(ResolvePath(root_, {}, std::string(200, '\x8E'), 0), kErrFileSystem, kErrBadName);
}

TEST_F(FileSysTest, LeadingFullStopOfANameBecomesADash) {
    // Flags 0 accept a missing item, so the reference names a file that does not exist yet. Only
    // the leading full stop is changed; a trailing one would be refused, as in "a." above.
    auto ref = ResolvePath(root_, {}, ".profile", 0);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("root/-profile"));
}

TEST_F(FileSysTest, FolderItemWithTwoFullStopsDoesNotResolve) {
    MakeFolder("root/a..b");
    MakeFile("root/a..b/f");
    // Starting from another kind proves that the failing call writes kItemNothing rather than
    // leaving the variable alone.
    ItemKind kind = kItemFile;
    EXPECT_FALSE(ResolvePath(root_, Items({"a..b"}), "f", kFailIfNothing, &kind));
    EXPECT_EQ(kind, kItemNothing);
    // The folder exists on disk, so it is the item's text that is turned down. Without a fail flag
    // the same refusal is thrown instead of returned as an empty result.
    EXPECT_SERROR(ResolvePath(root_, Items({"a..b"}), "f", 0), kErrFileSystem, kErrFolderNotFound);
}

// Folder items are softened where a final name is refused: "a/b" as the last item is a bad name,
// but as an enclosing folder it means "a-b".
TEST_F(FileSysTest, SeparatorsInFolderItemsBecomeDashes) {
    for (const char* item : {"a\\b", "a/b", "a:b"}) {
        SCOPED_TRACE(item);
        // The three spellings lead to one folder, which is made on the first pass and found on the
        // later ones.
        if (::access(At("root/a-b").c_str(), F_OK) != 0) MakeFolder("root/a-b");
        auto ref = ResolvePath(root_, Items({item}), "f", 0);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->path, At("root/a-b/f"));
    }
}

TEST_F(FileSysTest, MacRomanNamesAreUtf8OnDisk) {
    MakeFolder("root/caf\xC3\xA9");
    // On disk \x8E becomes C3 A9 and \x8F becomes C3 A8. The conversion applies to the folder item
    // and to the name alike.
    auto ref = ResolvePath(root_, Items({"caf\x8E"}), "na\x8Fve.txt", 0);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("root/caf\xC3\xA9/na\xC3\xA8ve.txt"));
    CreateFile(*ref);
    EXPECT_TRUE(tmp_.Exists("root/caf\xC3\xA9/na\xC3\xA8ve.txt"));
    // Name and EnclosingFolderName convert back, so callers get the wire form while the path stays
    // in UTF-8.
    EXPECT_EQ(Name(*ref), "na\x8Fve.txt");
    EXPECT_EQ(EnclosingFolderName(*ref), "caf\x8E");
}

TEST_F(FileSysTest, AliasItemIsFollowedToAFolderOutsideTheRoot) {
    MakeFile("outside/doc.txt", "x");
    MakeLink("root/Docs.lnk", At("outside"));
    ItemKind kind = kItemNothing;
    // The alias was placed in the tree on purpose, so leaving the root through it is allowed. The
    // resulting path is built on the alias's target and no longer mentions the alias.
    auto ref = ResolvePath(root_, Items({"Docs.lnk"}), "doc.txt", kFailIfMissing, &kind);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("outside/doc.txt"));
    EXPECT_EQ(kind, kItemFile);
    // An alias to a file cannot stand for a folder.
    MakeLink("root/File.lnk", At("outside/doc.txt"));
    // An alias to a file has nothing below it, so the walk ends with no enclosing folder and the
    // flag turns that into an empty result.
    EXPECT_FALSE(ResolvePath(root_, Items({"File.lnk"}), "x", kFailIfNothing, &kind));
    // A real folder that only has an alias's name is a folder.
    MakeFolder("root/Real.lnk");
    ref = ResolvePath(root_, Items({"Real.lnk"}), "x", kFailIfNothing);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("root/Real.lnk/x"));
    // Relative targets are taken from the alias's folder.
    MakeLink("root/Rel.lnk", "../outside");
    ref = ResolvePath(root_, Items({"Rel.lnk"}), "doc.txt", kFailIfMissing);
    ASSERT_TRUE(ref);
    // The relative target is appended to the alias's folder as text; the ".." stays in the path,
    // so paths of one item can differ in spelling.
    EXPECT_EQ(ref->path, At("root/../outside/doc.txt"));
}

TEST_F(FileSysTest, Flags005ReportTheKindOfWhatIsThere) {
    MakeFile("root/f");
    MakeFolder("root/d");
    ItemKind kind = kItemNothing;
    // The call fails because the item exists, yet the kind is still filled in. A caller can thus
    // tell a file from a folder that is in the way.
    EXPECT_FALSE(ResolvePath(root_, {}, "f", kFailIfNothing | kFailIfExists, &kind));
    EXPECT_EQ(kind, kItemFile);
    EXPECT_FALSE(ResolvePath(root_, {}, "d", kFailIfNothing | kFailIfExists, &kind));
    EXPECT_EQ(kind, kItemFolder);
    // This is the successful outcome when about to create something: the folder is there and the
    // name is free.
    auto ref = ResolvePath(root_, {}, "new", kFailIfNothing | kFailIfExists, &kind);
    EXPECT_TRUE(ref);
    EXPECT_EQ(kind, kItemMissing);
    // With the enclosing folder gone the kind is kItemNothing, distinct from kItemMissing, where
    // only the last item is absent.
    EXPECT_FALSE(ResolvePath(root_, Items({"gone"}), "new", kFailIfNothing | kFailIfExists, &kind));
    EXPECT_EQ(kind, kItemNothing);
}

// Every flag against every kind: 'o' success, 'f' fail, or the error number thrown (class 4).
TEST_F(FileSysTest, FlagsTable) {
    MakeFile("root/file");
    MakeFolder("root/folder");
    MakeLink("root/fa.lnk", At("root/file"));
    MakeLink("root/da.lnk", At("root/folder"));
    MakeLink("root/ua.lnk", At("root/none"));
    struct SCase {
        const char* name;  // under root; "gone/x" has no enclosing folder
        ResolveFlags flags;
        ItemKind kind;
        int result;  // 0 success, -1 fail, else the id thrown
    };
    // Flags add up, and the combination picks the error: a missing item gives 102 for 0x020, but
    // 103 when 0x008 is added and 104 when 0x010 is. With 0x200 an alias is judged by its target,
    // so "fa.lnk" fails 0x008 alone as an alias but passes 0x208 as a file.
    const SCase cases[] = {
        {"file", 0, kItemFile, 0},
        {"file", 0x004, kItemFile, -1},
        {"file", 0x040, kItemFile, 115},
        {"file", 0x008, kItemFile, 0},
        {"folder", 0x008, kItemFolder, -1},
        {"folder", 0x080, kItemFolder, 124},
        {"file", 0x010, kItemFile, -1},
        {"folder", 0x010, kItemFolder, 0},
        {"file", 0x100, kItemFile, 125},
        {"folder", 0x100, kItemFolder, 0},
        {"fa.lnk", 0, kItemFileAlias, 0},
        {"fa.lnk", 0x008, kItemFileAlias, -1},
        {"fa.lnk", 0x208, kItemFile, 0},
        {"da.lnk", 0, kItemFolderAlias, 0},
        {"da.lnk", 0x010, kItemFolderAlias, -1},
        {"da.lnk", 0x210, kItemFolder, 0},
        {"ua.lnk", 0, kItemUnattachedAlias, 0},
        {"ua.lnk", 0x200, kItemUnattachedAlias, 128},
        {"ua.lnk", 0x202, kItemUnattachedAlias, -1},
        {"ua.lnk", 0x004, kItemUnattachedAlias, -1},
        {"missing", 0, kItemMissing, 0},
        {"missing", 0x001, kItemMissing, 0},
        {"missing", 0x002, kItemMissing, -1},
        {"missing", 0x020, kItemMissing, 102},
        {"missing", 0x028, kItemMissing, 103},
        {"missing", 0x0A0, kItemMissing, 103},
        {"missing", 0x030, kItemMissing, 104},
        {"missing", 0x120, kItemMissing, 104},
        {"missing", 0x004, kItemMissing, 0},
        {"gone/x", 0, kItemNothing, 0},
        {"gone/x", 0x001, kItemNothing, -1},
        {"gone/x", 0x002, kItemNothing, -1},
        {"gone/x", 0x020, kItemNothing, 102},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        std::string text(c.name);
        // Text paths are split at carriage returns; a "/" left in would turn into a dash and
        // "gone/x" would become a single name.
        for (char& ch : text)
            if (ch == '/') ch = '\r';
        ItemKind kind = kItemNothing;
        try {
            auto ref = ResolveTextPath(root_, text, None(), c.flags, &kind);
            // A row that expects a thrown id also fails here if nothing is thrown, because neither
            // 0 nor -1 equals that id.
            EXPECT_EQ(ref ? 0 : -1, c.result);
        } catch (const SError& e) {
            EXPECT_EQ(e.type, kErrFileSystem);
            EXPECT_EQ(e.id, c.result);
        }
        // Checked after the try block because the kind must be set even when the call throws.
        EXPECT_EQ(kind, c.kind);
    }
}

TEST_F(FileSysTest, FollowedAliasDesignatesItsTarget) {
    MakeFile("outside/t.txt");
    MakeLink("root/t.lnk", At("outside/t.txt"));
    auto ref = ResolvePath(root_, {}, "t.lnk", kFollowAliases | kFailIfMissing);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("outside/t.txt"));
    SFileRef alias(At("root/t.lnk"));
    EXPECT_EQ(KindOf(alias), kItemFileAlias);
    // FollowAlias returns the kind the item had as an alias and changes the reference to the
    // target. KindOf before it only looks and leaves the path alone.
    EXPECT_EQ(FollowAlias(alias), kItemFileAlias);
    EXPECT_EQ(alias.path, At("outside/t.txt"));
    EXPECT_EQ(KindOf(alias), kItemFile);
}

TEST_F(FileSysTest, MissingNameIsTriedAsAnAlias) {
    MakeFolder("outside/reports");
    MakeLink("root/Report.lnk", At("outside/reports"));
    ItemKind kind = kItemNothing;
    // "Report" does not exist, so "Report.lnk" is tried and followed; path and kind are those of
    // the target folder. The second lookup shows that this happens only with kFollowAliases.
    auto ref = ResolvePath(root_, {}, "Report", kFollowAliases | kFailIfMissing, &kind);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("outside/reports"));
    EXPECT_EQ(kind, kItemFolder);
    EXPECT_FALSE(ResolvePath(root_, {}, "Report", kFailIfMissing, &kind));
    EXPECT_EQ(kind, kItemMissing);
}

TEST_F(FileSysTest, AliasChainsEndAfterEightLinks) {
    // Without the chain limit a loop would never end: fail fast with a message instead.
    CTestDeadline deadline(std::chrono::seconds(10), "following alias chains");
    MakeFile("outside/end");
    // c1.lnk -> c2.lnk -> ... -> cN.lnk -> outside/end
    auto makeChain = [&](const std::string& prefix, int n) {
        // Link i points to link i+1 and the last one to the real file, so n links have to be
        // followed from the first.
        for (int i = 1; i <= n; ++i) {
            std::string target =
                i == n ? At("outside/end") : At("root/" + prefix + std::to_string(i + 1) + ".lnk");
            MakeLink("root/" + prefix + std::to_string(i) + ".lnk", target);
        }
    };
    makeChain("a", 8);
    makeChain("b", 9);
    // Eight links are followed to the file. The ninth exceeds the limit, and the alias is then
    // treated as if its target were missing, although outside/end exists.
    EXPECT_EQ(KindOf(SFileRef(At("root/a1.lnk"))), kItemFileAlias);
    EXPECT_EQ(KindOf(SFileRef(At("root/b1.lnk"))), kItemUnattachedAlias);
    MakeLink("root/loop1.lnk", At("root/loop2.lnk"));
    MakeLink("root/loop2.lnk", At("root/loop1.lnk"));
    EXPECT_EQ(KindOf(SFileRef(At("root/loop1.lnk"))), kItemUnattachedAlias);
    // A loop has no separate error; it simply runs into the same limit and ends as a missing
    // target.
    EXPECT_SERROR(ResolvePath(root_, {}, "loop1.lnk", kFollowAliases), kErrFileSystem,
                  kErrAliasTargetMissing);
}

TEST_F(FileSysTest, TextPathsKeepClientTextsToSingleFolderNames) {
    MakeFolder("Users");
    SFileRef users(At("Users"));
    struct SCase {
        std::string text;
        std::string expected;
    } cases[] = {
        {"alice", "Users/alice"},        {"\ra\rb\r", "Users/a/b"},
        {"../x", "Users/-.-x"},          {"..", "Users/-."},
        {".hidden", "Users/-hidden"},    {"a\\b:c/d", "Users/a-b-c-d"},
        {"\r\r..\r..\r", "Users/-./-."},
    };
    for (const SCase& c : cases) {
        auto ref = ResolveTextPath(users, c.text, None(), 0);
        ASSERT_TRUE(ref);
        EXPECT_EQ(ref->path, At(c.expected)) << c.text;
    }
    // The separate name gets the same treatment as the text, so it cannot climb from bob's folder
    // to a sibling of Users.
    auto ref = ResolveTextPath(users, "bob", "../UserData", 0);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, At("Users/bob/-.-UserData"));
}

TEST_F(FileSysTest, OverlongPathsAreRefused) {
    // Each item is short enough to be a name; together they come to over 5000 bytes of path.
    std::vector<std::string> items(20, std::string(250, 'a'));
    ItemKind kind = kItemFile;
    EXPECT_FALSE(ResolvePath(root_, Items(items), "x", kFailIfMissing, &kind));
    EXPECT_EQ(kind, kItemNothing);
    EXPECT_SERROR(ResolvePath(root_, Items(items), "x", 0), kErrFileSystem, kErrFolderNotFound);
    // Here the base alone is too long, so the length check cannot be limited to what the items
    // add.
    SFileRef deep(std::string(5000, 'x'));
    EXPECT_SERROR(ResolvePath(deep, {}, "x", 0), kErrFileSystem, kErrFolderNotFound);
}

TEST_F(FileSysTest, RenameAndMoveNeverReplace) {
    MakeFile("root/a", "A");
    MakeFile("root/b", "B");
    MakeFolder("root/d");
    MakeFile("root/d/a", "DA");
    SFileRef a(At("root/a"));
    // A refused rename leaves both the files and the reference as they were, so the caller can go
    // on using the reference.
    EXPECT_SERROR(RenameItem(a, "b"), kErrFileSystem, kErrItemExists);
    EXPECT_EQ(a.path, At("root/a"));
    EXPECT_EQ(tmp_.ReadFile("root/b"), "B");
    EXPECT_SERROR(RenameItem(a, "../x"), kErrFileSystem, kErrBadName);
    RenameItem(a, "c");
    EXPECT_EQ(a.path, At("root/c"));
    EXPECT_EQ(tmp_.ReadFile("root/c"), "A");
    SFileRef d(At("root/d"));
    SFileRef da(At("root/d/a"));
    SFileRef root(root_);
    // The clash is with root/b, through the new name passed in; the moved file's own name is not
    // what counts.
    EXPECT_SERROR(MoveInto(da, root, "b"), kErrFileSystem, kErrItemExists);
    MoveInto(a, d);
    EXPECT_EQ(a.path, At("root/d/c"));
    // root/a is free by now because the first file was renamed to "c" and moved away. Run earlier,
    // this move would be refused.
    MoveInto(da, root);
    EXPECT_EQ(da.path, At("root/a"));
    EXPECT_EQ(tmp_.ReadFile("root/a"), "DA");
    // Only the reference changes: it now names root/z.cpf, while the file on disk is still root/a.
    SetNameOnly(da, "z.cpf");
    EXPECT_EQ(da.path, At("root/z.cpf"));
    EXPECT_TRUE(tmp_.Exists("root/a"));
}

TEST_F(FileSysTest, MakeAliasAddsTheExtensionOnce) {
    MakeFile("root/target.txt");
    SFileRef target(At("root/target.txt"));
    SFileRef alias(At("root/Report"));
    // The reference is updated with the added extension, so it names the link that was really
    // made.
    MakeAliasOf(alias, target);
    EXPECT_EQ(alias.path, At("root/Report.lnk"));
    char buffer[4096];
    // readlink writes no terminating zero, so the string has to be built from the returned length.
    ssize_t n = ::readlink(alias.path.c_str(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), At("root/target.txt"));
    // An extension in capitals counts as present and nothing is added.
    SFileRef upper(At("root/Report.LNK"));
    MakeAliasOf(upper, target);
    EXPECT_EQ(upper.path, At("root/Report.LNK"));
    // An existing alias is replaced.
    MakeFolder("root/other");
    SFileRef other(At("root/other"));
    MakeAliasOf(alias, other);
    EXPECT_EQ(KindOf(alias), kItemFolderAlias);
    // A folder of that name is not, nor a plain file: their contents stay.
    MakeFolder("root/Box.lnk");
    SFileRef box(At("root/Box.lnk"));
    // Replacing applies to links only. The folder is still a folder afterwards, and a plain file
    // is refused in the same way.
    EXPECT_SERROR(MakeAliasOf(box, target), kErrFileSystem, kErrItemExists);
    EXPECT_EQ(KindOf(box), kItemFolder);
    MakeFile("root/Data.lnk", "data");
    SFileRef data(At("root/Data"));
    EXPECT_SERROR(MakeAliasOf(data, target), kErrFileSystem, kErrItemExists);
    // On failure the extension is not left behind in the reference.
    EXPECT_EQ(data.path, At("root/Data"));
    EXPECT_EQ(tmp_.ReadFile("root/Data.lnk"), "data");
}

TEST_F(FileSysTest, SameItemByPathOrByIdentity) {
    MakeFolder("root/sub");
    MakeFile("root/f");
    MakeLink("root/up.lnk", At("."));
    MakeLink("root/self.lnk", At("root"));
    EXPECT_TRUE(IsSameItem(SFileRef(At("root")), root_));
    EXPECT_TRUE(IsSameItem(SFileRef(At("root/")), root_));
    // The root reached again through an alias's target.
    auto again = ResolvePath(root_, Items({"up.lnk", "root"}), std::nullopt, kFailIfMissing);
    ASSERT_TRUE(again);
    // The spellings differ because the walk went through the alias's target, so the match that
    // follows must come from the file's identity and not from comparing paths.
    EXPECT_NE(again->path, root_.path);
    EXPECT_TRUE(IsSameItem(*again, root_));
    // An alias to the root is an item of its own, and so are the root's contents.
    EXPECT_FALSE(IsSameItem(SFileRef(At("root/self.lnk")), root_));
    EXPECT_FALSE(IsSameItem(SFileRef(At("root/sub")), root_));
    EXPECT_FALSE(IsSameItem(SFileRef(At("root/f")), root_));
    EXPECT_FALSE(IsSameItem(SFileRef(At("root/none")), root_));
}

TEST_F(FileSysTest, OpenModesAndSharing) {
    MakeFile("root/f", "hello");
    SFileRef writer(At("root/f"));
    // kShareRead lets others read and denies them writing. With no share flag, as in the later
    // kAccessRead open, others may do both.
    Open(writer, kAccessReadWrite | kShareRead);
    // A reference holds one open file at most; opening it again is a wrong state, not a sharing
    // conflict.
    EXPECT_SERROR(Open(writer, kAccessRead), kErrGeneral, kErrBadState);
    SFileRef second(At("root/f"));
    EXPECT_SERROR(Open(second, kAccessReadWrite | kShareRead), kErrFileSystem, kErrItemInUse);
    EXPECT_SERROR(Open(second, kAccessWrite), kErrFileSystem, kErrItemInUse);
    // Reading alone would be allowed, but this open also denies writing, which the first reference
    // is already doing.
    EXPECT_SERROR(Open(second, kAccessRead | kShareRead), kErrFileSystem, kErrItemInUse);
    Open(second, kAccessRead);  // a reader that lets others write
    char buffer[8] = {};
    // Eight bytes are asked for from offset 1 of a five-byte file, so the count comes back as 4:
    // reading past the end is a short read, not an error.
    EXPECT_EQ(ReadAt(second, 1, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "ello");
    Close(second);
    Close(writer);
    // The open refused earlier now succeeds, which shows that closing releases the sharing claims.
    Open(second, kAccessReadWrite | kShareRead);
    Close(second);

    SFileRef a(At("root/f"));
    SFileRef b(At("root/f"));
    Open(a, kAccessRead | kShareRead);
    Open(b, kAccessRead | kShareRead);  // readers that share reading
    SFileRef c(At("root/f"));
    EXPECT_SERROR(Open(c, kAccessWrite), kErrFileSystem, kErrItemInUse);
    // The old open file must be released by the assignment, or the exclusive open of c below would
    // be refused.
    a = SFileRef();  // destruction and assignment close
    b = SFileRef();
    Open(c, kAccessWrite | kShareExclusive);
    SFileRef d(At("root/f"));
    EXPECT_SERROR(Open(d, kAccessRead), kErrFileSystem, kErrItemInUse);
}

// The sharing modes as a table: a file held open with the first mode, then a second open.
TEST_F(FileSysTest, ASecondOpenIsRefusedExactlyWhenTheFirstOneDeniesIt) {
    // A pair is allowed when neither side denies what the other does. Read with no share flag
    // followed by write with kShareWrite fails because of the second one: it shuts out readers,
    // and one is already there.
    struct Case {
        uint32_t first, second;
        bool allowed;
    } cases[] = {
        {kAccessWrite | kShareWrite, kAccessRead, false},  // others may write, not read
        {kAccessWrite | kShareWrite, kAccessRead | kShareRead, false},
        {kAccessWrite | kShareWrite, kAccessWrite | kShareWrite, true},
        {kAccessWrite | kShareWrite, kAccessWrite, true},
        {kAccessRead | kShareRead, kAccessRead | kShareRead, true},
        {kAccessRead | kShareRead, kAccessWrite, false},
        {kAccessRead, kAccessWrite | kShareWrite, false},  // the second would deny the reader
        {kAccessRead, kAccessReadWrite, true},
        {kAccessReadWrite | kShareExclusive, kAccessRead, false},
        {kAccessRead, kAccessRead | kShareExclusive, false},
    };
    MakeFile("root/f", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        // The references belong to one pass, so their destruction closes the file before the next
        // row opens it.
        SFileRef a(At("root/f"));
        SFileRef b(At("root/f"));
        Open(a, c.first);
        if (c.allowed) {
            EXPECT_NO_THROW(Open(b, c.second));
        } else {
            EXPECT_SERROR(Open(b, c.second), kErrFileSystem, kErrItemInUse);
        }
    }
}

// A name as long as the file system takes (255 bytes on disk) is reachable as a folder item
// and as the last item.
TEST_F(FileSysTest, AFolderNameOf255BytesOnDiskIsReachable) {
    struct Case {
        const char* what;
        std::string wire, disk;
    } cases[] = {
        {"255 plain bytes", std::string(255, 'a'), std::string(255, 'a')},
        {"128 wire bytes, two of them on disk for each \x8E", std::string(127, '\x8E') + "b",
         [] {
             // 127 two-byte characters and one "b" make 127 * 2 + 1 = 255 bytes, against 128 on
             // the wire.
             std::string d;
             for (int i = 0; i < 127; ++i) d += "\xC3\xA9";
             return d + "b";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the table itself: a shorter name would pass without testing the limit.
        ASSERT_EQ(c.disk.size(), 255u);
        MakeFolder("root/" + c.disk);
        MakeFile("root/" + c.disk + "/f", "in");
        // The long name is tried as the enclosing folder of a given name, as the folder before a
        // last item, and as the last item.
        auto inside = ResolvePath(root_, Items({c.wire}), "f", kFailIfMissing);
        ASSERT_TRUE(inside);
        EXPECT_EQ(inside->path, At("root/" + c.disk + "/f"));
        auto last = ResolvePath(root_, Items({c.wire, "f"}), None(), kFailIfMissing);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->path, At("root/" + c.disk + "/f"));
        auto folder = ResolvePath(root_, Items({c.wire}), None(), kFailIfMissing);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->path, At("root/" + c.disk));
    }
}

// A folder holding the same text in both Unicode forms, a name that is not UTF-8 and names
// with characters Mac OS Roman lacks: each is listed once, under a name of its own, and that
// name reaches exactly it.
TEST_F(FileSysTest, EveryListedNameReachesTheItemListedUnderIt) {
    const std::string names[] = {"caf\xC3\xA9",      "cafe\xCC\x81",  "bad\xFF",
                                 "snow\xE2\x98\x83", "a\xE2\x97\x8A", "caf?"};
    // Each file contains its own disk name, so reading it back tells which file a listed name has
    // reached.
    for (const std::string& n : names) MakeFile("root/" + n, n);
    std::set<std::string> listed;
    for (const SListingEntry& e : ListFolder(root_)) {
        EXPECT_TRUE(listed.insert(e.name).second) << "listed twice: " << e.name;
        auto ref = ResolvePath(root_, {}, e.name, kFailIfMissing);
        ASSERT_TRUE(ref) << e.name;
        // The temporary folder and its slash are cut off because ReadFile takes a path relative to
        // it. The contents must equal the last component of the resolved path.
        EXPECT_EQ(tmp_.ReadFile(ref->path.substr(tmp_.Path().size() + 1)),
                  ref->path.substr(ref->path.rfind('/') + 1))
            << e.name;
        // The same listed name sent as a path item must lead to the same path, since clients may
        // use either form.
        auto asItem = ResolvePath(root_, Items({e.name}), None(), kFailIfMissing);
        ASSERT_TRUE(asItem) << e.name;
        EXPECT_EQ(asItem->path, ref->path);
    }
    EXPECT_EQ(listed.size(), 6u);
    EXPECT_TRUE(listed.count("caf\x8E"));
}

TEST_F(FileSysTest, ReadWriteSizeAndDispositions) {
    SFileRef f(At("root/f"));
    EXPECT_SERROR(ReadAt(f, 0, nullptr, 0), kErrGeneral, kErrBadState);
    EXPECT_SERROR(OpenOrCreate(f, kOpenExisting, kAccessReadWrite), kErrFileSystem,
                  kErrFileNotFound);
    // Disposition 1 creates the file and insists that it is new; once the file exists the same
    // call is refused.
    OpenOrCreate(f, 1, kAccessReadWrite);
    // Writing at offset 3 of an empty file leaves three zero bytes in front, so the size is 6.
    // Cutting to 4 then keeps the zeros and the "a".
    EXPECT_EQ(WriteAt(f, 3, "abc", 3), 3u);
    EXPECT_EQ(Size64(f), 6u);
    SetSize(f, 4);
    EXPECT_EQ(Size(f), 4u);
    Close(f);
    Close(f);  // quiet
    EXPECT_EQ(tmp_.ReadFile("root/f"), std::string("\0\0\0a", 4));
    EXPECT_SERROR(OpenOrCreate(f, 1, kAccessReadWrite), kErrFileSystem, kErrItemExists);
    // kOpenAlways keeps what is in an existing file, while kCreateAlways empties it.
    OpenOrCreate(f, kOpenAlways, kAccessReadWrite);
    EXPECT_EQ(Size(f), 4u);
    Close(f);
    OpenOrCreate(f, kCreateAlways, kAccessReadWrite);
    EXPECT_EQ(Size(f), 0u);
    // Emptying waits for the share check: a locked file is not emptied.
    WriteAt(f, 0, "xy", 2);
    SFileRef g(At("root/f"));
    // f is open for writing and this open would deny writers, so it is refused. The size of 2
    // afterwards shows the bytes survived.
    EXPECT_SERROR(OpenOrCreate(g, kCreateAlways, kAccessReadWrite | kShareRead), kErrFileSystem,
                  kErrItemInUse);
    EXPECT_EQ(Size(f), 2u);
    Close(f);
    // Sizes past 4 GiB are whole in Size64 and cut to the low 32 bits in Size.
    OpenOrCreate(f, kCreateAlways, kAccessReadWrite);
    SetSize(f, (uint64_t{1} << 32) + 7);
    Close(f);
    // Both sizes can be asked for while the reference is closed, unlike reading, which needs it
    // open.
    EXPECT_EQ(Size64(f), (uint64_t{1} << 32) + 7);
    EXPECT_EQ(Size(f), 7u);
    SFileRef folder(root_);
    EXPECT_SERROR(Open(folder, kAccessRead), kErrFileSystem, kErrNotAFile);
    EXPECT_SERROR(CreateFile(f), kErrFileSystem, kErrItemExists);
}

TEST_F(FileSysTest, HiddenByLeadingDotOrByTheHiddenList) {
    MakeFile("root/.x");
    MakeFile("root/shown");
    MakeFolder("root/secret");
    // The list has one name per line, and the carriage return before the line feed must not become
    // part of "secret".
    MakeFile("root/.hidden", "other\nsecret\r\n");
    EXPECT_TRUE(IsHidden(SFileRef(At("root/.x"))));
    EXPECT_TRUE(IsHidden(SFileRef(At("root/secret"))));
    EXPECT_FALSE(IsHidden(SFileRef(At("root/shown"))));
    EXPECT_FALSE(IsHidden(SFileRef(At("root/other"))));  // listed but missing
}

// A FIFO in a served tree (as the hidden list, or as an item a client opens) is not a file:
// nothing may wait for a writer on it. Each check runs in a child that an alarm ends if it
// blocks; the child's status is the check's outcome.
TEST_F(FileSysTest, FifosNeverBlock) {
    MakeFile("root/shown");
    ASSERT_EQ(::mkfifo(At("root/.hidden").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(At("root/pipe").c_str(), 0600), 0);
    auto inChild = [](const std::function<int()>& check) {
        // A blocked open would hang the whole test program, so the check runs in a process of its
        // own. The child leaves through _exit, which skips destructors and so keeps it from
        // deleting the parent's temporary folder.
        pid_t child = ::fork();
        if (child == 0) {
            ::alarm(5);
            ::_exit(check());
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return -1;
        // A normal exit gives the check's own number. Death by signal gives 100 plus the signal,
        // so a run ended by the alarm cannot be taken for a result of 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    };
    // The hidden list is the FIFO here: it is ignored, and the file counts as shown.
    EXPECT_EQ(inChild([&] { return IsHidden(SFileRef(At("root/shown"))) ? 1 : 0; }), 0);
    // Plainly opening a FIFO to read waits for a writer, and to write waits for a reader, so both
    // directions are tried.
    for (uint32_t mode : {uint32_t{kAccessRead}, uint32_t{kAccessWrite}}) {
        EXPECT_EQ(inChild([&] {
                      SFileRef pipe(At("root/pipe"));
                      try {
                          Open(pipe, mode);
                      } catch (const SError& e) {
                          // 0 is the expected refusal, 2 another error from the layer, and 1 an
                          // open that went through.
                          return e.type == kErrFileSystem && e.id == kErrNotAFile ? 0 : 2;
                      }
                      return 1;
                  }),
                  0)
            << "mode " << mode;
    }
}

TEST_F(FileSysTest, DeletingFilesAndFolders) {
    MakeFile("root/f");
    SFileRef f(At("root/f"));
    Open(f, kAccessRead);
    // Even the reference that holds the file open cannot delete it; it has to be closed first.
    EXPECT_SERROR(DeleteFile(f), kErrFileSystem, kErrItemInUse);
    Close(f);
    DeleteFile(f);
    EXPECT_FALSE(tmp_.Exists("root/f"));
    DeleteFile(f);  // quiet when gone
    // A missing enclosing folder is as quiet as a missing file.
    DeleteFile(SFileRef(At("root/nowhere/f")));

    MakeFile("outside/keep");
    MakeFolder("root/tree");
    MakeFolder("root/tree/sub");
    MakeFile("root/tree/sub/x");
    // One link has an alias name and one has not. Removal must take away both links themselves and
    // never descend into outside/, where "keep" has to survive.
    MakeLink("root/tree/out.lnk", At("outside"));
    MakeLink("root/tree/sub/plain", At("outside"));
    RemoveFolder(SFileRef(At("root/tree")));
    EXPECT_FALSE(tmp_.Exists("root/tree"));
    EXPECT_TRUE(tmp_.Exists("outside/keep"));
    // Removing a folder that is already gone raises nothing.
    RemoveFolder(SFileRef(At("root/tree")));
    // Only a folder itself: not a file, not a link to a folder.
    MakeFile("root/file");
    MakeLink("root/out", At("outside"));
    EXPECT_SERROR(RemoveFolder(SFileRef(At("root/file"))), kErrFileSystem, kErrNotAFolder);
    EXPECT_SERROR(RemoveFolder(SFileRef(At("root/out"))), kErrFileSystem, kErrNotAFolder);
    EXPECT_TRUE(tmp_.Exists("root/file"));
    EXPECT_TRUE(tmp_.Exists("outside/keep"));
}

TEST_F(FileSysTest, KindsAndExistence) {
    MakeFile("root/f");
    MakeLink("root/dangling", At("root/none"));
    // Starts as true so that the first check proves the call writes false for a file.
    bool isFolder = true;
    EXPECT_TRUE(Exists(SFileRef(At("root/f")), &isFolder));
    EXPECT_FALSE(isFolder);
    EXPECT_TRUE(Exists(root_, &isFolder));
    EXPECT_TRUE(isFolder);
    EXPECT_FALSE(Exists(SFileRef(At("root/none"))));
    EXPECT_EQ(KindOf(SFileRef(At("root/none"))), kItemMissing);
    // Here the enclosing folder is missing too, which gives kItemNothing instead of kItemMissing.
    EXPECT_EQ(KindOf(SFileRef(At("root/none/x"))), kItemNothing);
    // A link counts as an alias by being a link; its name needs no extension. With its target
    // missing it is unattached.
    EXPECT_EQ(KindOf(SFileRef(At("root/dangling"))), kItemUnattachedAlias);
    // A plain file named like an alias is a file.
    MakeFile("root/plain.lnk");
    EXPECT_EQ(KindOf(SFileRef(At("root/plain.lnk"))), kItemFile);
    SFileRef copy(SFileRef(At("root/f")));
    Open(copy, kAccessRead);
    // A copy takes the path but not the open file, so closing or destroying it does not touch the
    // original's.
    SFileRef copied(copy);
    EXPECT_FALSE(copied.IsOpen());
    EXPECT_EQ(copied.path, copy.path);
}
