#include "console/CTerminal.h"

#include <curses.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "console/CDesktop.h"
#include "support/UMacRoman.h"
#include "support/UMessageQueue.h"

namespace {

// The message the terminal posts to itself when input waits (its own handler only sees it).
constexpr uint32_t kMsgTerminalInput = 0x434F4E53;  // 'CONS'
// Key commands come before network events.
constexpr int16_t kPriorityKeys = 10;
// How long a lone Escape waits for the rest of a key's sequence.
constexpr int kEscapeDelayMs = 25;

int gResizeWrite = -1;

void OnWindowChange(int) {
    if (gResizeWrite >= 0) {
        char byte = 'w';
        [[maybe_unused]] ssize_t n = ::write(gResizeWrite, &byte, 1);
    }
}

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

attr_t CursesAttr(uint8_t attr) {
    attr_t a = A_NORMAL;
    if (attr & kAttrReverse) a |= A_REVERSE;
    if (attr & kAttrBold) a |= A_BOLD;
    if (attr & kAttrDim) a |= A_DIM;
    if (attr & kAttrUnderline) a |= A_UNDERLINE;
    return a;
}

// Draws on ncurses's standard screen.
class CCursesPainter final : public CPainter {
public:
    void Put(int x, int y, std::string_view text, uint8_t attr) override {
        if (y < clip.y || y >= clip.y + clip.h) return;
        int from = std::max(x, clip.x);
        int to = std::min(x + static_cast<int>(text.size()), clip.x + clip.w);
        to = std::min(to, COLS);
        if (from >= to || y < 0 || y >= LINES) return;
        // Cells are written as they are (no text processing by ncurses): one Mac OS Roman byte
        // is one cell. This is most of the cost of a drawing, so it stays a plain loop.
        const attr_t a = CursesAttr(attr);
        const auto n = static_cast<size_t>(to - from);
        cells_.resize(n);
        const std::array<wchar_t, 256>& table = UnicodeTable();
        for (size_t i = 0; i < n; ++i) {
            auto byte = static_cast<unsigned char>(text[static_cast<size_t>(from - x) + i]);
            cchar_t& cell = cells_[i];
            std::memset(&cell, 0, sizeof cell);
            cell.attr = a;
            // Control bytes would move the terminal's cursor: shown as blanks.
            cell.chars[0] = byte < 0x20 || byte == 0x7F ? L' ' : table[byte];
        }
        mvadd_wchnstr(y, from, cells_.data(), static_cast<int>(n));
    }
    void Clear(int, int) override { erase(); }
    void SetCursor(int x, int y) override {
        cursorX = x;
        cursorY = y;
    }
    void Box(const SRect& r, uint8_t attr) override {
        if (r.w < 2 || r.h < 2) return;
        attrset(CursesAttr(attr));
        auto put = [&](int x, int y, const cchar_t* c) {
            if (clip.Contains(x, y) && x >= 0 && y >= 0 && x < COLS && y < LINES)
                mvadd_wch(y, x, c);
        };
        for (int x = r.x + 1; x < r.x + r.w - 1; ++x) {
            put(x, r.y, WACS_HLINE);
            put(x, r.y + r.h - 1, WACS_HLINE);
        }
        for (int y = r.y + 1; y < r.y + r.h - 1; ++y) {
            put(r.x, y, WACS_VLINE);
            put(r.x + r.w - 1, y, WACS_VLINE);
        }
        put(r.x, r.y, WACS_ULCORNER);
        put(r.x + r.w - 1, r.y, WACS_URCORNER);
        put(r.x, r.y + r.h - 1, WACS_LLCORNER);
        put(r.x + r.w - 1, r.y + r.h - 1, WACS_LRCORNER);
    }
    int cursorX = -1;
    int cursorY = -1;

private:
    // Each Mac OS Roman byte's character, made once from the one conversion table.
    static const std::array<wchar_t, 256>& UnicodeTable() {
        static const std::array<wchar_t, 256> table = [] {
            std::array<wchar_t, 256> t{};
            for (int b = 0; b < 256; ++b) {
                std::string utf8 = MacRomanToUtf8(std::string(1, static_cast<char>(b)));
                uint32_t cp = 0;
                auto u = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
                if (utf8.size() == 1)
                    cp = u(0);
                else if (utf8.size() == 2)
                    cp = (u(0) & 0x1Fu) << 6 | (u(1) & 0x3Fu);
                else if (utf8.size() == 3)
                    cp = (u(0) & 0x0Fu) << 12 | (u(1) & 0x3Fu) << 6 | (u(2) & 0x3Fu);
                t[static_cast<size_t>(b)] = cp ? static_cast<wchar_t>(cp) : L'?';
            }
            return t;
        }();
        return table;
    }
    std::vector<cchar_t> cells_;
};

// A typed character (a Unicode code point) as Mac OS Roman; 0 when it has no place there.
int MacRomanKey(wint_t ch) {
    if (ch < 128) return static_cast<int>(ch);
    char utf8[4];
    size_t n;
    if (ch < 0x800) {
        utf8[0] = static_cast<char>(0xC0 | (ch >> 6));
        utf8[1] = static_cast<char>(0x80 | (ch & 0x3F));
        n = 2;
    } else if (ch < 0x10000) {
        utf8[0] = static_cast<char>(0xE0 | (ch >> 12));
        utf8[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        utf8[2] = static_cast<char>(0x80 | (ch & 0x3F));
        n = 3;
    } else {
        return 0;
    }
    std::string roman = Utf8ToMacRoman(std::string_view(utf8, n));
    if (roman.size() != 1 || roman == "?") return 0;
    return static_cast<unsigned char>(roman[0]);
}

// A function key as ours; kKeyNone for the ones we do not use.
int FunctionKey(wint_t code) {
    switch (code) {
        case KEY_UP:
            return kKeyUp;
        case KEY_DOWN:
            return kKeyDown;
        case KEY_LEFT:
            return kKeyLeft;
        case KEY_RIGHT:
            return kKeyRight;
        case KEY_HOME:
            return kKeyHome;
        case KEY_END:
            return kKeyEnd;
        case KEY_PPAGE:
            return kKeyPageUp;
        case KEY_NPAGE:
            return kKeyPageDown;
        case KEY_BTAB:
            return kKeyBackTab;
        case KEY_BACKSPACE:
            return kKeyBackspace;
        case KEY_DC:
            return kKeyDelete;
        case KEY_ENTER:
            return kKeyEnter;
        case KEY_SR:
            return kKeyShiftUp;
        case KEY_SF:
            return kKeyShiftDown;
        default:
            break;
    }
    if (code == static_cast<wint_t>(KEY_F(1))) return kKeyHelp;
    if (code == static_cast<wint_t>(KEY_F(4))) return kKeyCloseWindow;
    if (code == static_cast<wint_t>(KEY_F(6))) return kKeyNextWindow;
    if (code == static_cast<wint_t>(KEY_F(7))) return kKeyMoveWindow;
    if (code == static_cast<wint_t>(KEY_F(8))) return kKeySizeWindow;
    return kKeyNone;
}

int ControlKey(wint_t ch) {
    switch (ch) {
        case 8:
        case 127:
            return kKeyBackspace;
        case 23:
            return kKeyCloseWindow;  // Ctrl-W
        case 25:
            return kKeyCopy;  // Ctrl-Y
        default:
            return static_cast<int>(ch);
    }
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kBase64[(v >> 18) & 63]);
        out.push_back(kBase64[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kBase64[v & 63] : '=');
    }
    return out;
}

}  // namespace

