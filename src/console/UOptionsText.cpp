#include "console/UOptionsText.h"

#include "persistence/UOptionRules.h"

namespace UOptionsText {

std::optional<uint32_t> ParseAddress(std::string_view text) {
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        std::string_view piece = text;
        if (part < 3) {
            size_t dot = text.find('.');
            if (dot == std::string_view::npos || dot < 1 || dot > 3) return std::nullopt;
            piece = text.substr(0, dot);
            text.remove_prefix(dot + 1);
        }
        // Skipping the zeros first means a part is never read as octal: "010" is 10.
        while (!piece.empty() && piece.front() == '0') piece.remove_prefix(1);
        // The whole value is checked, not its 16-bit remainder: "256" and "65792" are both
        // out of range.
        int64_t value = UOptionRules::ReadNumber(piece).value;
        if (value < 0 || value > 255) return std::nullopt;
        address = address << 8 | static_cast<uint32_t>(value);
    }
    return address;
}

}  // namespace UOptionsText
