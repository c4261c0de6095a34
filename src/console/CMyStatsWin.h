// The statistics window: ten rows, a label at the left and its value right-aligned at the
// right. The first eight values are the numbers of UpdateStatistics; the window keeps the
// number each shows and rewrites only the ones that changed. "Since:" shows when the window
// was made (the server's start); below it the secure port's connections, "now / since start".
#pragma once

#include <array>
#include <string>

#include "console/CTermWindow.h"
#include "core/CFrontEnd.h"

class CMyStatsWin final : public CTermWindow {
public:
    static constexpr const char* kLabels[10] = {
        "Currently Connected:", "Downloads in progress:", "Uploads in progress:",
        "Waiting downloads:",   "Connection Peak:",       "Connection Counter:",
        "Download Counter:",    "Upload Counter:",        "Since:",
        "Secure (TLS):"};

    // `since`: the local date and time at creation.
    explicit CMyStatsWin(const std::string& since);
    // Returns how many values were rewritten.
    int Update(const SStatistics& numbers);
    // What a row's value shows.
    const std::string& Value(size_t row) const { return values_[row]->text; }

private:
    std::array<uint32_t, 10> shown_{};
    std::array<CLabel*, 10> values_{};
};
