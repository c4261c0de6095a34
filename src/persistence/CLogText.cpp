/*
 * Collects log lines in one string, wiping it whole rather than trimming old lines.
 */
#include "persistence/CLogText.h"

bool CLogText::Append(std::string_view line) {
    bool cleared = false;
    if (text_.size() > kLogTextLimit) {
        text_.clear();
        cleared = true;
    }
    // Tested after the wipe, so the line that follows one also loses its return.
    if (text_.empty() && !line.empty() && line.front() == '\r') line.remove_prefix(1);
    text_.append(line);
    return cleared;
}
