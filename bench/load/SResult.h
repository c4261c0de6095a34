// What one client count of a run measured, phase by phase, for its report and the tables at
// the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace load {

struct SResult {
    int n = 0;
    bool ran = false;
    std::string note;
    // Phase 1
    int loggedIn = 0;
    double loginSeconds = 0;
    double connectionsPerSecond = 0;
    long rssBeforeKb = 0, rssAfterKb = 0;
    double cpuLogins = 0;
    std::vector<double> perClientUs;
    // Phase 2
    std::vector<double> joinUs, leaveUs, loginReplyUs, afterReplyUs, cpuPerRoundMs;
    // Phase 3
    int linesSent = 0, linesComplete = 0;
    std::vector<double> chatUs;
    double cpuChat = 0;
    double cpuPerDeliveryUs = 0;
    double offeredPerSecond = 0, achievedPerSecond = 0, serverShare = 0, toolShare = 0;
    int senders = 0, extraSenders = 0;
    int inFlight = 0;  // the closed-loop chat's lines in flight per sender (0: paced)
    // Phase 4
    long slowRssBeforeKb = 0, slowRssPeakKb = 0, slowRssAfterKb = 0;
    bool slowLogged = false;
    bool slowClosed = false;
    uint64_t slowDrained = 0;
    int slowRequests = 0;
    // Idle hold
    double holdSeconds = 0, holdCpu = 0;
    uint64_t awayNotices = 0, awayExpected = 0;
    long holdRssPeakKb = 0;
    std::vector<double> probeUs;
    int lateLoggedIn = 0, pingsSent = 0, pingsAnswered = 0;
};

}  // namespace load
