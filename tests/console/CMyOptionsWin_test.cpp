// The options window: what it shows on opening, how it reads the controls back, the order of
// Save's steps, and Cancel leaving everything as it was.
#include "console/CMyOptionsWin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Stands in for the server behind the window. Each action is noted as text in steps, so a test can
// check which ones ran and in what order, and an empty list means that nothing was asked of the
// host.
class CFakeOptionsHost final : public COptionsHost {
public:
    SPreferences prefs;
    // What the window reads on opening. Saved rows go to written instead, so a save does not
    // change the list the next window starts with.
    std::vector<UBans::SPermanentBan> bans;
    std::vector<UBans::SPermanentBan> written;
    bool soundAvailable = true;
    std::vector<std::string> steps;

    // Returns a reference, so what the window stores lands directly in prefs, where the tests look
    // for it.
    SPreferences& Preferences() override { return prefs; }
    std::vector<UBans::SPermanentBan> ReadBanList() override { return bans; }
    bool SoundAvailable() const override { return soundAvailable; }
    // Sound counts as on only if a sound system is present and the option bit is set, which lets a
    // test have the bit set with the sound still off.
    bool SoundOn() const override { return soundAvailable && (prefs.options & kOptionPlaySounds); }
    std::string DateTimeText() override { return "12/25/26 01:02:03"; }
    void ReadBannerAgain() override { steps.push_back("banner"); }
    void SetSoundOn(bool on) override { steps.push_back(on ? "sound on" : "sound off"); }
    void SetAnnouncing(bool on) override { steps.push_back(on ? "announce on" : "announce off"); }
    // Notes the server name as it is at this moment, which shows that the new settings were stored
    // before they were written.
    void WritePreferences() override { steps.push_back("write prefs " + prefs.serverName); }
    void WriteBanList(const std::vector<UBans::SPermanentBan>& rows) override {
        written = rows;
        steps.push_back("write bans " + std::to_string(rows.size()));
    }
    void ApplyPermanentBans() override { steps.push_back("apply bans"); }
};

// The tests tell rows apart by address or position; date and reason are the same in each.
UBans::SPermanentBan Ban(uint32_t address) {
    UBans::SPermanentBan ban;
    ban.address = address;
    ban.date = "1/1/24 00:00:00";
    ban.reason = "r";
    return ban;
}

class OptionsWindow : public ::testing::Test {
protected:
    OptionsWindow() {
        host.prefs.serverName = "Harbour";
        host.prefs.serverDescription = "A quiet place";
        host.prefs.bannerUrl = "http://example.net/b.gif";
        // A tracker address and a server name are both filled in because announcing is switched
        // off on save when either is missing.
        host.prefs.trackers[0].address = "tracker.example.net";
        host.prefs.trackers[0].password = "pw";
        host.bans = {Ban(0x0A000001), Ban(0x0A000002)};
    }
    // Makes a new window on the same host, so it shows whatever an earlier one saved. The earlier
    // window is destroyed here, and a reference to it must not be used afterwards.
    CMyOptionsWin& Open() {
        window = std::make_unique<CMyOptionsWin>(host);
        window->Open();
        return *window;
    }
    // Declared before the window and so destroyed after it; the window is built on a reference to
    // this host.
    CFakeOptionsHost host;
    std::unique_ptr<CMyOptionsWin> window;
};

TEST_F(OptionsWindow, OpeningShowsTheSettings) {
    host.prefs.options =
        kOptionAnnounce | kOptionConfirmQuit | kOptionLogUploads | kOptionPlaySounds;
    CMyOptionsWin& w = Open();
    EXPECT_EQ(w.tabs->current, CMyOptionsWin::kGeneral);
    // The fixture does not set these numbers; they are the defaults of SPreferences.
    EXPECT_EQ(w.maxDownloads->Text(), "100");
    EXPECT_EQ(w.maxPerClient->Text(), "10");
    EXPECT_EQ(w.port->Text(), "5500");
    EXPECT_TRUE(w.announce->checked);
    EXPECT_TRUE(w.confirmQuit->checked);
    EXPECT_TRUE(w.logUploads->checked);
    EXPECT_TRUE(w.playSounds->checked);
    EXPECT_FALSE(w.logDownloads->checked);
    EXPECT_EQ(w.serverName->Text(), "Harbour");
    // The bit for a local banner is not among the options above, so Remote is chosen: its URL can
    // be edited, while the image and link fields of Local cannot.
    EXPECT_TRUE(w.remote->On());
    EXPECT_FALSE(w.local->On());
    EXPECT_TRUE(w.url->enabled);
    EXPECT_FALSE(w.image->enabled);
    EXPECT_FALSE(w.link->enabled);
    EXPECT_EQ(w.trackerRows[0].address->Text(), "tracker.example.net");
    EXPECT_TRUE(w.trackerRows[0].password->masked);
    EXPECT_EQ(w.banList->Rows().size(), 2u);
    EXPECT_TRUE(w.playSounds->enabled);
}

