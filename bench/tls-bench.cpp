// tls-bench: the secure port measured against nginx over HTTPS, and against the plain port, in
// one run.
//
//   tls-bench [--server build/corvane-server] [--nginx /usr/sbin/nginx] [--mib 1024]
//             [--phases download,handshake,chat] [--clients 1000] [--lines 100]
//             [--handshakes 4000] [--server-cpus 8] [--client-cpus 9-12]
//
// Both servers use the same ECDSA P-256 key and certificate (made here) and are pinned to
// --server-cpus; the bench's clients (OpenSSL through CTlsSession, the same for both, so the
// same cipher is negotiated) run on --client-cpus.
//   download   one client reads a file of --mib MiB: the server's raw download on the secure
//              transfer port and nginx's HTTPS body; the plain port and nginx's plain HTTP for
//              reference. Throughput and the sender's CPU seconds per GiB.
//   handshake  --handshakes full TLS handshakes (no resumption), from 32 client threads, each
//              connection from its own 127.16+.x.y address (the server's flood ban counts per
//              address), closed right after: handshakes per second of the server's core and
//              its CPU per handshake; the same against nginx; three rounds, alternating.
//   chat       --clients clients logged in on the plain port, then (a fresh server) on the
//              secure one: the server's memory per idle session (VmRSS growth / clients),
//              then --lines chat lines, one every 20 ms, each to every client: the fan-out
//              latency (send to arrival) p50 and p99 over every delivery.
// CPU is the server process's user + system time from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "client/CClientError.h"
#include "client/CClientLink.h"
#include "client/CClientSession.h"
#include "client/CControlConnection.h"
#include "load/ProcFigures.h"
#include "net/CTlsContext.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both sets are empty until main parses the lists, and PinTo ignores an empty set, so main fills
// them before it starts a server or a thread.
cpu_set_t gServerCpus, gClientCpus;

// Never returns, which lets functions with a result, such as FreePorts and StartServer, end in it
// without a return statement.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "tls-bench: %s\n", what.c_str());
    std::exit(1);
}

// Gives the union of the items: "8,10-12" selects 8, 10, 11 and 12. An empty list gives an empty
// set.
cpu_set_t ParseCpus(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        // For the last item comma is npos, and npos - at is still more than what is left, so
        // substr takes everything to the end.
        std::string part = list.substr(at, comma - at);
        size_t dash = part.find('-');
        int low = std::stoi(part.substr(0, dash));
        int high = dash == std::string::npos ? low : std::stoi(part.substr(dash + 1));
        for (int c = low; c <= high; ++c) CPU_SET(c, &set);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return set;
}

// Process id 0 means the calling thread, so each worker thread and each forked child has to pin
// itself. An empty set leaves the affinity alone.
void PinTo(const cpu_set_t& cpus) {
    if (CPU_COUNT(&cpus) > 0) sched_setaffinity(0, sizeof cpus, &cpus);
}

// Tries the port by binding it on all local addresses, as sin_addr stays zero, and gives it up
// again at once, so the answer holds only for that moment. SO_REUSEADDR keeps connections of an
// earlier server that linger in TIME_WAIT from making the port look busy.
bool Bindable(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// True once something on the loopback address accepts a TCP connection. No TLS handshake is made,
// so on a secure port this shows only that the server listens.
bool Answers(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return up;
}

// A free port p with p+1, p+100 and p+101 free too.
uint16_t FreePorts() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t p = static_cast<uint16_t>(20000 + (::getpid() * 7919 + attempt * 104729) % 12000);
        // The server takes control connections on p and transfers on p + 1, and the same two over
        // TLS 100 higher. nginx uses only p and p + 100.
        if (Bindable(p) && Bindable(p + 1) && Bindable(p + 100) && Bindable(p + 101)) return p;
    }
    Die("no free ports");
}

