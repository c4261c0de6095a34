// The base of the console's views: a frame relative to its window's content area (inside the
// border), the visible and enabled flags, the tab page it belongs to, and the drawing, key and
// click hooks every view answers.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/CPainter.h"
#include "console/STermTypes.h"

class CTabs;

class CView {
public:
    virtual ~CView() = default;
    SRect frame;
    bool visible = true;
    bool enabled = true;
    // A view on one page of a tab view is shown only while that page is current.
    const CTabs* tabs = nullptr;
    int tabPage = 0;

    bool IsShown() const;
    virtual bool Focusable() const { return false; }
    // `focused`: the view holds the keyboard focus of the front window.
    virtual void Draw(CPainter& painter, bool focused) const = 0;
    // Returns true when the key was used.
    virtual bool HandleKey(const SKey&) { return false; }
    // A click inside the frame. Returns true when it was used; the window then gives the view
    // the focus when it can take it.
    virtual bool HandleClick(const SClick&) { return false; }

protected:
    // Helpers for drawing inside the frame.
    void PutAt(CPainter& p, int x, int y, std::string_view text, uint8_t attr = kAttrNormal) const;
};
