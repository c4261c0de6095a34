/*
 * Decides whether a view shows, from its own flag and its tab page, and clips text to the frame
 * before the painter gets it.
 */
#include "console/CView.h"

#include "console/CTabs.h"

bool CView::IsShown() const { return visible && (!tabs || tabs->current == tabPage); }

void CView::PutAt(CPainter& p, int x, int y, std::string_view text, uint8_t attr) const {
    if (y < 0 || y >= frame.h || x >= frame.w) return;
    if (x < 0) {
        // At x = -2, "Hello" loses "He" and the rest starts at column 0.
        if (static_cast<size_t>(-x) >= text.size()) return;
        text.remove_prefix(static_cast<size_t>(-x));
        x = 0;
    }
    text = text.substr(0, static_cast<size_t>(frame.w - x));
    p.Put(p.originX + frame.x + x, p.originY + frame.y + y, text, attr);
}
