// corvane-load: drives a real corvane-server with many loopback clients and reports what it
// costs the server's one thread.
//
// For each client count N it makes a server folder in a temporary directory (Prefs with a free
// port, a "load" account holding every privilege), starts the server program there as a child
// process, and runs four phases:
//   1. logins: N clients connect, shake hands, log in old-style (nickname and icon in the
//      login, so the login completes at once) and fetch the user list;
//   2. fan-out: one more client logs in and leaves, round after round; taken is the time from
//      its login request until every one of the N has its txUserChanged (301), then the time
//      from its close until every one has its txUserLeft (302);
//   3. chat: a few of the N send chat lines (txChatSend 105) within the server's chat limits;
//      taken is the time from a line's send until every one of the N has its txChatMessage
//      (106), and the server's CPU time per delivered line;
//   4. slow reader: a client that logged in before the chat and never reads asks for user
//      lists while the chat goes on; the server's memory must stay bounded (it drops a
//      connection whose unsent data passes its cap).
// The clients are spread round-robin over the source addresses 127.0.x.y, at most four per
// address and never the same address twice in a row, so the per-address limit and the
// connection flood rule are not met. All traffic stays on 127.0.0.0/8; every wait has a
// deadline; the server is stopped at the end of each count.
//
// This file reads the options and runs each client count (RunCount, Phases.h); the clients and
// their event loop are CLoad, the server process CServerProcess, the tables Report.h.
// With --websocket every client comes through the server's web door instead (docs/web.md,
// load/LoadWebSocket.h).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "load/LoadCommon.h"
#include "load/Phases.h"
#include "load/Report.h"
#include "load/SResult.h"
#include "support/SError.h"
#include "support/UErrorText.h"

namespace {

void Usage() {
    std::printf(
        "usage: corvane-load [--clients 100,1000,5000] [--rounds 20] [--chat-seconds 30]\n"
        "                    [--senders 4] [--extra-senders 0] [--chat-interval-ms 1000]\n"
        "                    [--window 8] [--burst 0] [--in-flight W] [--in-flight-lines 100]\n"
        "                    [--handshake-window 8]\n"
        "                    [--idle-seconds 0] [--probe-seconds 60] [--ping-window 256]\n"
        "                    [--perf FILE] [--perf-burst FILE]\n"
        "                    [--stop-after logins|fanout|chat]\n"
        "                    [--slow-seconds 15] [--slow-requests 100] [--server PATH] [--keep]\n"
        "                    [--empty-password] [--websocket]\n");
}

std::string DefaultServer() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "corvane-server";
    return (self.parent_path() / ".." / "corvane-server").lexically_normal().string();
}

