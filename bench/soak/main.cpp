// corvane-soak: a long run of an ordinary mix of users against a real corvane-server, with the
// figures of every minute, to show what changes as the minutes go by.
//
//   corvane-soak [--minutes 15] [--server build/corvane-server] [--chatters 200]
//                [--transferrers 20] [--posters 10] [--admins 5] [--listeners 0]
//                [--rejoin-seconds 0] [--chat-ms 4000] [--transfer-ms 3000] [--post-ms 2000]
//                [--admin-ms 13000] [--hup-seconds 60]
//                [--report-seconds 60] [--unanswered-seconds 15] [--file-kib 1024]
//                [--server-cpus LIST] [--client-cpus LIST] [--keep]
//
// It makes a server folder as corvane-load does (load/CServerProcess.h: Prefs on a free port
// pair, the account "load" with every privilege), adds a folder of files to download and a
// news category, starts the server there and runs the clients of CSoakClient.h, each on a
// thread of its own and from a source address of its own (127.0.x.y), so that the per-address
// limits are not met. The server gets SIGHUP (a reload of its preferences, bans and news) every
// --hup-seconds. Each report line gives, for its span: the answers (and per second), the
// answers' latency (from the request's send to its reply: p50, p99, max), the chat lines'
// latency at their senders, downloads, error replies, requests that passed the unanswered
// limit, connections that ended, the server's CPU (all threads and the loop thread alone) and
// its resident memory. At the end: every request not answered within the limit (its type,
// client and when), the error replies and ends by text, and what the server logged about
// bans, drops and errors. All traffic stays on 127.0.0.0/8; the run ends by itself.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/CClientSession.h"
#include "client/CControlConnection.h"
#include "load/CServerProcess.h"
#include "load/LoadCommon.h"
#include "load/LoadWire.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "soak/CSoakClient.h"
#include "soak/CSoakStats.h"

namespace {

// The command line's settings. The server path has no default here: main fills it from
// DefaultServer before it parses, so that --server can replace it.
struct SOptions {
    int minutes = 15;
    std::string server;
    int chatters = 200;
    int transferrers = 20;
    int posters = 10;
    int admins = 5;
    int listeners = 0;
    int chatMs = 4000, transferMs = 3000, postMs = 2000, adminMs = 13000;
    int rejoinSeconds = 0;
    int hupSeconds = 60;
    int reportSeconds = 60;
    int unansweredSeconds = 15;
    int fileKib = 1024;
    std::string serverCpus;
    std::string clientCpus;
    bool keep = false;
};

void Usage() {
    std::printf(
        "usage: corvane-soak [--minutes 15] [--server PATH] [--chatters 200] [--transferrers 20]\n"
        "                    [--posters 10] [--admins 5] [--hup-seconds 60]\n"
        "                    [--report-seconds 60] [--unanswered-seconds 15] [--file-kib 1024]\n"
        "                    [--server-cpus LIST] [--client-cpus LIST] [--keep]\n");
}

// Accepts a whole decimal number from low to high and throws otherwise. The text in what opens the
// message, so it is the option's name or, for a processor list, "a processor".
int ParseInt(const std::string& text, int low, int high, const std::string& what) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "15m" leaves end at the 'm' and is
    // refused. Empty text needs its own test, because it would pass as 0 wherever low is 0. A
    // number too large for a long comes back as the largest long and fails the range test.
    if (text.empty() || *end != '\0' || v < low || v > high)
        throw std::runtime_error(what + " must be a number from " + std::to_string(low) + " to " +
                                 std::to_string(high));
    return static_cast<int>(v);
}

