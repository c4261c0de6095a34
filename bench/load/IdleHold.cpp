#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "load/LoadWire.h"
#include "load/Phases.h"

namespace load {

// The idle hold: nobody sends anything for --idle-seconds; after 600 s every client is marked
// away and every one of the N hears of every other (N x N notices, which the tool reads as
// they come: a client that stopped reading would be dropped for unsent data). Every
// --probe-seconds a newcomer logs in (connect to user list, timed) and leaves again. After the
// hold 20 newcomers log in and every held client is sent a request it must answer; that
// request ends its idleness, so the server then sends everybody a notice that it is back.
void RunIdleHold(SRun& run) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    SResult& res = run.res;
    const pid_t self = ::getpid();
    const double holdCpu0 = server.CpuSeconds();
    const double holdLoop0 = server.LoopCpuSeconds();
    const double toolCpu0 = ReadCpuSeconds(self);
    const bool peakReset = ResetPeakRss(server.Pid());
    // Away notices before the hold: the logins took more than 600 s, so the first clients
    // went away before the last came in (who see them away in their user list instead).
    const uint64_t awayBefore = load.awayNotices;
    load.awayNotices = 0;
    const int closedBefore = load.closedCount;
    const uint64_t expected = static_cast<uint64_t>(load.receivers) * load.receivers;
    const int64_t h0 = NowUs();
    const int64_t end = h0 + int64_t{opt.idleSeconds} * 1000000;
    // Newcomers come from addresses of their own, after those of the fan-out, the slow reader
    // and the 20 newcomers at the end.
    const int newcomerBase = addresses + kFanOutAddresses + 1;
    const int probeBase = newcomerBase + 20;
    int64_t nextSample = h0;
    int64_t nextReport = h0 + 60000000;
    int64_t nextProbe = opt.probeSeconds > 0 ? h0 + int64_t{opt.probeSeconds} * 1000000 : end;
    double markCpu = holdCpu0;
    int64_t markTime = h0;
    SClient* probe = nullptr;
    int probesStarted = 0, probesFailed = 0;
    double slowestProbeUs = 0;
    int64_t slowestProbeAt = 0;
    auto finishProbe = [&](bool timedOut) {
        if (probe->state == EState::kReady) {
            const double us = static_cast<double>(probe->ready - probe->started);
            res.probeUs.push_back(us);
            if (us > slowestProbeUs) {
                slowestProbeUs = us;
                slowestProbeAt = probe->started - h0;
            }
        } else {
            ++probesFailed;
            std::printf("   newcomer %d during the hold did not get in: %s\n", probesStarted,
                        timedOut ? "no user list within 60 s" : probe->error.c_str());
        }
        load.Close(*probe);
        probe = nullptr;
    };
    while (Waiting(end) && server.Alive()) {
        load.Pump(50);
        const int64_t now = NowUs();
        if (now >= nextSample) {
            res.holdRssPeakKb = std::max(res.holdRssPeakKb, server.RssKb());
            nextSample += 1000000;
        }
        if (probe && (probe->state == EState::kReady || probe->state == EState::kFailed))
            finishProbe(false);
        else if (probe && now - probe->started > 60000000)
            finishProbe(true);
        if (!probe && opt.probeSeconds > 0 && now >= nextProbe) {
            probe = &load.NewClient(-3, SourceAddress(probeBase + probesStarted % 256),
                                    "newcomer" + std::to_string(probesStarted));
            ++probesStarted;
            load.Connect(*probe);
            nextProbe += int64_t{opt.probeSeconds} * 1000000;
        }
        if (now >= nextReport) {
            const double cpu = server.CpuSeconds();
            std::printf(
                "   hold %3lld s: server %.3f of a core over the last minute; RSS %ld kB; "
                "%llu away notices so far; %d of the N closed by the server\n",
                static_cast<long long>((now - h0) / 1000000),
                (cpu - markCpu) / (static_cast<double>(now - markTime) / 1e6), server.RssKb(),
                static_cast<unsigned long long>(load.awayNotices), load.closedCount);
            markCpu = cpu;
            markTime = now;
            nextReport += 60000000;
        }
    }
    // A newcomer still on its way in at the end is waited for (bounded by its own minute).
    while (probe && probe->state != EState::kReady && probe->state != EState::kFailed &&
           NowUs() - probe->started < 60000000 && !gStop)
        load.Pump(5);
    if (probe) finishProbe(probe->state != EState::kReady && probe->state != EState::kFailed);
    res.holdSeconds = static_cast<double>(NowUs() - h0) / 1e6;
    res.holdCpu = server.CpuSeconds() - holdCpu0;
    res.awayNotices = load.awayNotices;
    res.awayExpected = expected;
    const double toolCpu = ReadCpuSeconds(self) - toolCpu0;
    const long peak = peakReset ? ReadStatusKb(server.Pid(), "VmHWM:") : 0;
    res.holdRssPeakKb = std::max(res.holdRssPeakKb, peak);
    std::printf(
        "idle hold (%d clients, %.0f s): server CPU %.2f s, %.3f of a core on average "
        "(the loop's thread %.2f s); the tool's own CPU %.2f s\n",
        load.receivers, res.holdSeconds, res.holdCpu, res.holdCpu / std::max(res.holdSeconds, 1e-6),
        server.LoopCpuSeconds() - holdLoop0, toolCpu);
    std::printf("   away notices received: %llu of N x N = %llu%s\n",
                static_cast<unsigned long long>(res.awayNotices),
                static_cast<unsigned long long>(expected),
                res.holdSeconds < 600 ? " (no client was idle for 600 s)" : "");
    if (awayBefore > 0)
        std::printf(
            "   and %llu before the hold, during the logins, which took over 600 s: the hold's "
            "figures miss their cost (a larger --window shortens the logins)\n",
            static_cast<unsigned long long>(awayBefore));
    std::printf("   server RSS peak %ld kB (%s); the tool's own peak %ld kB\n", res.holdRssPeakKb,
                peakReset ? "the kernel's peak over the hold" : "sampled once a second",
                ReadStatusKb(self, "VmHWM:"));
    if (probesStarted > 0)
        std::printf(
            "   newcomers during the hold, one per %d s: %zu of %d logged in, %s%s\n",
            opt.probeSeconds, res.probeUs.size(), probesStarted, Milliseconds(res.probeUs).c_str(),
            slowestProbeAt
                ? (" (the slowest " + Fmt("%.0f", slowestProbeAt / 1e6) + " s into the hold)")
                      .c_str()
                : "");
    if (load.closedCount > closedBefore) {
        std::printf("   %d of the N were closed by the server during the hold",
                    load.closedCount - closedBefore);
        for (auto& c : load.Clients())
            if (c->index >= 0 && c->state == EState::kFailed && c->ready != 0) {
                std::printf(", the first: client %d, %s", c->index, c->error.c_str());
                break;
            }
        std::printf(" (the server's log says why)\n");
    }
    if (!server.Alive() || gStop) return;

