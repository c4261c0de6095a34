// Where the event log's lines go: the front end shows them. The console's log window keeps
// them in a CLogText; the headless front end writes each to stdout (CStreamLogSink).
#pragma once

#include <string_view>

class CClock;

class CLogSink {
public:
    virtual ~CLogSink() = default;
    // One event: the clock it happened by, its subject and message (Mac OS Roman). The
    // default makes the window line (ULog::WindowLine, the locale's date and time) and hands
    // it to AddLogLine; a sink with a date column of its own overrides this.
    virtual void AddLogEntry(const CClock& clock, std::string_view subject,
                             std::string_view message);
    // One event as its window line, Mac OS Roman, at most 255 bytes: a carriage return, the
    // date and time column (21), a space, the subject column (20), a space, the message. The
    // leading carriage return separates the line from the one before; a window whose text is
    // empty drops it.
    virtual void AddLogLine(std::string_view line) = 0;
};
