// corvane-admin's settings and check commands, run as a program on a temporary server folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "accounts/UAccounts.h"
#include "accounts/UBans.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "persistence/CServerSettings.h"
#include "persistence/UPreferences.h"
#include "support/AdminTool.h"
#include "support/TempFolder.h"

namespace {

// Reads the file in the test's own process, so the checks rest on what the tool stored and not on
// what it printed.
SPreferences ReadBack(const CTempFolder& dir) {
    SPreferences prefs;
    EXPECT_TRUE(UPreferences::ReadPreferences(dir.Path(), prefs));
    return prefs;
}

// The side settings go to Settings.conf, with their rows' checks; a refused value changes
// neither file.
TEST(AdminPrefs, SideSettingsAreSetShownAndChecked) {
    CTempFolder dir;
    // One command mixes keys of two files: web and web.port end up in Settings.conf, name in
    // Prefs.
    SAdminRun set = RunAdmin(dir, "prefs set web on web.port 6001 name North");
    ASSERT_EQ(set.status, 0) << set.output;
    CServerSettings side = CServerSettings::Load(dir.Path());
    EXPECT_TRUE(side.Flag("web"));
    EXPECT_EQ(side.Number("web.port"), 6001u);
    EXPECT_EQ(ReadBack(dir).serverName, "North");

    SAdminRun bad = RunAdmin(dir, "prefs set web.port 70000");
    // Status 2 stands for a command refused because of its arguments; the later tests expect 1
    // when the files themselves are the trouble.
    EXPECT_EQ(bad.status, 2) << bad.output;
    SAdminRun typo = RunAdmin(dir, "prefs set web.prot 1");
    EXPECT_EQ(typo.status, 2) << typo.output;
    // A mistyped key is answered with the nearest real one.
    EXPECT_NE(typo.output.find("web.port"), std::string::npos) << typo.output;
    EXPECT_EQ(CServerSettings::Load(dir.Path()).Number("web.port"), 6001u);

    SAdminRun show = RunAdmin(dir, "prefs show");
    ASSERT_EQ(show.status, 0) << show.output;
    // The listing joins both files and includes settings nobody set, such as tls, which shows its
    // default.
    for (const char* line : {"web: on\n", "web.port: 6001\n", "tls: off\n", "name: North\n"})
        EXPECT_NE(show.output.find(line), std::string::npos) << line << show.output;
    SAdminRun keys = RunAdmin(dir, "prefs keys");
    EXPECT_NE(keys.output.find("web.metrics-from"), std::string::npos) << keys.output;
}

TEST(AdminPrefs, SetStoresEverySettingWithTheSaveRules) {
    CTempFolder dir;
    // Numbers are read with C prefixes: 0x15E0 is 5600 and 010 is octal, so 8. A per-client limit
    // of 0 is raised to 1. The tracker address loses its leading spaces and everything after the
    // next space. A password of "-" is taken from standard input, here "pw" without its newline.
    SAdminRun set = RunAdmin(dir,
                             "prefs set name 'Caf\u00E9 North' description 'Files and chat' "
                             "port 0x15E0 max-downloads 010 max-downloads-per-client 0 "
                             "log-connects on play-sounds off banner local banner-image b.jpg "
                             "banner-link 'http://example.invalid/' "
                             "tracker2.address '  127.0.0.1:6000 junk' tracker2.login me "
                             "tracker2.password - announce on",
                             "pw\n");
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_NE(set.output.find("tracker2.address: 127.0.0.1:6000\n"), std::string::npos);
    EXPECT_NE(set.output.find("next start"), std::string::npos) << set.output;
    SPreferences p = ReadBack(dir);
    // The command line is UTF-8, but the file holds Mac Roman, where the accented letter is the
    // single byte 0x8E.
    EXPECT_EQ(p.serverName, "Caf\x8E North");
    EXPECT_EQ(p.serverDescription, "Files and chat");
    EXPECT_EQ(p.serverPort, 5600);
    EXPECT_EQ(p.maxDownloads, 8);
    EXPECT_EQ(p.maxDownloadsPerClient, 1);
    // kOptionConfirmQuit was not in the command: it comes from the defaults of a new Prefs, and
    // setting other options must leave it alone.
    EXPECT_EQ(p.options, uint32_t{kOptionAnnounce | kOptionLogConnects | kOptionConfirmQuit |
                                  kOptionLocalBanner});
    EXPECT_EQ(p.bannerImageName, "b.jpg");
    EXPECT_EQ(p.trackers[1].address, "127.0.0.1:6000");
    // The port given with the address stays inside the address text, and the separate field
    // remains 0.
    EXPECT_EQ(p.trackers[1].port, 0);
    EXPECT_EQ(p.trackers[1].login, "me");
    EXPECT_EQ(p.trackers[1].password, "pw");     // from standard input
    EXPECT_TRUE(p.trackers[0].address.empty());  // no default tracker host

    SAdminRun show = RunAdmin(dir, "prefs show");
    ASSERT_EQ(show.status, 0) << show.output;
    for (const char* line :
         {"name: Caf\u00E9 North\n", "port: 5600\n", "announce: on\n", "banner: local\n",
          "tracker2.password: set\n", "tracker1.password: unset\n", "log-connects: on\n"})
        EXPECT_NE(show.output.find(line), std::string::npos) << line << show.output;
    // The whole output is searched, so the password may not show up under any key.
    EXPECT_EQ(show.output.find("pw"), std::string::npos);  // the secret itself never shows
}

TEST(AdminPrefs, AnnouncingIsTurnedOffWithoutATrackerAddressOrAName) {
    CTempFolder dir;
    SAdminRun noTracker = RunAdmin(dir, "prefs set name Alpha announce on");
    ASSERT_EQ(noTracker.status, 0) << noTracker.output;
    // The other settings are still saved and the status is 0: announcing is turned off with a
    // stated reason instead of the command being refused.
    EXPECT_NE(noTracker.output.find("announce: off, because no tracker has an address"),
              std::string::npos)
        << noTracker.output;
    EXPECT_FALSE(ReadBack(dir).options & kOptionAnnounce);

    // The address may be in any tracker slot; the last test used the second, this one the fifth.
    ASSERT_EQ(RunAdmin(dir, "prefs set tracker5.address 127.0.0.1 announce on").status, 0);
    EXPECT_TRUE(ReadBack(dir).options & kOptionAnnounce);
    // This command does not mention announce, yet it turns it off: the rule is applied to the
    // settings as they will be stored, not just to the keys given.
    SAdminRun noName = RunAdmin(dir, "prefs set name ''");
    EXPECT_NE(noName.output.find("announce: off, because the server name is empty"),
              std::string::npos)
        << noName.output;
    EXPECT_FALSE(ReadBack(dir).options & kOptionAnnounce);
}

TEST(AdminPrefs, UnknownKeysAndBadValuesChangeNothing) {
    CTempFolder dir;
    ASSERT_EQ(RunAdmin(dir, "prefs set name Alpha port 5600").status, 0);
    // Kept as raw bytes, so that even a rewrite with a single different byte is noticed below.
    std::string before = dir.ReadFile("Prefs");
    struct SCase {
        const char* args;
        const char* says;
    };
    // Many rows put a valid "name Beta" ahead of the bad part, so a tool that stored values one at
    // a time would be caught with Beta in the file. 70000 does not fit 16 bits, while 0 and 65535
    // do fit and are refused as ports all the same. The long name has 34 characters against a
    // limit of 31.
    for (SCase c :
         {SCase{"prefs set name Beta prot 5700", "did you mean \u201Cport\u201D"},
          SCase{"prefs set name Beta port letters", "is not a number"},
          SCase{"prefs set name Beta port 70000", "does not fit in 16 bits"},
          SCase{"prefs set name Beta port -1", "-1 is not a port"},
          SCase{"prefs set name Beta port 0", "0 is not a port"},
          SCase{"prefs set name Beta port 65535", "65535 is not a port"},
          SCase{"prefs set name Beta announce maybe", "neither on nor off"},
          SCase{"prefs set tracker1.address host.example:", "a port from 1 to 65535"},
          SCase{"prefs set tracker1.address host.example:99999", "a port from 1 to 65535"},
          SCase{"prefs set tracker1.address :5499", "needs a host"},
          SCase{"prefs set name 0123456789012345678901234567890123", "at most 31"},
          SCase{"prefs set name", "usage"}}) {
        SAdminRun run = RunAdmin(dir, c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args << ": " << run.output;
        EXPECT_EQ(dir.ReadFile("Prefs"), before) << c.args;
    }
}

TEST(AdminPrefs, ADamagedPrefsIsNeitherShownNorOverwritten) {
    CTempFolder dir;
    // Seven bytes: the zero, the 5 and the word. The explicit length keeps the string from ending
    // at the zero.
    dir.WriteFile("Prefs", std::string("\x00\x05short", 7));
    for (const char* args : {"prefs set name Alpha", "prefs show"}) {
        SAdminRun run = RunAdmin(dir, args);
        EXPECT_EQ(run.status, 1) << args;
        EXPECT_NE(run.output.find("damaged"), std::string::npos) << run.output;
    }
    // The set command must stop before writing, since saving defaults over the file would destroy
    // whatever could still be recovered from it.
    EXPECT_EQ(dir.ReadFile("Prefs"), std::string("\x00\x05short", 7));
}

TEST(AdminCheck, ReportsDamagePerFileAndChangesNothing) {
    CTempFolder dir;
    // Creates the admin and guest accounts whose records are checked and cut below.
    ASSERT_EQ(RunAdmin(dir, "init").status, 0);
    ASSERT_EQ(RunAdmin(dir, "prefs set name Alpha").status, 0);
    // An article file one folder deeper shows that the check goes down into subfolders of News.
    std::filesystem::create_directories(dir / "News/Bundle");
    NZCreateFile(SFileRef(dir / "News/Bundle/Good.cnz"), "Good", "");
    NZAddArticle(SFileRef(dir / "News/Bundle/Good.cnz"), 0, "Hello", "op", 0);
    NZCreateFile(SFileRef(dir / "News/Cut.cnz"), "Cut", "");
    dir.WriteFile("News/.half-made.cnz", "not yet");  // hidden: not the server's, not checked
    SAdminRun sound = RunAdmin(dir, "check");
    EXPECT_EQ(sound.status, 0) << sound.output;
    EXPECT_NE(sound.output.find("Prefs: ok"), std::string::npos) << sound.output;
    EXPECT_NE(sound.output.find("Users/admin/UserData: ok"), std::string::npos) << sound.output;
    EXPECT_NE(sound.output.find("News/Bundle/Good.cnz: ok"), std::string::npos) << sound.output;
    EXPECT_EQ(sound.output.find("half-made"), std::string::npos) << sound.output;

    // A Prefs cut inside its texts, a ban list that promises two entries and holds one, a
    // record cut short.
    std::string prefs = dir.ReadFile("Prefs");
    // Losing three bytes at the end leaves the last text with a length that reaches beyond the
    // file.
    dir.WriteFile("Prefs", prefs.substr(0, prefs.size() - 3));
    UBans::SPermanentBan ban;
    ban.address = 0x7F000002;
    auto bytes = UBans::SerializeBanList({ban});
    // Raises the count the list announces to 2 while its single entry stays, which gives the "says
    // 2 entries but holds 1" message.
    bytes[5] = 2;
    dir.WriteFile("Banned", std::string(bytes.begin(), bytes.end()));
    std::string record = dir.ReadFile("Users/guest/UserData");
    dir.WriteFile("Users/guest/UserData", record.substr(0, 100));
    std::string news = dir.ReadFile("News/Cut.cnz");
    dir.WriteFile("News/Cut.cnz", news.substr(0, 600));  // the bitmap block cut off
    // Same length as the sound file, but with the first four bytes replaced, so it is not
    // recognised as news at all.
    dir.WriteFile("News/Other.cnz", "XXXX" + news.substr(4));
    // Taken after the damage is done, so the comparison at the end shows that check neither
    // repaired nor moved anything.
    std::string prefsNow = dir.ReadFile("Prefs"), banNow = dir.ReadFile("Banned");

    SAdminRun damaged = RunAdmin(dir, "check");
    EXPECT_EQ(damaged.status, 1) << damaged.output;
    // The five are Prefs, Banned, the guest record, Cut.cnz and Other.cnz. The sound files next to
    // them must still be reported as ok, so one damaged file does not end the run.
    for (const char* line :
         {"Prefs: DAMAGED: a text runs past the end", "Banned: DAMAGED: says 2 entries but holds 1",
          "Users/guest/UserData: DAMAGED:", "Users/admin/UserData: ok", "News/Cut.cnz: DAMAGED:",
          "News/Other.cnz: DAMAGED: not a news", "News/Bundle/Good.cnz: ok", "5 damaged file(s)"})
        EXPECT_NE(damaged.output.find(line), std::string::npos) << line << "\n" << damaged.output;
    EXPECT_EQ(dir.ReadFile("Prefs"), prefsNow);
    EXPECT_EQ(dir.ReadFile("Banned"), banNow);
    EXPECT_EQ(dir.ReadFile("Users/guest/UserData"), record.substr(0, 100));
    EXPECT_EQ(dir.ReadFile("News/Cut.cnz"), news.substr(0, 600));
}

}  // namespace

namespace {

TEST(AdminPrefs, RunAsRootTheFileKeepsTheFoldersOwner) {
    // Giving a folder to another user needs root, so for everyone else the test is skipped rather
    // than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    CTempFolder dir;
    const uid_t nobody = 65534;
    // The folder's owner is changed before the first run, because that is where the tool takes the
    // owner of a new file from.
    ASSERT_EQ(::chown(dir.Path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(RunAdmin(dir, "prefs set name Alpha").status, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Prefs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);  // the service user can still read it
    // With mode 0600 nobody but the owner gets in, so a Prefs left owned by root would shut the
    // service user out.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second run finds a Prefs already there; replacing it must keep the owner just as
    // creating it did.
    ASSERT_EQ(RunAdmin(dir, "prefs set name Beta").status, 0);
    ASSERT_EQ(::stat((dir / "Prefs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
}

}  // namespace

namespace {

// The secure port's pair: made for trying out, and checked before "tls on" is written.
TEST(AdminTls, SelfSignedPairIsMadeAndPrefsSetChecksThePairBeforeWriting) {
    CTempFolder dir;
    SAdminRun made = RunAdmin(dir, "tls self-signed --name chat.example.org");
    ASSERT_EQ(made.status, 0) << made.output;
    // The output ends the job by giving the command that puts the new pair to use.
    EXPECT_NE(made.output.find("prefs set tls.cert tls-cert.pem tls.key tls-key.pem tls on"),
              std::string::npos)
        << made.output;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "tls-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(dir.Exists("tls-cert.pem"));

    // A key of another pair: refused with the reason, nothing written.
    ASSERT_EQ(RunAdmin(dir, "tls self-signed --name other").status, 0);
    // The tool writes to fixed names, so this pair is moved aside before the next one is made.
    // That leaves two keys that each fit just their own certificate.
    std::filesystem::rename(dir / "tls-key.pem", dir / "other-key.pem");
    std::filesystem::rename(dir / "tls-cert.pem", dir / "other-cert.pem");
    ASSERT_EQ(RunAdmin(dir, "tls self-signed --name chat.example.org").status, 0);
    const struct {
        std::string args;
        const char* words;
    } refused[] = {
        {"prefs set tls.cert tls-cert.pem tls.key other-key.pem tls on", "does not match"},
        {"prefs set tls.cert missing.pem tls.key tls-key.pem tls on", "cannot read"},
        {"prefs set tls on", "no certificate or key file is set"},
    };
    // Each value is acceptable by itself; it is the pair that fails, hence status 1 and not 2.
    // That Settings.conf does not exist shows that not even tls.cert was stored. The last row
    // depends on this, as it expects no certificate or key to be set by the refused commands
    // before it.
    for (const auto& r : refused) {
        SAdminRun run = RunAdmin(dir, r.args);
        EXPECT_EQ(run.status, 1) << r.args << ": " << run.output;
        EXPECT_NE(run.output.find(r.words), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Nothing changed"), std::string::npos) << run.output;
        EXPECT_FALSE(dir.Exists("Settings.conf")) << r.args;
    }
    ::chmod((dir / "tls-key.pem").c_str(), 0644);
    // The key matches its certificate here, but mode 0644 lets other users read it, which is
    // reason enough to refuse.
    SAdminRun open = RunAdmin(dir, "prefs set tls.cert tls-cert.pem tls.key tls-key.pem tls on");
    EXPECT_EQ(open.status, 1) << open.output;
    EXPECT_NE(open.output.find("open to other users"), std::string::npos) << open.output;
    ::chmod((dir / "tls-key.pem").c_str(), 0600);

    // The same command as before with only the key's mode put back, so the refusal above came from
    // the mode alone.
    SAdminRun good = RunAdmin(dir, "prefs set tls.cert tls-cert.pem tls.key tls-key.pem tls on");
    ASSERT_EQ(good.status, 0) << good.output;
    CServerSettings side = CServerSettings::Load(dir.Path());
    EXPECT_TRUE(side.Flag("tls"));
    // The path is stored as it was typed, relative to the server folder.
    EXPECT_EQ(side.Text("tls.key"), "tls-key.pem");
    // Turning it off needs no pair.
    EXPECT_EQ(RunAdmin(dir, "prefs set tls off").status, 0);
    // A certificate valid for zero days is a bad argument, so the status is 2.
    EXPECT_EQ(RunAdmin(dir, "tls self-signed --days 0").status, 2);
}

}  // namespace
