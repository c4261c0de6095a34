/*
 * Exercises the listing code in two ways: plain calculations on names and lengths, and reads of a
 * real directory tree built through the FileSysTest fixture. The tree tests create items under
 * root_, put link targets in "outside" beside it, then compare what the calls return with literal
 * values or with a second reading through readdir or statvfs. Setup order matters: a file's time
 * is set after it is written, since writing would move the time again, and the listing is taken
 * once the tree is complete.
 */
#include "files/UFolderListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <set>

#include "files/FileSysFixture.h"
#include "support/SError.h"

using namespace UFileSys;

namespace {

// 2024-03-01 00:00:00 UTC and 2023-01-01 00:00:01 UTC.
constexpr time_t kLeapMarch1 = 1709251200;
constexpr time_t kJan1Plus1 = 1672531201;

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would get the time
// itself, leaving its target untouched. A failed assertion returns from this helper only, so the
// calling test carries on.
void SetModified(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The result points into `entries`, so it holds only while that vector is alive and unchanged.
// Null means no such name, hence the ASSERT_TRUE before each use.
const SListingEntry* Find(const std::vector<SListingEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace

TEST(FolderListing, TypeAndCreatorFromTheExtension) {
    struct SCase {
        const char* name;
        const char type[5];
        const char creator[5];
    } cases[] = {
        {"readme", "BINA", "dosa"},  {"photo.jpeg", "BINA", "dosa"}, {"song.mp3", "MP3 ", "MAmp"},
        {"a.Txt", "TEXT", "ttxt"},   {"notes.cpf", "CVft", "CRVC"},  {"x.sit", "SITD", "SIT!"},
        {"x.mov", "MooV", "TVOD"},   {"x.avi", "AVI ", "TVOD"},      {"x.gif", "GIFf", "GKON"},
        {"x.wav", "WAVE", "TVOD"},   {"x.jpg", "JPEG", "GKON"},      {"x.tif", "TIFF", "GKON"},
        {"x.mpg", "MPG ", "TVOD"},   {"x.dat", "BINA", "hDmp"},      {"x.exe", "DEXE", "CWIE"},
        {"x.ra", "RAE ", "REAL"},    {"x.rae", "RAE ", "REAL"},      {"x.zip", "ZIP ", "ZIP "},
        {"x.doc", "W6BN", "MSWD"},   {"x.bmp", "BMP ", "GKON"},      {"x.c", "TEXT", "CWIE"},
        {"x.cp", "TEXT", "CWIE"},    {"x.cpp", "TEXT", "CWIE"},      {"x.h", "TEXT", "CWIE"},
        {"x.hpp", "TEXT", "CWIE"},   {"x.cbm", "CVbm", "CRVC"},      {"x.", "BINA", "dosa"},
        {"a.txt/b", "BINA", "dosa"}, {"dir/a.TXT", "TEXT", "ttxt"},  {".txt", "TEXT", "ttxt"},
        {"x.tx", "BINA", "dosa"},    {"x.t\x8Et", "BINA", "dosa"},
    };
    // The edge cases: case is ignored ("a.Txt"), a dot in a folder part doesn't count ("a.txt/b"),
    // a leading dot starts an extension (".txt"), and an empty, partial or unknown extension falls
    // back to BINA/dosa.
    for (const SCase& c : cases) {
        STypeAndCreator codes = TypeAndCreatorOfName(c.name);
        EXPECT_EQ(codes.type, FourCharCode(c.type)) << c.name;
        EXPECT_EQ(codes.creator, FourCharCode(c.creator)) << c.name;
    }
    // The loop passes both sides through character codes, so this pins the byte order: 'M' (0x4D)
    // lands in the top byte and the space (0x20) in the lowest.
    EXPECT_EQ(FourCharCode("MP3 "), 0x4D503320u);
}

TEST(FolderListing, EntrySizesRoundUpToFourBytes) {
    // The figures fit 37 bytes plus the name, rounded up to a multiple of 4: 3 gives exactly 40, 4
    // gives 41 and so 44, 7 gives exactly 44, 255 gives 292.
    EXPECT_EQ(ListingEntrySize(3), 40u);
    EXPECT_EQ(ListingEntrySize(4), 44u);
    EXPECT_EQ(ListingEntrySize(7), 44u);
    EXPECT_EQ(ListingEntrySize(255), 292u);
}

TEST_F(FileSysTest, EmptyFolderListsNothing) {
    EXPECT_TRUE(ListFolder(root_).empty());
    EXPECT_EQ(CountFolderItems(root_), 0u);
    // A missing folder must raise an error, so that it can't be mistaken for an empty one.
    EXPECT_THROW(ListFolder(SFileRef(At("root/none"))), SError);
    EXPECT_THROW(CountFolderItems(root_, std::string_view("none")), SError);
}

TEST_F(FileSysTest, ListingShowsTypesSizesAndHiddenItems) {
    MakeFile("root/a.txt", "hello");
    MakeFile("root/.secret", "xy");
    MakeFolder("root/box");
    // Three files, because a folder's size field is its item count rather than bytes.
    for (const char* f : {"1", "2", "3"}) MakeFile(std::string("root/box/") + f);
    MakeFile("outside/far.txt", "0123456789");
    SetModified(At("outside/far.txt"), kLeapMarch1);
    MakeLink("root/far.txt.lnk", At("outside/far.txt"));
    MakeFile("outside/gone");
    MakeLink("root/gone.lnk", At("outside/gone"));
    ::unlink(At("outside/gone").c_str());
    MakeLink("root/box.lnk", At("root/box"));
    MakeFile("root/caf\xC3\xA9.mp3");

    auto entries = ListFolder(root_);
    ASSERT_EQ(entries.size(), 7u);
    const SListingEntry* e = Find(entries, "a.txt");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, FourCharCode("TEXT"));
    EXPECT_EQ(e->creator, FourCharCode("ttxt"));
    EXPECT_EQ(e->size, 5u);
    EXPECT_EQ(e->flags, 0u);

    e = Find(entries, ".secret");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 2u);

    e = Find(entries, "box");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, kTypeFolder);
    EXPECT_EQ(e->creator, 0u);
    EXPECT_EQ(e->size, 3u);

