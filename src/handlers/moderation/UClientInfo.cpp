/*
 * Builds the text describing one client, as a set of functions that keep no state between calls.
 * Text lays out the identity lines and calls Section twice, once for downloads and once for
 * uploads. Section in turn asks PercentDone for the figure on each line.
 */
#include "handlers/moderation/UClientInfo.h"

#include <algorithm>
#include <array>

#include "support/UText.h"

namespace UClientInfo {

// The cap matters because the hundredth is rounded down: with size 199 it is 1, so 150 bytes done
// gives 150, returned as 100. With size 50 the hundredth is 0, and 20 bytes done gives 2000 / 50 =
// 40.
uint32_t PercentDone(const SClientTransfer& transfer) {
    if (!transfer.connected || transfer.size == 0) return 0;
    const uint64_t hundredth = transfer.size / 100;
    const uint64_t percent =
        hundredth != 0 ? transfer.done / hundredth : transfer.done * 100 / transfer.size;
    return static_cast<uint32_t>(std::min<uint64_t>(percent, 100));
}

std::string Section(const std::vector<SClientTransfer>& transfers) {
    if (transfers.empty()) return "None.\r";
    std::array<char, kSectionMax> section;
    size_t used = 0;
    for (const SClientTransfer& transfer : transfers) {
        // Tested before each line, so later transfers are dropped whole. With 32-byte lines, 14
        // leave 63 bytes and a 15th fits; then 31 remain and the loop stops.
        if (kSectionMax - used < kSectionLineRoom) break;
        std::array<char, 16> percent;
        // The formatter is offered one byte less than the array holds, which keeps a place for the
        // percent sign.
        size_t percentLength = UText::FormatNumber(
            percent.data(), percent.size() - 1, static_cast<int32_t>(PercentDone(transfer)), false);
        percent[percentLength++] = '%';
        const std::string size = UText::FormatSizeString(transfer.size, UText::kSizeLessThan1K);
        used += UText::Format(section.data() + used, kSectionMax - used, "%#-21.21s %#-4.4s %#s\r",
                              transfer.name, std::string_view(percent.data(), percentLength), size);
    }
    return std::string(section.data(), used);
}

std::string Text(const std::string& nickname, const std::string& accountName,
                 const std::string& login, const std::string& addressText,
                 const SClientTransfers& transfers) {
    return UText::FormatString(kTextMax,
                               "Nickname:   %#s\rName:       %#s\rAccount:    %#s\rAddress:    "
                               "%#s\r\r----------- Downloads -----------\r\r%s\r------------ "
                               "Uploads ------------\r\r%s",
                               nickname, accountName, login, addressText,
                               Section(transfers.downloads), Section(transfers.uploads));
}

}  // namespace UClientInfo