// "3", "2-5,8": the processors of a list, as taskset takes them.
cpu_set_t ParseCpus(const std::string& text) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        const size_t dash = item.find('-');
        // For "2-5" dash is 1 and the low end is "2"; for "8" dash is npos and substr gives the
        // whole item.
        const int low = ParseInt(item.substr(0, dash), 0, CPU_SETSIZE - 1, "a processor");
        // The low end serves as the lower limit of the high end, so "5-2" is refused instead of
        // quietly selecting no processor.
        const int high = dash == std::string::npos
                             ? low
                             : ParseInt(item.substr(dash + 1), low, CPU_SETSIZE - 1, "a processor");
        for (int cpu = low; cpu <= high; ++cpu) CPU_SET(cpu, &set);
    }
    return set;
}

// An empty list leaves the affinity as it is. Process id 0 means the calling thread, and threads
// and processes it creates afterwards inherit the mask, so the order of these calls in main
// decides who runs where.
void PinTo(const std::string& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set = ParseCpus(cpus);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin to the processors " + cpus);
}

// Looks one directory above the one holding this program, wherever it is started from:
// /x/build/bench/corvane-soak gives /x/build/corvane-server. If the link cannot be read, the bare
// name is returned, which main then resolves against the current directory.
std::string DefaultServer() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "corvane-server";
    return (self.parent_path() / ".." / "corvane-server").lexically_normal().string();
}

// The downloads' files and the posters' category, made once the server runs.
void Furnish(const load::CServerProcess& server, soak::SSoakPlan& plan, int fileKib) {
    const std::string folder = server.Folder() + "/Files/" + plan.folder;
    std::filesystem::create_directories(folder);
    // KiB to bytes: 1024 gives 1,048,576. The content is built once and written to all eight
    // files.
    std::string bytes(static_cast<size_t>(fileKib) << 10, '\0');
    // 131 is odd, so the low byte takes all 256 values (7, 138, 13 and so on) before the pattern
    // repeats.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    for (int k = 0; k < 8; ++k) {
        const std::string name = "file-" + std::to_string(k) + ".bin";
        std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
        // The plan learns the file names here, so this has to run before main constructs the
        // clients from the plan.
        plan.files.push_back(name);
    }
    CControlConnection conn;
    SServerAddress address;
    address.host = plan.host;
    address.port = plan.port;
    // The clients take their source indexes from 0 upwards, and the option limits allow at most
    // 23,100 of them, so index 60000 is not one of theirs.
    address.source = load::SourceAddress(60000);
    conn.Open(address, 20000);
    CClientSession session(conn, 60000);
    SLoginOptions login;
    login.login = plan.login;
    login.password = plan.password;
    login.nick = "soak-setup";
    session.Login(login);
    UFieldData f;
    f.AddText(fldNewsCategoryName, plan.category);
    f.AddBytes(fldNewsPath, UClientWire::EncodePath({}));
    session.Request(txCreateNewsCategory, f, "cannot create the soak's news category");
    conn.Close();
}

// Takes microseconds, the unit of the latencies in the stats: 1534 is shown as 1.5.
std::string Ms(double us) { return load::Fmt("%.1f", us / 1000); }

void PrintHeader() {
    std::printf("%6s %8s %7s %8s %8s %8s %8s %8s %6s %6s %6s %5s %7s %7s %7s\n", "min", "answers",
                "per s", "p50 ms", "p99 ms", "max ms", "chat p50", "chat p99", "dls", "errors",
                "unansw", "ends", "cpu s", "loop s", "rss MiB");
}

}  // namespace

