/*
 * Checks how the settings are written to the Prefs file and read back, including older, damaged
 * and missing files. SerializePreferences and ParsePreferences handle the bytes, while
 * WritePreferences and ReadPreferences add the file around them. A file has a version, a fixed
 * part and then texts that each start with a length byte. A read that fails still fills the
 * settings with usable defaults, so the tests look at both the result and the filled values.
 * Several tests build or cut the bytes by hand to reach states the writer doesn't produce.
 */
#include "persistence/UPreferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "persistence/PrefsLayout.h"
#include "support/SError.h"
#include "support/TempFolder.h"
#include "support/UByteStream.h"

using namespace UPreferences;

namespace {

// Every setting away from its default, texts at their maxima where it matters.
SPreferences Unusual() {
    SPreferences p;
    // The high bits match no option named here. They must survive the round trip, because the file
    // code stores the option word as it is and leaves the masking to the save rules.
    p.options = 0xA5000000 | kOptionAnnounce | kOptionLogConnects | kOptionLocalBanner;
    p.serverPort = 6123;
    p.maxDownloads = 7;
    p.maxDownloadsPerClient = 65535;
    p.aliasSearchDialog = true;
    p.serverId = 0xDEADBEEF;
    p.serverName = std::string(31, 'N');
    p.serverDescription = std::string(127, 'D');
    p.bannerImageName = "banner.jpg";
    p.bannerImageLink = std::string(255, 'L');
    p.bannerUrl = "http://example.org/b\xD2.gif";
    // The port isn't stored in the file; the read derives it from the address. The values here
    // must therefore agree with the addresses, or the comparison after a round trip would fail: 0
    // with a colon, the default without one.
    p.trackers[0] = {"tracker.example.org:5498", std::string(31, 'l'), std::string(31, 'p'), 0};
    p.trackers[1] = {std::string(255, 'a'), "", "secret", kDefaultTrackerPort};
    p.trackers[4] = {"10.0.0.1", "ops", "", kDefaultTrackerPort};
    p.windowFrames[kFrameTools] = {-5, 10, 300, 400};
    // The largest and smallest signed 16-bit values, to catch a wrong sign or width.
    p.windowFrames[kFrameLog] = {32767, -32768, 1, 2};
    p.windowFrames[kFrameStats] = {0, 0, 0, 1};
    p.windowVisibility = 0x0005;
    p.reserved1 = "keep me";
    p.reserved2 = std::string(31, 'r');
    return p;
}

// Defaults apart from the identity, which every read fills in.
void ExpectDefaults(const SPreferences& got) {
    EXPECT_NE(got.serverId, 0u);
    SPreferences expected;
    expected.serverId = got.serverId;
    EXPECT_EQ(got, expected);
}

std::vector<uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Preferences, EverySettingSurvivesAVersion5File) {
    CTempFolder dir;
    const SPreferences written = Unusual();
    WritePreferences(dir.Path(), written);

    std::string bytes = dir.ReadFile("Prefs");
    ASSERT_GE(bytes.size(), PrefsLayout::kMinSize);
    // The version is stored high byte first. The length 2 is given because the text begins with a
    // zero byte.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\x00\x05", 2));
    EXPECT_EQ(bytes.substr(PrefsLayout::kReservedOffset, PrefsLayout::kReservedSize),
              std::string(PrefsLayout::kReservedSize, '\0'));
    EXPECT_EQ(bytes[PrefsLayout::kSearchDialogOffset], 1);
    // The identity is also stored high byte first, whatever the byte order of the machine.
    EXPECT_EQ(bytes.substr(PrefsLayout::kServerIdOffset, 4), "\xDE\xAD\xBE\xEF");
    EXPECT_FALSE(dir.Exists("Prefs.tmp"));

    SPreferences read;
    EXPECT_TRUE(ReadPreferences(dir.Path(), read));
    EXPECT_EQ(read, written);
    EXPECT_EQ(read.trackers[0].port, 0);
    EXPECT_EQ(read.trackers[1].port, kDefaultTrackerPort);
}

