/*
 * Draws the simple controls and turns keys and clicks into their actions. Space and clicks end in
 * Press, Toggle or Choose, and each of these tests enabled itself, so a disabled control ignores
 * input however it arrives. The change callbacks run after the new state is stored, so they can
 * read it.
 */
#include "console/CControls.h"

#include <algorithm>
#include <cctype>

void CLabel::Draw(CPainter& p, bool) const {
    if (frame.h <= 1 || static_cast<int>(text.size()) <= frame.w) {
        int x = rightAligned ? frame.w - static_cast<int>(text.size()) : 0;
        PutAt(p, x, 0, text, enabled ? kAttrNormal : kAttrDim);
        return;
    }
    // Word wrap within the frame.
    std::string_view rest = text;
    int y = 0;
    const auto width = static_cast<size_t>(std::max(1, frame.w));
    while (!rest.empty() && y < frame.h) {
        size_t take = std::min(rest.size(), width);
        if (take < rest.size()) {
            // The search looks one cell past the width, so a word ending exactly at the edge
            // stays: at width 8, "one four five" breaks after "one four", not after "one". A word
            // longer than the line is cut at the width.
            size_t space = rest.substr(0, take + 1).rfind(' ');
            if (space != std::string_view::npos && space > 0) take = space;
        }
        PutAt(p, 0, y++, rest.substr(0, take), enabled ? kAttrNormal : kAttrDim);
        rest.remove_prefix(take);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
}

void CButton::Draw(CPainter& p, bool focused) const {
    std::string shown =
        (isDefault ? "<" : "[") + std::string(" ") + label + " " + (isDefault ? ">" : "]");
    int pad = std::max(0, (frame.w - static_cast<int>(shown.size())) / 2);
    uint8_t attr = !enabled    ? kAttrDim
                   : focused   ? kAttrReverse
                   : isDefault ? kAttrBold
                               : kAttrNormal;
    PutAt(p, 0, 0, std::string(static_cast<size_t>(frame.w), ' '), attr);
    PutAt(p, pad, 0, shown, attr);
    if (hotKey && enabled) {
        for (size_t i = 0; i < label.size(); ++i) {
            if (static_cast<char>(std::tolower(static_cast<unsigned char>(label[i]))) == hotKey) {
                // The drawn text puts a bracket and a space before the label, hence pad + 2. Only
                // the first matching letter is underlined.
                PutAt(p, pad + 2 + static_cast<int>(i), 0, label.substr(i, 1),
                      static_cast<uint8_t>(attr | kAttrUnderline));
                break;
            }
        }
    }
}

bool CButton::HandleKey(const SKey& key) {
    if (key.code == ' ' || key.code == kKeyEnter) {
        Press();
        return true;
    }
    return false;
}

bool CButton::HandleClick(const SClick&) {
    Press();
    return true;
}

void CChoiceView::Draw(CPainter& p, bool focused) const {
    uint8_t attr = !enabled ? kAttrDim : focused ? kAttrReverse : kAttrNormal;
    PutAt(p, 0, 0, Mark(), attr);
    PutAt(p, 4, 0, label, enabled ? kAttrNormal : kAttrDim);
}

bool CChoiceView::HandleKey(const SKey& key) {
    if (key.code != ' ') return false;
    Act();
    return true;
}

bool CChoiceView::HandleClick(const SClick&) {
    Act();
    return true;
}

void CCheckBox::Toggle() {
    if (!enabled) return;
    checked = !checked;
    if (onChange) onChange();
}

void CRadioButton::Choose() {
    // Choosing the button that is already on does not call onChange. Storing the value in the
    // shared int turns the others off.
    if (!enabled || On()) return;
    *group = value;
    if (onChange) onChange();
}
