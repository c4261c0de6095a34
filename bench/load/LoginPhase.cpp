#include <algorithm>
#include <cstdio>
#include <string>

#include "load/LoadWire.h"
#include "load/Phases.h"

namespace load {

namespace {
constexpr int kIdleSettleSeconds = 4;
}  // namespace

bool RunLogins(SRun& run) {
    const int n = run.res.n;
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    SResult& res = run.res;
    ::usleep(200000);
    res.rssBeforeKb = server.RssKb();
    double cpu0 = server.CpuSeconds();
    const double loop0 = server.LoopCpuSeconds();
    int64_t t0 = NowUs();
    int64_t deadline = t0 + 60000000 + int64_t{n} * 200000;
    int started = 0;
    while (load.readyCount + load.failedCount < n && Waiting(deadline)) {
        // At most --window clients between connect and user list, and of those at most
        // --handshake-window not yet answered by the server (see the option).
        while (started < n && started - load.readyCount - load.failedCount < opt.window &&
               load.shaking < opt.handshakeWindow) {
            auto& c = load.NewClient(started, SourceAddress(started % addresses),
                                     "load" + std::to_string(started));
            load.Connect(c);
            ++started;
        }
        load.Pump(20);
        if (!server.Alive()) break;
    }
    int64_t t1 = NowUs();
    // Let the last notices drain before the memory is read.
    for (int i = 0; i < 10; ++i) load.Pump(20);
    res.rssAfterKb = server.RssKb();
    res.cpuLogins = server.CpuSeconds() - cpu0;
    const double loopLogins = server.LoopCpuSeconds() - loop0;
    res.loggedIn = load.readyCount;
    res.loginSeconds = static_cast<double>(t1 - t0) / 1e6;
    res.connectionsPerSecond = res.loggedIn / std::max(res.loginSeconds, 1e-6);
    for (auto& c : load.Clients())
        if (c->state == EState::kReady)
            res.perClientUs.push_back(static_cast<double>(c->ready - c->started));
    std::printf(
        "phase 1 (connect, handshake, login, user list): %d of %d logged in in %.2f s: "
        "%.1f connections/s; per client %s\n",
        res.loggedIn, n, res.loginSeconds, res.connectionsPerSecond,
        Milliseconds(res.perClientUs).c_str());
    double perClientKb =
        res.loggedIn > 0 ? static_cast<double>(res.rssAfterKb - res.rssBeforeKb) / res.loggedIn : 0;
    std::printf(
        "   server RSS %ld kB -> %ld kB: %.2f kB per logged-in client; server CPU %.2f s "
        "(%.2f ms per login), of which the loop's thread %.3f s (%.3f ms per login)\n",
        res.rssBeforeKb, res.rssAfterKb, perClientKb, res.cpuLogins,
        res.loggedIn ? res.cpuLogins * 1000 / res.loggedIn : 0.0, loopLogins,
        res.loggedIn ? loopLogins * 1000 / res.loggedIn : 0.0);
    // What the clients cost once idle: the server may keep what the logins' rounds freed
    // until it has been quiet a while.
    {
        const int64_t settled = NowUs() + kIdleSettleSeconds * 1000000;
        while (NowUs() < settled && server.Alive()) load.Pump(50);
        const long idleKb = server.RssKb();
        std::printf(
            "   after %d s idle: server RSS %ld kB: %.2f kB per logged-in client\n",
            kIdleSettleSeconds, idleKb,
            res.loggedIn > 0 ? static_cast<double>(idleKb - res.rssBeforeKb) / res.loggedIn : 0.0);
    }
    if (load.failedCount > 0) {
        int shown = 0;
        for (auto& c : load.Clients())
            if (c->state == EState::kFailed && shown++ < 5)
                std::printf("   client %d (%s) failed: %s\n", c->index,
                            AddressText(c->source).c_str(), c->error.c_str());
        std::printf("   %d clients failed\n", load.failedCount);
    }
    if (!server.Alive()) {
        res.note = "the server ended during the logins (" + server.ExitText() + ")";
        std::printf("   %s\n", res.note.c_str());
        return false;
    }
    load.receivers = res.loggedIn;
    if (load.receivers == 0) {
        res.note = "no client logged in";
        return false;
    }
    return true;
}

// The extra senders connect, each from a source address of its own after those of the
// fan-out, the slow reader, the burst and the newcomers, at most --window at a time; they
// fetch no user list. Their login notices reach the N, which count nothing but chat lines and
// fan-out notices now.
bool LogInExtraSenders(SRun& run, std::vector<SClient*>& extra) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    const int base = addresses + kFanOutAddresses + 1 + std::max(opt.burst, 20 + 256);
    const double cpu0 = server.CpuSeconds();
    const int64_t t0 = NowUs();
    const int64_t deadline = t0 + 60000000 + int64_t{opt.extraSenders} * 200000;
    auto settled = [](const SClient* c) {
        return c->state == EState::kReady || c->state == EState::kFailed;
    };
    int done = 0;
    while (done < opt.extraSenders && Waiting(deadline) && server.Alive()) {
        while (static_cast<int>(extra.size()) < opt.extraSenders &&
               static_cast<int>(extra.size()) - done < opt.window &&
               load.shaking < opt.handshakeWindow) {
            const int e = static_cast<int>(extra.size());
            auto& c = load.NewClient(kExtraSenderIndex, SourceAddress(base + e),
                                     "mute" + std::to_string(e));
            c.login = kMuteLogin;
            c.fetchList = false;
            load.Connect(c);
            extra.push_back(&c);
        }
        load.Pump(20);
        done = 0;
        for (const SClient* c : extra) done += settled(c);
    }
    // Let their notices at the N drain before the chat is timed.
    for (int i = 0; i < 10; ++i) load.Pump(20);
    std::vector<SClient*> in;
    for (SClient* c : extra)
        if (c->state == EState::kReady) in.push_back(c);
    std::printf(
        "extra senders (account \"%s\", no ReadChat): %zu of %d logged in in %.2f s; server "
        "CPU %.2f s\n",
        kMuteLogin, in.size(), opt.extraSenders, static_cast<double>(NowUs() - t0) / 1e6,
        server.CpuSeconds() - cpu0);
    for (SClient* c : extra)
        if (c->state != EState::kReady) {
            std::printf("   the first that did not (%s): %s\n", AddressText(c->source).c_str(),
                        c->error.empty() ? "no login reply in time" : c->error.c_str());
            break;
        }
    extra = std::move(in);
    return server.Alive() && !gStop;
}

}  // namespace load