    // Newcomers still get in after the hold.
    std::vector<SClient*> late;
    for (int b = 0; b < 20; ++b) {
        late.push_back(
            &load.NewClient(-3, SourceAddress(newcomerBase + b), "late" + std::to_string(b)));
        load.Connect(*late.back());
    }
    const int64_t n0 = NowUs();
    int64_t limit = n0 + 60000000;
    auto lateDone = [&] {
        for (SClient* c : late)
            if (c->state != EState::kReady && c->state != EState::kFailed) return false;
        return true;
    };
    while (!lateDone() && Waiting(limit)) load.Pump(5);
    std::vector<double> lateUs;
    for (SClient* c : late)
        if (c->state == EState::kReady)
            lateUs.push_back(static_cast<double>(c->ready - c->started));
    res.lateLoggedIn = static_cast<int>(lateUs.size());
    std::printf("   after the hold: %d of 20 newcomers logged in at once in %.3f s; each %s\n",
                res.lateLoggedIn, static_cast<double>(NowUs() - n0) / 1e6,
                Milliseconds(lateUs).c_str());
    // Their txUserChanged at the N are not counted with the back notices below.
    for (int i = 0; i < 20; ++i) load.Pump(50);

    load.backNotices = 0;
    const int64_t p0 = NowUs();
    std::vector<SClient*> held;
    for (auto& c : load.Clients())
        if (c->index >= 0 && c->state == EState::kReady) held.push_back(c.get());
    // Each answer comes after the client's back notice has gone to all N (below), so the
    // last one waits for nearly N x N notices: 120 s and 20 ms per client at most. At most
    // --ping-window requests wait for their answers at a time: every one makes the server
    // queue a notice for each of the N, so all of them in one pass would queue N x N at once.
    limit = NowUs() + 120000000 + int64_t{load.receivers} * 20000;
    size_t next = 0;
    auto waiting = [&] { return load.pingsSent - load.pingsAnswered - load.pingsLost; };
    while ((next < held.size() || waiting() > 0) && Waiting(limit)) {
        while (next < held.size() && (opt.pingWindow == 0 || waiting() < opt.pingWindow)) {
            SClient& c = *held[next++];
            if (c.state == EState::kReady) load.SendPing(c);
        }
        load.Pump(5);
    }
    const int64_t p1 = NowUs();
    res.pingsSent = static_cast<int>(held.size());
    res.pingsAnswered = load.pingsAnswered;
    std::printf(
        "   %d of %d held clients answered a request (at most %s waiting at a time), all "
        "within %.3f s\n",
        load.pingsAnswered, res.pingsSent,
        opt.pingWindow ? std::to_string(opt.pingWindow).c_str() : "all",
        static_cast<double>(p1 - p0) / 1e6);
    if (!load.pingTimes.empty())
        std::printf("   each answer's wait: %s\n", Milliseconds(load.pingTimes).c_str());
    // Every answered client was away and is back: everybody hears of it.
    if (res.awayNotices > 0) {
        const uint64_t backExpected = static_cast<uint64_t>(load.pingsAnswered) * load.receivers;
        while (load.backNotices < backExpected && Waiting(limit)) load.Pump(5);
        std::printf("   back notices received: %llu of %llu in %.3f s\n",
                    static_cast<unsigned long long>(load.backNotices),
                    static_cast<unsigned long long>(backExpected),
                    static_cast<double>(NowUs() - p0) / 1e6);
    }
}

}  // namespace load
