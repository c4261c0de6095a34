/*
 * Lays out the quit question, the window shown while clients leave, and the alert. The first and
 * last only record the outcome and set a flag, which Done() reports. The middle one keeps no
 * answer: its buttons send command numbers straight to the callback.
 */
#include "console/CMyQuitWin.h"

#include <algorithm>

namespace {
constexpr int kWidth = 60;
}  // namespace

CMyQuitWin::CMyQuitWin() : CTermWindow("Quit", SRect{8, 4, kWidth, 11}) {
    Make<CLabel>(SRect{1, 0, kWidth - 4, 3}, kText);
    Make<CLabel>(SRect{1, 3, kWidth - 4, 1}, "Message for the users (Polite Quit):");
    message = Make<CLineEdit>(SRect{1, 4, kWidth - 4, 1}, kMessageMax);
    auto* polite = Make<CButton>(SRect{1, 7, 17, 1}, "Polite Quit",
                                 [this] { Press(EQuitChoice::kPoliteQuit); });
    Make<CButton>(SRect{20, 7, 14, 1}, "Quit Now", [this] { Press(EQuitChoice::kQuitNow); });
    auto* cancel =
        Make<CButton>(SRect{36, 7, 12, 1}, "Cancel", [this] { Press(EQuitChoice::kCancel); });
    SetDefaultButton(polite);
    SetCancelButton(cancel);
    SetFocus(message);
}

CMyQuittingWin::CMyQuittingWin(const std::function<void(int)>& command)
    : CTermWindow("Quitting", SRect{14, 6, 44, 6}) {
    closable = false;
    Make<CLabel>(SRect{1, 0, 40, 1}, "Waiting for clients to disconnect...");
    // Each button holds its own copy of the callback, so the constructor's argument need not
    // outlive the window.
    Make<CButton>(SRect{8, 2, 14, 1}, "Quit Now", [command] { command(106); });
    Make<CButton>(SRect{24, 2, 12, 1}, "Cancel", [command] { command(107); });
    FixFocus();
}

CMyAlertWin::CMyAlertWin(const std::string& name, const std::string& text)
    : CTermWindow(name, SRect{6, 5, 64, 8}), text_(text) {
    // Tall enough for the text at the window's width.
    int lines = static_cast<int>(text.size()) / (frame.w - 4) + 2;
    // The height must be settled before OK is made, because the button's row comes from it: 130
    // characters give 130 / 60 + 2 = 4 lines, a height of 9 and OK on row 6.
    frame.h = std::min(20, lines + 5);
    Make<CLabel>(SRect{1, 0, frame.w - 4, lines}, text);
    auto* ok =
        Make<CButton>(SRect{frame.w - 14, frame.h - 3, 10, 1}, "OK", [this] { done_ = true; });
    SetDefaultButton(ok);
    SetCancelButton(ok);
    SetFocus(ok);
}
