/*
 * Keeps the stack of windows, fits them to the screen and hands keys and mouse events to the right
 * one. windows_ is painted from its start and searched for clicks from its end, so the window seen
 * on top is the one hit. KeepOnScreen derives a window's frame from its chosen frame. MoveTo and
 * ResizeTo then store the fitted result back as chosen, while SetScreenSize leaves chosen alone.
 */
#include "console/CDesktop.h"

#include <algorithm>
#include <string>

namespace {
// Two presses on the same cell within this time make a double click.
constexpr uint64_t kDoubleClickMs = 400;
}  // namespace

void CDesktop::Add(CTermWindow* window) {
    windows_.push_back(window);
    // Where its owner put it is where it wants to be.
    window->chosen = window->frame;
    // Before the first SetScreenSize this changes nothing, because Fitted returns the frame as it
    // is while width_ is 0. SetScreenSize then fits the windows added so far.
    KeepOnScreen(window);
    dirty_ = true;
}

void CDesktop::Remove(CTermWindow* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    modal_.erase(std::remove(modal_.begin(), modal_.end(), window), modal_.end());
    // Without this, the next mouse motion would move a window that its owner may already have
    // destroyed.
    if (dragging_ == window) dragging_ = nullptr;
    dirty_ = true;
}

void CDesktop::Raise(CTermWindow* window) {
    auto it = std::find(windows_.begin(), windows_.end(), window);
    if (it == windows_.end()) return;
    windows_.erase(it);
    windows_.push_back(window);
    // Modal windows always stay in front of the others.
    for (CTermWindow* modal : modal_) {
        auto m = std::find(windows_.begin(), windows_.end(), modal);
        if (m != windows_.end() && modal != window) {
            windows_.erase(m);
            windows_.push_back(modal);
        }
    }
}

// Call it after the new frame or visibility is stored, since the listener reads both from the
// window. Add, PushModal, PopModal and SetScreenSize do not come through here, so a window
// squeezed by a smaller terminal is not reported as a change.
void CDesktop::Changed(CTermWindow* window) {
    dirty_ = true;
    if (onFrameChanged) onFrameChanged(*window);
}

void CDesktop::Show(CTermWindow* window) {
    if (window->visible) return;
    window->visible = true;
    window->FixFocus();
    Changed(window);
}

void CDesktop::Hide(CTermWindow* window) {
    if (!window->visible) return;
    window->visible = false;
    Changed(window);
}

void CDesktop::BringToFront(CTermWindow* window) {
    Raise(window);
    Show(window);
    dirty_ = true;
}

CTermWindow* CDesktop::Front() const {
    if (!modal_.empty()) return modal_.back();
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->visible) return *it;
    return nullptr;
}

void CDesktop::PushModal(CTermWindow* window) {
    modal_.push_back(window);
    // PopModal only hides the window and leaves it in windows_, so a second push finds it there.
    // Its owner still has to call Remove.
    if (std::find(windows_.begin(), windows_.end(), window) == windows_.end()) Add(window);
    Raise(window);
    window->visible = true;
    window->FixFocus();
    // The mode names no window and acts on whichever is in front, so left on it would make the
    // arrows move the new modal window.
    mode_ = EMode::kNormal;
    dirty_ = true;
}

void CDesktop::PopModal(CTermWindow* window) {
    modal_.erase(std::remove(modal_.begin(), modal_.end(), window), modal_.end());
    window->visible = false;
    dirty_ = true;
}

void CDesktop::SetScreenSize(int width, int height) {
    // At least 1, because a width of 0 means that the size is not known yet.
    width_ = std::max(1, width);
    height_ = std::max(1, height);
    for (CTermWindow* window : windows_) KeepOnScreen(window);
    dirty_ = true;
}

