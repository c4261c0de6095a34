/*
 * Stacks six buttons that pass a command number to the callback, pairing kButtons with kCommands
 * by index, so both must keep the same order: "Broadcast", second in its table, sends 100, the
 * second command.
 */
#include "console/CMyToolsWin.h"

namespace {
struct SToolButton {
    const char* label;
    char hotKey;
};
constexpr SToolButton kButtons[6] = {{"Options", 'o'}, {"Broadcast", 'b'},  {"Reload", 'r'},
                                     {"Log", 'l'},     {"Statistics", 's'}, {"Quit", 'q'}};
constexpr int kWidth = 18;
}  // namespace

CMyToolsWin::CMyToolsWin(const std::function<void(int)>& command)
    : CTermWindow("Corvane Server", SRect{0, 0, kWidth, 2 + 6}) {
    closable = false;
    for (size_t i = 0; i < 6; ++i) {
        int number = kCommands[i];
        buttons_[i] = Make<CButton>(
            SRect{0, static_cast<int>(i), kWidth - 2, 1}, kButtons[i].label,
            [command, number] { command(number); }, kButtons[i].hotKey);
    }
    FixFocus();
}
