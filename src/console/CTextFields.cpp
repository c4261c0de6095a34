/*
 * Keeps text as a string with carriage returns between lines, and edits, scrolls and selects it by
 * index. The line field and the text area each hold a byte cursor between 0 and the text's length;
 * they handle their own keys first and pass the rest to one shared editing routine. The text view
 * edits nothing: it reads a string through a pointer, splits it into lines afresh as needed, and
 * either follows the end of the text or stays at a fixed top line, with a selection made of whole
 * lines.
 */
#include "console/CTextFields.h"

#include <algorithm>
#include <cctype>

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
            // The cursor steps back first, so the character to its left is erased and the cursor
            // ends where that character was.
            if (cursor > 0) text.erase(--cursor, 1);
            return true;
        case kKeyDelete:
            if (cursor < text.size()) text.erase(cursor, 1);
            return true;
        default:
            break;
    }
    // Declining these codes leaves them to the caller, for instance as hot keys of the window.
    // Bytes 128 to 255 are accepted because they are Mac OS Roman characters.
    if (key.alt || key.code < 32 || key.code > 255 || key.code == 127) return false;
    if (text.size() < max) text.insert(cursor++, 1, static_cast<char>(key.code));
    return true;
}

}  // namespace

void CLineEdit::SetText(std::string_view text) {
    text_.assign(text.substr(0, maxLength));
    cursor_ = text_.size();
}

void CLineEdit::Draw(CPainter& p, bool focused) const {
    uint8_t attr = enabled ? kAttrUnderline : kAttrDim;
    // One star per byte keeps the length, so the scrolling and cursor sums below hold for masked
    // text too.
    std::string shown = masked ? std::string(text_.size(), '*') : text_;
    // Scroll so that the cursor stays inside the frame.
    size_t width = static_cast<size_t>(std::max(1, frame.w));
    // With a width of 10 and the cursor at 12, first is 3 and the cursor lands in column 9, the
    // last cell. A cursor at the end of the text needs a cell of its own, hence the + 1.
    size_t first = cursor_ >= width ? cursor_ - width + 1 : 0;
    std::string part = shown.substr(std::min(first, shown.size()), width);
    // Padding makes the underline or reverse attribute cover the whole field, and not just its
    // text.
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
    cursor_ = std::min(start + column, end);
}

void CTextArea::Draw(CPainter& p, bool focused) const {
    auto [line, column] = CursorLine();
    const auto height = static_cast<size_t>(std::max(1, frame.h));
    if (line < top_) top_ = line;
    if (line >= top_ + height) top_ = line - height + 1;
    uint8_t attr = enabled ? kAttrNormal : kAttrDim;
    size_t start = 0;
    // The test is <= so that empty text, or text ending in a return, still gets its empty last
    // row. After the last line, start is one past the size and the loop ends.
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
    auto [line, column] = CursorLine();
    switch (key.code) {
        case kKeyUp:
            if (line > 0) MoveToLine(line - 1, column);
            return true;
        case kKeyDown:
            // On the last line MoveToLine finds no further return and leaves the cursor alone.
            MoveToLine(line + 1, column);
            return true;
        case kKeyHome:
        case kKeyCtrlA:
            MoveToLine(line, 0);
            return true;
        case kKeyEnd:
            // Half of npos is beyond the end of the line, yet adding the line's start to it does
            // not overflow, so the minimum in MoveToLine picks the line's end.
            MoveToLine(line, std::string::npos / 2);
            return true;
        case kKeyLineFeed:
            text_.insert(cursor_++, 1, '\r');
            return true;
        case kKeyEnter:
            // A plain Return is declined so that the caller may use it; with Alt it breaks the
            // line.
            if (!key.alt) return false;
            text_.insert(cursor_++, 1, '\r');
            return true;
        default:
            return SharedEditKey(text_, cursor_, key, std::string::npos);
    }
}

