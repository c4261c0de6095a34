// The phases of one client count, in the order RunCount runs them (docs/load-tool.md tells
// what each measures): the logins, an idle hold, the fan-out, the extra senders' logins, the
// slow reader's login, the chat, and the slow reader. Each prints its own report lines and
// fills its part of the SResult; a phase that returns false has ended the count (the result's
// note says why).
#pragma once

#include <cstdint>
#include <vector>

#include "load/CLoad.h"
#include "load/CServerProcess.h"
#include "load/LoadCommon.h"
#include "load/SResult.h"

namespace load {

// What every phase of a count works with.
struct SRun {
    const SOptions& opt;
    CServerProcess& server;
    CLoad& load;
    // Source addresses of the N; those of the other clients come after them.
    int addresses;
    SResult& res;
};

// One count: a fresh server and folder, then the phases up to --stop-after.
void RunCount(const SOptions& opt, int n, SResult& res);

// Phase 1: the N connect, log in and fetch the user list, at most --window at a time.
bool RunLogins(SRun& run);
// The idle hold (--idle-seconds) after the logins, with its newcomers and the pings after it.
void RunIdleHold(SRun& run);
// Phase 2: one more client logs in and leaves, --rounds times; timed until all N know.
void RunFanOut(SRun& run);
// The extra senders (--extra-senders) log in to the account "mute". False when the server
// ended or the run was interrupted.
bool LogInExtraSenders(SRun& run, std::vector<SClient*>& extra);
// The slow reader logs in and stops reading (only when the run goes on to phase 4).
SClient& LogInSlowReader(SRun& run);

// The chat's schedule: every sender sends a line each --chat-interval-ms, the senders
// staggered over the interval, from a start 100 ms after the plan is made. The first senders
// are the first of the N; the extra senders come after them.
class CChatPlan {
public:
    CChatPlan(SRun& run, const std::vector<SClient*>& extra);

    int64_t Start() const { return start_; }
    // The end of the chat phase proper (the slow reader's phase goes on sending after it).
    int64_t End() const { return end_; }
    int OwnSenders() const { return ownSenders_; }
    int ExtraSenders() const { return senders_ - ownSenders_; }
    // Sends every line that is due; false once `until` has passed for every sender.
    bool SendDue(int64_t until);
    // Lines sent so far.
    int SentCount() const;

private:
    int64_t DueAt(int s, int k) const;

    CLoad& load_;
    int intervalMs_;
    int ownSenders_;
    int senders_;
    std::vector<SClient*> clients_;
    std::vector<int> nextNumber_;
    int64_t start_;
    int64_t end_;
};

// Phase 3: the chat (and the burst of logins halfway through it, --burst).
void RunChat(SRun& run, CChatPlan& plan);
// Phase 3 in the closed-loop form (--in-flight W): every sender keeps W of its lines on their
// way (sent and not yet received by all N) until it has sent --in-flight-lines; timed over the
// steady part. Runs instead of the paced chat, and the count ends with it.
void RunInFlightChat(SRun& run);
// Phase 4: the slow reader asks for what it never reads while the chat goes on.
void RunSlowReader(SRun& run, CChatPlan& plan, SClient& slow);

}  // namespace load
