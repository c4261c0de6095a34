// The simple controls: a label, a push button, check boxes and radio buttons.
#pragma once

#include <functional>
#include <string>

#include "console/CView.h"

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
