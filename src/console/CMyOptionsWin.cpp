/*
 * Builds the tabbed options dialog, fills it from the host's preferences and writes it back. The
 * constructor only makes the controls, and Open gives them their values, so it has to run before
 * the window is used. Edits stay in the controls and in the ban list's own rows until Press gets
 * kSave and Refusal finds nothing wrong; Save then stores and applies them in a fixed order. Press
 * is the common entry for the buttons and the banner radio buttons, and done_ marks the end of the
 * dialog.
 */
#include "console/CMyOptionsWin.h"

#include "persistence/UOptionRules.h"

namespace {

// The window in cells (about 390 x 326 pixels in the original layout).
constexpr int kWidth = 70;
constexpr int kHeight = 22;
constexpr int kFieldX = 40;

// The check boxes for option bits 1 to 6, as the General tab shows them.
struct SFlagBox {
    const char* label;
    uint32_t bit;
};

}  // namespace

CMyOptionsWin::CMyOptionsWin(COptionsHost& host)
    : CTermWindow("Options", SRect{2, 1, kWidth, kHeight}), host_(host) {
    tabs = Make<CTabs>(SRect{0, 0, kWidth - 2, 1},
                       std::vector<std::string>{"General", "Info", "Banner", "Ban", "Trackers"});
    // The focus may be on a control of the page just left, so it has to be settled again.
    tabs->onChange = [this] { FixFocus(); };
    // Ties a control to its tab and returns the same pointer as a CView. The casts around its
    // calls hold because each names the type that was just made.
    auto page = [this](CView* view, int tab) {
        view->tabs = tabs;
        view->tabPage = tab;
        return view;
    };
    auto label = [&](int tab, SRect r, const char* text) { page(Make<CLabel>(r, text), tab); };
    auto field = [&](int tab, SRect r, size_t max, bool masked = false) {
        return static_cast<CLineEdit*>(page(Make<CLineEdit>(r, max, masked), tab));
    };
    // A label with its field to the right on the same row.
    auto labelled = [&](int tab, SRect at, const char* text, int fieldX, int fieldW, size_t max) {
        // The field takes its row from the label: a label at {1, 2, 38, 1} with fieldX 40 and
        // fieldW 8 gives a field at {40, 2, 8, 1}.
        label(tab, at, text);
        return field(tab, {fieldX, at.y, fieldW, 1}, max);
    };
    auto box = [&](int tab, SRect r, const char* text) {
        return static_cast<CCheckBox*>(page(Make<CCheckBox>(r, text), tab));
    };

    // General.
    maxDownloads =
        labelled(kGeneral, {1, 2, 38, 1}, "Maximum simultaneous downloads:", kFieldX, 8, 31);
    maxPerClient =
        labelled(kGeneral, {1, 3, 38, 1}, "Max simultaneous downloads per client:", kFieldX, 8, 31);
    port = labelled(kGeneral, {1, 4, 38, 1}, "Server port number:", kFieldX, 8, 31);
    playSounds = box(kGeneral, {1, 6, 40, 1}, "Play Sounds");
    confirmQuit = box(kGeneral, {1, 7, 40, 1}, "Confirm Quit");
    logDownloads = box(kGeneral, {1, 8, 40, 1}, "Log Downloads to file");
    logUploads = box(kGeneral, {1, 9, 40, 1}, "Log Uploads to file");
    logConnects = box(kGeneral, {1, 10, 40, 1}, "Log Connects to file");
    logAccounts = box(kGeneral, {1, 11, 40, 1}, "Log Account Changes to file");

    // Info.
    label(kInfo, {1, 2, 60, 1}, "Information about this Server (for Trackers):");
    serverName = labelled(kInfo, {1, 4, 13, 1}, "Name:", 14, 33, kServerNameMax);
    description = labelled(kInfo, {1, 6, 13, 1}, "Description:", 14, 52, kServerDescriptionMax);

    // Banner.
    local = static_cast<CRadioButton*>(
        page(Make<CRadioButton>(SRect{1, 2, 20, 1}, "Local", kLocal, &bannerChoice_), kBanner));
    image = labelled(kBanner, {5, 3, 7, 1}, "Image:", 12, 54, kBannerImageNameMax);
    link = labelled(kBanner, {5, 4, 7, 1}, "Link:", 12, 54, kBannerImageLinkMax);
    remote = static_cast<CRadioButton*>(
        page(Make<CRadioButton>(SRect{1, 6, 20, 1}, "Remote", kRemote, &bannerChoice_), kBanner));
    url = labelled(kBanner, {5, 7, 7, 1}, "URL:", 12, 54, kBannerUrlMax);
    // The radio button has already written bannerChoice_ when this runs. Press stores the same
    // value again, which is harmless, and then switches the fields on or off. That works because
    // kLocal and kRemote serve both as radio values and as Press codes.
    local->onChange = [this] { Press(kLocal); };
    remote->onChange = [this] { Press(kRemote); };

    // Ban: the fields first, so that the list can refer to them.
    label(kBan, {1, 2, 66, 1}, "    Address         Date                 Reason");
    label(kBan, {1, 14, 16, 1}, "Address:");
    label(kBan, {19, 14, 47, 1}, "Reason:");
    banAddress = field(kBan, {1, 15, 16, 1}, 15);
    banReason = field(kBan, {19, 15, 47, 1}, UBans::kBanReasonMax);
    banList = static_cast<CMyPermBanList*>(
        page(Add(std::make_unique<CMyPermBanList>(*banAddress, *banReason)), kBan));
    banList->frame = SRect{1, 3, 66, 11};
    auto* add = static_cast<CButton*>(
        page(Make<CButton>(SRect{1, 17, 10, 1}, "Add", [this] { Press(kAdd); }), kBan));
    auto* del = static_cast<CButton*>(
        page(Make<CButton>(SRect{12, 17, 12, 1}, "Delete", [this] { Press(kDelete); }), kBan));
    (void)add;
    (void)del;

    // Trackers.
    announce = box(kTrackers, {1, 2, 40, 1}, "List with Corvane Trackers:");
    label(kTrackers, {1, 4, 30, 1}, "Address");
    label(kTrackers, {33, 4, 16, 1}, "Login");
    label(kTrackers, {50, 4, 16, 1}, "Password");
    for (size_t i = 0; i < trackerRows.size(); ++i) {
        // The five-row offset leaves room for the headings on row 4. Row i here is
        // prefs.trackers[i] in Open and Save, so the two arrays must match in length and order.
        int y = 5 + static_cast<int>(i);
        trackerRows[i].address = field(kTrackers, {1, y, 30, 1}, kTrackerAddressMax);
        trackerRows[i].login = field(kTrackers, {33, y, 15, 1}, kTrackerLoginMax);
        trackerRows[i].password = field(kTrackers, {50, y, 15, 1}, kTrackerPasswordMax, true);
    }

    // The message and the two buttons do not go through page, so they are bound to no tab. They
    // sit below the pages, on rows 18 and 19.
    message = Make<CLabel>(SRect{1, kHeight - 4, kWidth - 4, 1}, "");
    auto* save =
        Make<CButton>(SRect{kWidth - 26, kHeight - 3, 10, 1}, "Save", [this] { Press(kSave); });
    auto* cancel =
        Make<CButton>(SRect{kWidth - 14, kHeight - 3, 10, 1}, "Cancel", [this] { Press(kCancel); });
    SetDefaultButton(save);
    SetCancelButton(cancel);
}

