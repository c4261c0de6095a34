// The console's cells, keys, clicks and display attributes: what the terminal (CTerminal)
// feeds in and what views draw with. Coordinates are character cells.
#pragma once

#include <cstdint>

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