// Fixes the order of the texts, which a round trip can't do: a writer and a reader that swapped
// two fields in the same way would still agree with each other.
TEST(Preferences, FileHoldsThePlaceholdersAndTrackerStringsInOrder) {
    SPreferences p;
    p.serverId = 1;
    p.reserved1 = "A";
    p.reserved2 = "B";
    p.serverName = "N";
    p.serverDescription = "D";
    p.bannerImageName = "I";
    p.bannerImageLink = "K";
    p.bannerUrl = "U";
    for (size_t i = 0; i < 5; ++i) p.trackers[i] = {std::string(1, char('1' + i)), "l", "p", 0};
    std::vector<uint8_t> bytes = SerializePreferences(p);
    std::string strings(bytes.begin() + PrefsLayout::kStringsOffset, bytes.end());
    // The first ten texts take 17 bytes: seven of one letter with its length, and three empty ones
    // that are just a zero byte. Each tracker adds address, login and password, 6 bytes. The
    // digits are written as \x31 and so on because "\11" would be read as one octal escape.
    EXPECT_EQ(strings, std::string("\1A\0\1B\1N\0\1D\0\1I\1K\1U"
                                   "\1\x31\1l\1p\1\x32\1l\1p\1\x33\1l\1p\1\x34\1l\1p\1\x35\1l\1p",
                                   17 + 5 * 6));
}

TEST(Preferences, Version4FileIsReadWithEmptyLoginsAndRewrittenAsVersion5) {
    // The bytes are put together by hand because SerializePreferences writes version 5. The fixed
    // part comes to 76 bytes, and the texts start right after it.
    SByteWriter w;
    w.U16(4);
    w.U16(3);  // tools and log shown
    // Writes -6 to 5, four numbers to a frame, so the tools window gets -6 to -3 and the stats
    // window 2 to 5. All values differ, so a shifted read is noticed.
    for (int i = 0; i < 12; ++i) w.I16(static_cast<int16_t>(i - 6));
    w.Zeros(32);
    w.U32(kOptionLogDownloads | kOptionPlaySounds);
    w.U16(5600);
    w.U16(20);
    w.U16(2);
    w.U8(7);  // any non-zero byte means yes
    w.U8(0);
    w.U32(0x01020304);
    // The second, fifth and seventh texts are placeholders. "ignored" must not turn up in any
    // setting.
    for (const char* s : {"r1", "ignored", "r2", "My Server", "", "A fine server", "", "b.gif",
                          "http://x", "http://y/b.gif"})
        w.ShortString(s);
    // In version 4 a tracker has only two texts, the address and the password. Reading three would
    // take the next tracker's address for a password.
    w.ShortString("t1.example.org");
    w.ShortString("pw1");
    w.ShortString("");
    w.ShortString("");
    w.ShortString("10.1.2.3:7000");
    w.ShortString("pw3");
    w.ShortString("");
    w.ShortString("");
    w.ShortString("");
    w.ShortString("");

    CTempFolder dir;
    dir.WriteFile("Prefs", w.Buffer());
    SPreferences p;
    ASSERT_TRUE(ReadPreferences(dir.Path(), p));
    EXPECT_EQ(p.windowVisibility, 3);
    EXPECT_EQ(p.windowFrames[kFrameTools], (SWindowFrame{-6, -5, -4, -3}));
    EXPECT_EQ(p.windowFrames[kFrameStats], (SWindowFrame{2, 3, 4, 5}));
    EXPECT_EQ(p.options, uint32_t{kOptionLogDownloads | kOptionPlaySounds});
    EXPECT_EQ(p.serverPort, 5600);
    EXPECT_EQ(p.maxDownloads, 20);
    EXPECT_EQ(p.maxDownloadsPerClient, 2);
    EXPECT_TRUE(p.aliasSearchDialog);
    EXPECT_EQ(p.serverId, 0x01020304u);
    EXPECT_EQ(p.reserved1, "r1");
    EXPECT_EQ(p.reserved2, "r2");
    EXPECT_EQ(p.serverName, "My Server");
    EXPECT_EQ(p.serverDescription, "A fine server");
    EXPECT_EQ(p.bannerImageName, "b.gif");
    EXPECT_EQ(p.bannerImageLink, "http://x");
    EXPECT_EQ(p.bannerUrl, "http://y/b.gif");
    EXPECT_EQ(p.trackers[0], (STrackerEntry{"t1.example.org", "", "pw1", kDefaultTrackerPort}));
    EXPECT_EQ(p.trackers[1], (STrackerEntry{"", "", "", kDefaultTrackerPort}));
    EXPECT_EQ(p.trackers[2], (STrackerEntry{"10.1.2.3:7000", "", "pw3", 0}));

    // Writing upgrades the file: the version becomes 5 and the settings read from version 4 stay
    // the same.
    WritePreferences(dir.Path(), p);
    std::string again = dir.ReadFile("Prefs");
    EXPECT_EQ(again.substr(0, 2), std::string("\x00\x05", 2));
    SPreferences reread;
    ASSERT_TRUE(ReadPreferences(dir.Path(), reread));
    EXPECT_EQ(reread, p);
}

