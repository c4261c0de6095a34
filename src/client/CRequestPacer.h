// CRequestPacer: keeps corvane-client's requests on one connection within the server's request
// flood rule, so that a long run (ls of a big folder, putdir, a batch) slows down instead of
// getting its address banned.
//
// The server counts a client's requests in a window that restarts when more than 60 seconds
// have passed since it began, and bans the address past 120 in one window (its default). The
// pacer holds us to at most kRequestsPerSpan requests in any kSpan: any window the server
// counts lies inside such a span, so it never sees more than that, whatever its phase. The
// time is passed in, so the rule is tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

class CRequestPacer {
public:
    using Clock = std::chrono::steady_clock;
    // A margin below the server's 120 for the requests of the login and of other tools.
    static constexpr size_t kRequestsPerSpan = 110;
    static constexpr std::chrono::seconds kSpan{62};

    explicit CRequestPacer(size_t requestsPerSpan = kRequestsPerSpan) : limit_(requestsPerSpan) {}

    // How long to wait at `now` before the next request may go (zero: at once).
    Clock::duration Delay(Clock::time_point now);
    // A request went at `now`.
    void Sent(Clock::time_point now);

private:
    size_t limit_;
    std::deque<Clock::time_point> sent_;  // the requests of the last kSpan, oldest first
};
