// The front end of a server without a console: alerts and error boxes on stderr as UTF-8
// lines, no windows, no sound, no quit dialog (a quit is immediate). Log lines go to stdout
// through the log's stream sink.
#pragma once

#include <cstdio>

#include "core/CFrontEnd.h"

class CHeadlessFrontEnd final : public CFrontEnd {
public:
    explicit CHeadlessFrontEnd(std::FILE* err = stderr) : err_(err) {}
    void Alert(const std::string& title, const std::string& text) override;
    // "corvane-server: Cannot listen on ...: <the system's reason>. Choose another port with:
    // corvane-admin prefs set port N ..." on stderr: no options window to send anyone to.
    void BindFailed(const SBindFailure& failure) override;

private:
    std::FILE* err_;
};
