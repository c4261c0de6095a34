// The console front end: the server's windows on a full-screen terminal. It is the server's
// CFrontEnd (alerts, beeps, statistics, sounds, the quit dialogs) and its CLogSink (the log
// window), and it turns the tools window's buttons into the operator commands. It reaches the
// server only through the operator's door (core/COperator.h).
//
// Life: made before the application (the log window takes the first line of start-up),
// attached to the application's door once that exists, started (the terminal taken over) before the
// application's start-up, stopped after the loop ends. Modal dialogs (options, broadcast,
// quit, alerts) run the event loop themselves, so clients are served while they are open.
//
// Window frames and which windows are shown are kept in the preferences as terminal cells.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/CDesktop.h"
#include "console/CMyQuitWin.h"
#include "console/CMyStatsWin.h"
#include "console/CMyTextWin.h"
#include "console/CMyToolsWin.h"
#include "console/CTerminal.h"
#include "core/CFrontEnd.h"
#include "persistence/CLogSink.h"

class COperator;

class CConsoleFrontEnd final : public CFrontEnd, public CLogSink {
public:
    CConsoleFrontEnd();
    ~CConsoleFrontEnd() override;

    // Whether the console can run here: standard input and output are terminals and TERM
    // names a terminal that can address the screen (not empty, not "dumb").
    static bool Wanted();

    // REQUIRES: app outlives the front end's use (until Stop).
    void Attach(COperator& app);
    // Takes over the terminal and starts the sound system. Returns false when the terminal
    // cannot be used (the caller falls back to the headless front end).
    bool Start();
    void Stop();

    // An operator command of the windows (100 to 107).
    void DoWindowCommand(int command);

    // CLogSink.
    void AddLogLine(std::string_view line) override;

    // CFrontEnd.
    void Alert(const std::string& title, const std::string& text) override;
    void Beep() override;
    void UpdateStatistics(const SStatistics& numbers) override;
    bool CanPlaySound() const override;
    void PlaySound(int16_t id) override;
    EQuitChoice AskQuit(std::string& message) override;
    void ShowQuitting(bool shown) override;
    void BeforeListening() override;

    CDesktop& Desktop() { return desktop_; }
    CMyToolsWin& Tools() { return *tools_; }
    CMyTextWin& LogWindow() { return *log_; }
    CMyStatsWin& Stats() { return *stats_; }

private:
    class COptionsAdapter;
    // Runs a modal window until `done` is set: the window takes every key while the loop
    // serves the clients.
    void RunModal(CTermWindow& window, const std::function<bool()>& done);
    void RunOptions();
    void RunBroadcast();
    void PlaceWindows();
    void SaveFrame(CTermWindow& window);

    CDesktop desktop_;
    CTerminal terminal_;
    std::unique_ptr<CMyToolsWin> tools_;
    std::unique_ptr<CMyTextWin> log_;
    std::unique_ptr<CMyStatsWin> stats_;
    std::unique_ptr<CMyQuittingWin> quitting_;
    COperator* app_ = nullptr;  // the application, through its operator door
    bool placed_ = false;
    uint64_t startMs_ = 0;
};
