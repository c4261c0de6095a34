/*
 * Shapes the text in OutputLine, which touches no stream, then writes and flushes it in
 * AddLogLine.
 */
#include "persistence/CStreamLogSink.h"

#include "support/UMacRoman.h"

std::string CStreamLogSink::OutputLine(std::string_view line) {
    if (!line.empty() && line.front() == '\r') line.remove_prefix(1);
    std::string text(line);
    // Runs before the newline is added, which it would otherwise turn into a space.
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    std::string out = MacRomanToUtf8(text);
    out.push_back('\n');
    return out;
}

void CStreamLogSink::AddLogLine(std::string_view line) {
    std::string out = OutputLine(line);
    std::fwrite(out.data(), 1, out.size(), out_);
    std::fflush(out_);
}
