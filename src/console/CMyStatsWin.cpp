/*
 * Lays out nine label and value pairs, then rewrites a value's text only when its number differs
 * from the one last shown.
 */
#include "console/CMyStatsWin.h"

namespace {
constexpr int kWidth = 40;
// Rows 0-3, a gap, rows 4-7, a gap, "Since:".
constexpr int kRowY[9] = {0, 1, 2, 3, 5, 6, 7, 8, 10};
}  // namespace

CMyStatsWin::CMyStatsWin(const std::string& since)
    : CTermWindow("Statistics", SRect{19, 14, kWidth, 13}) {
    for (size_t i = 0; i < 9; ++i) {
        Make<CLabel>(SRect{1, kRowY[i], 23, 1}, kLabels[i]);
        values_[i] =
            Make<CLabel>(SRect{16, kRowY[i], kWidth - 4 - 16, 1}, i < 8 ? "0" : since, true);
    }
}

int CMyStatsWin::Update(const SStatistics& numbers) {
    int rewritten = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The kept numbers start at zero, matching the "0" texts, so a first update of zeros
        // rewrites nothing.
        if (numbers[i] == shown_[i]) continue;
        shown_[i] = numbers[i];
        values_[i]->text = std::to_string(numbers[i]);
        ++rewritten;
    }
    return rewritten;
}
