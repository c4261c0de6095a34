// A list of rows with one selected row, the base of the console's tables.
#pragma once

#include <cstddef>

#include "console/CView.h"

// A list of rows with one selected row (or none), scrolled to keep the selection in view.
// Subclasses give the rows and may take clicks in their columns.
class CListView : public CView {
public:
    virtual size_t RowCount() const = 0;
    virtual void DrawRow(CPainter& painter, size_t row, int x, int y, int width,
                         bool selected) const = 0;
    // A click on a row (row may be RowCount() or more: below the last row); x is relative to
    // the row. The default selects the row.
    virtual void ClickRow(size_t row, int x, bool alt, int clicks);
    // The selection changed (by a click or a key).
    virtual void SelectionChanged() {}

    long Selected() const { return selected_; }
    // -1 for none; out of range is taken as none. Calls SelectionChanged when it changes.
    void Select(long row);
    // Sets the selection without calling SelectionChanged.
    void SetSelectedQuietly(long row) { selected_ = row; }

    bool Focusable() const override { return true; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;

protected:
    long selected_ = -1;
    mutable size_t top_ = 0;
};
