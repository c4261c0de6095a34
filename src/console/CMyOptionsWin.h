// The options window: every setting of the server in five tabs (General, Info, Banner, Ban,
// Trackers). Nothing takes effect until "Save"; "Cancel" drops every change, the ban list's
// included.
//
// The window reads the settings when it is made (Open) and writes them back through the host
// on Save, in this order: remember the banner settings; read the controls back; read the
// banner again when its settings changed; store the tracker rows; clear announcing without a
// tracker address or a server name; sound on or off; start or stop announcing; write the
// preferences; write the ban list and disconnect the newly banned; close.
//
// Save refuses a port that cannot be listened on (outside 1 to 65534: the transfer port, the
// next one, must be a port too) before any of those steps: the window stays open with the
// General tab showing and says why. "Add" refuses an empty or unreadable address and one that
// is already listed, the same way.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "accounts/UBans.h"
#include "console/CMyPermBanList.h"
#include "console/CTermWindow.h"
#include "persistence/UPreferences.h"

// What the options window asks of the server.
class COptionsHost {
public:
    virtual ~COptionsHost() = default;
    // The settings in force; Save changes them in place.
    virtual SPreferences& Preferences() = 0;
    virtual std::vector<UBans::SPermanentBan> ReadBanList() = 0;
    // False when the sound system could not be started ("Play Sounds" is then disabled).
    virtual bool SoundAvailable() const = 0;
    // Whether sounds play at this moment.
    virtual bool SoundOn() const = 0;
    // The current local date and time (short date, a blank, the time with seconds).
    virtual std::string DateTimeText() = 0;
    // The steps of Save.
    virtual void ReadBannerAgain() = 0;
    virtual void SetSoundOn(bool on) = 0;
    virtual void SetAnnouncing(bool on) = 0;
    virtual void WritePreferences() = 0;
    virtual void WriteBanList(const std::vector<UBans::SPermanentBan>& rows) = 0;
    virtual void ApplyPermanentBans() = 0;
};

class CMyOptionsWin final : public CTermWindow {
public:
    // The buttons' numbers.
    enum EButton { kSave = 1, kCancel = 2, kLocal = 4, kRemote = 5, kAdd = 6, kDelete = 7 };
    enum ETab { kGeneral = 0, kInfo = 1, kBanner = 2, kBan = 3, kTrackers = 4 };

    // REQUIRES: host outlives the window. `beep` is called for nothing here but kept for the
    // views.
    explicit CMyOptionsWin(COptionsHost& host);

    // Fills the controls from the settings and the ban file (the opening steps).
    void Open();
    // A button by its number. Save and Cancel end the dialog (Done()).
    void Press(int button);
    bool Done() const { return done_; }
    bool Saved() const { return saved_; }

    // The controls, for the terminal and for tests.
    CTabs* tabs;
    CLineEdit* maxDownloads;
    CLineEdit* maxPerClient;
    CLineEdit* port;
    CCheckBox* playSounds;
    CCheckBox* confirmQuit;
    CCheckBox* logDownloads;
    CCheckBox* logUploads;
    CCheckBox* logConnects;
    CCheckBox* logAccounts;
    CLineEdit* serverName;
    CLineEdit* description;
    CRadioButton* local;
    CRadioButton* remote;
    CLineEdit* image;
    CLineEdit* link;
    CLineEdit* url;
    CMyPermBanList* banList;
    CLineEdit* banAddress;
    CLineEdit* banReason;
    CCheckBox* announce;
    // Why the last Save or Add was refused (empty otherwise); shown above the buttons on
    // every tab.
    CLabel* message;
    struct STrackerRow {
        CLineEdit* address;
        CLineEdit* login;
        CLineEdit* password;
    };
    std::array<STrackerRow, 5> trackerRows;

    void CloseRequested() override { Press(kCancel); }

private:
    void UpdateBannerEnabling();
    // Empty when the controls can be saved, else why not (and the tab to show).
    std::string Refusal(int& tab) const;
    void Save();
    COptionsHost& host_;
    int bannerChoice_ = kRemote;
    bool done_ = false;
    bool saved_ = false;
};
