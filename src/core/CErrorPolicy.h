// CErrorPolicy: what the server does when errors keep reaching its error hook.
//
// Every error is logged. More than kErrorsBeforeReset errors with no connection accepted in
// between mean the server is stuck in a state that keeps failing: it resets (drops every
// client and transfer without notice). More than kResetsBeforeExit resets with no connection
// accepted in between mean a reset does not help: the process ends. An accepted connection
// shows the server works again and clears both counts.
#pragma once

#include <cstdint>

class CErrorPolicy {
public:
    static constexpr uint16_t kErrorsBeforeReset = 100;
    static constexpr uint16_t kResetsBeforeExit = 10;

    // An error reached the hook: true when the server is to reset now.
    bool Error() { return ++errors_ > kErrorsBeforeReset; }
    // A reset begins: false when it is one too many (the process is to end).
    bool Reset() { return ++resets_ <= kResetsBeforeExit; }
    // The reset is done: the errors count from none again.
    void ResetDone() { errors_ = 0; }
    // A connection was accepted.
    void Accepted() { errors_ = resets_ = 0; }

private:
    uint16_t errors_ = 0;
    uint16_t resets_ = 0;
};
