/*
 * Draws the text-mode controls and changes their state from keys and clicks. Drawing goes through
 * a painter that cuts text to its clip, and PutAt turns a position within a view into a screen
 * position and cuts to the view's frame. HandleKey returns false for a key the control does not
 * use, which leaves it to the caller. The scrolling controls share a top line between drawing and
 * clicking, so a click refers to the rows as they were last drawn. Lines of text are separated by
 * a carriage return.
 */
#include "console/CTermView.h"

#include <algorithm>
#include <cctype>

void CPainter::Fill(const SRect& r, uint8_t attr) {
    if (r.w <= 0) return;
    std::string blanks(static_cast<size_t>(r.w), ' ');
    for (int y = r.y; y < r.y + r.h; ++y) Put(r.x, y, blanks, attr);
}

CBufferPainter::CBufferPainter(int width, int height)
    : width_(width),
      height_(height),
      lines_(static_cast<size_t>(height), std::string(static_cast<size_t>(width), ' ')),
      attrs_(static_cast<size_t>(height), std::vector<uint8_t>(static_cast<size_t>(width), 0)) {
    // The clip starts as the whole buffer, so nothing is cut until a caller narrows it.
    clip = SRect{0, 0, width, height};
}

void CBufferPainter::Put(int x, int y, std::string_view text, uint8_t attr) {
    SRect screen{0, 0, width_, height_};
    for (size_t i = 0; i < text.size(); ++i) {
        int cx = x + static_cast<int>(i);
        // Cells are tested one by one, so text that crosses an edge loses only the part outside.
        // The screen test is needed besides the clip, because a clip larger than the buffer would
        // otherwise index past the lines.
        if (!clip.Contains(cx, y) || !screen.Contains(cx, y)) continue;
        lines_[static_cast<size_t>(y)][static_cast<size_t>(cx)] = text[i];
        attrs_[static_cast<size_t>(y)][static_cast<size_t>(cx)] = attr;
    }
}

std::string CBufferPainter::Line(int y) const {
    if (y < 0 || y >= height_) return {};
    return lines_[static_cast<size_t>(y)];
}

