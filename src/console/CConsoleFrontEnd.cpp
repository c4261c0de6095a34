#include "console/CConsoleFrontEnd.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accounts/UBans.h"
#include "console/CMyBroadcastWin.h"
#include "console/CMyOptionsWin.h"
#include "core/COperator.h"
#include "persistence/ULog.h"
#include "persistence/UPreferences.h"
#include "platform/USound.h"
#include "support/UClock.h"
#include "support/UMacRoman.h"

namespace {

// The operator may press "o" this long after the console starts to have the options window
// opened before the server listens (the desktop version's Alt key held at start-up).
constexpr int kOptionsKeyMs = 1000;

// What F1 shows at the bottom of the screen: the tools window's letters work from every
// window, the rest are the desktop's and the dialogs' keys.
constexpr const char* kHelpLine =
    " o Options  b Broadcast  r Reload  l Log  s Statistics  q Quit | Tab field  Enter OK  "
    "Esc cancel  F6 next window  F7 move  F8 size  F4 close  Ctrl-Y copy  F1 this line";

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A stored frame (left, top, right, bottom) that can be used: positive size, not absurd.
bool UsableFrame(const SWindowFrame& f) {
    return f.right > f.left && f.bottom > f.top && f.left > -1000 && f.top >= 0 &&
           f.right - f.left < 1000 && f.bottom - f.top < 1000;
}

}  // namespace

// The options window's view of the server.
class CConsoleFrontEnd::COptionsAdapter final : public COptionsHost {
public:
    // The settings as they are when the window opens: the modules compare with them.
    explicit COptionsAdapter(COperator& app) : app_(app), before_(app.EditPreferences()) {}
    SPreferences& Preferences() override { return app_.EditPreferences(); }
    std::vector<UBans::SPermanentBan> ReadBanList() override {
        return UBans::ReadBanList(app_.Folder());
    }
    bool SoundAvailable() const override { return USound::Available(); }
    bool SoundOn() const override {
        return USound::Available() && (app_.EditPreferences().options & kOptionPlaySounds);
    }
    std::string DateTimeText() override { return ULog::DateTimeText(app_.Clock()); }
    // The login module serves the banner: it reads it again when told that the settings it
    // is made from changed (below).
    void ReadBannerAgain() override {}
    // The "Play Sounds" bit now in the settings is what PlaySound looks at.
    void SetSoundOn(bool) override {}
    // Every module applies the new settings: the login module reads the banner again when
    // its settings changed, the tracker starts or stops its schedule.
    void SetAnnouncing(bool) override { app_.PreferencesChanged(before_); }
    void WritePreferences() override { app_.SavePreferences(); }
    void WriteBanList(const std::vector<UBans::SPermanentBan>& rows) override {
        app_.ReplacePermanentBans(rows);
    }
    void ApplyPermanentBans() override { app_.ApplyPermanentBans(); }

private:
    COperator& app_;
    const SPreferences before_;
};

CConsoleFrontEnd::CConsoleFrontEnd()
    : terminal_(desktop_),
      tools_(std::make_unique<CMyToolsWin>([this](int command) { DoWindowCommand(command); })),
      log_(std::make_unique<CMyTextWin>()),
      stats_(std::make_unique<CMyStatsWin>(ULog::DateTimeText(Clock()))) {
    desktop_.onBeep = [this] { terminal_.Beep(); };
    desktop_.helpText = kHelpLine;
    tools_->globalHotKeys = true;
    // Without its terminal the server cannot be operated any more: it quits as "Quit Now"
    // does (the preferences saved).
    terminal_.onLost = [this] {
        if (app_) app_->DoCommand(106);
    };
    desktop_.onFrameChanged = [this](CTermWindow& window) { SaveFrame(window); };
    log_->onChange = [this] { desktop_.SetNeedsDraw(); };
    log_->onClose = [this] { desktop_.Hide(log_.get()); };
    log_->View().onCopy = [this](const std::string& text) { terminal_.Copy(text); };
    stats_->onClose = [this] { desktop_.Hide(stats_.get()); };
    desktop_.Add(log_.get());
    desktop_.Add(stats_.get());
    desktop_.Add(tools_.get());
    desktop_.Show(log_.get());
    desktop_.Show(tools_.get());
}