SRect CDesktop::Fitted(const CTermWindow& window, SRect f) const {
    if (width_ == 0) return f;  // the screen's size is not known yet
    if (window.resizable) {
        // A window larger than the screen is made to fit it; one that runs past the right or
        // bottom edge gives up its own width or height first, so that it is not pushed over
        // the windows at its left (the log beside the tools window on 80 columns).
        f.w = std::min(f.w, std::max(window.minWidth, width_));
        f.h = std::min(f.h, std::max(window.minHeight, height_));
        // On 80 columns, a window at x 30 with width 60 is narrowed to 50 and stays at 30. With a
        // minWidth of 55 it becomes 55 wide, and the step at the end moves it left to 25.
        if (f.x >= 0 && f.x + f.w > width_) f.w = std::max(window.minWidth, width_ - f.x);
        if (f.y >= 0 && f.y + f.h > height_) f.h = std::max(window.minHeight, height_ - f.y);
    }
    // The title bar stays reachable: at least part of it on the screen.
    f.x = std::clamp(f.x, std::min(0, width_ - f.w), std::max(0, width_ - std::min(f.w, 8)));
    f.y = std::clamp(f.y, 0, std::max(0, height_ - 1));
    // A window that fits is pulled wholly onto the screen. Only one wider or taller than the
    // screen may still run past the edge.
    if (f.x + f.w > width_ && f.w <= width_) f.x = width_ - f.w;
    if (f.y + f.h > height_ && f.h <= height_) f.y = height_ - f.h;
    return f;
}

void CDesktop::KeepOnScreen(CTermWindow* window) {
    const SRect before = window->frame;
    window->frame = Fitted(*window, window->chosen);
    if (window->frame.w != before.w || window->frame.h != before.h) window->Resized();
}

void CDesktop::MoveTo(CTermWindow* window, int x, int y) {
    // Takes the size shown now, not the chosen one: a window chosen 60 wide but squeezed to 50
    // stays at 50 after a move, even when the screen grows.
    window->chosen = SRect{x, y, window->frame.w, window->frame.h};
    KeepOnScreen(window);
    // What fits now is the layout to keep.
    window->chosen = window->frame;
    Changed(window);
}

void CDesktop::ResizeTo(CTermWindow* window, int w, int h) {
    window->chosen = SRect{window->frame.x, window->frame.y, std::max(window->minWidth, w),
                           std::max(window->minHeight, h)};
    KeepOnScreen(window);
    window->chosen = window->frame;
    // KeepOnScreen has already called Resized if the size differs, so it can run twice for one
    // step. An override has to bear that.
    window->Resized();
    Changed(window);
}

void CDesktop::HandleKey(const SKey& key) {
    dirty_ = true;
    // Tested before the mode and the modal window, so the help line can be switched at any time.
    if (key.code == kKeyHelp) {
        helpShown_ = !helpShown_;
        return;
    }
    CTermWindow* front = Front();
    if (mode_ != EMode::kNormal) {
        if (!front || key.code == kKeyEnter || key.code == kKeyEscape ||
            key.code == kKeyMoveWindow || key.code == kKeySizeWindow) {
            mode_ = EMode::kNormal;
            return;
        }
        // Keys other than the arrows give a step of 0 and are swallowed here, so they do not reach
        // the window's controls.
        int dx = key.code == kKeyLeft ? -1 : key.code == kKeyRight ? 1 : 0;
        int dy = key.code == kKeyUp ? -1 : key.code == kKeyDown ? 1 : 0;
        if (mode_ == EMode::kMove)
            MoveTo(front, front->frame.x + dx, front->frame.y + dy);
        else
            ResizeTo(front, front->frame.w + dx, front->frame.h + dy);
        return;
    }
    switch (key.code) {
        case kKeyNextWindow: {
            if (HasModal() || windows_.empty()) return;
            // The backmost shown window comes forward.
            for (CTermWindow* window : windows_)
                if (window->visible && window != front) {
                    // The return must follow at once, because Raise rearranges the vector this
                    // loop is walking. Pressing the key again and again goes round: A, B, C
                    // becomes B, C, A, then C, A, B.
                    Raise(window);
                    return;
                }
            return;
        }
        case kKeyMoveWindow:
            if (front) mode_ = EMode::kMove;
            return;
        case kKeySizeWindow:
            if (front && front->resizable)
                mode_ = EMode::kSize;
            else
                Beep();
            return;
        case kKeyCloseWindow:
            if (front && front->closable) front->CloseRequested();
            return;
        default:
            break;
    }
    if (front && front->HandleKey(key)) return;
    if (HasModal()) return;
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (*it != front && (*it)->visible && (*it)->globalHotKeys && (*it)->PressHotKey(key))
            return;
}