CTerminal::CTerminal(CDesktop& desktop) : desktop_(desktop) {}

CTerminal::~CTerminal() { Stop(); }

bool CTerminal::Start() {
    if (started_) return true;
    if (::pipe2(resizePipe_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    gResizeWrite = resizePipe_[1];
    struct sigaction action {};
    action.sa_handler = OnWindowChange;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);

    set_escdelay(kEscapeDelayMs);
    // newterm, unlike initscr, reports a terminal it cannot use instead of ending the program.
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
        Stop();
        return false;
    }
    set_term(screen_);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // Clicks are told apart here (double clicks, drags), never by ncurses waiting for them.
    mouseinterval(0);
    mousemask(ALL_MOUSE_EVENTS | REPORT_MOUSE_POSITION, nullptr);
    curs_set(0);
    // ncurses would look at the input between the lines of every drawing (a poll and a
    // flush each time) to give way to typing; our drawings are small and input is read by
    // the loop anyway.
    typeahead(-1);
    started_ = true;
    TakeScreenSize();
    UEventLoop::Watch(STDIN_FILENO, kEventRead, this);
    UEventLoop::Watch(resizePipe_[0], kEventRead, this);
    UEventLoop::AddTimeoutSource(this);
    return true;
}

void CTerminal::Stop() {
    if (resizePipe_[0] >= 0) {
        UEventLoop::Unwatch(resizePipe_[0]);
        signal(SIGWINCH, SIG_DFL);
        gResizeWrite = -1;
        ::close(resizePipe_[0]);
        ::close(resizePipe_[1]);
        resizePipe_[0] = resizePipe_[1] = -1;
    }
    if (!started_) return;
    UEventLoop::Unwatch(STDIN_FILENO);
    UEventLoop::RemoveTimeoutSource(this);
    UMessageQueue::RemoveMessages(&CTerminal::DeliverInput, this);
    mousemask(0, nullptr);
    curs_set(1);
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    started_ = false;
}