// The options, together with what main prepares once for all phases: the folder with the key pair,
// the accounts and the test file, and the TLS context of the clients.
struct SBench {
    std::string server = "build/corvane-server";
    std::string nginx = "/usr/sbin/nginx";
    uint64_t mib = 1024;
    std::string phases = "download,handshake,chat";
    int clients = 1000;
    int lines = 100;
    int handshakes = 4000;
    fs::path folder;
    std::shared_ptr<CTlsContext> tls;  // the bench's client side, trusting the pair made here
    // A plain substring search in the comma-separated list; it is exact because no phase's name
    // occurs inside another's. A new phase must keep to that.
    bool Wants(const char* phase) const { return phases.find(phase) != std::string::npos; }
};

// The display name is the login itself, and bits lists the privileges to switch on. main creates
// the accounts before any server starts on the folder.
void AddAccount(const fs::path& folder, const std::string& login, const std::vector<int>& bits) {
    SAccountRecord record;
    record.login = login;
    record.name = login;
    for (int bit : bits) SetPrivilege(record.access, bit);
    UAccountRecord::SetPassword(record, "");  // no hash: logins cost the server no Argon2
    UAccounts::CreateAccount(folder.string(), record);
}

// Used for nginx as well, with the same distance of 100 between the ports. A pid of -1 means that
// no process was started, and callers test for it before they measure or stop nginx.
struct SServer {
    pid_t pid = -1;
    uint16_t port = 0;  // plain; the secure one is port + 100
};