// Returns 0 after a full run, 2 for a bad option or a missing server program, 1 for an error or a
// server that ended during the run, and 130 when the run was stopped from outside.
int main(int argc, char** argv) {
    SOptions opt;
    opt.server = DefaultServer();
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Takes the argument after the option and moves i onto it, so the loop's own ++i goes
            // on to the next option. Flags such as --keep do not call it and so consume nothing
            // more.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
                return argv[++i];
            };
            if (a == "--minutes")
                opt.minutes = ParseInt(value(), 1, 600, a);
            else if (a == "--server")
                opt.server = value();
            else if (a == "--chatters")
                opt.chatters = ParseInt(value(), 0, 2000, a);
            else if (a == "--transferrers")
                opt.transferrers = ParseInt(value(), 0, 500, a);
            else if (a == "--posters")
                opt.posters = ParseInt(value(), 0, 500, a);
            else if (a == "--admins")
                opt.admins = ParseInt(value(), 0, 100, a);
            else if (a == "--chat-ms")
                opt.chatMs = ParseInt(value(), 600, 600000, a);
            else if (a == "--transfer-ms")
                opt.transferMs = ParseInt(value(), 600, 600000, a);
            else if (a == "--post-ms")
                opt.postMs = ParseInt(value(), 600, 600000, a);
            else if (a == "--admin-ms")
                opt.adminMs = ParseInt(value(), 600, 600000, a);
            else if (a == "--listeners")
                opt.listeners = ParseInt(value(), 0, 20000, a);
            else if (a == "--rejoin-seconds")
                opt.rejoinSeconds = ParseInt(value(), 0, 3600, a);
            else if (a == "--hup-seconds")
                opt.hupSeconds = ParseInt(value(), 0, 3600, a);
            else if (a == "--report-seconds")
                opt.reportSeconds = ParseInt(value(), 5, 3600, a);
            else if (a == "--unanswered-seconds")
                opt.unansweredSeconds = ParseInt(value(), 1, 600, a);
            else if (a == "--file-kib")
                opt.fileKib = ParseInt(value(), 1, 1 << 20, a);
            else if (a == "--server-cpus")
                opt.serverCpus = value();
            else if (a == "--client-cpus")
                opt.clientCpus = value();
            else if (a == "--keep")
                opt.keep = true;
            else if (a == "--help" || a == "-h") {
                Usage();
                return 0;
            } else {
                Usage();
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-soak: %s\n", e.what());
        return 2;
    }
    // A relative path counts from the current directory, and PATH is not searched, so the bare
    // name from DefaultServer also means a file in the current directory.
    opt.server = std::filesystem::absolute(opt.server).lexically_normal().string();
    if (::access(opt.server.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane-soak: no server program at %s (use --server)\n",
                     opt.server.c_str());
        return 2;
    }
    // Thousands of connections need more descriptors than the usual soft limit allows, so it is
    // raised to the hard one. This comes before the server starts because a child process inherits
    // the limit. If it fails, the run goes on with the old limit.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // Handlers replace the default action of SIGINT and SIGTERM, which would end the process
    // before the summary. With SIGPIPE ignored, a write to a connection the server has closed
    // fails with an error instead of killing the run.
    struct sigaction sa {};
    sa.sa_handler = load::OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering even into a file or a pipe, so that each row can be read as soon as it is
    // printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    try {
        // The server inherits the processors the tool has when it starts it.
        PinTo(opt.serverCpus);
        load::CServerProcess server(opt.server, opt.keep);
        // Moves this thread once the server has been started; the client threads, created later,
        // inherit the new mask. An empty client list changes nothing, so both lists are needed to
        // keep the two sides apart.
        PinTo(opt.clientCpus);
        if (!server.WaitStarted(60)) throw std::runtime_error("the server did not start");
        soak::SSoakPlan plan;
        plan.port = server.Port();
        // Seconds on the command line, milliseconds in the plan: 15 becomes 15000.
        plan.unansweredMs = opt.unansweredSeconds * 1000;
        plan.rejoinSeconds = opt.rejoinSeconds;
        plan.chatIntervalMs = opt.chatMs;
        plan.transferIntervalMs = opt.transferMs;
        plan.postIntervalMs = opt.postMs;
        plan.adminIntervalMs = opt.adminMs;
        Furnish(server, plan, opt.fileKib);

        std::printf(
            "corvane-soak: server %s (pid %d, port %u, folder %s); %d minutes; %d chatting, "
            "%d transferring, %d posting, %d administering, %d listening (rejoining every %d s); "
            "SIGHUP every %d s; unanswered after %d s\n",
            opt.server.c_str(), static_cast<int>(server.Pid()), plan.port, server.Folder().c_str(),
            opt.minutes, opt.chatters, opt.transferrers, opt.posters, opt.admins, opt.listeners,
            opt.rejoinSeconds, opt.hupSeconds, opt.unansweredSeconds);

        // Taken after the furnishing, so the setup does not use up run time. The stats get the
        // same value, which makes the printed times count from 0.
        const int64_t start = load::NowUs();
        soak::CSoakStats stats(start);
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<soak::CSoakClient>> clients;
        // One index runs across all roles, so no two clients share a source index, while k starts
        // again at 0 for each role. A client is therefore identified in the report by role and
        // number together.
        int address = 0;
        auto add = [&](soak::ERole role, int count) {
            for (int k = 0; k < count; ++k)
                clients.push_back(std::make_unique<soak::CSoakClient>(
                    role, k, load::SourceAddress(address++), plan, stats, stop));
        };
        add(soak::ERole::kChat, opt.chatters);
        add(soak::ERole::kTransfer, opt.transferrers);
        add(soak::ERole::kPost, opt.posters);
        add(soak::ERole::kAdmin, opt.admins);
        add(soak::ERole::kListen, opt.listeners);
        std::vector<std::thread> threads;
        threads.reserve(clients.size());
        // Each thread holds a reference to an element of the vector, so clients must not be
        // changed from here until the threads are joined.
        for (auto& client : clients) threads.emplace_back([&client] { client->Run(); });

        PrintHeader();
        // Widened before multiplying: 600 minutes are 36,000,000,000 microseconds, more than an
        // int holds.
        const int64_t end = start + int64_t{opt.minutes} * 60'000'000;
        int64_t nextReport = start + int64_t{opt.reportSeconds} * 1'000'000;
        // With --hup-seconds 0 the first signal falls after the end, and since the loop also asks
        // for now < end, none is sent.
        int64_t nextHup =
            opt.hupSeconds > 0 ? start + int64_t{opt.hupSeconds} * 1'000'000 : end + 1;
        // The CPU columns show differences between two readings; starting from the totals so far
        // keeps the setup's CPU time out of the first row.
        double cpu = server.CpuSeconds(), loopCpu = server.LoopCpuSeconds();
        int64_t spanStart = start;
        int hups = 0;
        while (!load::gStop && server.Alive()) {
            const int64_t now = load::NowUs();
            if (now >= nextHup && now < end) {
                ::kill(server.Pid(), SIGHUP);
                ++hups;
                // Counted from the planned time and not from now, so the loop's small delays do
                // not add up and the signals stay at 60, 120, 180 s.
                nextHup += int64_t{opt.hupSeconds} * 1'000'000;
            }
            // The second condition closes a last, shorter span at the end of the run: one minute
            // with reports every 25 s gives rows at 25, 50 and 60 s.
            if (now >= nextReport || now >= end) {
                soak::SSpan s = stats.Take();
                // Rates use the measured length of the span, because the loop looks at the clock
                // only about every 50 ms and a row comes a little after its planned time.
                const double seconds = static_cast<double>(now - spanStart) / 1e6;
                const double cpuNow = server.CpuSeconds(), loopNow = server.LoopCpuSeconds();
                std::printf(
                    "%6.1f %8llu %7.1f %8s %8s %8s %8s %8s %6llu %6llu %6llu %5llu %6llu %7.2f "
                    "%7.2f "
                    "%7.1f\n",
                    stats.Seconds(now) / 60, static_cast<unsigned long long>(s.answers),
                    static_cast<double>(s.answers) / seconds,
                    Ms(load::Percentile(s.latencyUs, 0.5)).c_str(),
                    Ms(load::Percentile(s.latencyUs, 0.99)).c_str(),
                    Ms(load::Percentile(s.latencyUs, 1.0)).c_str(),
                    Ms(load::Percentile(s.chatUs, 0.5)).c_str(),
                    Ms(load::Percentile(s.chatUs, 0.99)).c_str(),
                    static_cast<unsigned long long>(s.transfers),
                    static_cast<unsigned long long>(s.errorReplies),
                    static_cast<unsigned long long>(s.unanswered),
                    static_cast<unsigned long long>(s.disconnects),
                    static_cast<unsigned long long>(s.rejoins), cpuNow - cpu, loopNow - loopCpu,
                    static_cast<double>(server.RssKb()) / 1024);
                cpu = cpuNow;
                loopCpu = loopNow;
                spanStart = now;
                nextReport += int64_t{opt.reportSeconds} * 1'000'000;
                // Leaving here, after the row, gets the last span printed. A signal or a dead
                // server ends the loop at its condition instead, without such a row.
                if (now >= end) break;
            }
            ::usleep(50'000);
        }
        // Read before the clients are told to stop, so that only a server that ended during the
        // run itself counts as having died.
        const bool died = !server.Alive();
        stop = true;
        // After the join no client can still record an answer, so the lists printed below are
        // final.
        for (auto& t : threads) t.join();

        std::printf("SIGHUP sent %d times\n", hups);
        const auto unanswered = stats.UnansweredList();
        std::printf("requests unanswered within %d s: %zu\n", opt.unansweredSeconds,
                    unanswered.size());
        for (const auto& u : unanswered) {
            // The text built for a late answer is a temporary that lives until printf returns, so
            // its c_str() stays valid for the call.
            std::printf(
                "  at %7.1f s  %-8s %3d  %-24s id %u  %s\n", u.sentAt, soak::RoleName(u.role),
                u.client, soak::TypeName(u.type).c_str(), u.id,
                u.answeredAfter < 0
                    ? "never answered"
                    : ("answered after " + load::Fmt("%.1f", u.answeredAfter) + " s").c_str());
        }
        std::printf("answers by type:\n");
        for (const auto& [type, us] : stats.LatencyByType())
            std::printf("  %-24s %7zu  %s\n", soak::TypeName(type).c_str(), us.size(),
                        load::Milliseconds(us).c_str());
        std::printf("error replies:\n");
        for (const auto& [text, count] : stats.Errors())
            std::printf("  %6llu  %s\n", static_cast<unsigned long long>(count), text.c_str());
        std::printf("connections ended:\n");
        for (const auto& [text, count] : stats.Ends())
            std::printf("  %6llu  %s\n", static_cast<unsigned long long>(count), text.c_str());
        // What the server said about bans, drops and errors.
        std::istringstream log(server.Log());
        std::string line;
        // Every word is entered with 0 first, so it is printed even if no line has it. Lines are
        // counted, not occurrences, and one line can count for several words: "Autobanned" also
        // contains "banned".
        std::map<std::string, int> said;
        for (const char* word : {"Autobanned", "Disconnected", "banned", "Error", "SERVER RESET",
                                 "too much unsent", "lists its"})
            said[word] = 0;
        while (std::getline(log, line))
            for (auto& [word, count] : said) count += line.find(word) != std::string::npos;
        std::printf("server log lines:");
        for (const auto& [word, count] : said) std::printf(" \"%s\" %d;", word.c_str(), count);
        std::printf("\n");
        if (died) {
            std::printf("the server ended during the run: %s\n", server.ExitText().c_str());
            return 1;
        }
        std::printf("stderr of the server: %zu bytes\n",
                    load::ReadFile(server.Folder() + "/server-stderr.txt").size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-soak: %s\n", e.what());
        return 1;
    }
    // 130 is 128 + 2, the shell's usual status for a program ended by SIGINT.
    return load::gStop ? 130 : 0;
}
