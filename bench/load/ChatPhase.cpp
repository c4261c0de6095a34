#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "load/CPerfRecord.h"
#include "load/LoadWire.h"
#include "load/Phases.h"

namespace load {

namespace {
// How long before the burst perf is started on the loop's thread.
constexpr int64_t kPerfAttachUs = 300000;
// After the last of a burst is in, the server may hold the notices of its last logins to the
// others for a while (a quarter of a second at most) before it sends them: the burst's cost
// is counted until this much later.
constexpr int64_t kNoticeDrainUs = 400000;
}  // namespace

CChatPlan::CChatPlan(SRun& run, const std::vector<SClient*>& extra)
    : load_(run.load), intervalMs_(run.opt.chatIntervalMs) {
    const SOptions& opt = run.opt;
    CLoad& load = run.load;
    ownSenders_ = opt.senders == 0 ? load.receivers : std::min(opt.senders, load.receivers);
    // The extra senders' lines come after those of the N, sender numbers ownSenders_ and up.
    senders_ = ownSenders_ + static_cast<int>(extra.size());
    const int totalSeconds = opt.chatSeconds + opt.slowSeconds;
    load.linesPerSender = totalSeconds * 1000 / opt.chatIntervalMs + 2;
    load.lines.assign(static_cast<size_t>(senders_) * static_cast<size_t>(load.linesPerSender),
                      SLine{});
    for (int s = 0; s < ownSenders_; ++s)
        clients_.push_back(load.Clients()[static_cast<size_t>(s)].get());
    clients_.insert(clients_.end(), extra.begin(), extra.end());
    nextNumber_.assign(static_cast<size_t>(senders_), 0);
    start_ = NowUs() + 100000;
    end_ = start_ + int64_t{opt.chatSeconds} * 1000000;
}

int64_t CChatPlan::DueAt(int s, int k) const {
    return start_ + int64_t{k} * intervalMs_ * 1000 + int64_t{s} * intervalMs_ * 1000 / senders_;
}

bool CChatPlan::SendDue(int64_t until) {
    int64_t now = NowUs();
    bool more = false;
    for (int s = 0; s < senders_; ++s) {
        auto& k = nextNumber_[static_cast<size_t>(s)];
        while (k < load_.linesPerSender && DueAt(s, k) <= now && DueAt(s, k) < until) {
            SClient& c = *clients_[static_cast<size_t>(s)];
            if (c.state != EState::kReady) break;
            // Varied text of a fixed small length: every line costs the minimum 90 bytes of
            // chat volume and no two lines of a sender are the same.
            char text[64];
            std::snprintf(text, sizeof text, "#%d.%d# load line %d of %s", s, k, k,
                          c.nickname.c_str());
            load_
                .lines[static_cast<size_t>(s) * static_cast<size_t>(load_.linesPerSender) +
                       static_cast<size_t>(k)]
                .sent = NowUs();
            load_.SendChat(c, text);
            ++k;
        }
        if (k < load_.linesPerSender && DueAt(s, k) < until) more = true;
    }
    return more;
}

int CChatPlan::SentCount() const {
    int total = 0;
    for (int k : nextNumber_) total += k;
    return total;
}

void RunChat(SRun& run, CChatPlan& plan) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    SResult& res = run.res;
    // A profile of the server over the phase, if asked for.
    std::optional<CPerfRecord> perf;
    if (!opt.perfFile.empty()) perf.emplace(opt.perfFile, server.Pid());
    const int64_t chatStart = plan.Start();
    while (NowUs() < chatStart) load.Pump(1);
    double cpuChat0 = server.CpuSeconds();
    const double loopChat0 = server.LoopCpuSeconds();
    double toolCpu0 = ReadCpuSeconds(::getpid());
    const uint64_t deliveries0 = load.deliveries;
    const int64_t chatEnd = plan.End();
    // A burst of logins halfway through: as many clients as --burst connect and log in at once
    // (each from an address of its own, not counted as receivers), while the chat goes on.
    const int64_t burstAt = chatStart + int64_t{opt.chatSeconds} * 500000;
    std::vector<SClient*> burstClients;
    int64_t burstStart = 0, burstEnd = 0;
    double burstCpu0 = 0, burstCpu = 0, burstLoop0 = 0, burstLoop = 0;
    // The loop's CPU per second of chat alone, from the chat's start to the burst's, and the
    // loop's CPU from the burst's start until its notices to the N surely went out.
    double chatLoopRate = 0, drainedLoop = -1;
    int64_t drainedAt = 0;
    auto burstDone = [&] {
        for (SClient* c : burstClients)
            if (c->state != EState::kReady && c->state != EState::kFailed) return false;
        return true;
    };
    // The loop's thread alone over the burst, if asked for: perf attaches a little before (the
    // tool does not wait for it) and is interrupted when the last of the burst is in.
    std::optional<CPerfRecord> burstPerf;
    while (plan.SendDue(chatEnd) && Waiting(chatEnd + 1000000)) {
        if (opt.burst > 0 && !opt.perfBurstFile.empty() && !burstPerf &&
            NowUs() >= burstAt - kPerfAttachUs)
            burstPerf.emplace(opt.perfBurstFile, server.Pid(), CPerfRecord::EScope::kThread, 0);
        if (opt.burst > 0 && burstStart == 0 && NowUs() >= burstAt) {
            burstStart = NowUs();
            burstCpu0 = server.CpuSeconds();
            burstLoop0 = server.LoopCpuSeconds();
            chatLoopRate =
                (burstLoop0 - loopChat0) / (static_cast<double>(burstStart - chatStart) / 1e6);
            for (int b = 0; b < opt.burst; ++b) {
                auto& c = load.NewClient(-2, SourceAddress(addresses + kFanOutAddresses + 1 + b),
                                         "burst" + std::to_string(b));
                load.Connect(c);
                burstClients.push_back(&c);
            }
        }
        if (burstStart != 0 && burstEnd == 0 && burstDone()) {
            burstEnd = NowUs();
            burstCpu = server.CpuSeconds() - burstCpu0;
            burstLoop = server.LoopCpuSeconds() - burstLoop0;
            if (burstPerf) burstPerf->Interrupt();
        }
        if (burstEnd != 0 && drainedLoop < 0 && NowUs() >= burstEnd + kNoticeDrainUs) {
            drainedAt = NowUs();
            drainedLoop = server.LoopCpuSeconds() - burstLoop0;
        }
        load.Pump(2);
    }
    int phase3Lines = plan.SentCount();
    // The steady part: from the first line due to the last, with every sender at its pace.
    const int64_t windowEnd = NowUs();
    const double windowSeconds = static_cast<double>(windowEnd - chatStart) / 1e6;
    const double windowCpu = server.CpuSeconds() - cpuChat0;
    const double windowToolCpu = ReadCpuSeconds(::getpid()) - toolCpu0;
    const uint64_t windowDeliveries = load.deliveries - deliveries0;
    if (perf) perf->Stop();
    if (burstPerf) burstPerf->Stop();
    {
        int64_t limit = NowUs() + 15000000;
        while (load.linesComplete < phase3Lines && Waiting(limit)) load.Pump(5);
    }
    res.cpuChat = server.CpuSeconds() - cpuChat0;
    double toolCpu = ReadCpuSeconds(::getpid()) - toolCpu0;
    res.linesSent = phase3Lines;
    res.linesComplete = load.linesComplete;
    for (int i = 0; i < static_cast<int>(load.lines.size()); ++i) {
        const auto& l = load.lines[static_cast<size_t>(i)];
        if (l.complete) res.chatUs.push_back(static_cast<double>(l.complete - l.sent));
    }
    // CPU per delivery: everything the server spent on the phase's lines, the drain after
    // the last one included, over the lines the N actually received.
    const double delivered = static_cast<double>(load.deliveries - deliveries0);
    res.cpuPerDeliveryUs = delivered > 0 ? res.cpuChat * 1e6 / delivered : 0;
    res.offeredPerSecond = static_cast<double>(phase3Lines) * load.receivers / windowSeconds;
    res.achievedPerSecond = static_cast<double>(windowDeliveries) / windowSeconds;
    res.serverShare = windowCpu / windowSeconds;
    res.senders = plan.OwnSenders();
    res.extraSenders = plan.ExtraSenders();
    res.toolShare = windowToolCpu / windowSeconds;
    std::printf(
        "phase 3 (chat, %d senders%s, one line each per %d ms, %d s): %d lines sent, %d "
        "reached all %d: %s\n",
        plan.OwnSenders(),
        plan.ExtraSenders() == 0
            ? ""
            : (" of the N and " + std::to_string(plan.ExtraSenders()) + " extra").c_str(),
        opt.chatIntervalMs, opt.chatSeconds, res.linesSent, res.linesComplete, load.receivers,
        Milliseconds(res.chatUs).c_str());
    std::printf(
        "   deliveries: %.3f M/s achieved (%llu received by the N in %.2f s), %.3f M/s "
        "offered (%d lines x %d receivers)\n",
        res.achievedPerSecond / 1e6, static_cast<unsigned long long>(windowDeliveries),
        windowSeconds, res.offeredPerSecond / 1e6, phase3Lines, load.receivers);
    std::printf(
        "   server CPU %.3f of a core over those %.2f s; %.3f s in all with the drain: %.3f us "
        "per delivery (%.0f received), so %.2f M deliveries/s per core\n",
        res.serverShare, windowSeconds, res.cpuChat, res.cpuPerDeliveryUs, delivered,
        res.cpuPerDeliveryUs > 0 ? 1 / res.cpuPerDeliveryUs : 0.0);
    std::printf("   the tool's own CPU: %.3f of a core over the window, %.3f s in all%s%s\n",
                res.toolShare, toolCpu,
                load.stray ? (", " + std::to_string(load.stray) + " stray lines").c_str() : "",
                res.toolShare > 0.9 && res.achievedPerSecond < 0.97 * res.offeredPerSecond
                    ? "; THE TOOL IS THE BOTTLENECK (one thread, busy all the time): the "
                      "achieved rate is the tool's, not the server's"
                    : "");
    if (load.closedCount > 0) {
        std::printf("   %d of the N clients were closed by the server so far", load.closedCount);
        for (auto& c : load.Clients())
            if (c->index >= 0 && c->state == EState::kFailed && c->ready != 0) {
                std::printf(", the first: client %d, %s (the server's log says why)", c->index,
                            c->error.c_str());
                break;
            }
        std::printf("\n");
    }
    if (load.extraFailedCount > 0)
        std::printf("   %d extra senders were closed or failed\n", load.extraFailedCount);
    if (perf) std::printf("   perf record: %s\n", perf->Outcome().c_str());

