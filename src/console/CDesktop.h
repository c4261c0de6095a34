// The console's screen: the windows in front-to-back order, the modal windows, and the routing
// of keys and mouse events to them.
//
// Keys go to the front window (the top modal window while one is open); a letter the front
// window does not use presses the hot key of a window with globalHotKeys (the tools window's
// buttons), unless a modal window is open. Clicks go to the window under the pointer, which
// comes to the front; while a modal window is open a click elsewhere only beeps. F6 brings the
// next window forward, F7 and F8 let the arrows move and size the front window, F4 (or Ctrl-W)
// presses its close box, F1 shows or hides a line listing the keys; the title bar can be
// dragged with the mouse.
//
// A screen too small for the windows squeezes them (a resizable window narrows before it is
// pushed left over its neighbours) without forgetting where they were placed: each window's
// `chosen` frame is the last one placed on purpose, and it comes back when the screen grows.
//
// The desktop does not own the windows; each owner removes its window before destroying it.
// Anything that changes what is on screen sets NeedsDraw; the terminal draws at most a few
// dozen times a second however often that happens.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/CTermWindow.h"

// A mouse report from the terminal, in screen cells.
struct SMouseEvent {
    enum EKind { kPress, kRelease, kMotion, kWheelUp, kWheelDown };
    EKind kind = kPress;
    int x = 0;
    int y = 0;
    bool alt = false;
    bool shift = false;
    uint64_t timeMs = 0;  // for telling a double click
};

class CDesktop {
public:
    // The window is shown later with Show. REQUIRES: not added yet.
    void Add(CTermWindow* window);
    void Remove(CTermWindow* window);
    void Show(CTermWindow* window);
    void Hide(CTermWindow* window);
    // Shows the window and puts it in front of the others (behind an open modal window).
    void BringToFront(CTermWindow* window);
    // The window that gets the keys: the top modal window, else the frontmost shown one.
    CTermWindow* Front() const;
    bool IsFront(const CTermWindow* window) const { return Front() == window; }

    // A modal window takes every key and click until it is popped. Modal windows nest.
    void PushModal(CTermWindow* window);
    void PopModal(CTermWindow* window);
    bool HasModal() const { return !modal_.empty(); }

    void HandleKey(const SKey& key);
    void HandleMouse(const SMouseEvent& event);

    // The screen's size changed (and at the start): windows are kept inside it.
    void SetScreenSize(int width, int height);
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Moves a window, keeping its title bar on the screen.
    void MoveTo(CTermWindow* window, int x, int y);
    void ResizeTo(CTermWindow* window, int w, int h);

    void Draw(CPainter& painter) const;

    // The line F1 shows at the bottom of the screen.
    std::string helpText;
    bool HelpShown() const { return helpShown_; }

    bool NeedsDraw() const { return dirty_; }
    void SetNeedsDraw() { dirty_ = true; }
    void Drawn() { dirty_ = false; }

    // The terminal bell (a refused action).
    std::function<void()> onBeep;
    // A window was moved, sized, shown or hidden (the preferences keep frames and visibility).
    std::function<void(CTermWindow&)> onFrameChanged;

    void Beep() const {
        if (onBeep) onBeep();
    }

private:
    void Raise(CTermWindow* window);
    void Changed(CTermWindow* window);
    // Puts the window at its chosen frame, fitted to the screen.
    void KeepOnScreen(CTermWindow* window);
    SRect Fitted(const CTermWindow& window, SRect f) const;
    CTermWindow* WindowAt(int x, int y) const;

    std::vector<CTermWindow*> windows_;  // back to front
    std::vector<CTermWindow*> modal_;    // innermost last
    int width_ = 0;                      // 0 until the terminal tells its size
    int height_ = 0;
    bool dirty_ = true;
    bool helpShown_ = false;
    enum class EMode { kNormal, kMove, kSize } mode_ = EMode::kNormal;
    // Mouse state: a title bar being dragged, the last press (double clicks).
    CTermWindow* dragging_ = nullptr;
    int dragDX_ = 0;
    int dragDY_ = 0;
    int lastPressX_ = -1;
    int lastPressY_ = -1;
    uint64_t lastPressMs_ = 0;
    int pressCount_ = 0;
};
