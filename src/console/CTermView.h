// The console's widget layer: views that hold their own state (texts, check marks, the row
// selected) and draw themselves through a CPainter. Nothing here touches the terminal: the
// terminal (CTerminal) feeds keys and clicks in and hands out a painter, and tests drive the
// same objects with no terminal at all.
//
// Coordinates are character cells. A view's frame is relative to its window's content area
// (inside the border). Texts are Mac OS Roman, one byte per cell; the painter converts them to
// UTF-8 for the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct SRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool Contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
    bool operator==(const SRect&) const = default;
};

// Keys: a typed character is its Mac OS Roman byte (32..255); the rest are these codes.
enum EKey : int {
    kKeyNone = 0,
    kKeyCtrlA = 1,
    kKeyTab = 9,
    kKeyLineFeed = 10,  // Ctrl-J: a line break inside a multi-line field
    kKeyEnter = 13,
    kKeyEscape = 27,
    kKeyBackspace = 0x1000,
    kKeyDelete,
    kKeyUp,
    kKeyDown,
    kKeyLeft,
    kKeyRight,
    kKeyHome,
    kKeyEnd,
    kKeyPageUp,
    kKeyPageDown,
    kKeyBackTab,  // Shift-Tab
    kKeyShiftUp,  // extends a text selection
    kKeyShiftDown,
    kKeyNextWindow,   // F6
    kKeyMoveWindow,   // F7: arrows then move the front window, Enter or Esc end it
    kKeySizeWindow,   // F8: arrows then size a resizable window
    kKeyCloseWindow,  // F4 or Ctrl-W: the front window's close box
    kKeyCopy,         // Ctrl-Y: copy the selection of a text view
    kKeyHelp,         // F1: the line of keys at the bottom of the screen, on or off
};

struct SKey {
    int code = kKeyNone;
    bool alt = false;
};

struct SClick {
    int x = 0;  // relative to the view's frame
    int y = 0;
    bool alt = false;
    bool shift = false;
    int clicks = 1;  // 2: the second click of a double click
};

// Display attributes the painter understands.
enum EAttr : uint8_t {
    kAttrNormal = 0,
    kAttrReverse = 1,    // focus, selection
    kAttrBold = 2,       // titles, the default button
    kAttrDim = 4,        // disabled controls
    kAttrUnderline = 8,  // hot keys
};

// Where views draw. Positions are absolute screen cells; the painter clips to its clip rect.
class CPainter {
public:
    virtual ~CPainter() = default;
    // Mac OS Roman text at (x, y), cut at the clip rect.
    virtual void Put(int x, int y, std::string_view text, uint8_t attr = kAttrNormal) = 0;
    // Where the terminal's cursor should stand (a text field being typed in).
    virtual void SetCursor(int, int) {}
    // A frame of lines around r (the default draws it with ASCII characters).
    virtual void Box(const SRect& r, uint8_t attr = kAttrNormal);
    void Fill(const SRect& r, uint8_t attr = kAttrNormal);
    // Blanks the whole screen of width x height cells (the default fills it).
    virtual void Clear(int width, int height) { Fill(SRect{0, 0, width, height}); }
    // Drawing of a window's content: origin and clip.
    int originX = 0;
    int originY = 0;
    SRect clip{0, 0, 10000, 10000};
};

// A painter that keeps a grid of characters: tests read what would be on screen.
class CBufferPainter final : public CPainter {
public:
    CBufferPainter(int width, int height);
    void Put(int x, int y, std::string_view text, uint8_t attr = kAttrNormal) override;
    std::string Line(int y) const;
    // True when `text` stands somewhere on the screen.
    bool Shows(std::string_view text) const;
    uint8_t AttrAt(int x, int y) const;

private:
    int width_;
    int height_;
    std::vector<std::string> lines_;
    std::vector<std::vector<uint8_t>> attrs_;
};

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

class CLabel final : public CView {
public:
    explicit CLabel(std::string shown, bool alignRight = false)
        : text(std::move(shown)), rightAligned(alignRight) {}
    std::string text;
    bool rightAligned;
    // Wraps at the frame's width when the frame is taller than one line.
    void Draw(CPainter& painter, bool focused) const override;
};

class CButton final : public CView {
public:
    // `hotKey`: a lower-case letter that presses the button from the keyboard (0: none).
    CButton(std::string title, std::function<void()> action, char key = 0)
        : label(std::move(title)), hotKey(key), onPress(std::move(action)) {}
    std::string label;
    char hotKey;
    bool isDefault = false;
    std::function<void()> onPress;

    void Press() {
        if (enabled && onPress) onPress();
    }
    bool Focusable() const override { return enabled; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick&) override;
};

// A check box or a radio button: a mark and a label; Space or a click acts on it.
class CChoiceView : public CView {
public:
    explicit CChoiceView(std::string title) : label(std::move(title)) {}
    std::string label;
    std::function<void()> onChange;

    bool Focusable() const override { return enabled; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick&) override;

protected:
    // "[x] ", "(*) " and the like.
    virtual const char* Mark() const = 0;
    // What Space and a click do.
    virtual void Act() = 0;
};

class CCheckBox final : public CChoiceView {
public:
    explicit CCheckBox(std::string title, bool on = false)
        : CChoiceView(std::move(title)), checked(on) {}
    bool checked;

    void Toggle();

protected:
    const char* Mark() const override { return checked ? "[x] " : "[ ] "; }
    void Act() override { Toggle(); }
};

// Radio buttons share an int that holds the value of the one that is on.
class CRadioButton final : public CChoiceView {
public:
    CRadioButton(std::string title, int mine, int* shared)
        : CChoiceView(std::move(title)), value(mine), group(shared) {}
    int value;
    int* group;

    bool On() const { return *group == value; }
    void Choose();

protected:
    const char* Mark() const override { return On() ? "(*) " : "( ) "; }
    void Act() override { Choose(); }
};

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

// The tab strip of a tabbed view. Views name their page with `tabs` and `tabPage`.
class CTabs final : public CView {
public:
    explicit CTabs(std::vector<std::string> titles) : labels(std::move(titles)) {}
    std::vector<std::string> labels;
    int current = 0;
    std::function<void()> onChange;

    void Select(int page);
    bool Focusable() const override { return true; }
    void Draw(CPainter& painter, bool focused) const override;
    bool HandleKey(const SKey& key) override;
    bool HandleClick(const SClick& click) override;
};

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
