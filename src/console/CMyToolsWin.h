// The tools window: six buttons, one column, each sending an operator command. It has no
// close box: quitting goes through its "Quit" button. A letter presses a button from the
// keyboard (o, b, r, l, s, q).
#pragma once

#include <functional>

#include "console/CTermWindow.h"

class CMyToolsWin final : public CTermWindow {
public:
    // The commands, in the buttons' order.
    static constexpr int kCommands[6] = {105, 100, 101, 102, 103, 104};

    // REQUIRES: `command` may be called with every number of kCommands.
    explicit CMyToolsWin(const std::function<void(int)>& command);
    // A close request does nothing: the window never closes.
    void CloseRequested() override {}
    CButton* Button(size_t i) const { return buttons_[i]; }

private:
    CButton* buttons_[6];
};
