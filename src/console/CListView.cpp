/*
 * Handles selection, scrolling and input for a list whose rows a subclass supplies. Keys and
 * default clicks work out a row and pass it to Select, which checks the range and reports a
 * change. Scrolling happens only in Draw, so top_ is mutable and a click is resolved against the
 * rows last drawn.
 */
#include "console/CListView.h"

#include <algorithm>

void CListView::ClickRow(size_t row, int, bool, int) {
    // Select would turn a row past the end into no selection, so a click below the last row is
    // dropped here and the selection stays.
    if (row < RowCount()) Select(static_cast<long>(row));
}

void CListView::Select(long row) {
    if (row < 0 || static_cast<size_t>(row) >= RowCount()) row = -1;
    if (row == selected_) return;
    selected_ = row;
    SelectionChanged();
}

void CListView::Draw(CPainter& p, bool focused) const {
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    const size_t count = RowCount();
    if (selected_ >= 0) {
        auto sel = static_cast<size_t>(selected_);
        if (sel < top_) top_ = sel;
        // With 10 rows in view from 0 and row 12 selected, top_ becomes 3 and row 12 is the last
        // one shown.
        if (sel >= top_ + height) top_ = sel - height + 1;
    }
    // Closes the gap after rows have gone: 12 rows, a height of 10 and a top_ of 5 give 2.
    if (top_ > 0 && top_ + height > count) top_ = count > height ? count - height : 0;
    for (size_t i = 0; i < height && top_ + i < count; ++i) {
        bool selected = static_cast<long>(top_ + i) == selected_;
        if (selected)
            PutAt(p, 0, static_cast<int>(i),
                  std::string(static_cast<size_t>(std::max(0, frame.w)), ' '),
                  focused ? kAttrReverse : kAttrBold);
        DrawRow(p, top_ + i, p.originX + frame.x, p.originY + frame.y + static_cast<int>(i),
                frame.w, selected);
    }
}

bool CListView::HandleKey(const SKey& key) {
    const auto count = static_cast<long>(RowCount());
    if (count == 0) return false;
    // One row less than the view, so a row carries over from page to page.
    const long page = std::max(1, frame.h - 1);
    long at = selected_;
    switch (key.code) {
        case kKeyUp:
            // With nothing selected, Up starts at the last row and Down at the first.
            at = at < 0 ? count - 1 : std::max(0L, at - 1);
            break;
        case kKeyDown:
            at = at < 0 ? 0 : std::min(count - 1, at + 1);
            break;
        case kKeyPageUp:
            at = std::max(0L, (at < 0 ? 0 : at) - page);
            break;
        case kKeyPageDown:
            at = std::min(count - 1, (at < 0 ? 0 : at) + page);
            break;
        case kKeyHome:
            at = 0;
            break;
        case kKeyEnd:
            at = count - 1;
            break;
        default:
            return false;
    }
    Select(at);
    return true;
}

bool CListView::HandleClick(const SClick& click) {
    ClickRow(top_ + static_cast<size_t>(std::max(0, click.y)), click.x, click.alt, click.clicks);
    return true;
}
