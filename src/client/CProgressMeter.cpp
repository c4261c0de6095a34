/*
 * Formats byte counts and names for a terminal and draws a transfer's progress on a single line
 * that is rewritten in place. Begin resets the counters, Queued and Advance update them, and each
 * ends in Draw, which computes everything shown from the stored state. End draws the final state
 * and closes the line, after which a new Begin can start another.
 */
#include "client/CProgressMeter.h"

#include <algorithm>

std::string FormatBytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        // Each unit starts at its full size: 1023 gives "1023 B" and 1536 gives "1.5 KiB".
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    }
    return text;
}

// Returns the name filled or cut to `columns` characters: with 4, "ab" becomes "ab" and two
// spaces, and "abcdef" becomes "abc~".
std::string FitName(const std::string& utf8, size_t columns) {
    // Characters, not bytes: a UTF-8 name is cut between characters and padded by what shows.
    auto starts = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    size_t characters = 0;
    for (char c : utf8) characters += starts(c) ? 1 : 0;
    if (characters <= columns) return utf8 + std::string(columns - characters, ' ');
    std::string cut;
    size_t kept = 0;
    for (char c : utf8) {
        // Only a character's first byte is counted, so its continuation bytes are copied along
        // with it; one column is kept for the "~".
        if (starts(c) && ++kept > columns - 1) break;
        cut += c;
    }
    return cut + "~";
}

void CTerminalProgress::Begin(const std::string& label, uint64_t total, uint64_t already) {
    label_ = label;
    total_ = total;
    already_ = already;
    done_ = 0;
    position_ = 0;
    start_ = Clock::now();
    Draw(true);
}

void CTerminalProgress::Queued(uint32_t position) {
    position_ = position;
    if (position == 0) start_ = Clock::now();  // the rate counts from the real start
    Draw(true);
}

void CTerminalProgress::Advance(uint64_t done) {
    done_ = done;
    Draw(false);
}

void CTerminalProgress::End() {
    // Without a line on the terminal there is nothing to finish, so a second End prints nothing.
    if (!drawn_) return;
    Draw(true);
    std::fputc('\n', out_);
    std::fflush(out_);
    drawn_ = false;
}

void CTerminalProgress::Draw(bool force) {
    auto now = Clock::now();
    // Ordinary updates are drawn at most every 100 ms; forced ones, for a start, a queue change or
    // the end, always are.
    if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    drawn_ = true;
    std::string name = FitName(label_, 24);
    if (position_ > 0) {
        // The carriage return and the erase sequence clear the old line first, so a shorter text
        // leaves no remains.
        std::fprintf(out_, "\r\033[K%s waiting in the server's queue: position %u", name.c_str(),
                     position_);
        std::fflush(out_);
        return;
    }
    uint64_t shown = already_ + done_;
    uint64_t whole = already_ + total_;
    double fraction = whole ? static_cast<double>(shown) / static_cast<double>(whole) : 1.0;
    // The clamp keeps the filled part between 0 and kWidth, so neither length of the bar can turn
    // negative.
    fraction = std::clamp(fraction, 0.0, 1.0);
    constexpr int kWidth = 24;
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    double seconds = std::chrono::duration<double>(now - start_).count();
    // The rate leaves out already_, which this run did not transfer. With 300 bytes already there,
    // 700 to go and 70 done in 7 s, the bar shows 370 of 1000 (8 marks), the rate is 10 B/s and
    // 630 / 10 gives "1:03 left".
    double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0.0;
    auto clock = [](double value) {
        auto secs = static_cast<unsigned long>(value);
        char text[32];
        std::snprintf(text, sizeof text, "%lu:%02lu", secs / 60, secs % 60);
        return std::string(text);
    };
    std::string left = "--:-- left";
    // Testing for completion first also keeps the unsigned total_ - done_ below from wrapping.
    if (done_ >= total_)
        left = "in " + clock(seconds);
    else if (rate > 0)
        left = clock(static_cast<double>(total_ - done_) / rate) + " left";
    std::fprintf(out_, "\r\033[K%s [%s] %3d%% %s/%s %s/s %s", name.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), FormatBytes(shown).c_str(),
                 FormatBytes(whole).c_str(), FormatBytes(static_cast<uint64_t>(rate)).c_str(),
                 left.c_str());
    std::fflush(out_);
}
