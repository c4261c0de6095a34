// The event log: every event becomes one line of the log window, "\r%#-21.21s %#-20.20s %#s"
// (date and time, subject, message), handed to the installed CLogSink.
//
// Three ways to log, each taking a UText::Format format and its arguments; the message is cut
// to 255 characters:
//   LogForClient(client, ...)          subject: the client's nickname, or its address when the
//                                      nickname is empty; no client: no subject
//   LogForConnection(address, ...)     subject: the connection's address; none: no subject
//   LogMessage(...)                    no subject (server-wide events)
// The date and time come from Clock() (LogLine also takes a clock). Single thread: the sink is
// called before the function returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/SNetAddress.h"
#include "persistence/CLogSink.h"
#include "support/UClock.h"
#include "support/UText.h"

// A client as the log sees it: the core builds one from its client record.
// The views must stay valid for the call they are passed to.
struct SLogClient {
    uint32_t address = 0;       // IPv4 as a big-endian number: a.b.c.d is a << 24 | b << 16 ...
    std::string_view nickname;  // shown as the subject (at most 31)
    std::string_view login;     // the stored login (at most 31), for the log files
};

namespace ULog {

inline constexpr size_t kMessageMax = 255;
inline constexpr size_t kLineMax = 255;
inline constexpr size_t kDateTimeMax = 127;

// The sink that receives every line; nullptr (the start) drops them. The sink is not owned.
void SetSink(CLogSink* sink);
CLogSink* Sink();

// The local date in the locale's short form, a space, the local time with seconds ("%x %X"),
// as Mac OS Roman, at most kDateTimeMax characters. The window and the log files share it.
std::string DateTimeText(const CClock& clock);

// "a.b.c.d" (the one formatter, in net/).
using UNetAddress::AddressText;

// The subject of a client: its nickname, or its address when the nickname is empty.
std::string ClientSubject(const SLogClient& client);

// The window line for the three columns (at most kLineMax bytes, beginning with "\r").
std::string WindowLine(std::string_view dateTime, std::string_view subject,
                       std::string_view message);

// The local date and time in ISO 8601 with the zone's offset, "2027-01-04T07:30:05+01:00"
// (always 25 characters): the headless output's date column, which a log collector can read
// whatever the locale.
std::string IsoDateTimeText(const CClock& clock);

// Builds the line with the date and time of `clock` (Clock() when not given) and hands it to
// the installed sink.
void LogLine(const CClock& clock, std::string_view subject, std::string_view message);
inline void LogLine(std::string_view subject, std::string_view message) {
    LogLine(Clock(), subject, message);
}

template <typename... Args>
void LogMessage(const char* format, const Args&... args) {
    LogLine({}, UText::FormatString(kMessageMax, format, args...));
}

template <typename... Args>
void LogForClient(const SLogClient* client, const char* format, const Args&... args) {
    std::string subject = client ? ClientSubject(*client) : std::string();
    LogLine(subject, UText::FormatString(kMessageMax, format, args...));
}

template <typename... Args>
void LogForClient(const SLogClient& client, const char* format, const Args&... args) {
    LogForClient(&client, format, args...);
}

template <typename... Args>
void LogForConnection(std::optional<uint32_t> address, const char* format, const Args&... args) {
    std::string subject = address ? AddressText(*address) : std::string();
    LogLine(subject, UText::FormatString(kMessageMax, format, args...));
}

}  // namespace ULog

using ULog::LogForClient;
using ULog::LogForConnection;
using ULog::LogMessage;
