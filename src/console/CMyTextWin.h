// The log window, "Corvane Server Log": one scrolling text view of the event log, which the
// operator can scroll, select and copy but not edit. The text is the log's model (CLogText):
// every line appended at the end, the whole text cleared once it passes 16384 characters.
#pragma once

#include <functional>
#include <string_view>

#include "console/CTermWindow.h"
#include "persistence/CLogText.h"

class CMyTextWin final : public CTermWindow, public CLogSink {
public:
    CMyTextWin();
    void AddLogLine(std::string_view line) override;
    const CLogText& Log() const { return log_; }
    CTextView& View() { return *view_; }
    void Resized() override;
    // Called after every line (the screen needs drawing).
    std::function<void()> onChange;

private:
    CLogText log_;
    CTextView* view_;
};