    if (opt.burst > 0) {
        int ready = 0;
        for (SClient* c : burstClients) ready += c->state == EState::kReady;
        std::vector<double> during, before;
        for (const auto& l : load.lines) {
            if (!l.complete) continue;
            const double us = static_cast<double>(l.complete - l.sent);
            // A line in flight at any time of the burst waited with it.
            if (l.complete >= burstStart && (burstEnd == 0 || l.sent <= burstEnd))
                during.push_back(us);
            else if (l.sent < burstStart)
                before.push_back(us);
        }
        const double seconds = burstEnd ? static_cast<double>(burstEnd - burstStart) / 1e6 : 0;
        std::printf("   burst of %d logins at once: %d logged in in %.3f s (%.1f logins/s)\n",
                    opt.burst, ready, seconds, seconds > 0 ? ready / seconds : 0.0);
        if (ready > 0) {
            std::printf(
                "   server CPU over the burst %.3f s (%.3f ms per login, chat included), "
                "of which the loop's thread %.3f s (%.3f ms per login)\n",
                burstCpu, burstCpu * 1e3 / ready, burstLoop, burstLoop * 1e3 / ready);
            // The chat goes on during the burst: the loop's rate of chat alone before it,
            // over the burst's time, is the chat's share of the loop's figure.
            const double chatShare = chatLoopRate * seconds;
            std::printf(
                "   the loop's thread less the chat (%.3f ms a second before the burst, %.3f s "
                "of it over the burst): %.3f s (%.3f ms per login)\n",
                chatLoopRate * 1e3, chatShare, burstLoop - chatShare,
                (burstLoop - chatShare) * 1e3 / ready);
            if (drainedLoop >= 0) {
                const double drainedSeconds = static_cast<double>(drainedAt - burstStart) / 1e6;
                const double drainedChat = chatLoopRate * drainedSeconds;
                std::printf(
                    "   with the notices' drain (%.3f s from the burst's start): the loop's "
                    "thread %.3f s, less the chat %.3f s (%.3f ms per login)\n",
                    drainedSeconds, drainedLoop, drainedLoop - drainedChat,
                    (drainedLoop - drainedChat) * 1e3 / ready);
            }
        }
        std::printf("   chat lines sent before the burst: %s\n", Milliseconds(before).c_str());
        std::printf("   chat lines in flight during the burst: %s\n", Milliseconds(during).c_str());
        if (burstPerf)
            std::printf("   perf record of the loop's thread: %s\n", burstPerf->Outcome().c_str());
    }
}

}  // namespace load