CConsoleFrontEnd::~CConsoleFrontEnd() { Stop(); }

bool CConsoleFrontEnd::Wanted() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

void CConsoleFrontEnd::Attach(COperator& app) { app_ = &app; }

bool CConsoleFrontEnd::Start() {
    if (!terminal_.Start()) return false;
    startMs_ = NowMs();
    USound::Start();
    terminal_.DrawNow();
    return true;
}

void CConsoleFrontEnd::Stop() {
    terminal_.Stop();
    USound::Stop();
}

// ---------------------------------------------------------------------------------------------
// Windows and their frames

void CConsoleFrontEnd::SaveFrame(CTermWindow& window) {
    if (!app_ || !placed_) return;
    SPreferences& prefs = app_->EditPreferences();
    size_t index;
    uint16_t bit;
    if (&window == tools_.get()) {
        index = kFrameTools;
        bit = kVisibleTools;
    } else if (&window == log_.get()) {
        index = kFrameLog;
        bit = kVisibleLog;
    } else if (&window == stats_.get()) {
        index = kFrameStats;
        bit = kVisibleStats;
    } else {
        return;
    }
    // The layout placed on purpose, not one squeezed by a small screen for the moment.
    const SRect& f = window.chosen;
    prefs.windowFrames[index] =
        SWindowFrame{static_cast<int16_t>(f.x), static_cast<int16_t>(f.y),
                     static_cast<int16_t>(f.x + f.w), static_cast<int16_t>(f.y + f.h)};
    if (window.visible)
        prefs.windowVisibility |= bit;
    else
        prefs.windowVisibility &= static_cast<uint16_t>(~bit);
}

void CConsoleFrontEnd::PlaceWindows() {
    const SPreferences& prefs = app_->EditPreferences();
    auto place = [&](CTermWindow& window, size_t index) {
        const SWindowFrame& f = prefs.windowFrames[index];
        if (!UsableFrame(f)) return;
        desktop_.MoveTo(&window, f.left, f.top);
        if (window.resizable) desktop_.ResizeTo(&window, f.right - f.left, f.bottom - f.top);
    };
    place(*tools_, kFrameTools);
    desktop_.Show(tools_.get());
    place(*log_, kFrameLog);
    if (prefs.windowVisibility & kVisibleLog)
        desktop_.Show(log_.get());
    else
        desktop_.Hide(log_.get());
    place(*stats_, kFrameStats);
    if (prefs.windowVisibility & kVisibleStats) desktop_.Show(stats_.get());
    desktop_.BringToFront(tools_.get());
    placed_ = true;
}

void CConsoleFrontEnd::BeforeListening() {
    if (!app_) return;
    PlaceWindows();
    terminal_.DrawNow();
    if (!terminal_.Started()) return;
    // "o" within the first second: the options window before the listeners are made.
    for (;;) {
        SKey key;
        if (terminal_.ReadKeyNow(key)) {
            if (key.code == 'o' || key.code == 'O')
                RunOptions();
            else
                terminal_.PutBack(key);  // typed ahead for the windows: served by the loop
            return;
        }
        int64_t left =
            static_cast<int64_t>(startMs_ + kOptionsKeyMs) - static_cast<int64_t>(NowMs());
        if (left <= 0) return;
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left));
    }
}

// ---------------------------------------------------------------------------------------------
// Commands

