/*
 * Builds a dialog around one text area and hands its contents to a callback. Either button ends by
 * setting a flag that the caller polls through Done.
 */
#include "console/CMyBroadcastWin.h"

namespace {
constexpr int kWidth = 52;
constexpr int kHeight = 14;
}  // namespace

CMyBroadcastWin::CMyBroadcastWin(std::function<void(const std::string&)> send,
                                 std::function<void()> beep)
    : CTermWindow("Broadcast", SRect{10, 4, kWidth, kHeight}),
      send_(std::move(send)),
      beep_(std::move(beep)) {
    Make<CLabel>(SRect{1, 0, kWidth - 4, 2}, kPrompt);
    text = Make<CTextArea>(SRect{1, 3, kWidth - 4, 6});
    auto* sendButton =
        Make<CButton>(SRect{kWidth - 26, kHeight - 3, 10, 1}, "Send", [this] { PressSend(); });
    auto* cancel =
        Make<CButton>(SRect{kWidth - 14, kHeight - 3, 10, 1}, "Cancel", [this] { PressCancel(); });
    SetDefaultButton(sendButton);
    SetCancelButton(cancel);
    SetFocus(text);
}

void CMyBroadcastWin::PressSend() {
    if (done_) return;
    if (text->Text().empty()) {
        if (beep_) beep_();
        return;
    }
    // The flag is set only after the callback returns, so if it throws, the dialog is not marked
    // done and keeps its text.
    send_(text->Text());
    done_ = true;
}
