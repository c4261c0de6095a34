#include <algorithm>
#include <cstdio>
#include <string>

#include "load/LoadWire.h"
#include "load/Phases.h"

namespace load {

// The slow reader logs in before the chat starts and stops reading (unless the run ends with
// the chat: the chat would only fill its buffers until it is dropped).
SClient& LogInSlowReader(SRun& run) {
    const SOptions& opt = run.opt;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    auto& slow = load.NewClient(-1, SourceAddress(addresses + kFanOutAddresses), "slowreader");
    slow.login = kSlowLogin;
    slow.version = kSlowClientVersion;
    if (opt.stopAfter >= 4) {
        load.Connect(slow, 4096);
        int64_t limit = NowUs() + 30000000;
        while (slow.state != EState::kReady && slow.state != EState::kFailed && Waiting(limit))
            load.Pump(5);
        if (slow.state == EState::kReady) load.StopReading(slow);
    }
    return slow;
}

void RunSlowReader(SRun& run, CChatPlan& plan, SClient& slow) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    SResult& res = run.res;
    // Phase 4: the slow reader sends logins whose answers it never reads, while the chat
    // goes on.
    if (slow.state != EState::kReady) {
        std::printf("phase 4 (slow reader): it could not log in (%s)\n", slow.error.c_str());
        return;
    }
    res.slowRssBeforeKb = server.RssKb();
    res.slowRssPeakKb = res.slowRssBeforeKb;
    int64_t slowStart = NowUs();
    int64_t slowEnd = slowStart + int64_t{opt.slowSeconds} * 1000000;
    int64_t nextSample = slowStart;
    int64_t nextRequest = slowStart;
    // The requests are spread over the phase, staying under the request flood limit.
    const int64_t requestGap =
        opt.slowRequests > 0 ? int64_t{opt.slowSeconds} * 1000000 / (opt.slowRequests + 1) : 0;
    while (Waiting(slowEnd)) {
        int64_t now = NowUs();
        if (res.slowRequests < opt.slowRequests && now >= nextRequest && slow.fd >= 0 &&
            !load.slowClosedEvent_) {
            load.SendRelogin(slow);
            ++res.slowRequests;
            nextRequest = now + requestGap;
        }
        if (now >= nextSample) {
            res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
            nextSample = now + 250000;
        }
        plan.SendDue(plan.End() + int64_t{opt.slowSeconds} * 1000000);
        load.Pump(2);
    }
    {
        int64_t limit = NowUs() + 15000000;
        while (load.linesComplete < plan.SentCount() && Waiting(limit)) load.Pump(5);
    }
    // The server may still be working through the slow reader's requests: wait (bounded)
    // until it has dropped the connection or has gone idle, sampling its memory meanwhile.
    {
        const char* kDropped = "too much unsent data";
        int64_t limit = NowUs() + 15000000;
        double cpuBefore = server.CpuSeconds();
        while (Waiting(limit) && server.Log().find(kDropped) == std::string::npos) {
            for (int i = 0; i < 25; ++i) load.Pump(10);
            res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
            double cpuNow = server.CpuSeconds();
            if (cpuNow - cpuBefore < 0.05) break;  // under 20 % busy: nothing left to do
            cpuBefore = cpuNow;
        }
    }
    res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
    res.slowRssAfterKb = server.RssKb();
    auto [drained, closedByServer] = load.Drain(slow, 10);
    res.slowLogged = server.Log().find("too much unsent data") != std::string::npos;
    res.slowDrained = drained;
    res.slowClosed = closedByServer || load.slowClosedEvent_;
    std::printf(
        "phase 4 (slow reader, %d s, %d logins answered with %zu kB each that it never "
        "reads, chat going on): server RSS %ld kB before, %ld kB peak, %ld kB after\n",
        opt.slowSeconds, res.slowRequests, (kAgreementSize + kBannerSize) / 1024,
        res.slowRssBeforeKb, res.slowRssPeakKb, res.slowRssAfterKb);
    std::printf(
        "   \"Disconnected: too much unsent data\" logged: %s; the slow connection %s "
        "(%llu bytes were waiting for it)\n",
        res.slowLogged ? "yes" : "no",
        res.slowClosed ? "was closed by the server" : "is still open",
        static_cast<unsigned long long>(res.slowDrained));
    if (load.closedCount > 0)
        std::printf("   %d of the N clients were closed by the server during the run\n",
                    load.closedCount);
    std::printf("   all chat lines: %d sent, %d reached all receivers\n", plan.SentCount(),
                load.linesComplete);
    double cpuEnd = server.CpuSeconds();
    std::printf("   server CPU for the whole run: %.2f s\n", cpuEnd);
}

}  // namespace load