    // Type, size and date are those of the file linked to: 10 bytes, and March 1 as 60 days (31 +
    // 29) of 86400 seconds, 5184000, into 2024.
    e = Find(entries, "far.txt.lnk");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, FourCharCode("TEXT"));
    EXPECT_EQ(e->creator, FourCharCode("ttxt"));
    EXPECT_EQ(e->size, 10u);
    EXPECT_EQ(e->modified, (SDateStamp{2024, 0, 5184000}));

    // A link whose target is gone stays in the listing, as an alias of size 0.
    e = Find(entries, "gone.lnk");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, kTypeAlias);
    EXPECT_EQ(e->creator, 0u);
    EXPECT_EQ(e->size, 0u);

    e = Find(entries, "box.lnk");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, kTypeFolder);
    EXPECT_EQ(e->size, 3u);

    e = Find(entries, "caf\x8E.mp3");  // the disk's UTF-8 name in wire form
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, FourCharCode("MP3 "));

    // The count must agree with the listing, hidden file and broken link included.
    EXPECT_EQ(CountFolderItems(root_), 7u);
    EXPECT_EQ(CountFolderItems(root_, std::string_view("box")), 3u);
}

TEST_F(FileSysTest, ListingKeepsTheDirectoryOrder) {
    // 7919 shares no factor with 1000, so the 50 names are distinct, and they come scattered (f0,
    // f919, f838, ...), so creation order differs from sorted order.
    for (int i = 0; i < 50; ++i) MakeFile("root/f" + std::to_string(i * 7919 % 1000));
    std::vector<std::string> expected;
    DIR* dir = ::opendir(root_.path.c_str());
    ASSERT_TRUE(dir);
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") expected.push_back(name);
    }
    ::closedir(dir);
    auto entries = ListFolder(root_);
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, expected[i]);
}

TEST_F(FileSysTest, DatesComeFromUtcFileTimes) {
    MakeFile("root/f");
    SetModified(At("root/f"), kLeapMarch1);
    SFileDates dates = DatesOf(SFileRef(At("root/f")));
    EXPECT_EQ(dates.modified, (SDateStamp{2024, 0, 60 * 86400}));
    SetModified(At("root/f"), kJan1Plus1);
    dates = DatesOf(SFileRef(At("root/f")));
    EXPECT_EQ(dates.modified, (SDateStamp{2023, 0, 1}));
    // Only a lower bound is possible: a birth time is the moment of this run, while the fallback
    // is the 2023 time just set.
    EXPECT_GE(dates.created.year, 2023);  // birth time, or the modification time
    SFileRef open(At("root/f"));
    Open(open, kAccessRead);
    EXPECT_EQ(DatesOf(open).modified, (SDateStamp{2023, 0, 1}));
    EXPECT_SERROR(DatesOf(SFileRef(At("root/none"))), kErrFileSystem, kErrPathNotFound);
}

TEST_F(FileSysTest, FreeSpaceIsTheVolumesAvailableBytes) {
    struct statvfs sv {};
    ASSERT_EQ(::statvfs(root_.path.c_str(), &sv), 0);
    // Widened before multiplying, so the product can't overflow where the block count is a 32-bit
    // type. f_bavail counts blocks open to unprivileged users, in units of f_frsize.
    uint64_t expected = uint64_t{sv.f_bavail} * sv.f_frsize;
    uint64_t got = FreeSpaceOf(root_);
    // Other processes write meanwhile; the figure is the same volume's within a margin.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 64.0 * 1024 * 1024);
    // statvfs fails on a path that doesn't exist, yet a destination not made yet must still get a
    // figure.
    EXPECT_GT(FreeSpaceOf(SFileRef(At("root/not/yet/made"))), 0u);
    EXPECT_SERROR(FreeSpaceOf(SFileRef("")), kErrGeneral, kErrMissing);
}

TEST_F(FileSysTest, CommentsLiveInAnAttributeWhereTheFileSystemKeepsThem) {
    MakeFile("root/f");
    SFileRef file(At("root/f"));
    EXPECT_EQ(GetComment(file), "");
    // 0x8E alone is not valid UTF-8, so this also shows that the comment comes back byte for byte.
    SetComment(file, "caf\x8E");
    EXPECT_EQ(GetComment(file), "caf\x8E");
    // Comments are cut to 255 bytes without an error, and folders take them as files do.
    SetComment(root_, std::string(256, 'x'));
    EXPECT_EQ(GetComment(root_), std::string(255, 'x'));
    SetComment(file, "");
    EXPECT_EQ(GetComment(file), "");
    SetComment(file, "");  // removing an absent comment is no failure
    EXPECT_SERROR(SetComment(SFileRef(At("root/none")), "x"), kErrFileSystem, kErrFileNotFound);

    // procfs keeps no user attributes: the error says so, and reading shows no comment.
    SFileRef proc("/proc/self/comm");
    EXPECT_EQ(GetComment(proc), "");
    try {
        SetComment(proc, "x");
        ADD_FAILURE() << "a comment was set on procfs";
    } catch (const SError& error) {
        EXPECT_TRUE(IsCommentUnsupported(error)) << error.type << "/" << error.id;
    }
}