void CConsoleFrontEnd::DoWindowCommand(int command) {
    switch (command) {
        case 100:
            RunBroadcast();
            break;
        case 102:
            desktop_.BringToFront(log_.get());
            break;
        case 103:
            desktop_.BringToFront(stats_.get());
            break;
        case 105:
            RunOptions();
            break;
        default:
            // 101 reload, 104 quit, 106 quit now, 107 cancel a polite quit.
            if (app_) app_->DoCommand(command);
            break;
    }
    desktop_.SetNeedsDraw();
}

void CConsoleFrontEnd::RunModal(CTermWindow& window, const std::function<bool()>& done) {
    // Centred on the screen, in front of everything, taking every key.
    desktop_.MoveTo(&window, (desktop_.Width() - window.frame.w) / 2,
                    std::max(0, (desktop_.Height() - window.frame.h) / 2));
    desktop_.PushModal(&window);
    terminal_.DrawNow();
    // Keys typed ahead of the dialog are read by its own rounds.
    terminal_.HandleEvents(STDIN_FILENO, kEventRead);
    // The window goes off the screen however the wait ends (an error raised by a Save goes on
    // to the error hook).
    struct SOff {
        CDesktop& desktop;
        CTermWindow& window;
        ~SOff() {
            desktop.PopModal(&window);
            desktop.Remove(&window);
        }
    } off{desktop_, window};
    while (terminal_.Started() && !done() && !UEventLoop::IsStopping()) UEventLoop::RunOnce(-1);
}

void CConsoleFrontEnd::RunOptions() {
    if (!app_ || desktop_.HasModal()) return;
    COptionsAdapter host(*app_);
    CMyOptionsWin window(host);
    window.Open();
    RunModal(window, [&] { return window.Done(); });
}

void CConsoleFrontEnd::RunBroadcast() {
    if (!app_ || desktop_.HasModal()) return;
    CMyBroadcastWin window([this](const std::string& text) { app_->Broadcast(text); },
                           [this] { Beep(); });
    RunModal(window, [&] { return window.Done(); });
}

// ---------------------------------------------------------------------------------------------
// CFrontEnd and CLogSink

void CConsoleFrontEnd::AddLogLine(std::string_view line) { log_->AddLogLine(line); }

void CConsoleFrontEnd::Alert(const std::string& title, const std::string& text) {
    if (!terminal_.Started()) {
        std::string out = MacRomanToUtf8(title) + ": " + ReturnsToLineFeeds(MacRomanToUtf8(text));
        std::fprintf(stderr, "%s\n", out.c_str());
        return;
    }
    CMyAlertWin window(title, text);
    terminal_.Beep();
    RunModal(window, [&] { return window.Done(); });
}

void CConsoleFrontEnd::Beep() { terminal_.Beep(); }

void CConsoleFrontEnd::UpdateStatistics(const SStatistics& numbers) {
    if (stats_->Update(numbers) > 0 && stats_->visible) desktop_.SetNeedsDraw();
}

bool CConsoleFrontEnd::CanPlaySound() const { return USound::Available(); }

void CConsoleFrontEnd::PlaySound(int16_t id) { USound::PlaySound(id); }

EQuitChoice CConsoleFrontEnd::AskQuit(std::string& message) {
    message.clear();
    if (!terminal_.Started()) return EQuitChoice::kQuitNow;
    CMyQuitWin window;
    RunModal(window, [&] { return window.Done(); });
    message = window.Message();
    return window.Done() ? window.Choice() : EQuitChoice::kCancel;
}

void CConsoleFrontEnd::ShowQuitting(bool shown) {
    if (shown) {
        if (!quitting_) {
            quitting_ =
                std::make_unique<CMyQuittingWin>([this](int command) { DoWindowCommand(command); });
            desktop_.Add(quitting_.get());
        }
        desktop_.BringToFront(quitting_.get());
    } else if (quitting_) {
        // Hidden, not destroyed: its own "Cancel" button may be what is running now.
        desktop_.Hide(quitting_.get());
    }
    desktop_.SetNeedsDraw();
}