int ParseInt(const std::string& text, int low, int high, const char* what) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < low || v > high)
        throw std::runtime_error(std::string(what) + " must be a number from " +
                                 std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace load;
    SOptions opt;
    opt.server = DefaultServer();
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
                return argv[++i];
            };
            if (a == "--clients") {
                opt.clients.clear();
                std::stringstream list(value());
                std::string item;
                while (std::getline(list, item, ','))
                    opt.clients.push_back(ParseInt(item, 1, kMaxClients, "--clients"));
            } else if (a == "--rounds") {
                opt.rounds = ParseInt(value(), 0, 1000, a.c_str());
            } else if (a == "--chat-seconds") {
                opt.chatSeconds = ParseInt(value(), 1, 600, a.c_str());
            } else if (a == "--senders") {
                std::string k = value();
                opt.senders = k == "all" ? 0 : ParseInt(k, 1, kMaxClients, "--senders");
            } else if (a == "--extra-senders") {
                opt.extraSenders = ParseInt(value(), 0, 50000, a.c_str());
            } else if (a == "--chat-interval-ms") {
                // 600 ms keeps a sender within 10240 bytes of chat volume and 121 requests in
                // any 61-second window, at the 90 bytes every short line costs.
                opt.chatIntervalMs = ParseInt(value(), 600, 60000, a.c_str());
            } else if (a == "--idle-seconds") {
                opt.idleSeconds = ParseInt(value(), 0, 7200, "--idle-seconds");
            } else if (a == "--probe-seconds") {
                opt.probeSeconds = ParseInt(value(), 0, 3600, "--probe-seconds");
            } else if (a == "--ping-window") {
                opt.pingWindow = ParseInt(value(), 0, kMaxClients, "--ping-window");
            } else if (a == "--stop-after") {
                const std::string phase = value();
                if (phase == "logins")
                    opt.stopAfter = 1;
                else if (phase == "fanout")
                    opt.stopAfter = 2;
                else if (phase == "chat")
                    opt.stopAfter = 3;
                else
                    throw std::runtime_error("--stop-after takes logins, fanout or chat");
            } else if (a == "--perf") {
                opt.perfFile = std::filesystem::absolute(value()).string();
            } else if (a == "--perf-burst") {
                opt.perfBurstFile = std::filesystem::absolute(value()).string();
            } else if (a == "--burst") {
                opt.burst = ParseInt(value(), 0, 1000, "--burst");
            } else if (a == "--in-flight") {
                opt.inFlight = ParseInt(value(), 1, 64, a.c_str());
            } else if (a == "--in-flight-lines") {
                // A minute's chat volume is 113 short lines, its requests 121 with the login
                // and the user list.
                opt.inFlightLines = ParseInt(value(), 1, 110, a.c_str());
            } else if (a == "--window") {
                opt.window = ParseInt(value(), 1, 4096, a.c_str());
            } else if (a == "--handshake-window") {
                opt.handshakeWindow = ParseInt(value(), 1, 4096, a.c_str());
            } else if (a == "--slow-seconds") {
                opt.slowSeconds = ParseInt(value(), 1, 600, a.c_str());
            } else if (a == "--slow-requests") {
                // The login and the first user list count against the 121 requests a minute.
                opt.slowRequests = ParseInt(value(), 0, 115, a.c_str());
            } else if (a == "--server") {
                opt.server = value();
            } else if (a == "--empty-password") {
                gLoadPassword = "";
            } else if (a == "--keep") {
                opt.keep = true;
            } else if (a == "--websocket") {
                gWebSocket = true;
            } else if (a == "--help" || a == "-h") {
                Usage();
                return 0;
            } else {
                Usage();
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-load: %s\n", e.what());
        return 2;
    }
    if (opt.inFlight > 0 && opt.extraSenders > 0) {
        std::fprintf(stderr, "corvane-load: --in-flight takes no --extra-senders\n");
        return 2;
    }
    // The server is started in its own folder, so a relative path is taken from here first.
    opt.server = std::filesystem::absolute(opt.server).lexically_normal().string();
    if (::access(opt.server.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane-load: no server program at %s (use --server)\n",
                     opt.server.c_str());
        return 2;
    }

    // Every client is a descriptor here and one in the server, which inherits the limit.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
        gDescriptorLimit = lim.rlim_cur;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf(
        "corvane-load: server %s; clients %s; %d fan-out rounds; chat %d s with %s "
        "senders (and %d extra) every %d ms; slow reader %d s\n",
        opt.server.c_str(),
        [&] {
            std::string s;
            for (int n : opt.clients) s += (s.empty() ? "" : ",") + std::to_string(n);
            return s;
        }()
            .c_str(),
        opt.rounds, opt.chatSeconds, opt.senders ? std::to_string(opt.senders).c_str() : "all",
        opt.extraSenders, opt.chatIntervalMs, opt.slowSeconds);

    std::vector<SResult> results;
    int status = 0;
    for (int n : opt.clients) {
        if (gStop) break;
        results.emplace_back();
        try {
            RunCount(opt, n, results.back());
        } catch (const SError& e) {
            std::fprintf(stderr, "corvane-load: %s (%s)\n", DescribeError(e).c_str(),
                         IdentifyError(e).c_str());
            status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvane-load: %s\n", e.what());
            status = 1;
        }
        if (!results.back().ran) status = 1;
    }

    PrintTables(results);
    return gStop ? 130 : status;
}