TEST_F(OptionsWindow, WithoutASoundSystemPlaySoundsIsOffAndDisabled) {
    host.prefs.options = kOptionPlaySounds;
    host.soundAvailable = false;
    CMyOptionsWin& w = Open();
    // The option bit is set, yet the box is shown off, because it follows what the host can really
    // do.
    EXPECT_FALSE(w.playSounds->checked);
    EXPECT_FALSE(w.playSounds->enabled);
    // Toggling a disabled box has no effect.
    w.playSounds->Toggle();
    EXPECT_FALSE(w.playSounds->checked);
}

TEST_F(OptionsWindow, FieldsTakeNoMoreThanTheirMaximum) {
    CMyOptionsWin& w = Open();
    struct {
        CLineEdit* field;
        size_t max;
    } cases[] = {{w.serverName, 31},
                 {w.description, 127},
                 {w.image, 127},
                 {w.link, 255},
                 {w.url, 255},
                 {w.banAddress, 15},
                 {w.banReason, 63},
                 {w.trackerRows[4].address, 255},
                 {w.trackerRows[4].login, 31},
                 {w.trackerRows[4].password, 31}};
    for (const auto& c : cases) {
        c.field->SetText("");
        c.field->enabled = true;  // the banner fields are enabled by their radio button
        // 300 keys are more than the largest maximum, 255, so each field runs into its limit. They
        // are typed one by one, as a user would enter them.
        for (int i = 0; i < 300; ++i) c.field->HandleKey(SKey{'a', false});
        EXPECT_EQ(c.field->Text().size(), c.max);
    }
}

TEST_F(OptionsWindow, NumbersAreReadBackLikeIntegerLiterals) {
    // A leading 0x means hexadecimal and a leading 0 octal: 0x1F is 31, 010 is 8, 017530 is 8024
    // and 0x15B3 is 5555. A blank in front is skipped. Text without a number and negative numbers
    // end up as 1, the lowest download limit.
    struct {
        const char* downloads;
        const char* port;
        uint16_t savedDownloads;
        uint16_t savedPort;
    } cases[] = {{"0x1F", "5600", 31, 5600},
                 {"010", "017530", 8, 8024},
                 {"letters only", "0x15B3", 1, 5555},
                 {"-3", " 65534", 1, 65534}};
    for (const auto& c : cases) {
        CMyOptionsWin& w = Open();
        w.maxDownloads->SetText(c.downloads);
        // The limit per client gets the same text, so both download fields are shown to follow the
        // same rules.
        w.maxPerClient->SetText(c.downloads);
        w.port->SetText(c.port);
        w.Press(CMyOptionsWin::kSave);
        EXPECT_EQ(host.prefs.maxDownloads, c.savedDownloads) << c.downloads;
        EXPECT_EQ(host.prefs.maxDownloadsPerClient, c.savedDownloads) << c.downloads;
        EXPECT_EQ(host.prefs.serverPort, c.savedPort) << c.port;
    }
}

