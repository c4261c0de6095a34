/*
 * Draws blanks and frames through Put alone, so a painter that clips there clips these shapes too.
 * The buffer painter keeps characters and attributes in two grids of equal size, which Put writes
 * together. Its readers accept positions off the screen and answer with an empty line or 0.
 */
#include "console/CPainter.h"

#include <algorithm>

void CPainter::Fill(const SRect& r, uint8_t attr) {
    // A negative width would turn into a huge string length; a height of zero or less simply ends
    // the loop at once.
    if (r.w <= 0) return;
    std::string blanks(static_cast<size_t>(r.w), ' ');
    for (int y = r.y; y < r.y + r.h; ++y) Put(r.x, y, blanks, attr);
}

CBufferPainter::CBufferPainter(int width, int height)
    : width_(width),
      height_(height),
      lines_(static_cast<size_t>(height), std::string(static_cast<size_t>(width), ' ')),
      attrs_(static_cast<size_t>(height), std::vector<uint8_t>(static_cast<size_t>(width), 0)) {
    clip = SRect{0, 0, width, height};
}

void CBufferPainter::Put(int x, int y, std::string_view text, uint8_t attr) {
    SRect screen{0, 0, width_, height_};
    for (size_t i = 0; i < text.size(); ++i) {
        int cx = x + static_cast<int>(i);
        // Tested cell by cell, against the screen too because callers can widen clip: "Hello" put
        // at x = -2 leaves "llo" from column 0.
        if (!clip.Contains(cx, y) || !screen.Contains(cx, y)) continue;
        lines_[static_cast<size_t>(y)][static_cast<size_t>(cx)] = text[i];
        attrs_[static_cast<size_t>(y)][static_cast<size_t>(cx)] = attr;
    }
}

std::string CBufferPainter::Line(int y) const {
    if (y < 0 || y >= height_) return {};
    return lines_[static_cast<size_t>(y)];
}

// Searches row by row, so a text wrapped over two rows is not found.
bool CBufferPainter::Shows(std::string_view text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

uint8_t CBufferPainter::AttrAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    return attrs_[static_cast<size_t>(y)][static_cast<size_t>(x)];
}

void CPainter::Box(const SRect& r, uint8_t attr) {
    // Below two cells there is no room for both corners, and r.w - 2 would go negative; a width of
    // 5 gives "+---+".
    if (r.w < 2 || r.h < 2) return;
    std::string edge = "+" + std::string(static_cast<size_t>(r.w - 2), '-') + "+";
    Put(r.x, r.y, edge, attr);
    Put(r.x, r.y + r.h - 1, edge, attr);
    for (int y = r.y + 1; y < r.y + r.h - 1; ++y) {
        Put(r.x, y, "|", attr);
        Put(r.x + r.w - 1, y, "|", attr);
    }
}
