// The broadcast dialog: a multi-line text sent as txServerMessage to every logged-in client.
// "Send" with an empty text beeps and the dialog stays; "Cancel" sends nothing.
#pragma once

#include <functional>
#include <string>

#include "console/CTermWindow.h"

class CMyBroadcastWin final : public CTermWindow {
public:
    static constexpr const char* kPrompt =
        "Enter a message to display to all connected users and click the \xD4Send\xD5 button.";

    // `send` gets the whole text (Mac OS Roman, lines separated by carriage returns).
    CMyBroadcastWin(std::function<void(const std::string&)> send, std::function<void()> beep);
    void PressSend();
    void PressCancel() { done_ = true; }
    void CloseRequested() override { PressCancel(); }
    bool Done() const { return done_; }
    CTextArea* text;

private:
    std::function<void(const std::string&)> send_;
    std::function<void()> beep_;
    bool done_ = false;
};
