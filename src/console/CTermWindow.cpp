/*
 * Routes keys and clicks to a window's views and paints them in the order they were added. Focus
 * is kept as an index into the view list and checked again whenever it is read, so a view that
 * gets hidden or disabled stops receiving keys without telling the window. A key is tried for
 * focus movement first, then for the default and cancel buttons; after that the focused view and
 * the hot keys get it, in an order that depends on Alt.
 */
#include "console/CTermWindow.h"

#include <cctype>

// The old button loses its mark before the new one gets it, so setting the same button again
// leaves it marked. Null leaves the window without a default.
void CTermWindow::SetDefaultButton(CButton* button) {
    if (default_) default_->isDefault = false;
    default_ = button;
    if (button) button->isDefault = true;
}

bool CTermWindow::CanFocus(const CView* view) const {
    return view->IsShown() && view->enabled && view->Focusable();
}

CView* CTermWindow::Focus() const {
    if (focus_ < 0 || static_cast<size_t>(focus_) >= views_.size()) return nullptr;
    CView* view = views_[static_cast<size_t>(focus_)].get();
    return CanFocus(view) ? view : nullptr;
}

void CTermWindow::SetFocus(CView* view) {
    for (size_t i = 0; i < views_.size(); ++i)
        if (views_[i].get() == view) focus_ = static_cast<long>(i);
}

void CTermWindow::FixFocus() {
    if (!Focus()) {
        // Clearing the stale index makes the search start at the first view. If no view qualifies,
        // the focus stays at -1.
        focus_ = -1;
        MoveFocus(1);
    }
}

void CTermWindow::MoveFocus(int step) {
    const auto n = static_cast<long>(views_.size());
    if (n == 0) return;
    long at = focus_;
    for (long tries = 0; tries < n; ++tries) {
        // Without a focus, Tab starts at the first view and Shift-Tab at the last. Adding n keeps
        // the remainder from going negative: with 4 views, stepping back from 0 gives (0 - 1 + 4)
        // % 4 = 3.
        at = at < 0 ? (step > 0 ? 0 : n - 1) : (at + step + n) % n;
        if (CanFocus(views_[static_cast<size_t>(at)].get())) {
            focus_ = at;
            return;
        }
    }
}

bool CTermWindow::HandleKey(const SKey& key) {
    if (key.code == kKeyTab && !key.alt) {
        MoveFocus(1);
        return true;
    }
    if (key.code == kKeyBackTab) {
        MoveFocus(-1);
        return true;
    }
    CView* focus = Focus();
    // A button or a check box that has the focus answers Return itself; any other view leaves
    // it to the default button.
    if (key.code == kKeyEnter && !key.alt) {
        if (focus && dynamic_cast<CButton*>(focus)) return focus->HandleKey(key);
        if (default_ && default_->enabled) {
            default_->Press();
            return true;
        }
    }
    if (key.code == kKeyEscape && cancel_ && cancel_->enabled) {
        if (focus && focus->HandleKey(key)) return true;  // a selection gives way first
        cancel_->Press();
        return true;
    }
    // Letters go to the focused view first, unless Alt is held; otherwise they are hot keys.
    if (!key.alt && focus && focus->HandleKey(key)) return true;
    if (PressHotKey(key)) return true;
    // With Alt the order is reversed: the hot keys had their chance above, and the view gets what
    // they left.
    if (key.alt && focus) return focus->HandleKey(key);
    return false;
}

bool CTermWindow::PressHotKey(const SKey& key) {
    // The range test must come before isalpha, which is defined only for unsigned char values and
    // EOF, while key codes can lie outside them.
    if (key.code <= 0 || key.code >= 128 || !std::isalpha(key.code)) return false;
    char letter = static_cast<char>(std::tolower(key.code));
    for (auto& view : views_) {
        auto* button = dynamic_cast<CButton*>(view.get());
        if (button && button->hotKey == letter && button->IsShown() && button->enabled) {
            SetFocus(button);
            button->Press();
            return true;
        }
    }
    return false;
}

void CTermWindow::HandleClick(int x, int y, const SClick& click) {
    // The last view added lies on top.
    for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
        CView* view = it->get();
        if (!view->IsShown() || !view->frame.Contains(x, y)) continue;
        // A disabled view still absorbs the click, so nothing beneath it reacts.
        if (!view->enabled) return;
        SClick inside = click;
        inside.x = x - view->frame.x;
        inside.y = y - view->frame.y;
        if (view->Focusable()) SetFocus(view);
        view->HandleClick(inside);
        return;
    }
}

void CTermWindow::Draw(CPainter& p, bool front) const {
    p.clip = frame;
    p.Fill(frame);
    p.Box(frame, front ? kAttrBold : kAttrNormal);
    std::string shown = " " + title + " ";
    // Centres the title: "Log" with its blanks takes 5 cells, so in a frame 20 wide it starts (20
    // - 5) / 2 = 7 cells in. The minimum of 1 spares the corner when the title is too long.
    int x = frame.x + std::max(1, (frame.w - static_cast<int>(shown.size())) / 2);
    p.Put(x, frame.y, shown,
          front ? static_cast<uint8_t>(kAttrBold | kAttrReverse) : static_cast<uint8_t>(kAttrBold));
    if (closable) p.Put(frame.x + 1, frame.y, "[x]", front ? kAttrBold : kAttrNormal);
    SRect content = Content();
    p.originX = content.x;
    p.originY = content.y;
    p.clip = content;
    CView* focus = front ? Focus() : nullptr;
    for (auto& view : views_)
        if (view->IsShown()) view->Draw(p, view.get() == focus);
    p.originX = p.originY = 0;
}
