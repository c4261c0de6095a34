#include "persistence/ULog.h"

#include <time.h>

#include "support/UMacRoman.h"

namespace ULog {

namespace {
CLogSink* gSink = nullptr;
}

void SetSink(CLogSink* sink) { gSink = sink; }
CLogSink* Sink() { return gSink; }

std::string DateTimeText(const CClock& clock) {
    std::tm local = clock.LocalTime();
    char buf[kDateTimeMax + 1];
    size_t n = std::strftime(buf, sizeof buf, "%x %X", &local);  // 0: too long, left empty
    // The locale's text is UTF-8 in a UTF-8 locale; anything else is taken byte for byte.
    std::string text = TextFileToMacRoman(std::string_view(buf, n));
    if (text.size() > kDateTimeMax) text.resize(kDateTimeMax);
    return text;
}

std::string ClientSubject(const SLogClient& client) {
    return client.nickname.empty() ? AddressText(client.address) : std::string(client.nickname);
}

std::string WindowLine(std::string_view dateTime, std::string_view subject,
                       std::string_view message) {
    // The fixed part takes 1 + 21 + 1 + 20 + 1 = 44 bytes, so a message keeps at most 211 of its
    // 255.
    return UText::FormatString(kLineMax, "\r%#-21.21s %#-20.20s %#s", dateTime, subject, message);
}

std::string IsoDateTimeText(const CClock& clock) {
    std::tm local = clock.LocalTime();
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string text(buf, n);
    // %z gives "+0100"; ISO 8601's extended form, like the rest of the text, has "+01:00".
    if (text.size() == 24) text.insert(22, ":");
    return text;
}

void LogLine(const CClock& clock, std::string_view subject, std::string_view message) {
    if (!gSink) return;
    gSink->AddLogEntry(clock, subject, message);
}

}  // namespace ULog

void CLogSink::AddLogEntry(const CClock& clock, std::string_view subject,
                           std::string_view message) {
    AddLogLine(ULog::WindowLine(ULog::DateTimeText(clock), subject, message));
}
