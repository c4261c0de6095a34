// CQuitGrace: the polite end a SIGTERM gets (a service manager stopping the server). The
// connected users are told why they lose the server (txShutdownMessage with the quit-message
// setting), and the server waits for them to go, but never longer than kGraceMs: a service
// manager waits only so long before it kills, and a client that ignores the message must not
// hold the stop. Times are milliseconds of the server's uptime clock (a fake one in tests).
//
// A second SIGTERM during the wait, like SIGINT, quits at once.
#pragma once

#include <cstdint>

class CQuitGrace {
public:
    static constexpr uint64_t kGraceMs = 2000;

    void Begin(uint64_t nowMs) {
        waiting_ = true;
        deadline_ = nowMs + kGraceMs;
    }
    bool Waiting() const { return waiting_; }
    // True once the wait is over: the grace has passed.
    bool Due(uint64_t nowMs) const { return waiting_ && nowMs >= deadline_; }

private:
    bool waiting_ = false;
    uint64_t deadline_ = 0;
};