TEST(Preferences, CutLastTrackerPasswordLosesEverySetting) {
    SPreferences p = Unusual();
    p.trackers[4].password = "abcdef";
    std::vector<uint8_t> bytes = SerializePreferences(p);
    // The length byte still says 6, but only 5 bytes follow. One text that runs past the end
    // rejects the complete file, even though everything before it could be read.
    bytes.pop_back();  // the password's last byte

    CTempFolder dir;
    dir.WriteFile("Prefs", bytes);
    SPreferences got;
    EXPECT_FALSE(ReadPreferences(dir.Path(), got));
    ExpectDefaults(got);
}

TEST(Preferences, UnreadableFilesGiveTheDefaults) {
    SPreferences good = Unusual();
    std::vector<uint8_t> valid = SerializePreferences(good);
    std::vector<uint8_t> version6 = valid;
    version6[1] = 6;
    std::vector<uint8_t> version0 = valid;
    version0[1] = 0;
    // A valid layout that is only 95 bytes long: 76 fixed, then 19 empty strings.
    SPreferences empty;
    std::vector<uint8_t> shortFile = SerializePreferences(empty);
    shortFile[1] = 4;
    shortFile.resize(95);
    // The first 96 bytes hold the fixed 76 and 20 bytes of texts. "keep me" takes 8 and the empty
    // placeholder 1, so only 11 of the 32 bytes of the next text are there.
    std::vector<uint8_t> missingTrackers(valid.begin(), valid.begin() + 96);

    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty file", {}},
        {"version 6", version6},
        {"version 0", version0},
        {"95 bytes", shortFile},
        {"strings stop early", missingTrackers},
        {"text", ToBytes(std::string(200, 'x'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTempFolder dir;
        dir.WriteFile("Prefs", c.bytes);
        // Starts from settings that are far from the defaults, to prove that a failed read
        // overwrites them and leaves no old values behind.
        SPreferences got = good;
        EXPECT_FALSE(ReadPreferences(dir.Path(), got));
        ExpectDefaults(got);
    }
}

TEST(Preferences, NoFileMeansDefaultsWithNoDefaultTracker) {
    CTempFolder dir;
    SPreferences p;
    // The result is false although the settings are usable: it tells whether they came from a
    // file, not whether they can be used.
    EXPECT_FALSE(ReadPreferences(dir.Path(), p));
    EXPECT_EQ(p.serverPort, 5500);
    EXPECT_EQ(p.maxDownloads, 100);
    EXPECT_EQ(p.maxDownloadsPerClient, 10);
    EXPECT_EQ(p.options, 0x30u);
    EXPECT_EQ(p.windowVisibility, 7);
    EXPECT_NE(p.serverId, 0u);
    for (const STrackerEntry& t : p.trackers) {
        EXPECT_EQ(t.address, "");
        EXPECT_EQ(t.port, kDefaultTrackerPort);
    }

    // A folder named Prefs cannot be read either.
    ASSERT_EQ(mkdir((dir / "Prefs").c_str(), 0700), 0);
    EXPECT_FALSE(ReadPreferences(dir.Path(), p));
    ExpectDefaults(p);
}

// A port of 0 is not treated as damage: the read succeeds, replaces that one value and keeps the
// others.
TEST(Preferences, StoredPortZeroBecomes5500) {
    SPreferences p = Unusual();
    p.serverPort = 0;
    CTempFolder dir;
    WritePreferences(dir.Path(), p);
    SPreferences got;
    ASSERT_TRUE(ReadPreferences(dir.Path(), got));
    EXPECT_EQ(got.serverPort, 5500);
    EXPECT_EQ(got.serverName, p.serverName);
}

// A server must keep its identity. The read makes up a new one in place of zero, and it lasts only
// once it has been written, which is why the second read follows a write.
TEST(Preferences, ZeroIdentityIsReplacedOnceAndKept) {
    SPreferences p = Unusual();
    p.serverId = 0;
    CTempFolder dir;
    WritePreferences(dir.Path(), p);

    SPreferences first;
    ASSERT_TRUE(ReadPreferences(dir.Path(), first));
    ASSERT_NE(first.serverId, 0u);
    WritePreferences(dir.Path(), first);
    SPreferences second;
    ASSERT_TRUE(ReadPreferences(dir.Path(), second));
    EXPECT_EQ(second.serverId, first.serverId);
}

TEST(Preferences, OverlongTextsAreCutExceptTrackerAddresses) {
    SPreferences p;
    p.serverId = 9;
    p.trackers[3].address = std::string(255, 'h');
    std::vector<uint8_t> bytes = SerializePreferences(p);
    // Put a 40-byte server name and a 40-byte tracker login in place of the empty ones.
    SByteWriter w;
    // Copies the version and the fixed fields from a valid file, so that only the texts behind
    // them are unusual.
    w.Bytes(bytes.data(), PrefsLayout::kStringsOffset);
    for (const std::string& s :
         {std::string(), std::string(), std::string(40, 'r'), std::string(40, 'n'), std::string(),
          std::string(200, 'd'), std::string(), std::string(200, 'i'), std::string(),
          std::string()})
        w.ShortString(s);
    for (size_t i = 0; i < 5; ++i) {
        w.ShortString(p.trackers[i].address);
        w.ShortString(std::string(40, 'l'));
        w.ShortString(std::string(40, 'p'));
    }
    w.Zeros(3000);  // bytes after the strings are ignored

    SPreferences got;
    // Texts that are too long are shortened, not refused. Names, logins and passwords end at 31
    // bytes and the longer texts at 127, while an address may use all 255 that a length byte can
    // express.
    ASSERT_TRUE(ParsePreferences(w.Buffer(), got));
    EXPECT_EQ(got.reserved2, std::string(31, 'r'));
    EXPECT_EQ(got.serverName, std::string(31, 'n'));
    EXPECT_EQ(got.serverDescription, std::string(127, 'd'));
    EXPECT_EQ(got.bannerImageName, std::string(127, 'i'));
    EXPECT_EQ(got.trackers[3].address, std::string(255, 'h'));
    EXPECT_EQ(got.trackers[3].login, std::string(31, 'l'));
    EXPECT_EQ(got.trackers[3].password, std::string(31, 'p'));
}

TEST(Preferences, WriteReplacesTheFileWholeAndPrivately) {
    CTempFolder dir;
    // Writing over the old file in place would leave some of these bytes after the new content,
    // and the exact comparison below would find them.
    dir.WriteFile("Prefs", std::string(5000, 'z'));  // longer than what replaces it
    // Another writer's temporary file (or one left by a crash) is never written into.
    dir.WriteFile("Prefs.tmp", "another writer's");
    SPreferences p = Unusual();
    WritePreferences(dir.Path(), p);
    std::vector<uint8_t> expected = SerializePreferences(p);
    EXPECT_EQ(dir.ReadFile("Prefs"), std::string(expected.begin(), expected.end()));
    struct stat st {};
    ASSERT_EQ(stat((dir / "Prefs").c_str(), &st), 0);
    // The file holds tracker passwords, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.ReadFile("Prefs.tmp"), "another writer's");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);  // Prefs and the other writer's file: no temporary left behind
}

TEST(Preferences, WriteFailureRaisesAndLeavesTheOldFile) {
    CTempFolder dir;
    // The folder has to exist already: the write doesn't create it and raises an error.
    EXPECT_THROW(WritePreferences(dir / "missing", Unusual()), SError);

    // A folder named Prefs cannot be replaced: the write fails and leaves no temporary file.
    ASSERT_EQ(mkdir((dir / "Prefs").c_str(), 0700), 0);
    EXPECT_THROW(WritePreferences(dir.Path(), Unusual()), SError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Prefs"));
    // Counts what is left in the folder. The one entry is the folder named Prefs, so the failed
    // write removed its temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

// The colon alone decides. Port 0 means that the address brings its own port, and even a bare ":"
// counts, since nothing after it is examined here.
TEST(Preferences, TrackerPortFollowsTheColon) {
    EXPECT_EQ(TrackerPortFor("host.example.org"), kDefaultTrackerPort);
    EXPECT_EQ(TrackerPortFor("host.example.org:5000"), 0);
    EXPECT_EQ(TrackerPortFor(":"), 0);
    EXPECT_EQ(TrackerPortFor(""), kDefaultTrackerPort);
}

// A damaged Prefs still holds the operator's name, description and trackers: the read moves it
// aside before the save at quit can replace it with the defaults.
TEST(Preferences, DamagedFileIsMovedAsideBeforeAnySave) {
    SPreferences good = Unusual();
    std::vector<uint8_t> damaged = SerializePreferences(good);
    // After the 76 fixed bytes only 14 bytes of texts remain: 8 for "keep me", 1 for the empty
    // placeholder, and 5 of the next text.
    damaged.resize(90);  // cut inside the strings

    CTempFolder dir;
    dir.WriteFile("Prefs", damaged);
    SPreferences got;
    // Starts at a value the read must change, so a source that was never set would fail the next
    // check.
    EPrefsSource source = EPrefsSource::kFile;
    EXPECT_FALSE(ReadPreferences(dir.Path(), got, &source));
    EXPECT_EQ(source, EPrefsSource::kDamaged);
    ExpectDefaults(got);
    // The file is gone from its old name as soon as the read returns. Moving it later would be no
    // use, because the next save writes a new Prefs there.
    EXPECT_FALSE(std::filesystem::exists(dir / "Prefs"));

    WritePreferences(dir.Path(), got);  // what quitting does
    // The kept copy equals the damaged bytes exactly, even after the defaults were saved under the
    // usual name.
    std::string kept = dir.ReadFile(kDamagedFileName);
    EXPECT_EQ(std::vector<uint8_t>(kept.begin(), kept.end()), damaged);

    // A missing file (and a folder named Prefs) is no damage: nothing is moved.
    CTempFolder empty;
    EXPECT_FALSE(ReadPreferences(empty.Path(), got, &source));
    EXPECT_EQ(source, EPrefsSource::kMissing);
    ASSERT_EQ(mkdir((empty / "Prefs").c_str(), 0700), 0);
    // A folder under that name counts as a missing file, so it is neither reported as damage nor
    // moved.
    EXPECT_FALSE(ReadPreferences(empty.Path(), got, &source));
    EXPECT_EQ(source, EPrefsSource::kMissing);
    EXPECT_TRUE(std::filesystem::is_directory(empty / "Prefs"));
    EXPECT_FALSE(std::filesystem::exists(empty / kDamagedFileName));
}