// A port the server cannot listen on is not saved: 0, one that does not fit 16 bits, and
// 65535, whose transfer port would be 65536. The window stays open at the General tab.
TEST_F(OptionsWindow, SaveRefusesAPortThatCannotBeListenedOnAndStaysOpen) {
    for (const char* typed : {"0", "", "port", "-1", "65535", "70000", "99999", "0x10000"}) {
        // The mended save at the end of the previous round left its steps here, and the check
        // below needs an empty list.
        host.steps.clear();
        CMyOptionsWin& w = Open();
        // A valid change beside the bad port. It must not be stored either, so the port has to be
        // checked before any setting is written.
        w.serverName->SetText("Changed");
        w.port->SetText(typed);
        // Leaves the General tab, so that the check below proves the window went back to it by
        // itself.
        w.tabs->Select(CMyOptionsWin::kTrackers);
        w.Press(CMyOptionsWin::kSave);
        EXPECT_FALSE(w.Done()) << typed;
        EXPECT_FALSE(w.Saved()) << typed;
        EXPECT_TRUE(host.steps.empty()) << typed;
        EXPECT_EQ(host.prefs.serverPort, 5500) << typed;
        EXPECT_EQ(host.prefs.serverName, "Harbour") << typed;
        EXPECT_EQ(w.tabs->current, CMyOptionsWin::kGeneral) << typed;
        EXPECT_EQ(w.Focus(), w.port) << typed;
        EXPECT_NE(w.message->text.find("1 to 65534"), std::string::npos) << typed;
        // Mended, it saves.
        w.port->SetText("6000");
        w.Press(CMyOptionsWin::kSave);
        EXPECT_TRUE(w.Saved()) << typed;
        EXPECT_EQ(host.prefs.serverPort, 6000) << typed;
        // The saved values go back to their starting point because the next round expects 5500 and
        // "Harbour" after its own refusal.
        host.prefs.serverPort = 5500;
        host.prefs.serverName = "Harbour";
    }
}

// The banner address is cleaned as a tracker address is: blanks before it skipped, the text
// ending at the next blank, control characters made 'x'.
TEST_F(OptionsWindow, TheBannerUrlIsSavedCleaned) {
    // A tab counts as a blank, so the last case loses the tab in front and ends at the second one.
    // The bytes 01 and 7F do not end the text; each is replaced by one 'x', which keeps its
    // length.
    struct {
        const char* typed;
        const char* saved;
    } cases[] = {{"  http://example.net/b.gif", "http://example.net/b.gif"},
                 {"http://example.net/b.gif and more", "http://example.net/b.gif"},
                 {"http://exa\x01mple.net/\x7F.gif", "http://exaxmple.net/x.gif"},
                 {"\thttp://example.net/\tb.gif", "http://example.net/"}};
    for (const auto& c : cases) {
        CMyOptionsWin& w = Open();
        w.url->SetText(c.typed);
        w.Press(CMyOptionsWin::kSave);
        EXPECT_EQ(host.prefs.bannerUrl, c.saved) << c.typed;
    }
}

TEST_F(OptionsWindow, SaveRunsItsStepsInOrder) {
    host.prefs.options = kOptionAnnounce | kOptionPlaySounds;
    CMyOptionsWin& w = Open();
    w.serverName->SetText("Lighthouse");
    w.local->Choose();  // Remote to Local: the banner is read again though no text changed
    w.Press(CMyOptionsWin::kSave);
    EXPECT_TRUE(w.Done());
    EXPECT_TRUE(w.Saved());
    // The banner is first, then sound and announcing, and then the two writes. The bans are
    // applied last, after their list has been written. The name in the write step is the new one.
    EXPECT_EQ(host.steps,
              (std::vector<std::string>{"banner", "sound on", "announce on",
                                        "write prefs Lighthouse", "write bans 2", "apply bans"}));
    // Choosing Local adds its bit; the two bits that were set before are kept.
    EXPECT_EQ(host.prefs.options, kOptionAnnounce | kOptionPlaySounds | kOptionLocalBanner);
}

TEST_F(OptionsWindow, TheBannerIsReadAgainOnlyWhenItsSettingsChanged) {
    struct {
        const char* what;
        std::function<void(CMyOptionsWin&)> change;
        bool reread;
    } cases[] = {
        {"nothing changed", [](CMyOptionsWin&) {}, false},
        {"the remote URL", [](CMyOptionsWin& w) { w.url->SetText("http://example.net/c.gif"); },
         true},
        {"the image name while Remote is on", [](CMyOptionsWin& w) { w.image->SetText("x.jpg"); },
         false},
        {"Remote to Local", [](CMyOptionsWin& w) { w.local->Choose(); }, true},
        {"the server name", [](CMyOptionsWin& w) { w.serverName->SetText("Other"); }, false},
    };
    for (const auto& c : cases) {
        host.steps.clear();
        CMyOptionsWin& w = Open();
        c.change(w);
        w.Press(CMyOptionsWin::kSave);
        // If the banner is read at all, it is the first step, so looking at the front is enough.
        // The test for an empty list comes first because front needs an element.
        EXPECT_EQ(!host.steps.empty() && host.steps.front() == "banner", c.reread) << c.what;
    }
}

