// The headless front end's log: every line written to a stream (stdout) as one line of UTF-8
// with the same three columns, without the leading carriage return, ended by "\n" and flushed
// at once. Control characters inside the line (a nickname or file name can carry any byte)
// are shown as spaces, so one event is always exactly one output line.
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

    // The text written for a line, "\n" included.
    static std::string OutputLine(std::string_view line);

private:
    std::FILE* out_;
};