// Each line is searched on its own, so a text that was wrapped over two lines is not found.
bool CBufferPainter::Shows(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

uint8_t CBufferPainter::AttrAt(int x, int y) const {
    // Outside the buffer the answer is 0, the same as for a cell that was never written.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return attrs_[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

// ---------------------------------------------------------------------------------------------

bool CView::IsShown() const { return visible && (!tabs || tabs->current == tabPage); }

// Takes a position relative to the frame and cuts the text on both sides: "abcdef" at x = -2 in a
// frame 3 wide loses "ab" and is then cut to "cde" at column 0. A row outside the frame draws
// nothing.
void CView::PutAt(CPainter& p, int x, int y, std::string_view text, uint8_t attr) const {
    if (y < 0 || y >= frame.h || x >= frame.w) return;
    if (x < 0) {
        if (static_cast<size_t>(-x) >= text.size()) return;
        text.remove_prefix(static_cast<size_t>(-x));
        x = 0;
    }
    text = text.substr(0, static_cast<size_t>(frame.w - x));
    p.Put(p.originX + frame.x + x, p.originY + frame.y + y, text, attr);
}

void CLabel::Draw(CPainter& p, bool) const {
    if (frame.h <= 1 || static_cast<int>(text.size()) <= frame.w) {
        // A right-aligned text longer than the frame gets a negative x, so PutAt cuts its front
        // and the end stays visible: 25 characters in 20 cells start at -5.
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
            // The search looks one character past the width, so a word that ends exactly at the
            // edge stays whole: at width 5, "hello world" finds the blank at 5 and takes "hello".
            // Without a blank the word is cut at the width. A blank at position 0 is not used,
            // since taking nothing would draw an empty row.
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
    // Centres the text: "< OK >" is 6 long, so in 10 cells it starts at 2. A label too long for
    // the frame starts at 0 and is cut at the right.
    int pad = std::max(0, (frame.w - static_cast<int>(shown.size())) / 2);
    uint8_t attr = !enabled    ? kAttrDim
                   : focused   ? kAttrReverse
                   : isDefault ? kAttrBold
                               : kAttrNormal;
    PutAt(p, 0, 0, std::string(static_cast<size_t>(frame.w), ' '), attr);
    PutAt(p, pad, 0, shown, attr);
    if (hotKey && enabled) {
        for (size_t i = 0; i < label.size(); ++i) {
            // Only the label's letter is lowered, so the hot key has to be given in lower case to
            // be underlined. The first match alone is marked.
            if (static_cast<char>(std::tolower(static_cast<unsigned char>(label[i]))) == hotKey) {
                // The offset of 2 skips the bracket and the blank before the label.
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
    // Focus reverses the mark alone; the label keeps its plain look and starts at column 4.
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
    // The callback runs after the state has changed, so it can read the new value; a disabled box
    // never calls it.
    if (onChange) onChange();
}

void CRadioButton::Choose() {
    // Writing the shared number is what moves the choice, so no other button has to be told. A
    // button that is already on returns early, and onChange runs only for a real change.
    if (!enabled || On()) return;
    *group = value;
    if (onChange) onChange();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The editing keys both text fields share: the cursor left and right, deleting on either side
// of it, and typing a character (taken only while the text is shorter than `max`). Returns
// whether the key was one of them.
bool SharedEditKey(std::string& text, size_t& cursor, const SKey& key, size_t max) {
    switch (key.code) {
        case kKeyLeft:
            if (cursor > 0) --cursor;
            return true;
        case kKeyRight:
            if (cursor < text.size()) ++cursor;
            return true;
        case kKeyBackspace:
            // The cursor steps back first and the character now under it goes: in "abc" with the
            // cursor at 2, "b" is erased and the cursor ends at 1.
            if (cursor > 0) text.erase(--cursor, 1);
            return true;
        case kKeyDelete:
            if (cursor < text.size()) text.erase(cursor, 1);
            return true;
        default:
            break;
    }
    // Alt combinations, control codes and codes above 255 are not text; returning false lets the
    // caller use them for something else.
    if (key.alt || key.code < 32 || key.code > 255 || key.code == 127) return false;
    // At the limit nothing is inserted, yet the key still counts as used, so a typed letter cannot
    // go on to act elsewhere.
    if (text.size() < max) text.insert(cursor++, 1, static_cast<char>(key.code));
    return true;
}

}  // namespace

// Cuts the text to the field's limit and puts the cursor behind it, which keeps the cursor within
// the text.
void CLineEdit::SetText(std::string_view text) {
    text_.assign(text.substr(0, maxLength));
    cursor_ = text_.size();
}

void CLineEdit::Draw(CPainter& p, bool focused) const {
    uint8_t attr = enabled ? kAttrUnderline : kAttrDim;
    std::string shown = masked ? std::string(text_.size(), '*') : text_;
    // Scroll so that the cursor stays inside the frame.
    size_t width = static_cast<size_t>(std::max(1, frame.w));
    // With a width of 10 and the cursor at 10, the first character shown is 1 and the cursor
    // stands in the last cell, 9. One cell is thus kept for a cursor behind the text.
    size_t first = cursor_ >= width ? cursor_ - width + 1 : 0;
    std::string part = shown.substr(std::min(first, shown.size()), width);
    // Blanks up to the full width let the underline show the whole field, even an empty one.
    part.resize(width, ' ');
    PutAt(p, 0, 0, part, focused ? static_cast<uint8_t>(attr | kAttrReverse) : attr);
    if (focused)
        p.SetCursor(p.originX + frame.x + static_cast<int>(cursor_ - first), p.originY + frame.y);
}

bool CLineEdit::HandleKey(const SKey& key) {
    if (!enabled) return false;
    switch (key.code) {
        case kKeyHome:
        case kKeyCtrlA:
            cursor_ = 0;
            return true;
        case kKeyEnd:
            cursor_ = text_.size();
            return true;
        default:
            // A full field swallows the character.
            return SharedEditKey(text_, cursor_, key, maxLength);
    }
}

bool CLineEdit::HandleClick(const SClick& click) {
    cursor_ = std::min(text_.size(), static_cast<size_t>(std::max(0, click.x)));
    return true;
}

// ---------------------------------------------------------------------------------------------

void CTextArea::SetText(std::string_view text) {
    text_.assign(text);
    cursor_ = text_.size();
}

std::pair<size_t, size_t> CTextArea::CursorLine() const {
    size_t line = 0;
    size_t start = 0;
    for (size_t i = 0; i < cursor_; ++i)
        if (text_[i] == '\r') {
            ++line;
            start = i + 1;
        }
    return {line, cursor_ - start};
}

void CTextArea::MoveToLine(size_t line, size_t column) {
    size_t start = 0;
    for (size_t l = 0; l < line; ++l) {
        size_t cr = text_.find('\r', start);
        if (cr == std::string::npos) return;  // no such line: stay
        start = cr + 1;
    }
    size_t end = text_.find('\r', start);
    if (end == std::string::npos) end = text_.size();
    // A column past the line's end stops at the end: moving to column 3 of "ab" puts the cursor at
    // 2, never into the next line.
    cursor_ = std::min(start + column, end);
}

void CTextArea::Draw(CPainter& p, bool focused) const {
    auto [line, column] = CursorLine();
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    if (line < top_) top_ = line;
    if (line >= top_ + height) top_ = line - height + 1;
    uint8_t attr = enabled ? kAttrNormal : kAttrDim;
    size_t start = 0;
    // The test includes start equal to the size, so the empty line after a final separator is
    // drawn too. After the last line, start is one past the size and the loop ends.
    for (size_t l = 0; start <= text_.size() && l < top_ + height; ++l) {
        size_t end = text_.find('\r', start);
        if (end == std::string::npos) end = text_.size();
        if (l >= top_) {
            std::string row = text_.substr(start, end - start);
            row.resize(static_cast<size_t>(std::max(0, frame.w)), ' ');
            PutAt(p, 0, static_cast<int>(l - top_), row, attr);
        }
        start = end + 1;
    }
    if (focused)
        p.SetCursor(p.originX + frame.x +
                        static_cast<int>(std::min<size_t>(
                            column, static_cast<size_t>(std::max(0, frame.w - 1)))),
                    p.originY + frame.y + static_cast<int>(line - top_));
}

bool CTextArea::HandleKey(const SKey& key) {
    if (!enabled) return false;
    // The column is taken from the cursor anew at each key, so going up or down through a short
    // line loses the wider column.
    auto [line, column] = CursorLine();
    switch (key.code) {
        case kKeyUp:
            if (line > 0) MoveToLine(line - 1, column);
            return true;
        case kKeyDown:
            MoveToLine(line + 1, column);
            return true;
        case kKeyHome:
        case kKeyCtrlA:
            MoveToLine(line, 0);
            return true;
        case kKeyEnd:
            // A column beyond any real line, which MoveToLine cuts to the line's end; it is halved
            // so that adding the line's start cannot overflow.
            MoveToLine(line, std::string::npos / 2);
            return true;
        case kKeyLineFeed:
            text_.insert(cursor_++, 1, '\r');
            return true;
        case kKeyEnter:
            // Plain Enter is not used here and goes back to the caller; with Alt it starts a new
            // line, as a line feed does.
            if (!key.alt) return false;
            text_.insert(cursor_++, 1, '\r');
            return true;
        default:
            return SharedEditKey(text_, cursor_, key, std::string::npos);
    }
}

bool CTextArea::HandleClick(const SClick& click) {
    MoveToLine(top_ + static_cast<size_t>(std::max(0, click.y)),
               static_cast<size_t>(std::max(0, click.x)));
    return true;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string_view> CTextView::Lines() const {
    // The lines are views into the text and hold only until it changes, so callers fetch them
    // again each time. A final separator adds no empty line here.
    std::vector<std::string_view> lines;
    std::string_view rest = *text_;
    while (!rest.empty()) {
        size_t cr = rest.find('\r');
        if (cr == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, cr));
        rest.remove_prefix(cr + 1);
    }
    return lines;
}

void CTextView::Draw(CPainter& p, bool focused) const {
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    std::vector<std::string_view> lines;
    size_t top = 0;  // the number of the first line in `lines`
    if (follow_ && anchor_ < 0) {
        // The usual case, drawn many times a second while lines arrive: only the last lines
        // are looked at, from the end of the text.
        std::string_view rest = *text_;
        size_t total =
            rest.empty() ? 0 : 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\r'));
        // Lines are gathered from the end backwards until the frame is full: "a\rb\rc" at height 2
        // gives "c", "b", which the reversal puts in order, and the top is 3 - 2 = 1.
        while (!rest.empty() && lines.size() < height) {
            size_t cr = rest.rfind('\r');
            if (cr == std::string_view::npos) {
                lines.push_back(rest);
                break;
            }
            lines.push_back(rest.substr(cr + 1));
            rest = rest.substr(0, cr);
        }
        std::reverse(lines.begin(), lines.end());
        top = total - lines.size();
    } else {
        std::vector<std::string_view> all = Lines();
        // While following, the top is counted from the end: 30 lines in 10 rows start at 20.
        // Otherwise the kept top is used, held to the number of lines so that a shorter text draws
        // nothing instead of reading past it.
        top =
            follow_ ? (all.size() > height ? all.size() - height : 0) : std::min(top_, all.size());
        for (size_t i = top; i < all.size() && i < top + height; ++i) lines.push_back(all[i]);
    }
    // The selection may run upwards or downwards from the anchor, so its ends are put in order
    // first.
    long lo = std::min(anchor_, cursorLine_);
    long hi = std::max(anchor_, cursorLine_);
    for (size_t i = 0; i < lines.size(); ++i) {
        auto index = static_cast<long>(top + i);
        bool selected = anchor_ >= 0 && index >= lo && index <= hi;
        std::string row(lines[i]);
        // Padding carries the highlight to the frame's right edge, whatever the line's length.
        if (selected) row.resize(static_cast<size_t>(std::max(0, frame.w)), ' ');
        PutAt(p, 0, static_cast<int>(i), row, selected ? kAttrReverse : kAttrNormal);
    }
    if (focused && lines.empty()) p.SetCursor(p.originX + frame.x, p.originY + frame.y);
}

void CTextView::ScrollBy(long delta) {
    std::vector<std::string_view> lines = Lines();
    const auto height = static_cast<long>(std::max(1, frame.h));
    long maxTop = std::max(0L, static_cast<long>(lines.size()) - height);
    // While following, top_ is out of date, so the scroll starts from the last screenful. With 30
    // lines in 10 rows, one step up gives 19 and stops following; one step down gives 20 again.
    long top = follow_ ? maxTop : static_cast<long>(top_);
    top = std::clamp(top + delta, 0L, maxTop);
    top_ = static_cast<size_t>(top);
    // Reaching the end turns following back on, so new lines are shown as they arrive.
    follow_ = top == maxTop;
}

bool CTextView::HandleKey(const SKey& key) {
    // A page is one row less than the frame, so one line stays in sight as a link.
    const int page = std::max(1, frame.h - 1);
    const auto count = static_cast<long>(Lines().size());
    switch (key.code) {
        case kKeyUp:
            ScrollBy(-1);
            return true;
        case kKeyDown:
            ScrollBy(1);
            return true;
        case kKeyPageUp:
            ScrollBy(-page);
            return true;
        case kKeyPageDown:
            ScrollBy(page);
            return true;
        case kKeyHome:
            // Moving by the whole count overshoots, and ScrollBy holds the result to the first
            // line; End does the same towards the last.
            ScrollBy(-count);
            return true;
        case kKeyEnd:
            ScrollBy(count);
            return true;
        case kKeyShiftUp:
        case kKeyShiftDown: {
            if (count == 0) return true;
            // The first Shift-arrow selects the last line of the text, whichever arrow it is;
            // later ones move the free end while the anchor stays.
            if (anchor_ < 0)
                anchor_ = cursorLine_ = count - 1;
            else
                cursorLine_ =
                    std::clamp(cursorLine_ + (key.code == kKeyShiftUp ? -1 : 1), 0L, count - 1);
            return true;
        }
        case kKeyEscape:
            // Escape is used up only when there is a selection to drop; otherwise the caller gets
            // it.
            if (anchor_ < 0) return false;
            anchor_ = cursorLine_ = -1;
            return true;
        case kKeyCopy:
            if (onCopy && anchor_ >= 0) onCopy(SelectedText());
            return true;
        default:
            return false;
    }
}

bool CTextView::HandleClick(const SClick& click) {
    std::vector<std::string_view> lines = Lines();
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    // While following, the top is worked out from the end, since top_ is only current after a
    // scroll.
    size_t top = follow_ ? (lines.size() > height ? lines.size() - height : 0) : top_;
    auto line = static_cast<long>(top) + click.y;
    if (line >= static_cast<long>(lines.size())) return true;
    // Shift keeps the anchor and moves the other end; a plain click starts a new selection of one
    // line. A click below the last line changes nothing.
    if (click.shift && anchor_ >= 0) {
        cursorLine_ = line;
    } else {
        anchor_ = cursorLine_ = line;
    }
    return true;
}

std::string CTextView::SelectedText() const {
    if (anchor_ < 0) return {};
    std::vector<std::string_view> lines = Lines();
    long lo = std::min(anchor_, cursorLine_);
    // The text can be shorter than when the selection was made, so the end is held to the last
    // line; if no selected line remains, the loop copies nothing.
    long hi = std::min<long>(std::max(anchor_, cursorLine_), static_cast<long>(lines.size()) - 1);
    std::string out;
    for (long i = lo; i <= hi; ++i) {
        if (!out.empty()) out.push_back('\r');
        out.append(lines[static_cast<size_t>(i)]);
    }
    return out;
}

// Returns to following the end without a selection. This is needed when the text is cleared,
// because the top, the anchor and the cursor are line numbers and would point at other lines.
void CTextView::Reset() {
    follow_ = true;
    top_ = 0;
    anchor_ = cursorLine_ = -1;
}

// ---------------------------------------------------------------------------------------------

void CTabs::Select(int page) {
    // Choosing the current page again is ignored, so onChange runs only when the page really
    // changes.
    if (page < 0 || page >= static_cast<int>(labels.size()) || page == current) return;
    current = page;
    if (onChange) onChange();
}

void CTabs::Draw(CPainter& p, bool focused) const {
    int x = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        bool on = static_cast<int>(i) == current;
        // The brackets take the place of two blanks, so a tab keeps its width and its neighbours
        // do not move when it is chosen.
        std::string shown = on ? "[" + labels[i] + "]" : " " + labels[i] + " ";
        uint8_t attr = on ? (focused ? kAttrReverse : kAttrBold) : kAttrNormal;
        PutAt(p, x, 0, shown, attr);
        x += static_cast<int>(shown.size()) + 1;
    }
}

bool CTabs::HandleKey(const SKey& key) {
    int n = static_cast<int>(labels.size());
    if (key.code == kKeyLeft) {
        // Adding n before the remainder avoids a negative page: with five tabs, left from 0 gives
        // (0 + 5 - 1) % 5 = 4.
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
        // These widths must match those in Draw: the label plus 2, then one blank cell. "General"
        // covers columns 0 to 8 and the next tab starts at 10; a click on column 9 is used up
        // without choosing a page.
        int w = static_cast<int>(labels[i].size()) + 2;
        if (click.x >= x && click.x < x + w) {
            Select(static_cast<int>(i));
            return true;
        }
        x += w + 1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

void CListView::ClickRow(size_t row, int, bool, int) {
    if (row < RowCount()) Select(static_cast<long>(row));
}

// A row outside the list becomes -1, no selection. Selecting the same number again does nothing,
// which is why CMyPermBanList resets selected_ before it selects the row that moved into a deleted
// one's place.
void CListView::Select(long row) {
    if (row < 0 || static_cast<size_t>(row) >= RowCount()) row = -1;
    if (row == selected_) return;
    // The new row is stored before the call, since an override such as the ban list's reads
    // selected_ to fill its fields.
    selected_ = row;
    SelectionChanged();
}

void CListView::Draw(CPainter& p, bool focused) const {
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    const size_t count = RowCount();
    // Every drawing brings the selected row back into view, scrolling no further than needed.
    if (selected_ >= 0) {
        auto sel = static_cast<size_t>(selected_);
        if (sel < top_) top_ = sel;
        if (sel >= top_ + height) top_ = sel - height + 1;
    }
    // After rows were removed, the top moves back to fill the frame: 8 rows in 5 lines with a top
    // of 6 give 3.
    if (top_ > 0 && top_ + height > count) top_ = count > height ? count - height : 0;
    for (size_t i = 0; i < height && top_ + i < count; ++i) {
        bool selected = static_cast<long>(top_ + i) == selected_;
        // The bar is drawn first, since DrawRow writes over it and may not reach the right edge.
        if (selected)
            PutAt(p, 0, static_cast<int>(i),
                  std::string(static_cast<size_t>(std::max(0, frame.w)), ' '),
                  focused ? kAttrReverse : kAttrBold);
        // DrawRow gets screen coordinates, unlike PutAt, so a row that writes to the painter
        // directly must cut itself to the width.
        DrawRow(p, top_ + i, p.originX + frame.x, p.originY + frame.y + static_cast<int>(i),
                frame.w, selected);
    }
}

bool CListView::HandleKey(const SKey& key) {
    const auto count = static_cast<long>(RowCount());
    // An empty list uses no key, and the steps below can count on a last row.
    if (count == 0) return false;
    const long page = std::max(1, frame.h - 1);
    long at = selected_;
    switch (key.code) {
        case kKeyUp:
            // Without a selection, Up starts at the last row and Down at the first; neither wraps
            // at the ends.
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
    // The row is counted from the top of the last drawing and may lie past the end, so ClickRow
    // and its overrides have to check it.
    ClickRow(top_ + static_cast<size_t>(std::max(0, click.y)), click.x, click.alt, click.clicks);
    return true;
}

void CPainter::Box(const SRect& r, uint8_t attr) {
    // Two cells each way are needed for the corners, and a smaller width would make the count of
    // dashes below negative. A width of 5 gives "+---+"; the inside is left as it was.
    if (r.w < 2 || r.h < 2) return;
    std::string edge = "+" + std::string(static_cast<size_t>(r.w - 2), '-') + "+";
    Put(r.x, r.y, edge, attr);
    Put(r.x, r.y + r.h - 1, edge, attr);
    for (int y = r.y + 1; y < r.y + r.h - 1; ++y) {
        Put(r.x, y, "|", attr);
        Put(r.x + r.w - 1, y, "|", attr);
    }
}
