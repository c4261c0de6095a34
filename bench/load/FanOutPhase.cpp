/*
 * Measures how long one client's login, and then its leave, take to reach all the receivers, round
 * after round. Each round connects a fresh client, waits for its handshake and only then sends the
 * login; Pump moves the traffic along while load.fanOut holds the round's counts and times. The
 * samples gather in the run's results, and the summary is printed even when a failed round ends
 * the loop early.
 */
#include <cstdio>
#include <string>

#include "load/LoadWire.h"
#include "load/Phases.h"

namespace load {

void RunFanOut(SRun& run) {
    const SOptions& opt = run.opt;
    CServerProcess& server = run.server;
    CLoad& load = run.load;
    const int addresses = run.addresses;
    SResult& res = run.res;
    // Phase 2: fan-out of one login and one leave to everybody.
    for (int round = 0; round < opt.rounds && !gStop && server.Alive(); ++round) {
        // These indexes start after the run's own addresses and repeat every kFanOutAddresses
        // rounds: with 16 of them, round 16 takes the address of round 0 again.
        auto& f = load.NewClient(-1, SourceAddress(addresses + round % kFanOutAddresses),
                                 "fanout" + std::to_string(round));
        // The login is sent by hand below, once the handshake is done, so that connecting stays
        // out of the measured time.
        f.autoLogin = false;
        f.fetchList = false;
        load.Connect(f);
        int64_t limit = NowUs() + 10000000;
        while (f.state != EState::kConnected && f.state != EState::kFailed && Waiting(limit))
            load.Pump(5);
        if (f.state != EState::kConnected) {
            std::printf("   fan-out round %d: no handshake (%s)\n", round, f.error.c_str());
            load.Close(f);
            break;
        }
        // The counts are cleared and the nickname is set before the login goes out, so nothing
        // from the round before is counted in this one.
        load.fanOut = {};
        load.fanOut.active = true;
        load.fanOut.round = round;
        load.fanOut.nickname = f.nickname;
        double cpuA = server.CpuSeconds();
        load.SendLogin(f);
        int64_t sent = f.loginSent;
        limit = NowUs() + 30000000;
        // Waits for both the last receiver and the new client's own kReady, as either may come
        // first; a failed client ends the wait at once.
        while ((load.fanOut.joined < load.receivers || f.state != EState::kReady) &&
               f.state != EState::kFailed && Waiting(limit))
            load.Pump(5);
        double cpuB = server.CpuSeconds();
        if (load.fanOut.joined < load.receivers) {
            std::printf("   fan-out round %d: only %d of %d saw the login (%s)\n", round,
                        load.fanOut.joined, load.receivers, f.error.c_str());
            load.Close(f);
            break;
        }
        // The first figure is the sum of the next two: sent at 1000, replied at 5000 and seen by
        // all at 9000 gives 8000, 4000 and 4000 us.
        res.joinUs.push_back(static_cast<double>(load.fanOut.allJoined - sent));
        res.loginReplyUs.push_back(static_cast<double>(f.loginReplied - sent));
        res.afterReplyUs.push_back(static_cast<double>(load.fanOut.allJoined - f.loginReplied));
        res.cpuPerRoundMs.push_back((cpuB - cpuA) * 1000);
        // Set before the close, while the clock is also read first, so the leave time includes the
        // close itself.
        load.fanOut.leaving = true;
        int64_t closed = NowUs();
        load.Close(f);
        limit = NowUs() + 30000000;
        while (load.fanOut.left < load.receivers && Waiting(limit)) load.Pump(5);
        if (load.fanOut.left < load.receivers) {
            std::printf("   fan-out round %d: only %d of %d saw the leave\n", round,
                        load.fanOut.left, load.receivers);
            break;
        }
        res.leaveUs.push_back(static_cast<double>(load.fanOut.allLeft - closed));
    }
    // Reached after a break too, so no later phase starts with a round still marked active.
    load.fanOut = {};
    std::printf("phase 2 (fan-out, %zu rounds): login -> txUserChanged at all %d: %s\n",
                res.joinUs.size(), load.receivers, Milliseconds(res.joinUs).c_str());
    std::printf("   of which the login reply to the new client (the password hash): %s\n",
                Milliseconds(res.loginReplyUs).c_str());
    std::printf("   and from that reply until all %d had the notice: %s\n", load.receivers,
                Milliseconds(res.afterReplyUs).c_str());
    std::printf("   close -> txUserLeft at all %d: %s\n", load.receivers,
                Milliseconds(res.leaveUs).c_str());
    std::printf(
        "   server CPU per login round (one password hash plus the fan-out): p50 %.2f ms, "
        "max %.2f ms\n",
        Percentile(res.cpuPerRoundMs, 0.5), Percentile(res.cpuPerRoundMs, 1.0));
}

}  // namespace load
