// The terminal under the console (ncursesw): the screen is drawn from a CDesktop, and the
// keys and mouse reports typed are handed to it, all from the server's event loop.
//
// Input: standard input is watched by the loop; when it is readable the terminal posts one
// message to itself, and that message reads every key waiting (never blocking: the screen is
// in no-delay mode) and hands each to the desktop. Keys can open modal dialogs that run the
// loop themselves; the next keys then come through a new message of the inner loop.
//
// Output: drawing is coalesced. Anything that changes the screen only marks the desktop; the
// terminal is a timeout source of the loop and draws when the mark is set and at least
// kFrameMs have passed since the last drawing, so a flood of log lines costs ten redraws a
// second at most. Keys and clicks are drawn as soon as they are handled.
//
// Resizing: SIGWINCH is caught into a pipe that the loop watches (ncurses's own handler would
// only note it for the next read of a key); the screen takes the new size and everything is
// drawn again.
//
// Text typed is converted from the terminal's UTF-8 to Mac OS Roman; text drawn from Mac OS
// Roman to UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/UEventLoop.h"

class CDesktop;
struct SKey;

class CTerminal final : public CEventWatcher, public CTimeoutSource {
public:
    // The server's own changes (log lines, statistics) are drawn at most 1000 / kFrameMs
    // times a second; what the operator types is drawn at once.
    static constexpr int kFrameMs = 100;

    // REQUIRES: desktop outlives the terminal.
    explicit CTerminal(CDesktop& desktop);
    ~CTerminal();
    CTerminal(const CTerminal&) = delete;
    CTerminal& operator=(const CTerminal&) = delete;

    // Takes over the terminal (full screen, keypad, mouse) and starts watching its input.
    // Returns false when the terminal cannot be set up.
    bool Start();
    // Gives the terminal back as it was.
    void Stop();
    bool Started() const { return started_; }

    // The bell.
    void Beep();
    // Puts Mac OS Roman text on the terminal's clipboard (an OSC 52 sequence; terminals that
    // do not take it ignore it).
    void Copy(const std::string& macRoman);
    // Draws at once when anything changed (for the end of start-up and before blocking work).
    void DrawNow();
    // Reads one key if one is waiting (type-ahead), without blocking. Returns false when none.
    // Resizes and mouse reports on the way are handled or dropped.
    bool ReadKeyNow(SKey& key);
    // A key read by ReadKeyNow that is not wanted there: the desktop gets it first when input
    // is next read.
    void PutBack(const SKey& key);

    // Called once when the terminal goes away (hung up, closed): the terminal has stopped
    // watching it by then.
    std::function<void()> onLost;

    // How many times the screen was drawn (for the figures of the notes).
    uint64_t DrawCount() const { return drawCount_; }

    void HandleEvents(int fd, uint32_t events) override;
    int64_t MillisecondsUntilDue() const override;
    void ProcessDue() override;

private:
    static void DeliverInput(void* context, void* object, uint32_t number, const uint8_t* data,
                             size_t length);
    void ReadInput();
    void AfterInput();
    void TakeScreenSize();
    void Draw();

    CDesktop& desktop_;
    struct screen* screen_ = nullptr;
    bool started_ = false;
    bool inputPosted_ = false;
    bool hasPutBack_ = false;
    int putBackCode_ = 0;
    bool putBackAlt_ = false;
    int resizePipe_[2] = {-1, -1};
    uint64_t lastDrawMs_ = 0;
    uint64_t drawCount_ = 0;
    bool cursorShown_ = false;
};
