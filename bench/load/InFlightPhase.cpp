/*
 * Runs the closed-loop chat, in which each sender keeps a fixed number of lines on their way and
 * sends another only when an earlier one is complete. The main loop tops up every ready sender,
 * then pumps; the counts of complete lines that this moves forward in load open room for the next
 * pass. Server and tool CPU and deliveries are read at marks, so the steady part can be reported
 * apart from the whole phase.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "load/CPerfRecord.h"
#include "load/Phases.h"

namespace load {

void RunInFlightChat(SRun& run) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    SResult& res = run.res;
    // Never more senders than receivers: 4 asked for with 3 receivers gives 3.
    const int senders = opt.senders == 0 ? load.receivers : std::min(opt.senders, load.receivers);
    const int perSender = opt.inFlightLines;
    const int window = opt.inFlight;
    const int total = senders * perSender;
    load.linesPerSender = perSender;
    load.lines.assign(static_cast<size_t>(total), SLine{});
    load.completeBySender.assign(static_cast<size_t>(senders), 0);
    std::vector<int> sent(static_cast<size_t>(senders), 0);
    auto sendLine = [&](int s) {
        SClient& c = *load.Clients()[static_cast<size_t>(s)];
        // A reference, so the increment at the end is kept in `sent`.
        auto& k = sent[static_cast<size_t>(s)];
        // The same small length as the paced chat's lines, none the same as another.
        char text[64];
        // k is used before it is raised, so numbering starts at 0. A long nickname is cut to fit
        // the buffer, but the tag at the front stays whole and keeps the lines distinct.
        std::snprintf(text, sizeof text, "#%d.%d# load line %d of %s", s, k, k, c.nickname.c_str());
        load.lines[static_cast<size_t>(s) * static_cast<size_t>(perSender) + static_cast<size_t>(k)]
            .sent = NowUs();
        load.SendChat(c, text);
        ++k;
    };

    // Started before the first readings below, which keeps its start-up out of the figures.
    std::optional<CPerfRecord> perf;
    if (!opt.perfFile.empty()) perf.emplace(opt.perfFile, server.Pid());
    const uint64_t deliveries0 = load.deliveries;
    const double cpu0 = server.CpuSeconds();
    const double toolCpu0 = ReadCpuSeconds(::getpid());
    const int64_t start = NowUs();
    // The steady part: from a tenth of all lines complete until the first sender sends its
    // last line (from then on fewer lines are on their way).
    struct SMark {
        int64_t at = 0;
        uint64_t deliveries = 0;
        double cpu = 0, toolCpu = 0;
    } steadyStart, steadyEnd;
    auto mark = [&](SMark& m) {
        m.at = NowUs();
        m.deliveries = load.deliveries;
        m.cpu = server.CpuSeconds();
        m.toolCpu = ReadCpuSeconds(::getpid());
    };
    // Lines of a sender that drops out never complete, so the wait needs this end of 300 s.
    const int64_t limit = start + 300000000;
    while (load.linesComplete < total && Waiting(limit)) {
        for (int s = 0; s < senders; ++s) {
            if (load.Clients()[static_cast<size_t>(s)]->state != EState::kReady) continue;
            // Must stay a reference: sendLine raises the count, and the loop below would not see
            // it in a copy.
            const auto& k = sent[static_cast<size_t>(s)];
            // With a window of 8, 10 lines sent and 3 complete leave 7 on their way, so one more
            // goes out.
            while (k < perSender && k - load.completeBySender[static_cast<size_t>(s)] < window)
                sendLine(s);
            // `at` is 0 until marked, so the first sender to run out sets the end once, and not
            // before the start is set.
            if (k == perSender && steadyEnd.at == 0 && steadyStart.at != 0) mark(steadyEnd);
        }
        if (steadyStart.at == 0 && load.linesComplete >= total / 10) mark(steadyStart);
        load.Pump(1);
    }
    const int64_t end = NowUs();
    if (perf) perf->Stop();
    SMark whole;
    mark(whole);
    // A run too short or cut off before both marks falls back to the whole phase.
    if (steadyStart.at == 0 || steadyEnd.at == 0) {
        steadyStart = {start, deliveries0, cpu0, toolCpu0};
        steadyEnd = whole;
    }
    const double seconds = static_cast<double>(steadyEnd.at - steadyStart.at) / 1e6;
    const double delivered = static_cast<double>(steadyEnd.deliveries - steadyStart.deliveries);
    res.linesSent = 0;
    for (int k : sent) res.linesSent += k;
    res.linesComplete = load.linesComplete;
    // Lines that did not reach everybody have no completion time and are left out of the
    // percentiles.
    for (const auto& l : load.lines)
        if (l.complete) res.chatUs.push_back(static_cast<double>(l.complete - l.sent));
    res.inFlight = window;
    res.senders = senders;
    res.cpuChat = whole.cpu - cpu0;
    res.achievedPerSecond = seconds > 0 ? delivered / seconds : 0;
    // Senders wait for completions, so there is no separate offered rate to report.
    res.offeredPerSecond = res.achievedPerSecond;
    // CPU seconds over elapsed seconds: 3 s of CPU in 4 s is 0.75 of a core.
    res.serverShare = seconds > 0 ? (steadyEnd.cpu - steadyStart.cpu) / seconds : 0;
    res.toolShare = seconds > 0 ? (steadyEnd.toolCpu - steadyStart.toolCpu) / seconds : 0;
    res.cpuPerDeliveryUs = delivered > 0 ? (steadyEnd.cpu - steadyStart.cpu) * 1e6 / delivered : 0;
    const double allDelivered = static_cast<double>(load.deliveries - deliveries0);
    const double allSeconds = static_cast<double>(end - start) / 1e6;
    std::printf(
        "phase 3 (chat, %d senders with %d lines each in flight, %d lines each): %d lines sent, "
        "%d reached all %d: %s\n",
        senders, window, perSender, res.linesSent, res.linesComplete, load.receivers,
        Milliseconds(res.chatUs).c_str());
    std::printf(
        "   steady part: %.3f M deliveries/s (%.0f in %.3f s), server CPU %.3f of a core, %.4f us "
        "per delivery; the tool's CPU %.3f of a core\n",
        res.achievedPerSecond / 1e6, delivered, seconds, res.serverShare, res.cpuPerDeliveryUs,
        res.toolShare);
    std::printf("   whole phase: %.3f M deliveries/s (%.0f in %.3f s), server CPU %.3f s\n",
                allSeconds > 0 ? allDelivered / allSeconds / 1e6 : 0.0, allDelivered, allSeconds,
                res.cpuChat);
    if (load.closedCount > 0)
        std::printf("   %d of the N clients were closed by the server\n", load.closedCount);
    if (perf) std::printf("   perf record: %s\n", perf->Outcome().c_str());
}

}  // namespace load