bool CTextArea::HandleClick(const SClick& click) {
    // The row counts from top_ as the last drawing left it. A click below the last line does not
    // move the cursor.
    MoveToLine(top_ + static_cast<size_t>(std::max(0, click.y)),
               static_cast<size_t>(std::max(0, click.x)));
    return true;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string_view> CTextView::Lines() const {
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
        // For "a\rb\rc" and a height of 2, total is 3; the loop collects "c" and then "b", and top
        // becomes 3 - 2 = 1.
        size_t total =
            rest.empty() ? 0 : 1 + static_cast<size_t>(std::count(rest.begin(), rest.end(), '\r'));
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
        // top_ is limited here because the text may have become shorter since the last scroll.
        top =
            follow_ ? (all.size() > height ? all.size() - height : 0) : std::min(top_, all.size());
        for (size_t i = top; i < all.size() && i < top + height; ++i) lines.push_back(all[i]);
    }
    // The selection can grow upwards or downwards from the anchor, so its ends are put in order
    // first. Both are -1 when nothing is selected, which the anchor test below rules out.
    long lo = std::min(anchor_, cursorLine_);
    long hi = std::max(anchor_, cursorLine_);
    for (size_t i = 0; i < lines.size(); ++i) {
        auto index = static_cast<long>(top + i);
        bool selected = anchor_ >= 0 && index >= lo && index <= hi;
        std::string row(lines[i]);
        // Padding makes the reverse bar span the full width, so a selected empty line shows as
        // well.
        if (selected) row.resize(static_cast<size_t>(std::max(0, frame.w)), ' ');
        PutAt(p, 0, static_cast<int>(i), row, selected ? kAttrReverse : kAttrNormal);
    }
    if (focused && lines.empty()) p.SetCursor(p.originX + frame.x, p.originY + frame.y);
}

void CTextView::ScrollBy(long delta) {
    std::vector<std::string_view> lines = Lines();
    const auto height = static_cast<long>(std::max(1, frame.h));
    long maxTop = std::max(0L, static_cast<long>(lines.size()) - height);
    // While following, top_ is out of date, so scrolling starts from the end. With 50 lines and a
    // height of 10, maxTop is 40: one step up stops following at 39, and one step down again
    // reaches 40 and resumes it. Text that fits the frame keeps following.
    long top = follow_ ? maxTop : static_cast<long>(top_);
    top = std::clamp(top + delta, 0L, maxTop);
    top_ = static_cast<size_t>(top);
    follow_ = top == maxTop;
}

bool CTextView::HandleKey(const SKey& key) {
    // One line less than the frame, so that a line of the old page stays in sight.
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
            ScrollBy(-count);
            // The line count is at least the distance to either end; ScrollBy clamps the excess.
            return true;
        case kKeyEnd:
            ScrollBy(count);
            return true;
        case kKeyShiftUp:
        case kKeyShiftDown: {
            if (count == 0) return true;
            // The first press selects the last line, whichever arrow it was. Later presses move
            // cursorLine_ only, and the anchor stays.
            if (anchor_ < 0)
                anchor_ = cursorLine_ = count - 1;
            else
                cursorLine_ =
                    std::clamp(cursorLine_ + (key.code == kKeyShiftUp ? -1 : 1), 0L, count - 1);
            return true;
        }
        case kKeyEscape:
            // CTermWindow offers Escape to the focused view before pressing its cancel button, so
            // this must return false once there is no selection to drop.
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
    // While following, lines may have arrived since top_ was set, so the top row is worked out
    // from the present count.
    size_t top = follow_ ? (lines.size() > height ? lines.size() - height : 0) : top_;
    auto line = static_cast<long>(top) + click.y;
    if (line >= static_cast<long>(lines.size())) return true;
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
    // The text may have shrunk since the selection was made. If even lo is past the last line, the
    // loop does not run and the result is empty.
    long hi = std::min<long>(std::max(anchor_, cursorLine_), static_cast<long>(lines.size()) - 1);
    std::string out;
    for (long i = lo; i <= hi; ++i) {
        if (!out.empty()) out.push_back('\r');
        out.append(lines[static_cast<size_t>(i)]);
    }
    return out;
}

// The scroll position and the selection are line numbers, which mean nothing for a different text;
// the view goes back to following the end.
void CTextView::Reset() {
    follow_ = true;
    top_ = 0;
    anchor_ = cursorLine_ = -1;
}
