// The text of the log window: every event line appended at the end, the whole text cleared
// once it has grown past kLogTextLimit characters. The console draws it; tests drive it
// without a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "persistence/CLogSink.h"

inline constexpr size_t kLogTextLimit = 16384;

class CLogText {
public:
    // Appends a window line (as a CLogSink receives it). When the text is already longer than
    // kLogTextLimit it is deleted first, so the new line stands alone. The line's leading
    // carriage return is dropped when the text is empty. Returns true when the text was
    // cleared (the view redraws from the top).
    bool Append(std::string_view line);
    void Clear() { text_.clear(); }

    // Mac OS Roman, lines separated by carriage returns.
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// A sink that appends every line to a CLogText it does not own.
// REQUIRES: *text outlives the sink.
class CLogTextSink final : public CLogSink {
public:
    explicit CLogTextSink(CLogText& text) : text_(text) {}
    void AddLogLine(std::string_view line) override { text_.Append(line); }

private:
    CLogText& text_;
};
