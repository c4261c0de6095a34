// The quit confirmation, shown when the operator quits while clients are connected and
// "Confirm Quit" is on: a polite quit with a message, quit now, or cancel.
#pragma once

#include <functional>
#include <string>

#include "console/CTermWindow.h"
#include "core/CFrontEnd.h"

class CMyQuitWin final : public CTermWindow {
public:
    static constexpr const char* kText =
        "There are people connected to this server.  If you quit, they will be disconnected.  "
        "To disconnect them with a message, click "
        "Polite Quit";
    static constexpr size_t kMessageMax = 255;

    CMyQuitWin();
    void Press(EQuitChoice choice) {
        choice_ = choice;
        done_ = true;
    }
    void CloseRequested() override { Press(EQuitChoice::kCancel); }
    bool Done() const { return done_; }
    EQuitChoice Choice() const { return choice_; }
    std::string Message() const { return message->Text(); }
    CLineEdit* message;

private:
    EQuitChoice choice_ = EQuitChoice::kCancel;
    bool done_ = false;
};

// "Quitting": shown while a polite quit waits for the clients to leave. Its buttons send the
// commands 106 (quit now) and 107 (cancel the polite quit). It has no close box.
class CMyQuittingWin final : public CTermWindow {
public:
    explicit CMyQuittingWin(const std::function<void(int)>& command);
    void CloseRequested() override {}
};

// A modal alert: a title, a text and "OK" (Return and Escape both close it).
class CMyAlertWin final : public CTermWindow {
public:
    CMyAlertWin(const std::string& name, const std::string& text);
    void CloseRequested() override { done_ = true; }
    bool Done() const { return done_; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    bool done_ = false;
};