void CTerminal::TakeScreenSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    desktop_.SetScreenSize(COLS, LINES);
    clearok(curscr, TRUE);
}

void CTerminal::HandleEvents(int fd, uint32_t events) {
    if (fd == resizePipe_[0]) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        TakeScreenSize();
        return;
    }
    if (events & (kEventHangup | kEventError)) {
        // The terminal hung up: its descriptor would report readable for ever with nothing
        // to read. Nothing more is drawn or read.
        UEventLoop::Unwatch(STDIN_FILENO);
        UEventLoop::RemoveTimeoutSource(this);
        if (onLost) onLost();
        return;
    }
    if (inputPosted_) return;
    inputPosted_ = true;
    UMessageQueue::Post(kMsgTerminalInput, nullptr, 0, kPriorityKeys, &CTerminal::DeliverInput,
                        this, nullptr);
}

void CTerminal::DeliverInput(void* context, void*, uint32_t, const uint8_t*, size_t) {
    auto* self = static_cast<CTerminal*>(context);
    self->inputPosted_ = false;
    self->ReadInput();
    self->AfterInput();
}

bool CTerminal::ReadKeyNow(SKey& key) {
    if (!started_) return false;
    for (;;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) return false;
        if (kind == KEY_CODE_YES) {
            // ncurses has taken the new size itself (resizing again would queue another).
            if (ch == KEY_RESIZE) desktop_.SetScreenSize(COLS, LINES);
            if (ch == KEY_MOUSE) {
                MEVENT ev{};
                getmouse(&ev);
            }
            int code = FunctionKey(ch);
            if (code == kKeyNone) continue;
            key = SKey{code, false};
            return true;
        }
        int code = ch < 32 || ch == 127 ? ControlKey(ch) : MacRomanKey(ch);
        if (code == kKeyNone) continue;
        key = SKey{code, false};
        return true;
    }
}

void CTerminal::PutBack(const SKey& key) {
    hasPutBack_ = true;
    putBackCode_ = key.code;
    putBackAlt_ = key.alt;
    HandleEvents(STDIN_FILENO, kEventRead);
}