void CMyOptionsWin::Open() {
    const SPreferences& prefs = host_.Preferences();
    // 1. "Play Sounds" says whether sound is on at this moment. Only the control takes it, so
    // that Cancel leaves the settings exactly as they were.
    const bool soundOn = host_.SoundOn();
    // 2. The ban list gets its own copies.
    banList->SetRows(host_.ReadBanList());
    // 3. The controls.
    maxDownloads->SetText(std::to_string(prefs.maxDownloads));
    maxPerClient->SetText(std::to_string(prefs.maxDownloadsPerClient));
    port->SetText(std::to_string(prefs.serverPort));
    announce->checked = prefs.options & kOptionAnnounce;
    logDownloads->checked = prefs.options & kOptionLogDownloads;
    logUploads->checked = prefs.options & kOptionLogUploads;
    logConnects->checked = prefs.options & kOptionLogConnects;
    playSounds->checked = soundOn;
    confirmQuit->checked = prefs.options & kOptionConfirmQuit;
    logAccounts->checked = prefs.options & kOptionLogAccounts;
    // There is one bit for two buttons: set means local, clear means remote, so one of them is on
    // whatever was stored.
    bannerChoice_ = (prefs.options & kOptionLocalBanner) ? kLocal : kRemote;
    serverName->SetText(prefs.serverName);
    description->SetText(prefs.serverDescription);
    image->SetText(prefs.bannerImageName);
    link->SetText(prefs.bannerImageLink);
    url->SetText(prefs.bannerUrl);
    for (size_t i = 0; i < trackerRows.size(); ++i) {
        trackerRows[i].address->SetText(prefs.trackers[i].address);
        trackerRows[i].login->SetText(prefs.trackers[i].login);
        trackerRows[i].password->SetText(prefs.trackers[i].password);
    }
    // Setting bannerChoice_ directly does not call the radio buttons' onChange, so the fields are
    // brought into line by hand.
    UpdateBannerEnabling();
    // 4. No sound system: the box cannot be used.
    playSounds->enabled = host_.SoundAvailable();
    tabs->current = kGeneral;
    FixFocus();
}

