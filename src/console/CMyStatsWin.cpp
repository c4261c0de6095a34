/*
 * Builds the statistics rows once and afterwards rewrites only values whose number changed. The
 * initial "0" and "0 / 0" match the zeros in shown_, so a first update made of zeros rewrites
 * nothing.
 */
#include "console/CMyStatsWin.h"

namespace {
constexpr int kWidth = 40;
// Rows 0-3, a gap, rows 4-7, a gap, "Since:", the secure port's line.
constexpr int kRowY[10] = {0, 1, 2, 3, 5, 6, 7, 8, 10, 11};
}  // namespace

CMyStatsWin::CMyStatsWin(const std::string& since)
    : CTermWindow("Statistics", SRect{19, 14, kWidth, 14}) {
    for (size_t i = 0; i < 10; ++i) {
        Make<CLabel>(SRect{1, kRowY[i], 23, 1}, kLabels[i]);
        // The value's cells 16 to 35 overlap the label's 1 to 23, but a right-aligned ten-digit
        // number starts only at 26.
        values_[i] = Make<CLabel>(SRect{16, kRowY[i], kWidth - 4 - 16, 1},
                                  i < 8    ? "0"
                                  : i == 8 ? since
                                           : "0 / 0",
                                  true);
    }
}

int CMyStatsWin::Update(const SStatistics& numbers) {
    int rewritten = 0;
    for (size_t i = 0; i < 8; ++i) {
        if (numbers[i] == shown_[i]) continue;
        shown_[i] = numbers[i];
        values_[i]->text = std::to_string(numbers[i]);
        ++rewritten;
    }
    // Row 9 shows two numbers, kept in shown_[8] and shown_[9]; a change in either rewrites the
    // whole text and counts as one.
    if (numbers[kStatSecureConnected] != shown_[8] ||
        numbers[kStatSecureConnections] != shown_[9]) {
        shown_[8] = numbers[kStatSecureConnected];
        shown_[9] = numbers[kStatSecureConnections];
        values_[9]->text = std::to_string(shown_[8]) + " / " + std::to_string(shown_[9]);
        ++rewritten;
    }
    return rewritten;
}
