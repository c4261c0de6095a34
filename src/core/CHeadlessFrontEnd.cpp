/*
 * Writes alerts, converted from Mac Roman to UTF-8, and listen failures to one stream, flushing
 * after each so that no line waits in a buffer.
 */
#include "core/CHeadlessFrontEnd.h"

#include "support/UMacRoman.h"

void CHeadlessFrontEnd::Alert(const std::string& title, const std::string& text) {
    std::string line = MacRomanToUtf8(title) + ": " + ReturnsToLineFeeds(MacRomanToUtf8(text));
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
}

void CHeadlessFrontEnd::BindFailed(const SBindFailure& failure) {
    std::fprintf(err_, "corvane-server: %s\n", UListenTexts::HeadlessBindFailure(failure).c_str());
    std::fflush(err_);
}