void CMyOptionsWin::UpdateBannerEnabling() {
    // Only the fields of the chosen kind can be edited. The other kind keeps its text, and Save
    // stores that too. The focus is settled afterwards because the focused field may just have
    // been disabled.
    image->enabled = link->enabled = bannerChoice_ == kLocal;
    url->enabled = bannerChoice_ == kRemote;
    FixFocus();
}

std::string CMyOptionsWin::Refusal(int& tab) const {
    // The port is the one entry that can stop a save; the download limits go through
    // DownloadLimitFrom in Save instead. Port 65535 is refused because the next port, 65536, does
    // not exist. The tab argument is written only on a refusal, so the caller sets it beforehand.
    const UOptionRules::SNumberText number = UOptionRules::ReadNumber(port->Text());
    if (!UOptionRules::PortProblem(number.value).empty()) {
        tab = kGeneral;
        return "The server port must be 1 to 65534 (transfers use the next port).";
    }
    return std::string();
}

void CMyOptionsWin::Press(int button) {
    // Once the dialog is finished, later presses do nothing, so Save cannot run a second time
    // before the window is taken down.
    if (done_) return;
    // Cleared on every press, so an old refusal does not stay beside a new action.
    message->text.clear();
    switch (button) {
        case kSave: {
            int tab = tabs->current;
            message->text = Refusal(tab);
            if (!message->text.empty()) {
                // Nothing is saved and the window stays open at the field to mend.
                tabs->Select(tab);
                if (tab == kGeneral) SetFocus(port);
                break;
            }
            // Closed even when a step raises: the steps already done stay done.
            done_ = saved_ = true;
            Save();
            break;
        }
        case kCancel:
            done_ = true;
            break;
        case kLocal:
        case kRemote:
            bannerChoice_ = button;
            UpdateBannerEnabling();
            break;
        case kAdd:
            // An empty result means the ban was taken. Otherwise the text says why not, and the
            // focus goes to the address for another try.
            message->text = banList->Add(host_.DateTimeText());
            if (!message->text.empty()) SetFocus(banAddress);
            break;
        case kDelete:
            // This changes only the list's own rows. The stored ban list is written in Save, so
            // Cancel brings a deleted ban back.
            banList->DeleteSelected();
            break;
        default:
            break;
    }
}

