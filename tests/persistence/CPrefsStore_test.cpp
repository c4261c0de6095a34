// The running server's settings against a Prefs another writer changes: what a reload takes,
// what a save keeps, and what a failed read or write leaves.
#include "persistence/CPrefsStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "persistence/UPrefsMerge.h"
#include "support/SError.h"
#include "support/TempFolder.h"

namespace {

// Plays the other writer: it replaces the whole Prefs file without going through CPrefsStore, so
// the store under test can learn of the change only by reading the file again.
void Store(const CTempFolder& dir, const SPreferences& prefs) {
    auto bytes = UPreferences::SerializePreferences(prefs);
    dir.WriteFile("Prefs", std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Reads the file directly rather than asking the store, so a check on the result sees what is on
// disk and not what the server holds in memory. A failed read marks the test as failed but does
// not stop it.
SPreferences Stored(const CTempFolder& dir) {
    SPreferences prefs;
    EXPECT_TRUE(UPrefsMerge::ReadStored(dir.Path(), prefs));
    return prefs;
}

// One row is run by both the save test and the reload test. The server and tool edits start from
// the same stored settings, and check must hold for the merged result wherever it is looked at, in
// the file or in memory.
struct SCase {
    const char* name;
    std::function<void(SPreferences&)> server;  // what the server changes in memory
    std::function<void(SPreferences&)> tool;    // what the other writer changes in the file
    std::function<void(const SPreferences&)> check;
};

// Both tests start with options holding just kOptionPlaySounds. In the last row the server clears
// that bit and the tool adds kOptionLogConnects, so the merge must end with LogConnects alone.
// Taking either side's whole options word would lose the other's change, which is why the merge
// has to go bit by bit.
const SCase kCases[] = {
    {"TheToolsChangeIsTaken", [](SPreferences&) {}, [](SPreferences& p) { p.serverName = "Tool"; },
     [](const SPreferences& p) { EXPECT_EQ(p.serverName, "Tool"); }},
    {"TheServersOwnChangeStays", [](SPreferences& p) { p.serverName = "Own"; },
     [](SPreferences&) {}, [](const SPreferences& p) { EXPECT_EQ(p.serverName, "Own"); }},
    {"BothChangeOneSettingTheServersGoesOn", [](SPreferences& p) { p.serverDescription = "own"; },
     [](SPreferences& p) { p.serverDescription = "tool"; },
     [](const SPreferences& p) { EXPECT_EQ(p.serverDescription, "own"); }},
    {"EachChangesItsOwnBitBothStay",
     [](SPreferences& p) { p.options &= ~uint32_t{kOptionPlaySounds}; },
     [](SPreferences& p) { p.options |= kOptionLogConnects; },
     [](const SPreferences& p) {
         EXPECT_FALSE(p.options & kOptionPlaySounds);
         EXPECT_TRUE(p.options & kOptionLogConnects);
     }},
};

// A failing row is named by its name, not its bytes.
void PrintTo(const SCase& row, std::ostream* out) { *out << row.name; }

class PrefsStoreMerge : public testing::TestWithParam<SCase> {};

TEST_P(PrefsStoreMerge, ASaveWritesTheMergeAndKeepsIt) {
    CTempFolder dir;
    SPreferences initial;
    initial.serverName = "Start";
    initial.serverDescription = "start";
    initial.options = kOptionPlaySounds;
    Store(dir, initial);
    CPrefsStore store(dir.Path());
    // The loaded file is the common starting point for the merge, so the test stops here if the
    // store did not read it.
    ASSERT_EQ(store.Load(), UPreferences::EPrefsSource::kFile);
    GetParam().server(store.Prefs());
    // The server's edit is still in memory only, so the tool starts from the old values and the
    // two changes are independent.
    SPreferences file = Stored(dir);
    GetParam().tool(file);
    Store(dir, file);
    store.Save();
    GetParam().check(Stored(dir));
    GetParam().check(store.Prefs());
    // The save is the new base: a later save with no change writes the same again.
    store.Save();
    GetParam().check(Stored(dir));
}

TEST_P(PrefsStoreMerge, AReloadTakesTheMergeAndTellsWhatWasBefore) {
    CTempFolder dir;
    SPreferences initial;
    initial.serverName = "Start";
    initial.serverDescription = "start";
    initial.options = kOptionPlaySounds;
    Store(dir, initial);
    CPrefsStore store(dir.Path());
    store.Load();
    GetParam().server(store.Prefs());
    // A copy, because Reload puts the merged settings in the place of what store.Prefs() returns.
    const SPreferences mine = store.Prefs();
    SPreferences file = Stored(dir);
    GetParam().tool(file);
    Store(dir, file);
    SPreferences before;
    // What comes back in before is the server's state just ahead of the merge, its unsaved edits
    // included, and not the settings as first loaded.
    ASSERT_TRUE(store.Reload(before));
    EXPECT_EQ(before.serverName, mine.serverName);
    EXPECT_EQ(before.options, mine.options);
    GetParam().check(store.Prefs());
}

// The row names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(PrefsStore, PrefsStoreMerge, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(PrefsStore, AnUnreadableFileChangesNothingAndADamagedOneIsKept) {
    CTempFolder dir;
    CPrefsStore store(dir.Path());
    EXPECT_EQ(store.Load(), UPreferences::EPrefsSource::kMissing);
    EXPECT_EQ(store.Prefs().serverPort, 5500);  // the defaults, finished
    store.Prefs().serverName = "Mine";
    SPreferences before;
    EXPECT_FALSE(store.Reload(before));  // nothing to read
    EXPECT_EQ(store.Prefs().serverName, "Mine");

    // The length is given because a string built from the literal alone would end at the leading
    // zero byte.
    dir.WriteFile("Prefs", std::string("\x00\x05", 2));
    CPrefsStore damaged(dir.Path());
    EXPECT_EQ(damaged.Load(), UPreferences::EPrefsSource::kDamaged);
    // Load itself puts the damaged bytes aside under another name, so the Save below can write a
    // new Prefs without losing them.
    EXPECT_TRUE(dir.Exists(UPreferences::kDamagedFileName));
    damaged.Save();  // the defaults take the place of the damaged file
    EXPECT_EQ(Stored(dir).serverPort, 5500);
}

TEST(PrefsStore, AFailedSaveLeavesTheSettingsAsTheyWere) {
    CTempFolder dir;
    // With no folder, Load finds no file and falls back to defaults, while Save has nowhere to
    // write and must throw.
    CPrefsStore store(dir / "no-such-folder");
    store.Load();
    store.Prefs().serverName = "Kept";
    EXPECT_THROW(store.Save(), SError);
    EXPECT_EQ(store.Prefs().serverName, "Kept");
}

TEST(PrefsStore, TheSideSettingsAreReadAgainAndTheChangedKeysNamed) {
    CTempFolder dir;
    CPrefsStore store(dir.Path());
    std::vector<std::string> problems;
    EXPECT_TRUE(store.LoadSide(problems).empty());  // no file: every default
    EXPECT_TRUE(problems.empty());

    dir.WriteFile("Settings.conf", std::string("quit-message Bye\nno-such-key 1\n"));
    // The returned list names known keys whose value changed. The unknown key is left out of it
    // and goes to problems instead.
    EXPECT_EQ(store.LoadSide(problems), (std::vector<std::string>{"quit-message"}));
    EXPECT_EQ(store.Side().Text("quit-message"), "Bye");
    ASSERT_EQ(problems.size(), 1u);  // the unknown key, reported with its line
    EXPECT_NE(problems[0].find("line 2"), std::string::npos) << problems[0];

    problems.clear();
    EXPECT_TRUE(store.LoadSide(problems).empty());  // read again, nothing changed
    dir.WriteFile("Settings.conf", std::string(""));
    // Falling back to the default counts as a change just as a new value does, so the key is named
    // again.
    EXPECT_EQ(store.LoadSide(problems), (std::vector<std::string>{"quit-message"}));
    EXPECT_EQ(store.Side().Text("quit-message"), "The server is shutting down.");
}

}  // namespace