void CTerminal::ReadInput() {
    if (!started_) return;
    if (hasPutBack_) {
        hasPutBack_ = false;
        desktop_.HandleKey(SKey{putBackCode_, putBackAlt_});
    }
    // Keys are taken one at a time: a key may open a dialog that runs the loop, and the keys
    // after it are then read by the dialog's own rounds.
    for (int budget = 256; budget-- > 0;) {
        wint_t ch = 0;
        int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) return;
        if (kind == KEY_CODE_YES) {
            if (ch == KEY_RESIZE) {
                // ncurses has taken the new size itself (resizing again would queue another).
                desktop_.SetScreenSize(COLS, LINES);
                continue;
            }
            if (ch == KEY_MOUSE) {
                MEVENT ev{};
                if (getmouse(&ev) != OK) continue;
                SMouseEvent m;
                m.x = ev.x;
                m.y = ev.y;
                m.alt = ev.bstate & BUTTON_ALT;
                m.shift = ev.bstate & BUTTON_SHIFT;
                m.timeMs = NowMs();
                if (ev.bstate & (BUTTON1_PRESSED | BUTTON1_CLICKED)) {
                    m.kind = SMouseEvent::kPress;
                    desktop_.HandleMouse(m);
                }
                if (ev.bstate & (BUTTON1_RELEASED | BUTTON1_CLICKED)) {
                    m.kind = SMouseEvent::kRelease;
                    desktop_.HandleMouse(m);
                } else if (ev.bstate & BUTTON4_PRESSED) {
                    m.kind = SMouseEvent::kWheelUp;
                    desktop_.HandleMouse(m);
                } else if (ev.bstate & BUTTON5_PRESSED) {
                    m.kind = SMouseEvent::kWheelDown;
                    desktop_.HandleMouse(m);
                } else if (ev.bstate & REPORT_MOUSE_POSITION) {
                    m.kind = SMouseEvent::kMotion;
                    desktop_.HandleMouse(m);
                }
                continue;
            }
            int code = FunctionKey(ch);
            if (code != kKeyNone) desktop_.HandleKey(SKey{code, false});
            continue;
        }
        if (ch == 27) {
            // Escape alone, or Alt with the key that follows at once.
            wint_t next = 0;
            int nextKind = wget_wch(stdscr, &next);
            if (nextKind == ERR) {
                desktop_.HandleKey(SKey{kKeyEscape, false});
            } else if (nextKind == KEY_CODE_YES) {
                int code = FunctionKey(next);
                if (code != kKeyNone) desktop_.HandleKey(SKey{code, true});
            } else {
                int code = next < 32 || next == 127 ? ControlKey(next) : MacRomanKey(next);
                if (code != 0) desktop_.HandleKey(SKey{code, true});
            }
            continue;
        }
        int code = ch < 32 || ch == 127 ? ControlKey(ch) : MacRomanKey(ch);
        if (code != 0) desktop_.HandleKey(SKey{code, false});
    }
    // More than a burst waits: the rest in the next message, after the network's turn.
    HandleEvents(STDIN_FILENO, kEventRead);
}

void CTerminal::AfterInput() {
    // What the operator did shows at once; only the server's own changes wait for a frame.
    if (started_ && desktop_.NeedsDraw()) Draw();
}

int64_t CTerminal::MillisecondsUntilDue() const {
    if (!started_ || !desktop_.NeedsDraw()) return -1;
    uint64_t now = NowMs();
    uint64_t due = lastDrawMs_ + kFrameMs;
    return now >= due ? 0 : static_cast<int64_t>(due - now);
}

void CTerminal::ProcessDue() {
    if (MillisecondsUntilDue() == 0) Draw();
}

void CTerminal::DrawNow() {
    if (started_ && desktop_.NeedsDraw()) Draw();
}

void CTerminal::Draw() {
    CCursesPainter painter;
    desktop_.Draw(painter);
    desktop_.Drawn();
    const bool cursorShown = painter.cursorX >= 0;
    if (cursorShown) move(painter.cursorY, painter.cursorX);
    if (cursorShown != cursorShown_) curs_set(cursorShown ? 1 : 0);
    cursorShown_ = cursorShown;
    refresh();
    lastDrawMs_ = NowMs();
    ++drawCount_;
}

void CTerminal::Beep() {
    if (!started_) return;
    beep();
}

void CTerminal::Copy(const std::string& macRoman) {
    if (!started_) return;
    std::string seq = "\x1b]52;c;" + Base64(ReturnsToLineFeeds(MacRomanToUtf8(macRoman))) + "\x07";
    refresh();
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, seq.data(), seq.size());
}
