// What the server says about its listeners: the start line, and a port it cannot bind, told
// with the system's reason (errno's text: "Address already in use" only when it is in use,
// "Permission denied" for a privileged port) and how to choose another.
#pragma once

#include <cstdint>
#include <string>

struct SBindFailure {
    uint32_t address = 0;   // the listen address (host order: a.b.c.d is a << 24 | ...)
    uint16_t port = 0;      // the port that failed
    bool transfer = false;  // the transfer port (the control port + 1), not the control port
    int error = 0;          // errno
};

namespace UListenTexts {

// "Listening on 0.0.0.0:5500 (transfers 5501)".
std::string ListeningLine(uint32_t address, uint16_t port);

// "Cannot listen on 0.0.0.0:5501 (the transfer port of 5500): Address already in use".
std::string BindFailureLine(const SBindFailure& failure);

// Headless: the line and how to change the port from the command line.
std::string HeadlessBindFailure(const SBindFailure& failure);

// The console's alert: the designed text when the port is in use; the same advice (the
// options window's "Server port number") with the system's reason otherwise.
std::string ConsoleBindAlert(const SBindFailure& failure);

}  // namespace UListenTexts
