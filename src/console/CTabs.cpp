/*
 * Draws the tab strip and turns arrow keys and clicks into page changes, which all go through
 * Select. Draw and HandleClick work out the same positions separately, so their spacing must
 * change together: "General" takes 9 cells, then a gap, and the next tab starts at 10.
 */
#include "console/CTabs.h"

#include <algorithm>

void CTabs::Select(int page) {
    if (page < 0 || page >= static_cast<int>(labels.size()) || page == current) return;
    // Set before the callback runs, so onChange already sees the new page.
    current = page;
    if (onChange) onChange();
}

void CTabs::Draw(CPainter& p, bool focused) const {
    int x = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        bool on = static_cast<int>(i) == current;
        std::string shown = on ? "[" + labels[i] + "]" : " " + labels[i] + " ";
        uint8_t attr = on ? (focused ? kAttrReverse : kAttrBold) : kAttrNormal;
        PutAt(p, x, 0, shown, attr);
        x += static_cast<int>(shown.size()) + 1;
    }
}

bool CTabs::HandleKey(const SKey& key) {
    int n = static_cast<int>(labels.size());
    if (key.code == kKeyLeft) {
        // Adding n keeps the remainder from going negative: from page 0 of 5, (0 + 5 - 1) % 5
        // wraps to 4.
        Select((current + n - 1) % n);
        return true;
    }
    if (key.code == kKeyRight) {
        Select((current + 1) % n);
        return true;
    }
    return false;
}

bool CTabs::HandleClick(const SClick& click) {
    int x = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        int w = static_cast<int>(labels[i].size()) + 2;
        if (click.x >= x && click.x < x + w) {
            Select(static_cast<int>(i));
            return true;
        }
        x += w + 1;
    }
    // A click in a gap or past the last tab is consumed without changing the page.
    return true;
}
