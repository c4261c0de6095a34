// corvane-load's common ground: the options of a run, the accounts and address plan every
// phase shares, the clock, the figures' formatting, and the flag a signal sets to end the run.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace load {

// The N clients, the fan-out client and the chat senders log in to this account. It holds
// every privilege, so its clients keep the nicknames they send and are shown no agreement.
inline constexpr const char* kAccountLogin = "load";
inline constexpr const char* kAccountPassword = "load";
// The password the N clients, the fan-out client and the senders send; --empty-password makes
// it and the account "load"'s password empty (a login that needs no password hash).
extern const char* gLoadPassword;
// The slow reader's account lacks accNoAgreement: each of its logins is answered with the
// agreement and, as it claims an old client version, the banner picture (each close to the
// 65535 bytes a file may have), so that a few requests it never reads queue megabytes.
inline constexpr const char* kSlowLogin = "slow";
inline constexpr uint32_t kSlowClientVersion = 150;
// The extra senders' account holds every privilege but accReadChat: its clients may send chat
// lines, and the server delivers none to them, so they add load without adding receivers.
inline constexpr const char* kMuteLogin = "mute";
// The index of an extra sender among the clients: not one of the N, so nothing it receives
// is counted.
inline constexpr int kExtraSenderIndex = -4;
inline constexpr size_t kAgreementSize = 65000;
inline constexpr size_t kBannerSize = 65000;
// Clients per source address: one below the server's limit of five.
inline constexpr int kClientsPerAddress = 4;
inline constexpr int kFanOutAddresses = 16;

// At four clients per address, about this many use up the 65,024 source addresses that
// SourceAddress hands out; the descriptor limit is met long before.
inline constexpr int kMaxClients = 250000;
// Descriptors beyond one per client, in the tool and in the server alike: the fan-out client,
// the slow reader, the newcomers of an idle hold, the epoll instance, standard streams, /proc
// files being read; the server's listeners, spare descriptor, logs and worker pool.
inline constexpr rlim_t kSpareDescriptors = 100;
// The tool's open-file limit once raised to the hard limit (the server inherits it).
extern rlim_t gDescriptorLimit;

// Set by SIGINT and SIGTERM: every wait ends, the server is stopped.
extern volatile sig_atomic_t gStop;
void OnSignal(int);

struct SOptions {
    std::vector<int> clients{100, 1000, 5000};
    int rounds = 20;
    int chatSeconds = 30;
    int burst = 0;              // logins started at once halfway through the chat phase
    int idleSeconds = 0;        // an idle hold after the logins (away notices after 600 s)
    int probeSeconds = 60;      // a newcomer logs in once per this during the hold (0: none)
    int pingWindow = 256;       // requests after the hold waiting for their answers at a time
    std::string perfFile;       // perf record of the server over the chat phase
    std::string perfBurstFile;  // perf record of the loop's thread alone around the burst
    // The last phase to run: 1 the logins (and the idle hold), 2 the fan-out, 3 the chat;
    // 4 runs the slow reader too.
    int stopAfter = 4;
    int senders = 4;       // 0: every one of the N
    int extraSenders = 0;  // clients of the account "mute" sending at full budget besides
    int chatIntervalMs = 1000;
    // The closed-loop chat: lines each sender keeps in flight (0: the paced chat), and how
    // many each sends in all (within a minute's chat volume and request budget).
    int inFlight = 0;
    int inFlightLines = 100;
    int window = 8;
    // Connections not yet answered by the server's handshake, which are mostly waiting to be
    // accepted: connection attempts beyond the listen backlog are dropped.
    int handshakeWindow = 8;
    int slowSeconds = 15;
    int slowRequests = 100;
    std::string server;
    bool keep = false;
};

// The monotonic clock in microseconds.
int64_t NowUs();
// True while the run goes on and `deadline` (NowUs) has not passed.
bool Waiting(int64_t deadline);

// One number through a printf format.
std::string Fmt(const char* format, double a);
// The nearest-rank percentile p (0..1) of the values; 0 for none.
double Percentile(std::vector<double> values, double p);
// "p50 x ms, p99 y ms, max z ms" of times in microseconds.
std::string Milliseconds(const std::vector<double>& us);

}  // namespace load
