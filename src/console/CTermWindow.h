// A window of the console: a frame with a title bar (and a close box "[x]" when it can be
// closed), holding views. The window owns its views and keeps the keyboard focus among them:
// Tab and Shift-Tab move the focus, Return presses the default button, Escape the cancel
// button, and a letter presses the button whose hot key it is (in a window whose focused view
// does not take letters, or with Alt held).
//
// Frames are in screen cells and include the border; the views are laid out inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/CTermView.h"

class CTermWindow {
public:
    CTermWindow(std::string name, SRect where)
        : title(std::move(name)), frame(where), chosen(where) {}
    virtual ~CTermWindow() = default;
    CTermWindow(const CTermWindow&) = delete;
    CTermWindow& operator=(const CTermWindow&) = delete;

    std::string title;
    // Where the window is on the screen now.
    SRect frame;
    // The last frame that was placed on purpose (by the operator, the stored preferences or
    // the window's owner) and fitted the screen then. A screen too small for it squeezes
    // `frame` only; when the screen grows again the window goes back to `chosen`, and it is
    // `chosen` that the preferences keep.
    SRect chosen;
    bool visible = false;
    // The window's hot keys work whichever window is in front, as long as the front window
    // does not use the letter itself and no modal window is open (the tools window's buttons).
    bool globalHotKeys = false;
    bool closable = true;
    bool resizable = false;
    int minWidth = 12;
    int minHeight = 4;

    // Inside the border.
    SRect Content() const { return {frame.x + 1, frame.y + 1, frame.w - 2, frame.h - 2}; }

    // Adds a view (owned by the window) and returns it.
    template <class T>
    T* Add(std::unique_ptr<T> view) {
        T* raw = view.get();
        views_.push_back(std::move(view));
        return raw;
    }
    template <class T, class... Args>
    T* Make(SRect where, Args&&... args) {
        auto view = std::make_unique<T>(std::forward<Args>(args)...);
        view->frame = where;
        return Add(std::move(view));
    }
    void SetDefaultButton(CButton* button);
    void SetCancelButton(CButton* button) { cancel_ = button; }

    CView* Focus() const;
    // REQUIRES: the view belongs to the window.
    void SetFocus(CView* view);
    // The first view that can take the focus, when the focused one cannot any more (a tab
    // was switched, a view disabled).
    void FixFocus();

    // Returns true when the key was used.
    virtual bool HandleKey(const SKey& key);
    // Presses the shown, enabled button whose hot key the letter is. Returns true when one was.
    bool PressHotKey(const SKey& key);
    // A click at a point of the content area (content coordinates).
    virtual void HandleClick(int x, int y, const SClick& click);
    // The close box, Ctrl-W or F4. The default calls onClose.
    virtual void CloseRequested() {
        if (onClose) onClose();
    }
    std::function<void()> onClose;
    // Called after the frame's size changed, so the window can lay its views out again.
    virtual void Resized() {}

    // Draws frame, title and views; `front`: the window has the keyboard.
    void Draw(CPainter& painter, bool front) const;

    const std::vector<std::unique_ptr<CView>>& Views() const { return views_; }

private:
    bool CanFocus(const CView* view) const;
    void MoveFocus(int step);
    std::vector<std::unique_ptr<CView>> views_;
    long focus_ = -1;
    CButton* default_ = nullptr;
    CButton* cancel_ = nullptr;
};