CTermWindow* CDesktop::WindowAt(int x, int y) const {
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if ((*it)->visible && (*it)->frame.Contains(x, y)) return *it;
    return nullptr;
}

void CDesktop::HandleMouse(const SMouseEvent& event) {
    dirty_ = true;
    // Handled before the search for a window and the modal test, so a drag goes on when the
    // pointer leaves the window, and a release ends it wherever it happens.
    if (event.kind == SMouseEvent::kRelease || event.kind == SMouseEvent::kMotion) {
        if (dragging_) {
            MoveTo(dragging_, event.x - dragDX_, event.y - dragDY_);
            if (event.kind == SMouseEvent::kRelease) dragging_ = nullptr;
        }
        return;
    }
    CTermWindow* window = WindowAt(event.x, event.y);
    if (!window) return;
    if (HasModal() && window != modal_.back()) {
        Beep();
        return;
    }
    if (event.kind == SMouseEvent::kWheelUp || event.kind == SMouseEvent::kWheelDown) {
        SKey key{event.kind == SMouseEvent::kWheelUp ? kKeyUp : kKeyDown, false};
        // The wheel acts as three arrow keys on the focused control. It does not raise a window,
        // and over one that is not in front it does nothing.
        if (window == Front()) {
            CView* focus = window->Focus();
            if (focus) {
                for (int i = 0; i < 3; ++i) focus->HandleKey(key);
            }
        }
        return;
    }
    Raise(window);
    // A double click is a second press on the same cell soon after the first.
    bool again = event.x == lastPressX_ && event.y == lastPressY_ &&
                 event.timeMs - lastPressMs_ <= kDoubleClickMs && pressCount_ == 1;
    // After a double click the count starts again, so four quick presses read 1, 2, 1, 2.
    pressCount_ = again ? 2 : 1;
    lastPressX_ = event.x;
    lastPressY_ = event.y;
    lastPressMs_ = event.timeMs;

    const SRect& f = window->frame;
    if (event.y == f.y) {
        if (window->closable && event.x >= f.x + 1 && event.x <= f.x + 3) {
            window->CloseRequested();
            return;
        }
        dragging_ = window;
        // Remembers where the title bar was gripped. Pressed at x 15 on a window at x 10, the grip
        // is 5, and a pointer at 20 puts the window at 15.
        dragDX_ = event.x - f.x;
        dragDY_ = event.y - f.y;
        return;
    }
    SRect content = window->Content();
    // A press on the border has raised the window by now but goes no further.
    if (!content.Contains(event.x, event.y)) return;
    SClick click;
    click.alt = event.alt;
    click.shift = event.shift;
    click.clicks = pressCount_;
    window->HandleClick(event.x - content.x, event.y - content.y, click);
}

void CDesktop::Draw(CPainter& painter) const {
    painter.clip = SRect{0, 0, width_, height_};
    painter.originX = painter.originY = 0;
    painter.Clear(width_, height_);
    CTermWindow* front = Front();
    for (CTermWindow* window : windows_)
        if (window->visible) window->Draw(painter, window == front);
    // Set again because each window's Draw was given the same painter and may have changed its
    // clip.
    painter.clip = SRect{0, 0, width_, height_};
    const char* hint = mode_ == EMode::kMove   ? " Moving: arrows, Enter when done "
                       : mode_ == EMode::kSize ? " Sizing: arrows, Enter when done "
                                               : nullptr;
    if (hint) {
        painter.Put(0, height_ - 1, hint, kAttrReverse);
    } else if (helpShown_) {
        std::string line = helpText;
        // Cuts a long help text and pads a short one, so the bar covers exactly one full row.
        line.resize(static_cast<size_t>(width_), ' ');
        painter.Put(0, height_ - 1, line, kAttrReverse);
    }
}
