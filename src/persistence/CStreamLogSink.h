// The headless front end's log: every line written to a stream (stdout) as one line of UTF-8
// with the same three columns, without the leading carriage return, ended by "\n" and flushed
// at once. Control characters inside the line (a nickname or file name can carry any byte)
// are shown as spaces, so one event is always exactly one output line.
//
// The date column is ISO 8601 with the zone ("2027-01-04T07:30:05+01:00 "), not the locale's
// short date of the window: a journal or a log collector reads it the same in every locale,
// and a date without a year or a zone is no use a month later. The subject and message
// columns are the window's.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "persistence/CLogSink.h"

class CStreamLogSink final : public CLogSink {
public:
    // REQUIRES: out stays open while the sink is in use; it is not closed by the sink.
    explicit CStreamLogSink(std::FILE* out = stdout) : out_(out) {}
    void AddLogLine(std::string_view line) override;
    void AddLogEntry(const CClock& clock, std::string_view subject,
                     std::string_view message) override;

    // The line (Mac OS Roman, "\r" first) for an event at the ISO date and time text.
    static std::string EntryLine(std::string_view isoDateTime, std::string_view subject,
                                 std::string_view message);

    // The text written for a line, "\n" included.
    static std::string OutputLine(std::string_view line);

private:
    std::FILE* out_;
};
