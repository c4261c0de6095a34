/*
 * Shows the log's text through a view that points at it, and passes each new line to the log, the
 * view and onChange in turn.
 */
#include "console/CMyTextWin.h"

CMyTextWin::CMyTextWin() : CTermWindow("Corvane Server Log", SRect{19, 0, 80, 14}) {
    resizable = true;
    minWidth = 20;
    minHeight = 4;
    view_ = Add(std::make_unique<CTextView>(&log_.Text()));
    Resized();
}

void CMyTextWin::Resized() {
    SRect content = Content();
    view_->frame = SRect{0, 0, content.w, content.h};
}

void CMyTextWin::AddLogLine(std::string_view line) {
    if (log_.Append(line)) view_->Reset();
    if (onChange) onChange();
}
