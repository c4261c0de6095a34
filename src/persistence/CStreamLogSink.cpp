#include "persistence/CStreamLogSink.h"

#include "persistence/ULog.h"
#include "support/UMacRoman.h"
#include "support/UText.h"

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

std::string CStreamLogSink::EntryLine(std::string_view isoDateTime, std::string_view subject,
                                      std::string_view message) {
    // The window's columns with a date column wide enough for the ISO text; the window's cap
    // of the whole line grows by the same few bytes.
    return UText::FormatString(ULog::kLineMax + 8, "\r%#s %#-20.20s %#s", isoDateTime, subject,
                               message);
}

void CStreamLogSink::AddLogEntry(const CClock& clock, std::string_view subject,
                                 std::string_view message) {
    AddLogLine(EntryLine(ULog::IsoDateTimeText(clock), subject, message));
}
