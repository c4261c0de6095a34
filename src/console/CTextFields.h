// The text views: a single-line field (CLineEdit), a multi-line field (CTextArea) and a
// read-only scrolling text with a selection of whole lines (CTextView).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/CView.h"

// A single-line text field of at most maxLength bytes; a masked field shows "*" for each one.
class CLineEdit final : public CView {
public:
    explicit CLineEdit(size_t maximum, bool hidden = false) : maxLength(maximum), masked(hidden) {}
    size_t maxLength;
    bool masked;

    const std::string& Text() const { return text_; }
    // Cut to maxLength; the cursor goes to the end.
    void SetText(std::string_view text);
    size_t Cursor() const { return cursor_; }

    bool Focusable() const override { return enabled; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;

private:
    std::string text_;
    size_t cursor_ = 0;
};

// A multi-line text field: lines separated by carriage returns, no length limit of its own.
// Return belongs to the dialog's default button; Ctrl-J (or Alt-Return) breaks a line.
class CTextArea final : public CView {
public:
    const std::string& Text() const { return text_; }
    void SetText(std::string_view text);

    bool Focusable() const override { return enabled; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;

private:
    // Line and column of the cursor.
    std::pair<size_t, size_t> CursorLine() const;
    void MoveToLine(size_t line, size_t column);
    std::string text_;
    size_t cursor_ = 0;
    mutable size_t top_ = 0;  // first line shown (kept so the cursor stays in view)
};

// A read-only scrolling text (lines separated by carriage returns, like the log window's).
// The operator scrolls it, selects whole lines (click, Shift-click, Shift-arrows) and copies
// the selection (Ctrl-Y, through the onCopy hook). It follows the end of the text while
// scrolled to the bottom.
class CTextView final : public CView {
public:
    explicit CTextView(const std::string* text) : text_(text) {}
    std::function<void(const std::string&)> onCopy;

    bool Focusable() const override { return true; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;
    // The text of the selected lines, joined by carriage returns (empty: nothing selected).
    std::string SelectedText() const;
    // The text was cleared (the log's 16384 rule): back to the top, nothing selected.
    void Reset();
    // First line shown, or -1 while following the end.
    long TopLine() const { return follow_ ? -1 : static_cast<long>(top_); }

private:
    std::vector<std::string_view> Lines() const;
    void ScrollBy(long delta);
    const std::string* text_;
    bool follow_ = true;
    size_t top_ = 0;
    long anchor_ = -1;  // selected lines: anchor_..cursor_ (either order); -1 none
    long cursorLine_ = -1;
};
