// Where views draw (CPainter) and a painter into a grid of characters that tests read
// (CBufferPainter). Texts are Mac OS Roman, one byte per cell; the terminal's painter converts
// them to UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/STermTypes.h"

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