TEST_F(OptionsWindow, AnnouncingWithoutATrackerAddressOrANameIsSwitchedOff) {
    for (bool emptyName : {false, true}) {
        host.steps.clear();
        CMyOptionsWin& w = Open();
        w.announce->checked = true;
        if (emptyName) {
            w.serverName->SetText("");
        } else {
            for (auto& row : w.trackerRows) row.address->SetText("   ");
        }
        w.Press(CMyOptionsWin::kSave);
        EXPECT_FALSE(host.prefs.options & kOptionAnnounce);
        // No banner setting changed, so step 0 is the sound and step 1 the announcing.
        EXPECT_EQ(host.steps[1], "announce off");
        // Reopened, the box shows it off.
        EXPECT_FALSE(Open().announce->checked);
    }
}

TEST_F(OptionsWindow, TrackerRowsAreCleanedAndTheirPortsRecomputed) {
    CMyOptionsWin& w = Open();
    // Blanks in front are skipped and the text ends at the next blank, so "comment" is lost but
    // ":5498" stays part of the address.
    w.trackerRows[0].address->SetText("  tracker.example.net:5498 comment");
    w.trackerRows[1].address->SetText("other.example.net");
    w.trackerRows[1].login->SetText("me");
    w.trackerRows[1].password->SetText("secret");
    w.Press(CMyOptionsWin::kSave);
    EXPECT_EQ(host.prefs.trackers[0].address, "tracker.example.net:5498");
    // An address that names its own port is saved with 0 here; the second row, without one, gets
    // the default tracker port.
    EXPECT_EQ(host.prefs.trackers[0].port, 0);
    EXPECT_EQ(host.prefs.trackers[1].port, kDefaultTrackerPort);
    EXPECT_EQ(host.prefs.trackers[1].login, "me");
    EXPECT_EQ(host.prefs.trackers[1].password, "secret");
}

TEST_F(OptionsWindow, HigherOptionBitsAreDroppedOnSave) {
    // Sets every bit above the lowest eight together with one known option; after the save that
    // option alone is left.
    host.prefs.options = 0xFFFFFF00u | kOptionConfirmQuit;
    CMyOptionsWin& w = Open();
    w.Press(CMyOptionsWin::kSave);
    // The braces turn the constant into the same unsigned type as the options, so the comparison
    // is between equal types.
    EXPECT_EQ(host.prefs.options, uint32_t{kOptionConfirmQuit});
}

TEST_F(OptionsWindow, CancelAfterDeletesChangesNothing) {
    host.prefs.options = kOptionPlaySounds;
    host.soundAvailable = false;  // opening shows sound off; the settings keep their bit
    // A full copy to compare with afterwards. The window holds a reference to the live settings,
    // so a change stored before Save would show up as a difference.
    const SPreferences before = host.prefs;
    CMyOptionsWin& w = Open();
    w.tabs->Select(CMyOptionsWin::kBan);
    w.banList->Select(0);
    w.Press(CMyOptionsWin::kDelete);
    // No row is selected again in between: after a delete the selection passes to a remaining row,
    // so the second press removes that one.
    w.Press(CMyOptionsWin::kDelete);
    w.serverName->SetText("Changed");
    w.port->SetText("1");
    w.Press(CMyOptionsWin::kCancel);
    EXPECT_TRUE(w.Done());
    EXPECT_FALSE(w.Saved());
    EXPECT_TRUE(host.steps.empty());
    EXPECT_EQ(host.prefs, before);
}

TEST_F(OptionsWindow, SavingAfterDeletingEveryRowWritesAnEmptyList) {
    CMyOptionsWin& w = Open();
    w.banList->Select(0);
    w.Press(CMyOptionsWin::kDelete);
    w.Press(CMyOptionsWin::kDelete);
    EXPECT_TRUE(w.banList->Rows().empty());
    w.Press(CMyOptionsWin::kSave);
    // This list is empty before any write too, so the step checked next is what proves that a
    // write took place.
    EXPECT_TRUE(host.written.empty());
    // The last step but one, because applying the bans follows the write. An empty list is written
    // like any other; otherwise the deleted rows would still be on disk.
    EXPECT_EQ(host.steps[host.steps.size() - 2], "write bans 0");
}