void CMyOptionsWin::Save() {
    // These are the live preferences, not a copy, so each assignment below counts at once. The old
    // banner values have to be copied before the first one is overwritten.
    SPreferences& prefs = host_.Preferences();
    // 1. The banner as it was.
    const bool wasLocal = prefs.options & kOptionLocalBanner;
    const std::string oldImage = prefs.bannerImageName;
    const std::string oldLink = prefs.bannerImageLink;
    const std::string oldUrl = prefs.bannerUrl;

    // 2. The controls read back.
    prefs.serverName = serverName->Text();
    prefs.serverDescription = description->Text();
    prefs.bannerImageName = image->Text();
    prefs.bannerImageLink = link->Text();
    // The cleaned text is stored and is also what gets compared below, so an entry that cleans to
    // the old address does not cause the banner to be read again.
    prefs.bannerUrl = UOptionRules::CleanAddress(url->Text());
    prefs.maxDownloads =
        UOptionRules::DownloadLimitFrom(UOptionRules::ReadNumber(maxDownloads->Text()).value);
    prefs.maxDownloadsPerClient =
        UOptionRules::DownloadLimitFrom(UOptionRules::ReadNumber(maxPerClient->Text()).value);
    prefs.serverPort = UOptionRules::PortFrom(UOptionRules::ReadNumber(port->Text()).value);
    // Built from zero, so a bit that no control here sets ends up cleared. A new option needs a
    // line here as well as one in Open.
    uint32_t options = 0;
    if (announce->checked) options |= kOptionAnnounce;
    if (logDownloads->checked) options |= kOptionLogDownloads;
    if (logUploads->checked) options |= kOptionLogUploads;
    if (logConnects->checked) options |= kOptionLogConnects;
    // Open filled this box from SoundOn, not from the stored bit, so Save makes the sound state of
    // that moment, or the operator's change to it, the lasting preference.
    if (playSounds->checked) options |= kOptionPlaySounds;
    if (confirmQuit->checked) options |= kOptionConfirmQuit;
    if (logAccounts->checked) options |= kOptionLogAccounts;
    if (bannerChoice_ == kLocal) options |= kOptionLocalBanner;
    prefs.options = options;
    // Has to run before Rows is read near the end, so that what it commits is in the list written
    // out.
    banList->CommitEdit();

    // 3. The banner again when what it is made from changed.
    const bool isLocal = bannerChoice_ == kLocal;
    // Only the kind in use counts. With the local banner kept, a new URL is stored but nothing is
    // read again; switching from local to remote always reads.
    if (isLocal != wasLocal ||
        (isLocal && (prefs.bannerImageName != oldImage || prefs.bannerImageLink != oldLink)) ||
        (!isLocal && prefs.bannerUrl != oldUrl))
        host_.ReadBannerAgain();

    // 4. The trackers.
    for (size_t i = 0; i < trackerRows.size(); ++i)
        UOptionRules::StoreTracker(prefs.trackers[i], trackerRows[i].address->Text(),
                                   trackerRows[i].login->Text(), trackerRows[i].password->Text());
    // 5. Announcing needs a tracker address and a name.
    UOptionRules::FinishSave(prefs);
    // 6, 7.
    host_.SetSoundOn(prefs.options & kOptionPlaySounds);
    // Taken from prefs.options and not from the check box, because FinishSave was given prefs to
    // change and can drop the announce bit when the address or name is lacking.
    host_.SetAnnouncing(prefs.options & kOptionAnnounce);
    // 8, 9.
    host_.WritePreferences();
    host_.WriteBanList(banList->Rows());
    // Comes after the list is written, so the bans are applied once the new rows have been handed
    // to the host.
    host_.ApplyPermanentBans();
    // 10: the caller closes the dialog.
}
