/*
 * Checks a three-way merge of preferences, in which a change made on one side survives and the
 * server's own value wins where both sides changed the same setting, and checks that reading the
 * stored file reports a missing or damaged one.
 */
#include "persistence/UPrefsMerge.h"

#include <gtest/gtest.h>

#include "support/TempFolder.h"

namespace {

TEST(PrefsMerge, OwnChangesStayAndEverythingElseComesFromTheFile) {
    SPreferences base;
    base.serverName = "Alpha";
    base.options = kOptionPlaySounds | kOptionConfirmQuit;
    base.trackers[0].address = "t1.example";

    SPreferences ours = base;  // the server: moved a window, drew an identity, muted sounds
    ours.windowFrames[1] = {10, 20, 300, 400};
    ours.serverId = 77;
    ours.options &= ~uint32_t{kOptionPlaySounds};

    SPreferences theirs = base;  // the tool: a new name, a tracker, a log switch
    theirs.serverName = "Beta";
    theirs.trackers[0].password = "pw";
    theirs.trackers[3].address = "t4.example:6000";
    theirs.options |= kOptionLogConnects;

    SPreferences m = UPrefsMerge::Merge(base, ours, theirs);
    EXPECT_EQ(m.serverName, "Beta");
    EXPECT_EQ(m.windowFrames[1], (SWindowFrame{10, 20, 300, 400}));
    EXPECT_EQ(m.serverId, 77u);
    // Flags merge bit by bit, not as one number: ours cleared PlaySounds, theirs set LogConnects
    // and neither touched ConfirmQuit, so both changes survive.
    EXPECT_EQ(m.options, uint32_t{kOptionConfirmQuit | kOptionLogConnects});
    EXPECT_EQ(m.trackers[0].address, "t1.example");
    EXPECT_EQ(m.trackers[0].password, "pw");
    EXPECT_EQ(m.trackers[3].address, "t4.example:6000");
    // The address carries its own port, which leaves 0 in the separate field.
    EXPECT_EQ(m.trackers[3].port, 0);  // derived again
    // Both changed one setting: the server's own value goes on.
    theirs.serverId = 5;
    EXPECT_EQ(UPrefsMerge::Merge(base, ours, theirs).serverId, 77u);
}

TEST(PrefsMerge, ReadStoredKeepsStoredZeros) {
    CTempFolder dir;
    SPreferences prefs;
    EXPECT_FALSE(UPrefsMerge::ReadStored(dir.Path(), prefs));  // missing
    // A reader that took 0 for unset and filled in a default would fail the checks below.
    prefs.serverPort = 0;
    prefs.serverId = 0;
    auto bytes = UPreferences::SerializePreferences(prefs);
    dir.WriteFile("Prefs", std::vector<unsigned char>(bytes.begin(), bytes.end()));
    SPreferences stored;
    ASSERT_TRUE(UPrefsMerge::ReadStored(dir.Path(), stored));
    EXPECT_EQ(stored.serverPort, 0);
    EXPECT_EQ(stored.serverId, 0u);
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    dir.WriteFile("Prefs", std::string("\x00\x05", 2));
    EXPECT_FALSE(UPrefsMerge::ReadStored(dir.Path(), stored));  // damaged
}

}  // namespace