TEST_F(OptionsWindow, SaveCommitsThePendingBanEdit) {
    CMyOptionsWin& w = Open();
    w.banList->Select(1);
    // Nothing is pressed to confirm the edit, so Save itself has to carry the text from the editor
    // into the selected row before it writes the list.
    w.banReason->SetText("edited");
    w.Press(CMyOptionsWin::kSave);
    ASSERT_EQ(host.written.size(), 2u);
    EXPECT_EQ(host.written[1].reason, "edited");
}

TEST_F(OptionsWindow, AddUsesTheHostsDate) {
    CMyOptionsWin& w = Open();
    w.banAddress->SetText("10.1.2.3");
    w.Press(CMyOptionsWin::kAdd);
    ASSERT_EQ(w.banList->Rows().size(), 3u);
    // The new row goes to the end, with its date taken from the host's DateTimeText, which returns
    // this fixed text.
    EXPECT_EQ(w.banList->Rows()[2].date, "12/25/26 01:02:03");
}

TEST_F(OptionsWindow, AddRefusedShowsWhyAndReturnOnAddAddsNoDuplicate) {
    CMyOptionsWin& w = Open();
    w.tabs->Select(CMyOptionsWin::kBan);
    w.Press(CMyOptionsWin::kAdd);  // nothing typed
    EXPECT_EQ(w.banList->Rows().size(), 2u);
    EXPECT_NE(w.message->text.find("Address field"), std::string::npos) << w.message->text;
    EXPECT_EQ(w.Focus(), w.banAddress);

    w.banAddress->SetText("10.9.9.9");
    CButton* add = nullptr;
    // Picks the button out of the window's views by its label; the cast gives null for views that
    // are not buttons, and those are passed over.
    for (auto& view : w.Views())
        if (auto* b = dynamic_cast<CButton*>(view.get()); b && b->label == "Add") add = b;
    ASSERT_NE(add, nullptr);
    w.SetFocus(add);
    w.HandleKey(SKey{kKeyEnter, false});
    // A successful add clears the complaint left by the refused one.
    EXPECT_EQ(w.message->text, "");
    w.HandleKey(SKey{kKeyEnter, false});
    // The two rows from the start plus one. The second Return finds the address already listed and
    // adds nothing.
    EXPECT_EQ(w.banList->Rows().size(), 3u);
    // With Add in focus, Return presses that button and does not save and close the window, as it
    // does from a text field.
    EXPECT_FALSE(w.Done());
}

// Every field says what it is for: the ban editor's two fields have labels on screen.
TEST_F(OptionsWindow, TheBanFieldsAreLabelled) {
    CMyOptionsWin& w = Open();
    w.tabs->Select(CMyOptionsWin::kBan);
    CBufferPainter screen(80, 24);
    w.Draw(screen, true);
    // The field's position is relative to the content area, so the two are added to get a screen
    // row. The labels are on the row above the fields, hence the 1 taken off.
    const int row = w.Content().y + w.banAddress->frame.y - 1;
    EXPECT_NE(screen.Line(row).find("Address:"), std::string::npos) << screen.Line(row);
    EXPECT_NE(screen.Line(row).find("Reason:"), std::string::npos) << screen.Line(row);
}

TEST_F(OptionsWindow, BannerRadioButtonsSwitchWhichFieldsAreEnabled) {
    CMyOptionsWin& w = Open();
    // Choosing one radio button turns the other off and switches the fields of both, with no save
    // needed.
    w.local->Choose();
    EXPECT_TRUE(w.image->enabled);
    EXPECT_TRUE(w.link->enabled);
    EXPECT_FALSE(w.url->enabled);
    EXPECT_FALSE(w.remote->On());
    w.remote->Choose();
    EXPECT_FALSE(w.image->enabled);
    EXPECT_TRUE(w.url->enabled);
}

TEST_F(OptionsWindow, ReturnSavesAndEscapeCancels) {
    CMyOptionsWin& w = Open();
    w.HandleKey(SKey{kKeyEscape, false});
    EXPECT_TRUE(w.Done());
    EXPECT_FALSE(w.Saved());
    // The first window is destroyed here, so only the new reference is used from now on.
    CMyOptionsWin& again = Open();
    again.tabs->Select(CMyOptionsWin::kInfo);
    again.SetFocus(again.serverName);
    // The letter goes in after the existing text, which gives "HarbourX"; Return in the field then
    // saves.
    again.HandleKey(SKey{'X', false});
    again.HandleKey(SKey{kKeyEnter, false});
    EXPECT_TRUE(again.Saved());
    EXPECT_EQ(host.prefs.serverName, "HarbourX");
}

}  // namespace
