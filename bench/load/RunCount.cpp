/*
 * Runs one client count from the descriptor check to the slow reader, handing each phase the same
 * SRun of references to the options, server, clients and result. The phases build on each other:
 * the logins supply the receivers, and one chat plan serves both the chat and the slow reader.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "load/Phases.h"

namespace load {
namespace {

// Ends the count with a note when the run was interrupted or --stop-after says so.
bool Ends(SResult& res, bool ends, const char* note) {
    if (!ends) return false;
    // An interrupt takes precedence over the caller's note, whatever ended the count.
    res.note = gStop ? "interrupted" : note;
    std::printf("   %s\n", res.note.c_str());
    return true;
}

}  // namespace

void RunCount(const SOptions& opt, int n, SResult& res) {
    res.n = n;
    const rlim_t need = static_cast<rlim_t>(n) + static_cast<rlim_t>(opt.burst) +
                        static_cast<rlim_t>(opt.extraSenders) + kSpareDescriptors;
    // Returning here leaves ran false, so the table shows the note and main exits with status 1.
    if (gDescriptorLimit < need) {
        res.note = "needs " + std::to_string(need) + " descriptors, the limit is " +
                   std::to_string(gDescriptorLimit);
        std::printf("\n== %d clients: %s (ulimit -Hn)\n", n, res.note.c_str());
        return;
    }
    // Declared before the clients, so on every return they are destroyed first and the server
    // after them.
    CServerProcess server(opt.server, opt.keep);
    std::printf("\n== %d clients: server pid %d on port %u, folder %s\n", n,
                static_cast<int>(server.Pid()), server.Port(), server.Folder().c_str());
    if (!server.WaitStarted(15)) {
        res.note = "the server did not start (" +
                   (server.Alive() ? std::string("no start line") : server.ExitText()) + ")";
        std::string log = server.Log();
        std::printf("   %s; its output:\n%s\n", res.note.c_str(), log.substr(0, 2000).c_str());
        return;
    }
    res.ran = true;
    CLoad load(server.Port());
    // Rounds up: at 4 per address, 10 clients need 3. At least two keep consecutive clients on
    // different addresses.
    const int addresses = std::max(2, (n + kClientsPerAddress - 1) / kClientsPerAddress);
    SRun run{opt, server, load, addresses, res};

    if (!RunLogins(run)) return;
    if (Ends(res, gStop, "interrupted")) return;
    if (opt.idleSeconds > 0) RunIdleHold(run);
    // Tested after the idle hold, so --stop-after logins still includes it.
    if (Ends(res, opt.stopAfter == 1 || gStop, "stopped after the logins")) return;

    RunFanOut(run);
    if (Ends(res, gStop || opt.stopAfter == 2, "stopped after the fan-out")) return;
    if (opt.inFlight > 0) {
        RunInFlightChat(run);
        Ends(res, true, "stopped after the closed-loop chat");
        return;
    }

    // The extra senders log in now, after the fan-out (whose notices are counted at the N) and
    // before the slow reader (whose small buffer their txUserChanged notices would fill).
    std::vector<SClient*> extraClients;
    // False also means an interrupt, which Ends then notes instead. On success the list holds only
    // those logged in.
    if (opt.extraSenders > 0 && !LogInExtraSenders(run, extraClients)) {
        Ends(res, true, "the server ended during the extra senders' logins");
        return;
    }
    SClient& slow = LogInSlowReader(run);

    // Made after the slow reader's login, because the schedule's start is fixed here and that
    // login would use it up.
    CChatPlan plan(run, extraClients);
    RunChat(run, plan);
    if (Ends(res, gStop || opt.stopAfter == 3, "stopped after the chat")) return;

    RunSlowReader(run, plan, slow);
}

}  // namespace load