// Starts a server on new ports and returns once both the plain and the secure port accept
// connections; after 250 tries 20 ms apart, about 5 s, the bench gives up. Each call rewrites the
// preferences and Settings.conf in the shared folder, so the previous server has to be stopped
// first. The caller ends the process with Stop.
SServer StartServer(SBench& b) {
    SServer s;
    s.port = FreePorts();
    SPreferences prefs;
    UPreferences::ReadPreferences(b.folder.string(), prefs);
    prefs.serverPort = s.port;
    // The download phase fetches five files one after another with the same account and address;
    // limits this high keep the server from refusing one of them.
    prefs.maxDownloads = 1000;
    prefs.maxDownloadsPerClient = 1000;
    UPreferences::WritePreferences(b.folder.string(), prefs);
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before the server is started.
    std::ofstream(b.folder / "Settings.conf")
        << "tls on\ntls.cert tls-cert.pem\ntls.key tls-key.pem\n";
    // Resolved before the fork, because the child changes its directory and a relative path such
    // as build/corvane-server would no longer lead to the program.
    const std::string server = fs::absolute(b.server).string();
    s.pid = ::fork();
    if (s.pid == 0) {
        PinTo(gServerCpus);
        // _exit, here and after execl, ends the child without running the exit handlers or
        // flushing the output buffers it copied from the parent.
        if (::chdir(b.folder.c_str()) != 0) _exit(5);
        // The server's output is dropped so that it does not mix with the result rows.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(server.c_str(), server.c_str(), nullptr);
        _exit(6);
    }
    for (int i = 0; i < 250; ++i) {
        if (Answers(s.port) && Answers(static_cast<uint16_t>(s.port + 100))) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Die("the server did not start");
}

// Waits until the process is gone, so that its ports and the folder are free for the next server.
// The pid must be that of a child: kill with -1 would send the signal to every process this user
// may signal, which is why callers check nginx's pid first.
void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// nginx on the same files: plain on `port`, HTTPS with the same pair on `port` + 100.
SServer StartNginx(SBench& b) {
    SServer n;
    // nginx is optional: without it the returned pid stays -1 and its rows are left out.
    if (::access(b.nginx.c_str(), X_OK) != 0) return n;
    n.port = FreePorts();
    fs::path prefix = b.folder / "nginx";
    fs::create_directories(prefix / "logs");
    {
        // The enclosing block closes this stream, and so writes the whole file out, before nginx
        // is started to read it.
        std::ofstream conf(prefix / "nginx.conf");
        // Without a master process the forked pid is the one that does all the work, so its CPU
        // time is the whole of nginx's and a signal to it is enough to stop it. The temporary
        // paths lie in the bench folder, so nginx need not write to its built-in ones.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << (prefix / "logs" / "error.log").string() << " crit;\n"
             << "pid " << (prefix / "nginx.pid").string() << ";\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  keepalive_timeout 0;\n"
             << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
             << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
             << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
             << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
             << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
             << "  ssl_certificate " << (b.folder / "tls-cert.pem").string() << ";\n"
             << "  ssl_certificate_key " << (b.folder / "tls-key.pem").string() << ";\n"
             << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
             << "  server {\n    listen 127.0.0.1:" << n.port << ";\n"
             << "    listen 127.0.0.1:" << n.port + 100 << " ssl;\n"
             << "    root " << (b.folder / "Files").string() << ";\n  }\n}\n";
    }
    n.pid = ::fork();
    if (n.pid == 0) {
        PinTo(gServerCpus);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(b.nginx.c_str(), b.nginx.c_str(), "-p", prefix.c_str(), "-c",
                (prefix / "nginx.conf").c_str(), nullptr);
        _exit(6);
    }
    // Waits about 3 s at most, 150 tries 20 ms apart. Unlike a missing server, a failed nginx does
    // not end the bench: it is stopped and the default SServer with pid -1 is returned.
    for (int i = 0; i < 150; ++i) {
        if (Answers(static_cast<uint16_t>(n.port + 100))) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop(n.pid);
    std::fprintf(stderr, "tls-bench: nginx did not start; its rows are left out\n");
    return SServer{};
}

// Reads exactly `total` bytes from the link (polling its socket), dropping them.
uint64_t Drain(CClientLink& link, uint64_t total) {
    // One buffer per thread, allocated at its first call and reused, so that later downloads are
    // not timed with its allocation.
    static thread_local std::vector<uint8_t> buffer(256 * 1024);
    uint64_t got = 0;
    while (got < total) {
        // Bytes already taken from the socket can wait inside the link, as with a decrypted TLS
        // record. Polling then could wait for data that does not come, so the socket is polled
        // only when nothing is buffered.
        if (!link.HasBuffered()) {
            pollfd p{link.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) Die("a download stalled");
        }
        // Asking for no more than is still missing leaves anything after the total unread.
        long n = link.ReadSome(buffer.data(), std::min<uint64_t>(buffer.size(), total - got));
        // Zero means the other side closed, and the caller gets the shorter count. A negative
        // result adds nothing and the loop tries again.
        if (n == 0) break;
        if (n > 0) got += static_cast<uint64_t>(n);
    }
    return got;
}

// Both wall and cpu are in seconds, and cpu is the sending server's. For example, 1 GiB in 2 s
// with 0.5 s of CPU prints 512.0 MiB/s and 0.500 s/GiB.
void Report(const char* what, uint64_t bytes, double wall, double cpu) {
    const double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    std::printf("%-34s %9.1f MiB/s  cpu %.3f s/GiB\n", what,
                static_cast<double>(bytes) / (1024.0 * 1024) / wall, cpu / gib);
    std::fflush(stdout);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// ---- download ----

void ServerDownload(SBench& b, const SServer& s, bool secure) {
    // A download takes two connections. This one logs in and asks for the file; the reply carries
    // a reference number and the size, and a second connection, one port higher, presents the
    // reference and receives the bytes.
    CControlConnection control;
    SServerAddress address;
    address.host = "127.0.0.1";
    address.port = secure ? static_cast<uint16_t>(s.port + 100) : s.port;
    control.Open(address, 30000, secure ? b.tls : nullptr);
    CClientSession session(control, 120000);
    SLoginOptions login;
    login.login = "bench";
    login.nick = "bench";
    session.Login(login);
    UFieldData request;
    request.AddText(fldFileName, "big.bin");
    request.AddInteger(fldFileTransferOptions, 2);  // raw: the file's bytes, as HTTP sends
    UFieldData reply = session.Request(txDownloadFile, request, "download");
    auto ref = reply.FieldBytes(fldReferenceNumber);
    const uint64_t size = reply.GetInteger(fldTransferSize);
    CClientLink link;
    link.Open("127.0.0.1", static_cast<uint16_t>(address.port + 1), secure ? b.tls : nullptr,
              30000);
    // The opening message is 16 bytes: the tag in the first four, the reference number in the next
    // four, and zeros in the rest.
    uint8_t hs[16] = {'C', 'V', 'X', 'F'};
    // The copy stops at four bytes so that a longer field cannot spill over; a shorter one leaves
    // zeros behind it.
    std::memcpy(hs + 4, ref.data(), std::min<size_t>(4, ref.size()));
    // Both readings start after the two connections are open, so the login and the TLS handshakes
    // stay out of the figures and only the transfer is measured.
    const double cpu0 = load::ReadStatCpuSeconds(s.pid);
    const auto t0 = Clock::now();
    link.SendAll(hs, sizeof hs, 30000);
    const uint64_t got = Drain(link, size);
    const auto t1 = Clock::now();
    Report(secure ? "server TLS raw download" : "server plain raw download", got, Seconds(t0, t1),
           load::ReadStatCpuSeconds(s.pid) - cpu0);
}

// Fetches the same file over a new connection, timed like ServerDownload from the request to the
// last byte. The body is counted by the size main gave the file, not by the length in nginx's
// header. Does nothing if nginx is not running.
void NginxDownload(SBench& b, const SServer& n, bool secure) {
    if (n.pid < 0) return;
    CClientLink link;
    link.Open("127.0.0.1", secure ? static_cast<uint16_t>(n.port + 100) : n.port,
              secure ? b.tls : nullptr, 30000);
    const double cpu0 = load::ReadStatCpuSeconds(n.pid);
    const auto t0 = Clock::now();
    const char request[] = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // sizeof counts the string's closing zero byte, which must not be sent.
    link.SendAll(reinterpret_cast<const uint8_t*>(request), sizeof request - 1, 30000);
    std::string head;
    uint8_t c = 0;
    // The header is read byte by byte so that none of the body is taken with it; Drain can then
    // count the body from its first byte. The limit of 4096 ends the loop if the blank line after
    // the header never comes.
    while (head.size() < 4096) {
        if (!link.HasBuffered()) {
            pollfd p{link.Fd(), POLLIN, 0};
            ::poll(&p, 1, 30000);
        }
        long r = link.ReadSome(&c, 1);
        if (r == 0) Die("nginx closed");
        if (r < 0) continue;
        head += static_cast<char>(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // These 12 characters are the version and the status. Without this check an error page would
    // be timed as if it were the file.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) Die("nginx answered " + head);
    const uint64_t got = Drain(link, b.mib * 1024 * 1024);
    const auto t1 = Clock::now();
    Report(secure ? "nginx HTTPS" : "nginx HTTP sendfile", got, Seconds(t0, t1),
           load::ReadStatCpuSeconds(n.pid) - cpu0);
}

// ---- handshakes ----

void Handshakes(SBench& b, const char* what, pid_t pid, uint16_t port, int round) {
    // Enough handshakes at once to keep the server's core busy: the rate is its capacity,
    // not the clients' round trips.
    constexpr int kThreads = 32;
    // The threads draw connection numbers from this counter until b.handshakes are used up. A slow
    // thread therefore holds up nobody, and each number, on which the source address depends, is
    // used once in a round.
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const double cpu0 = load::ReadStatCpuSeconds(pid);
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            PinTo(gClientCpus);
            // Each connection closes right after its handshake, before the server's session
            // tickets are read: the context never has a session to resume.
            std::string reason;
            auto tls = CTlsContext::NewClient((b.folder / "tls-cert.pem").string(), reason);
            // The number picks the source address: round 1 with i = 5 gives 0x7F110105, which is
            // 127.17.1.5. The rounds keep apart as long as i + 256 stays below 65536, that is with
            // up to 65,280 handshakes.
            for (int i = next++; i < b.handshakes; i = next++) {
                // Every connection from an address of its own (the flood ban counts per
                // address): a /16 of 127.16.0.0 and up for each round.
                const uint32_t source = 0x7F100000u + 256u +
                                        static_cast<uint32_t>(round) * 0x10000u +
                                        static_cast<uint32_t>(i);
                // Open is the whole measured work; the link goes out of scope right after it,
                // which ends the connection. A failure is only counted, so one refused connection
                // does not end the round.
                try {
                    CClientLink link;
                    link.Open("127.0.0.1", port, tls, 30000, source);
                } catch (const CClientError&) {
                    ++failed;
                }
            }
        });
    for (auto& t : threads) t.join();
    const auto t1 = Clock::now();
    const double cpu = load::ReadStatCpuSeconds(pid) - cpu0;
    const double wall = Seconds(t0, t1);
    // Both figures divide by all attempts, failed ones too, so rows compare well only when few
    // failed. With 4000 handshakes, 2 s of wall time and 1.6 s of CPU it prints 2000 per second
    // and 0.400 ms each.
    std::printf("%-34s %9.0f handshakes/s  cpu %.3f ms each  (%d failed)\n", what,
                b.handshakes / wall, cpu * 1000 / b.handshakes, failed.load());
    std::fflush(stdout);
}

// ---- chat fan-out and idle memory ----

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Measures first how much the server's memory grows with b.clients idle sessions, then how long
// lines from one extra client take to reach them. It starts its own server, so that memory left
// over from another phase does not hide the growth, and stops it at the end. It needs at least one
// client, because the code uses the last session and divides by the count.
void Chat(SBench& b, bool secure) {
    SServer s = StartServer(b);
    const uint16_t port = secure ? static_cast<uint16_t>(s.port + 100) : s.port;
    // Gives the server time to settle after it begins to accept connections, so that less of its
    // start-up counts as memory of the sessions.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss0 = load::ReadStatusKb(s.pid);
    std::vector<std::unique_ptr<CControlConnection>> conns;
    std::vector<std::unique_ptr<CClientSession>> sessions;
    for (int i = 0; i < b.clients; ++i) {
        auto c = std::make_unique<CControlConnection>();
        SServerAddress address;
        address.host = "127.0.0.1";
        address.port = port;
        address.source = 0x7F060000u + 256u + static_cast<uint32_t>(i);
        c->Open(address, 30000, secure ? b.tls : nullptr);
        auto session = std::make_unique<CClientSession>(*c, 60000);
        SLoginOptions login;
        login.login = "chat";
        login.nick = "c" + std::to_string(i);
        session->Login(login);
        // The session was built on *c; moving the pointer leaves the connection itself where it is
        // in memory, so the session can go on using it.
        conns.push_back(std::move(c));
        sessions.push_back(std::move(session));
    }
    sessions.back()->Sync();
    // Lets the server finish the work that the last logins caused before its memory is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& c : conns) c->Notices().clear();
    const long rss1 = load::ReadStatusKb(s.pid);
    std::printf("%-34s %9.1f KiB per idle session (%d sessions, VmRSS %ld -> %ld KiB)\n",
                secure ? "memory, TLS" : "memory, plain",
                static_cast<double>(rss1 - rss0) / b.clients, b.clients, rss0, rss1);
    std::fflush(stdout);

    // Receivers: 4 threads, each polling a quarter of the connections.
    constexpr int kThreads = 4;
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<int64_t> latencies;
    std::atomic<long> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            PinTo(gClientCpus);
            // Each thread gathers its own latencies and takes the lock once, at its end, so the
            // threads do not wait for each other while they measure.
            std::vector<int64_t> mine;
            std::vector<CControlConnection*> group;
            // Thread t takes connections t, t + 4, t + 8 and so on, 250 each for 1000 clients. No
            // connection belongs to two threads, so receiving needs no lock.
            for (int i = t; i < b.clients; i += kThreads) group.push_back(conns[i].get());
            std::vector<pollfd> polls(group.size());
            while (!done) {
                for (size_t i = 0; i < group.size(); ++i) polls[i] = {group[i]->Fd(), POLLIN, 0};
                // The 50 ms limit lets a thread notice done even when no more lines arrive.
                if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
                // One time for everything this wake-up found, taken before any decoding, so that
                // work on the first connections of the group is not added to the latency of the
                // later ones.
                const int64_t now = NowNs();
                for (size_t i = 0; i < group.size(); ++i) {
                    if (!polls[i].revents) continue;
                    // Several messages can be waiting after one wake-up, and some may already be
                    // out of the socket, where poll would not report them, so the connection is
                    // read until it has none left.
                    while (auto m = group[i]->Receive(0)) {
                        if (m->type != txChatMessage) continue;
                        UFieldData f(m->data);
                        const std::string text = f.GetText(fldData, 1024);
                        // Searching for the mark skips whatever text stands before it, and stoll
                        // stops at the first character after the digits. A chat line without the
                        // mark is not counted.
                        const size_t at = text.find("t=");
                        if (at == std::string::npos) continue;
                        mine.push_back(now - std::stoll(text.substr(at + 2)));
                        ++delivered;
                    }
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    // The sender is one client more than b.clients and logs in after the memory was read, so it is
    // part of neither the memory figure nor the number of expected deliveries.
    CControlConnection sender;
    SServerAddress address;
    address.host = "127.0.0.1";
    address.port = port;
    address.source = 0x7F070001u;
    sender.Open(address, 30000, secure ? b.tls : nullptr);
    CClientSession from(sender, 60000);
    SLoginOptions login;
    login.login = "chat";
    login.nick = "sender";
    from.Login(login);
    // Read after the sender's login, so the CPU figure covers the chat lines and not the logins.
    const double cpu0 = load::ReadStatCpuSeconds(s.pid);
    for (int line = 0; line < b.lines; ++line) {
        UFieldData chat;
        chat.AddText(fldData, "t=" + std::to_string(NowNs()));
        from.Post(txChatSend, chat);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sender.Notices().clear();
    }
    // Every line should reach every receiver: 100 lines to 1000 clients make 100,000 deliveries.
    const long want = static_cast<long>(b.lines) * (b.clients);
    // Waits up to about 5 s, 500 times 10 ms, for lines still on their way. If some never come,
    // the row shows fewer delivered than wanted instead of the bench hanging.
    for (int i = 0; i < 500 && delivered < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double cpu = load::ReadStatCpuSeconds(s.pid) - cpu0;
    done = true;
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    // Needs the sorted list. The index is rounded down: for 100,000 values, q = 0.99 gives 98,999.
    // Nanoseconds divided by 1e6 are milliseconds.
    auto at = [&](double q) {
        return latencies.empty() ? 0.0
                                 : static_cast<double>(
                                       latencies[static_cast<size_t>(q * (latencies.size() - 1))]) /
                                       1e6;
    };
    std::printf("%-34s p50 %.2f ms  p99 %.2f ms  (%ld of %ld delivered, server cpu %.2f s)\n",
                secure ? "chat fan-out, TLS" : "chat fan-out, plain", at(0.5), at(0.99),
                static_cast<long>(latencies.size()), want, cpu);
    std::fflush(stdout);
    // The sessions go before the connections they were built on.
    sessions.clear();
    conns.clear();
    Stop(s.pid);
}

}  // namespace

// Prepares the folder, the key pair, the accounts and the file, then runs the chosen phases in a
// fixed order, whatever their order in --phases. Download and handshake share one server and one
// nginx; chat runs after both are stopped and starts a server for each of its two passes.
int main(int argc, char** argv) {
    SBench b;
    std::string serverCpus = "0", clientCpus = "1-4";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--server")
            b.server = value;
        else if (name == "--nginx")
            b.nginx = value;
        else if (name == "--mib")
            b.mib = std::stoull(value);
        else if (name == "--phases")
            b.phases = value;
        else if (name == "--clients")
            b.clients = std::stoi(value);
        else if (name == "--lines")
            b.lines = std::stoi(value);
        else if (name == "--handshakes")
            b.handshakes = std::stoi(value);
        else if (name == "--server-cpus")
            serverCpus = value;
        else if (name == "--client-cpus")
            clientCpus = value;
        else
            Die("unknown option " + name);
    }
    gServerCpus = ParseCpus(serverCpus);
    gClientCpus = ParseCpus(clientCpus);
    // A write to a connection that the server has closed then fails with an error instead of
    // ending the bench.
    signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    // The process id in the name keeps two benches running at once out of each other's files.
    b.folder = fs::path(tmp ? tmp : "/tmp") / ("tls-bench-" + std::to_string(::getpid()));
    fs::create_directories(b.folder / "Files");
    fs::create_directories(b.folder / "Users");
    fs::create_directories(b.folder / "News");
    std::string reason;
    if (!UTlsFiles::MakeSelfSigned((b.folder / "tls-cert.pem").string(),
                                   (b.folder / "tls-key.pem").string(), "127.0.0.1", false, 30,
                                   reason))
        Die(reason);
    b.tls = CTlsContext::NewClient((b.folder / "tls-cert.pem").string(), reason);
    if (!b.tls) Die(reason);
    AddAccount(b.folder, "bench", {accDownloadFiles});
    AddAccount(b.folder, "chat", {accReadChat, accParticipateInChat});
    {
        std::ofstream big(b.folder / "Files" / "big.bin", std::ios::binary);
        // The file is written from one block of 1 MiB repeated b.mib times, so memory use does not
        // grow with --mib. NginxDownload relies on the resulting size of exactly b.mib MiB.
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 7);
        for (uint64_t i = 0; i < b.mib; ++i) big.write(block.data(), block.size());
    }
    try {
        if (b.Wants("download") || b.Wants("handshake")) {
            SServer s = StartServer(b);
            SServer n = StartNginx(b);
            std::printf("server pid %d port %u (secure %u); nginx pid %d\n", s.pid, s.port,
                        s.port + 100, n.pid);
            std::fflush(stdout);
            if (b.Wants("download")) {
                // Warm the page cache, then alternate.
                ServerDownload(b, s, false);
                for (int round = 0; round < 2; ++round) {
                    ServerDownload(b, s, true);
                    NginxDownload(b, n, true);
                    ServerDownload(b, s, false);
                    NginxDownload(b, n, false);
                }
            }
            if (b.Wants("handshake")) {
                // Alternating rounds, so that neither side always meets the busier machine.
                for (int round = 0; round < 3; ++round) {
                    Handshakes(b, "server TLS handshakes", s.pid,
                               static_cast<uint16_t>(s.port + 100), round);
                    if (n.pid > 0)
                        Handshakes(b, "nginx TLS handshakes", n.pid,
                                   static_cast<uint16_t>(n.port + 100), round);
                }
            }
            Stop(s.pid);
            if (n.pid > 0) Stop(n.pid);
        }
        if (b.Wants("chat")) {
            Chat(b, false);
            Chat(b, true);
        }
    } catch (const CClientError& e) {
        Die(e.what());
    }
    fs::remove_all(b.folder);
    return 0;
}
