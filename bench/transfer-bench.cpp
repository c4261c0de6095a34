// transfer-bench: the server's transfers measured against the bare system calls, in one run.
//
//   transfer-bench [--server build/corvane-server] [--mib 1024] [--phases
//   download,upload,folder,many] [--server-cpus 8] [--client-cpus 10-11] [--chat-cpus 9]
//   [--websocket] [--rows flattened,websocket] [--clients 1,4]
//
// The cpu options pin the sending (or receiving) side, the server and the bare loops alike,
// to --server-cpus; the bench's transfer clients to --client-cpus; and the chat clients of the
// many phase to --chat-cpus, so that the figures show the server rather than the scheduler
// putting 200 readers on the server's core.
//
// It makes a server folder in $TMPDIR with a file of --mib MiB, starts the real server on a
// free port pair of 127.0.0.1 and measures, side by side:
//   download  a bare sendfile() loop (the kernel's own send buffer sizing; a thread per
//             client, and one thread polling every connection as the server works), nginx
//             serving the same file with sendfile (--nginx PATH, /usr/sbin/nginx by default;
//             left out when missing), then the server's flattened and raw downloads, 1 and 4
//             clients at once: throughput and the sender's CPU seconds per GiB; with
//             --websocket also the flattened download over the web door's /transfer (a
//             WebSocket: the server reads the file into binary messages, no sendfile) and
//             as the body of its GET /transfer (plain HTTP: sendfile again);
//   upload    a bare recv()+write() loop into a file, then the server's uploads, 1 and 4,
//             after one unmeasured upload that allocates the page cache's pages;
// Each row runs --rounds times (2), the order reversed every other round.
//   folder    a folder download of 10,000 files of 1 KiB: items per second, CPU per item;
//   many      200 downloads at once from 200 clients while three other clients chat: every
//             download must complete; chat fan-out latency with and without the downloads.
// CPU is the sending (or receiving) process's user + system time from /proc, so the bench's
// own clients are never counted. Receivers read into one buffer and drop the bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "client/CClientSession.h"
#include "client/CControlConnection.h"
#include "files/UFlattenedFile.h"
#include "load/ProcFigures.h"
#include "persistence/UPreferences.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "transfer-bench: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A cpu list as taskset takes it ("8", "9-11", "9,11"); empty: no pinning.
cpu_set_t ParseCpus(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find(',', i);
        if (end == std::string::npos) end = list.size();
        std::string part = list.substr(i, end - i);
        size_t dash = part.find('-');
        int first = std::stoi(part.substr(0, dash));
        int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int c = first; c <= last; ++c) CPU_SET(c, &set);
        i = end + 1;
    }
    return set;
}

// Pins the calling thread (and what it forks or starts after) to `cpus`; none: left alone.
void PinTo(const cpu_set_t& cpus) {
    if (CPU_COUNT(&cpus) == 0) return;
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) Die("sched_setaffinity");
}

// Where each side runs (set from the command line).
cpu_set_t gServerCpus, gClientCpus, gChatCpus;

int Listen(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0)
        Die("listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int Connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Die("connect");
}

// A connection from a chosen loopback source address (127.x.y.z all reach loopback): the
// server admits 5 connections per address, and a transfer connection must come from the
// address of its client.
int ConnectFrom(uint32_t source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect from");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) Die("send");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

bool ReadExact(int fd, void* dest, size_t n) {
    auto* p = static_cast<uint8_t*>(dest);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads and drops bytes until `total` came (or the peer closed); returns how many came.
uint64_t Drain(int fd, uint64_t total) {
    static thread_local std::vector<uint8_t> buffer(1 << 20);
    uint64_t got = 0;
    while (got < total) {
        ssize_t r = ::recv(fd, buffer.data(), std::min<uint64_t>(buffer.size(), total - got), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
    }
    return got;
}

void SendFileAll(int sock, int file, uint64_t size) {
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < size) {
        ssize_t n = ::sendfile(sock, file, &offset, size - static_cast<uint64_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("sendfile");
    }
}

// The calling thread's user + system CPU seconds.
double ThreadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A row's figures; clientCpu (the bench's own readers, all of them) is shown when given, so
// that a row whose readers were the limit can be told from one whose sender was.
void Report(const char* what, int clients, uint64_t bytes, double wall, double cpu,
            double clientCpu = -1) {
    double gib = static_cast<double>(bytes) / (1024.0 * 1024 * 1024);
    std::printf("%-34s clients %d  %8.1f MiB/s  cpu %.3f s/GiB", what, clients,
                static_cast<double>(bytes) / (1024.0 * 1024) / wall, cpu / gib);
    if (clientCpu >= 0) std::printf("  readers %.3f s/GiB", clientCpu / gib);
    std::printf("\n");
    std::fflush(stdout);
}

struct SBench {
    std::string server = "build/corvane-server";
    uint64_t mib = 1024;
    std::string phases = "download,upload,folder,many";
    fs::path folder;
    fs::path bigFile;
    uint64_t bigSize = 0;
    uint16_t port = 0;
    pid_t serverPid = -1;
    bool readersChat = false;  // the many phase's downloaders read chat
    std::string nginx = "/usr/sbin/nginx";
    int rounds = 2;          // each row this many times, the order reversed every other round
    bool websocket = false;  // the web door's rows too
    uint16_t webPort = 0;

    // The download phase's rows (bare, bare-poll, nginx, flattened, raw, websocket) to run,
    // comma-separated; empty: all of them. And the numbers of clients at once.
    std::string rows;
    std::vector<int> clientCounts = {1, 4};

    bool Wants(const char* phase) const { return phases.find(phase) != std::string::npos; }
    bool WantsRow(const std::string& name) const {
        return rows.empty() || ("," + rows + ",").find("," + name + ",") != std::string::npos;
    }
};

// ---- The bare loops, in a child process so that its CPU is measured apart -----------------

// A child that accepts `clients` connections and runs `serve` on each in its own thread.
pid_t Serve(uint16_t& port, int clients, std::function<void(int)> serve) {
    int listener = Listen(port);
    pid_t child = ::fork();
    if (child == 0) {
        PinTo(gServerCpus);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) _exit(2);
            threads.emplace_back([fd, &serve] {
                serve(fd);
                ::close(fd);
            });
        }
        for (auto& t : threads) t.join();
        _exit(0);
    }
    ::close(listener);
    return child;
}

// The client side of a bare download: the clients connect to the sender `child`, each asks
// for its data ("g") and reads size bytes in a thread of its own (on the client cores), while
// `during` runs; then the throughput and the sender's CPU are reported under label.
void MeasureBareDownload(pid_t child, uint16_t port, int clients, uint64_t size, const char* label,
                         const std::function<void()>& during = nullptr) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(Connect(port));
    double cpu0 = load::ReadStatCpuSeconds(child);
    auto t0 = Clock::now();
    std::vector<std::thread> readers;
    std::atomic<uint64_t> total{0};
    for (int fd : fds)
        readers.emplace_back([&, fd] {
            PinTo(gClientCpus);
            WriteAll(fd, "g", 1);
            total += Drain(fd, size);
        });
    if (during) during();
    for (auto& t : readers) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(child) - cpu0;
    for (int fd : fds) ::close(fd);
    ::waitpid(child, nullptr, 0);
    Report(label, clients, total, Seconds(t0, t1), cpu);
}

// The kernel's own send buffer sizing (autotuning): what a plain sender gets.
void BareDownload(SBench& b, int clients, const char* label) {
    uint16_t port = 0;
    pid_t child = Serve(port, clients, [&](int fd) {
        int file = ::open(b.bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        char start;
        if (!ReadExact(fd, &start, 1)) _exit(3);
        SendFileAll(fd, file, b.bigSize);
        ::close(file);
    });
    MeasureBareDownload(child, port, clients, b.bigSize, label);
}

// One thread serving every connection, as the server does: non-blocking sockets, poll() for
// room, sendfile() of whatever each socket takes.
void BareDownloadOneThread(SBench& b, int clients, uint64_t size = 0,
                           const std::function<void()>& during = nullptr,
                           const cpu_set_t* senderCpus = nullptr) {
    if (size == 0) size = b.bigSize;
    uint16_t port = 0;
    int listener = Listen(port);
    pid_t child = ::fork();
    if (child == 0) {
        PinTo(senderCpus ? *senderCpus : gServerCpus);
        std::vector<int> socks;
        std::vector<off_t> offsets(clients, 0);
        int file = ::open(b.bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        for (int i = 0; i < clients; ++i) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char start;
            if (!ReadExact(fd, &start, 1)) _exit(3);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            socks.push_back(fd);
        }
        int left = clients;
        std::vector<pollfd> polls(clients);
        while (left > 0) {
            for (int i = 0; i < clients; ++i)
                polls[i] = {static_cast<uint64_t>(offsets[i]) < size ? socks[i] : -1, POLLOUT, 0};
            ::poll(polls.data(), polls.size(), -1);
            for (int i = 0; i < clients; ++i) {
                if (!(polls[i].revents & POLLOUT)) continue;
                ssize_t n = ::sendfile(socks[i], file, &offsets[i],
                                       size - static_cast<uint64_t>(offsets[i]));
                if (n < 0 && errno != EAGAIN && errno != EINTR) _exit(4);
                if (static_cast<uint64_t>(offsets[i]) == size) --left;
            }
        }
        for (int fd : socks) ::close(fd);
        _exit(0);
    }
    ::close(listener);
    MeasureBareDownload(child, port, clients, size, "bare sendfile() one thread, poll", during);
}

void BareUpload(SBench& b, int clients, bool report = true) {
    uint16_t port = 0;
    std::atomic<int> n{0};
    pid_t child = Serve(port, clients, [&](int fd) {
        std::string path = (b.folder / ("bare-upload." + std::to_string(n++))).string();
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<uint8_t> buffer(256 * 1024);
        uint64_t got = 0;
        while (got < b.bigSize) {
            ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (r <= 0) break;
            if (::pwrite(out, buffer.data(), static_cast<size_t>(r), static_cast<off_t>(got)) != r)
                _exit(4);
            got += static_cast<uint64_t>(r);
        }
        ::close(out);
        WriteAll(fd, "k", 1);
    });
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(Connect(port));
    double cpu0 = load::ReadStatCpuSeconds(child);
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int fd : fds)
        senders.emplace_back([&, fd] {
            PinTo(gClientCpus);
            int file = ::open(b.bigFile.c_str(), O_RDONLY | O_CLOEXEC);
            SendFileAll(fd, file, b.bigSize);
            ::close(file);
            char k;
            ReadExact(fd, &k, 1);
        });
    for (auto& t : senders) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(child) - cpu0;
    for (int fd : fds) ::close(fd);
    ::waitpid(child, nullptr, 0);
    for (int i = 0; i < clients; ++i) fs::remove(b.folder / ("bare-upload." + std::to_string(i)));
    if (report) Report("bare recv()+write()", clients, b.bigSize * clients, Seconds(t0, t1), cpu);
}

// ---- nginx, the reference HTTP server -------------------------------------------------------

// nginx serving the same file from the same page cache (sendfile on, one worker process on
// the server's cores), read by the same receiver threads after the response head. Skipped
// when no nginx is installed.
struct SNginx {
    pid_t pid = -1;
    uint16_t port = 0;
};

SNginx StartNginx(SBench& b) {
    SNginx n;
    if (::access(b.nginx.c_str(), X_OK) != 0) return n;
    fs::path prefix = b.folder / "nginx";
    fs::create_directories(prefix / "logs");
    int probe = Listen(n.port);
    ::close(probe);
    {
        std::ofstream conf(prefix / "nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << (prefix / "logs" / "error.log").string() << ";\n"
             << "pid " << (prefix / "nginx.pid").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  keepalive_timeout 0;\n"
             << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
             << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
             << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
             << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
             << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
             << "  server {\n    listen 127.0.0.1:" << n.port << ";\n"
             << "    root " << (b.folder / "Files").string() << ";\n  }\n}\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        PinTo(gServerCpus);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl(b.nginx.c_str(), b.nginx.c_str(), "-p", prefix.c_str(), "-c",
                (prefix / "nginx.conf").c_str(), nullptr);
        _exit(6);
    }
    for (int i = 0; i < 150; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(n.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) {
            n.pid = pid;
            return n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "transfer-bench: nginx did not start; its rows are left out\n");
    return n;
}

void NginxDownload(SBench& b, const SNginx& nginx, int clients) {
    if (nginx.pid < 0) return;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) fds.push_back(Connect(nginx.port));
    double cpu0 = load::ReadStatCpuSeconds(nginx.pid);
    auto t0 = Clock::now();
    std::vector<std::thread> readers;
    std::atomic<uint64_t> total{0};
    for (int fd : fds)
        readers.emplace_back([&, fd] {
            PinTo(gClientCpus);
            const char request[] = "GET /big.bin HTTP/1.1\r\nHost: bench\r\n\r\n";
            WriteAll(fd, request, sizeof request - 1);
            // The head, a byte at a time so that no body byte is read here.
            std::string head;
            char c = 0;
            while (head.size() < 4096 && ReadExact(fd, &c, 1)) {
                head += c;
                if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
            }
            if (head.compare(0, 12, "HTTP/1.1 200") != 0) Die("nginx answered " + head);
            total += Drain(fd, b.bigSize);
        });
    for (auto& t : readers) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(nginx.pid) - cpu0;
    for (int fd : fds) ::close(fd);
    Report("nginx sendfile", clients, total, Seconds(t0, t1), cpu);
}

// ---- The server ----------------------------------------------------------------------------

void AddAccount(const fs::path& folder, const std::string& login, const std::vector<int>& bits) {
    SAccountRecord record;
    record.login = login;
    record.name = login;
    for (int bit : bits) SetPrivilege(record.access, bit);
    UAccountRecord::SetPassword(record, "pw");
    UAccounts::CreateAccount(folder.string(), record);
}

// Picks a port p with p + 1 free too (below the ephemeral range), starts the server there and
// waits until it answers; a port taken meanwhile (the server then ends at once) is given up
// for another.
void StartServer(SBench& b) {
    std::string server = fs::absolute(b.server).string();
    auto bindable = [](uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t port =
            static_cast<uint16_t>(20000 + (::getpid() * 7919 + attempt * 104729) % 12000);
        if (!bindable(port) || !bindable(static_cast<uint16_t>(port + 1))) continue;
        if (b.websocket) {
            // The web door on the port after the pair.
            if (!bindable(static_cast<uint16_t>(port + 2))) continue;
            b.webPort = static_cast<uint16_t>(port + 2);
            std::ofstream(b.folder / "Settings.conf") << "web on\nweb.port " << b.webPort << "\n";
        }
        SPreferences prefs;
        UPreferences::ReadPreferences(b.folder.string(), prefs);
        prefs.serverPort = port;
        prefs.maxDownloads = 1000;
        prefs.maxDownloadsPerClient = 1000;
        UPreferences::WritePreferences(b.folder.string(), prefs);
        pid_t pid = ::fork();
        if (pid == 0) {
            PinTo(gServerCpus);
            if (::chdir(b.folder.c_str()) != 0) _exit(5);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(server.c_str(), server.c_str(), nullptr);
            _exit(6);
        }
        for (int i = 0; i < 150; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it could not bind
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) {
                b.port = port;
                b.serverPid = pid;
                std::printf("server pid %d, port %u\n", static_cast<int>(pid), port);
                std::fflush(stdout);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    Die("no port pair for the server");
}

struct SSession {
    CControlConnection connection;
    CClientSession session{connection, 120000};
    SSession(SBench& b, const std::string& login) {
        SServerAddress address;
        address.host = "127.0.0.1";
        address.port = b.port;
        connection.Open(address, 30000);
        SLoginOptions options;
        options.login = login;
        options.password = "pw";
        options.nick = login;
        session.Login(options);
    }
};

bool ReadExact(int fd, void* dest, size_t n);

// A bare control connection: handshake, the one-step login, one request at a time.
struct SMiniClient {
    int fd = -1;
    uint32_t nextId = 1;
    SMiniClient(uint32_t source, uint16_t port, const std::string& login) {
        fd = ConnectFrom(source, port);
        const uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        WriteAll(fd, hello, sizeof hello);
        uint8_t answer[8];
        if (!ReadExact(fd, answer, 8) || LoadU32(answer + 4) != 0) Die("handshake");
        std::string complemented = login;
        for (char& c : complemented) c = static_cast<char>(~static_cast<uint8_t>(c));
        UFieldData f;
        f.AddText(fldUserLogin, complemented);
        f.AddText(fldUserPassword, "pw");
        f.AddText(fldUserName, login);
        f.AddInteger(fldUserIcon, 1);
        if (Call(txLogin, f).errorCode != 0) Die("login");
    }
    ~SMiniClient() { ::close(fd); }
    STransaction Call(uint16_t type, UFieldData& fields) {
        STransaction t;
        t.type = type;
        t.id = nextId++;
        const std::vector<uint8_t>& buffer = fields.GetBuffer();
        t.data.assign(buffer.begin(), buffer.end());
        std::vector<uint8_t> bytes = t.Encode();
        WriteAll(fd, bytes.data(), bytes.size());
        for (;;) {
            uint8_t h[20];
            if (!ReadExact(fd, h, 20)) Die("reply");
            STransaction r;
            r.isReply = h[1] != 0;
            r.id = LoadU32(h + 4);
            r.errorCode = LoadU32(h + 8);
            r.data.resize(LoadU32(h + 16));
            if (!r.data.empty() && !ReadExact(fd, r.data.data(), r.data.size())) Die("reply data");
            if (r.isReply && r.id == t.id) return r;
        }
    }
};

// A fresh source address for each client of the bench: the server bans an address that opens
// more than 10 connections within 30 s.
uint32_t NextSource() {
    static uint32_t n = 0;
    ++n;
    return (127u << 24) | (3u << 16) | ((n / 250) << 8) | (n % 250 + 1);
}

// A request on a bare client; an error reply ends the bench.
UFieldData Ask(SMiniClient& client, uint16_t type, UFieldData& fields, const char* what) {
    STransaction t = client.Call(type, fields);
    if (t.errorCode != 0) Die(what);
    return UFieldData(std::move(t.data));
}

std::string RefOf(UFieldData& reply) {
    auto bytes = reply.FieldBytes(fldReferenceNumber);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string Handshake(const std::string& ref, uint32_t size, uint16_t type) {
    uint8_t h[16] = {'C', 'V', 'X', 'F'};
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
    std::memcpy(h + 4, ref.data(), std::min<size_t>(4, ref.size()));
    StoreU32(h + 8, size);
    StoreU16(h + 12, type);
    return std::string(reinterpret_cast<char*>(h), 16);
}

void ServerDownload(SBench& b, int clients, bool raw) {
    std::vector<std::unique_ptr<SMiniClient>> sessions;
    std::vector<std::pair<std::string, uint32_t>> refs;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        uint32_t source = NextSource();
        sessions.push_back(std::make_unique<SMiniClient>(source, b.port, "bench"));
        UFieldData request;
        request.AddText(fldFileName, "big.bin");
        if (raw) request.AddInteger(fldFileTransferOptions, 2);
        UFieldData reply = Ask(*sessions.back(), txDownloadFile, request, "download");
        refs.emplace_back(RefOf(reply), reply.GetInteger(fldTransferSize));
        fds.push_back(ConnectFrom(source, static_cast<uint16_t>(b.port + 1)));
    }
    double cpu0 = load::ReadStatCpuSeconds(b.serverPid);
    auto t0 = Clock::now();
    std::vector<std::thread> readers;
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> readerNanos{0};
    for (int i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            PinTo(gClientCpus);
            const double start = ThreadCpu();
            std::string hs = Handshake(refs[i].first, 0, 0);
            WriteAll(fds[i], hs.data(), hs.size());
            total += Drain(fds[i], refs[i].second);
            readerNanos += static_cast<uint64_t>((ThreadCpu() - start) * 1e9);
        });
    for (auto& t : readers) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(b.serverPid) - cpu0;
    for (int fd : fds) ::close(fd);
    Report(raw ? "server raw download" : "server flattened download", clients, total,
           Seconds(t0, t1), cpu, static_cast<double>(readerNanos) / 1e9);
}

// A WebSocket to the web door's /transfer from the source address: the upgrade answered,
// ready for binary messages.
int WebSocketFrom(uint32_t source, uint16_t webPort) {
    int fd = ConnectFrom(source, webPort);
    const std::string request =
        "GET /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvane.v1\r\n\r\n";
    WriteAll(fd, request.data(), request.size());
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!ReadExact(fd, &c, 1)) Die("upgrade");
        head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) Die("upgrade refused");
    return fd;
}

// A client's binary message: masked, as a browser sends it.
std::string MaskedMessage(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    if (payload.size() < 126) {
        f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(payload.size() >> 8));
        f.push_back(static_cast<char>(payload.size()));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return f;
}

// Reads WebSocket messages until `total` payload bytes came; the frames' heads are skipped
// where they fall in the buffer, the payload dropped. Returns the payload bytes.
uint64_t DrainMessages(int fd, uint64_t total) {
    static thread_local std::vector<uint8_t> buffer(1 << 20);
    uint64_t got = 0;
    uint64_t payloadLeft = 0;  // of the frame being read
    uint8_t head[14];
    size_t headHave = 0;
    while (got < total) {
        ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        size_t at = 0;
        const size_t n = static_cast<size_t>(r);
        while (at < n) {
            if (payloadLeft > 0) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft, n - at));
                payloadLeft -= take;
                got += take;
                at += take;
                continue;
            }
            head[headHave++] = buffer[at++];
            if (headHave < 2) continue;
            const uint8_t len = head[1] & 0x7F;
            const size_t need = len < 126 ? 2 : len == 126 ? 4 : 10;
            if (headHave < need) continue;
            payloadLeft = len < 126 ? len : 0;
            for (size_t i = 2; i < need; ++i) payloadLeft = (payloadLeft << 8) | head[i];
            if ((head[0] & 0x0F) != 0x2 && (head[0] & 0x0F) != 0x0) Die("a frame not binary");
            headHave = 0;
        }
    }
    return got;
}

// Downloads of big.bin through the web door: `open` makes each client's connection to the
// door, `read` asks for the transfer on it and reads its `size` bytes.
using DoorOpen = int (*)(uint32_t source, uint16_t webPort);
using DoorRead = uint64_t (*)(int fd, const std::string& ref, uint32_t size);
void DoorDownload(SBench& b, int clients, const char* row, DoorOpen open, DoorRead read) {
    std::vector<std::unique_ptr<SMiniClient>> sessions;
    std::vector<std::pair<std::string, uint32_t>> refs;
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        uint32_t source = NextSource();
        sessions.push_back(std::make_unique<SMiniClient>(source, b.port, "bench"));
        UFieldData request;
        request.AddText(fldFileName, "big.bin");
        UFieldData reply = Ask(*sessions.back(), txDownloadFile, request, "download");
        refs.emplace_back(RefOf(reply), reply.GetInteger(fldTransferSize));
        fds.push_back(open(source, b.webPort));
    }
    double cpu0 = load::ReadStatCpuSeconds(b.serverPid);
    auto t0 = Clock::now();
    std::vector<std::thread> readers;
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> readerNanos{0};
    for (int i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            PinTo(gClientCpus);
            const double start = ThreadCpu();
            total += read(fds[i], refs[i].first, refs[i].second);
            readerNanos += static_cast<uint64_t>((ThreadCpu() - start) * 1e9);
        });
    for (auto& t : readers) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(b.serverPid) - cpu0;
    for (int fd : fds) ::close(fd);
    Report(row, clients, total, Seconds(t0, t1), cpu, static_cast<double>(readerNanos) / 1e9);
}

void WebSocketDownload(SBench& b, int clients) {
    DoorDownload(b, clients, "server download over WebSocket", &WebSocketFrom,
                 [](int fd, const std::string& ref, uint32_t size) {
                     std::string hs = MaskedMessage(Handshake(ref, 0, 0));
                     WriteAll(fd, hs.data(), hs.size());
                     return DrainMessages(fd, size);
                 });
}

// The same download as the body of the web door's GET /transfer (the reference in the
// Corvane-Transfer field, no WebSocket): the server sends it with sendfile, as on its port.
void HttpDownload(SBench& b, int clients) {
    DoorDownload(b, clients, "server download over HTTP", &ConnectFrom,
                 [](int fd, const std::string& ref, uint32_t size) {
                     char field[9];
                     const auto* r = reinterpret_cast<const uint8_t*>(ref.data());
                     std::snprintf(field, sizeof field, "%02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
                     const std::string get =
                         std::string("GET /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                         "Corvane-Transfer: " + field + "\r\n\r\n";
                     WriteAll(fd, get.data(), get.size());
                     std::string head;
                     char c;
                     while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
                         if (!ReadExact(fd, &c, 1)) Die("download head");
                         head.push_back(c);
                     }
                     if (head.rfind("HTTP/1.1 200", 0) != 0) Die("download refused");
                     return Drain(fd, size);
                 });
}

// The flattened stream's bytes before the data fork of a file of `size` bytes.
std::string FlattenedPrefix(const std::string& name, uint64_t size) {
    SFlattenState state;
    UFlattenedFile::Prepare(state, name, 0x42494E41, 0x646F7361, size);
    std::string prefix(UFlattenedFile::StreamSize(state) - state.dataLength, '\0');
    UFlattenedFile::Produce(state, prefix.data(), prefix.size(),
                            [](uint64_t, void*, size_t) -> size_t { Die("prefix read"); });
    return prefix;
}

void ServerUpload(SBench& b, int clients) {
    std::vector<std::unique_ptr<SMiniClient>> sessions;
    std::vector<std::string> refs;
    std::vector<int> fds;
    static int round = 0;
    ++round;
    const std::string prefix = FlattenedPrefix("up.bin", b.bigSize);
    const uint32_t streamSize = static_cast<uint32_t>(prefix.size() + b.bigSize);
    std::vector<std::string> names;
    for (int i = 0; i < clients; ++i) {
        uint32_t source = NextSource();
        sessions.push_back(std::make_unique<SMiniClient>(source, b.port, "bench"));
        fds.push_back(ConnectFrom(source, static_cast<uint16_t>(b.port + 1)));
        names.push_back("up" + std::to_string(round) + "-" + std::to_string(i) + ".bin");
        UFieldData request;
        request.AddText(fldFileName, names.back());
        UFieldData path;
        std::vector<uint8_t> items = {0, 1, 0, 0, 7, 'U', 'p', 'l', 'o', 'a', 'd', 's'};
        request.AddBytes(fldFilePath, items);
        request.AddInteger(fldTransferSize, streamSize);
        UFieldData reply = Ask(*sessions.back(), txUploadFile, request, "upload");
        refs.push_back(RefOf(reply));
    }
    double cpu0 = load::ReadStatCpuSeconds(b.serverPid);
    auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i)
        senders.emplace_back([&, i] {
            PinTo(gClientCpus);
            std::string hs = Handshake(refs[i], streamSize, 0) + prefix;
            WriteAll(fds[i], hs.data(), hs.size());
            int file = ::open(b.bigFile.c_str(), O_RDONLY | O_CLOEXEC);
            SendFileAll(fds[i], file, b.bigSize);
            ::close(file);
            char c;
            ReadExact(fds[i], &c, 1);  // the server closes once the file is complete
        });
    for (auto& t : senders) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(b.serverPid) - cpu0;
    for (int fd : fds) ::close(fd);
    for (const std::string& name : names) {
        fs::path done = b.folder / "Files" / "Uploads" / name;
        if (!fs::exists(done) || fs::file_size(done) != b.bigSize)
            std::printf("  upload %s did not complete\n", name.c_str());
        fs::remove(done);
    }
    Report("server upload", clients, b.bigSize * clients, Seconds(t0, t1), cpu);
}

void FolderDownload(SBench& b) {
    const int files = 10000;
    fs::path many = b.folder / "Files" / "many";
    fs::create_directories(many);
    std::string kib(1024, 'm');
    for (int i = 0; i < files; ++i) std::ofstream(many / ("f" + std::to_string(i) + ".txt")) << kib;
    uint32_t source = NextSource();
    SMiniClient s(source, b.port, "bench");
    UFieldData request;
    request.AddText(fldFileName, "many");
    auto r0 = Clock::now();
    UFieldData reply = Ask(s, txDownloadFolder, request, "folder");
    auto r1 = Clock::now();
    int fd = ConnectFrom(source, static_cast<uint16_t>(b.port + 1));
    double cpu0 = load::ReadStatCpuSeconds(b.serverPid);
    auto t0 = Clock::now();
    std::string hs = Handshake(RefOf(reply), 0, 1);
    WriteAll(fd, hs.data(), hs.size());
    uint8_t three[2] = {0, 3}, one[2] = {0, 1};
    int items = 0;
    std::vector<uint8_t> header;
    for (;;) {
        WriteAll(fd, three, 2);
        uint8_t len[2];
        if (!ReadExact(fd, len, 2)) break;
        header.resize(LoadU16(len));
        if (!ReadExact(fd, header.data(), header.size())) break;
        ++items;
        if (header.size() >= 2 && LoadU16(header.data()) == 0) {
            WriteAll(fd, one, 2);
            uint8_t size[4];
            if (!ReadExact(fd, size, 4)) break;
            if (Drain(fd, LoadU32(size)) != LoadU32(size)) break;
        }
    }
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(b.serverPid) - cpu0;
    ::close(fd);
    std::printf("%-34s %d items  request %.3f s  %8.0f items/s  cpu %.1f us/item\n",
                "server folder download", items, Seconds(r0, r1), items / Seconds(t0, t1),
                cpu * 1e6 / items);
    std::fflush(stdout);
}

// Chat from `from` to everyone; the time until `to` shows the line, `rounds` times.
std::vector<double> ChatLatencies(SSession& from, SSession& to, int rounds) {
    static int probe = 0;
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        // Each probe's text is its own: `to` may still hold lines it did not read before.
        std::string line = "probe " + std::to_string(++probe);
        UFieldData chat;
        chat.AddText(fldData, line);
        auto t0 = Clock::now();
        from.session.Post(txChatSend, chat);
        for (;;) {
            auto t = to.connection.Receive(10000);
            if (!t) break;
            if (t->type != txChatMessage) continue;
            UFieldData fields(std::move(t->data));
            std::string text = fields.GetText(fldData, 1024);
            if (text.size() >= line.size() &&
                text.compare(text.size() - line.size(), line.size(), line) == 0)
                break;
        }
        out.push_back(Seconds(t0, Clock::now()) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void ManyDownloads(SBench& b) {
    const int clients = 200;
    const uint64_t each = std::min<uint64_t>(b.bigSize, 64ull << 20);
    // A file of its own size for this phase.
    fs::path file = b.folder / "Files" / "each.bin";
    fs::copy_file(b.bigFile, file, fs::copy_options::overwrite_existing);
    fs::resize_file(file, each);
    // Each set of probes has its own sender: a client may send about 110 lines a minute.
    SSession a(b, "chat"), c(b, "chat"), e(b, "chat");
    std::vector<std::unique_ptr<SMiniClient>> sessions;
    std::vector<std::pair<std::string, uint32_t>> refs;
    auto source = [](int i) {
        return (127u << 24) | (2u << 16) | (uint32_t(i / 200) << 8) | uint32_t(i % 200 + 1);
    };
    for (int i = 0; i < clients; ++i) {
        sessions.push_back(
            std::make_unique<SMiniClient>(source(i), b.port, b.readersChat ? "bench" : "fetch"));
        UFieldData request;
        request.AddText(fldFileName, "each.bin");
        request.AddInteger(fldFileTransferOptions, 2);
        STransaction t = sessions.back()->Call(txDownloadFile, request);
        if (t.errorCode != 0) Die("download request");
        UFieldData reply(std::move(t.data));
        refs.emplace_back(RefOf(reply), reply.GetInteger(fldTransferSize));
    }
    // Without the downloads, with the same clients logged in (with --readers-chat 1 the
    // downloaders read chat too, so each line goes to all 203).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int probes = 60;
    auto quiet = ChatLatencies(a, c, probes);
    std::atomic<int> complete{0};
    std::vector<std::thread> readers;
    auto t0 = Clock::now();
    double cpu0 = load::ReadStatCpuSeconds(b.serverPid);
    for (int i = 0; i < clients; ++i)
        readers.emplace_back([&, i] {
            PinTo(gClientCpus);
            int fd = ConnectFrom(source(i), static_cast<uint16_t>(b.port + 1));
            std::string hs = Handshake(refs[i].first, 0, 0);
            WriteAll(fd, hs.data(), hs.size());
            // A slower reader, like a real client on a real link.
            static thread_local std::vector<uint8_t> buffer(64 * 1024);
            uint64_t got = 0;
            while (got < refs[i].second) {
                ssize_t r = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (r <= 0) break;
                got += static_cast<uint64_t>(r);
            }
            if (got == refs[i].second) ++complete;
            ::close(fd);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto busy = ChatLatencies(c, a, probes);
    // Every probe counts only while the downloads run: how many had ended by the last one.
    const int doneAtLastProbe = complete.load();
    // The same traffic from a bare one-thread sendfile loop in another process, with the
    // chat still through the server: what loopback itself costs the chat line. The loop runs
    // on the transfer clients' cores: on the server's it would only show the scheduler
    // sharing that core between the two.
    std::vector<double> bare;
    auto t2 = Clock::now();
    for (auto& t : readers) t.join();
    auto t1 = Clock::now();
    double cpu = load::ReadStatCpuSeconds(b.serverPid) - cpu0;
    (void)t2;
    BareDownloadOneThread(
        b, clients, each,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            bare = ChatLatencies(e, a, probes);
        },
        &gClientCpus);
    auto pct = [](const std::vector<double>& v, double p) {
        return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    std::printf("%-34s %d of %d complete, %.1f MiB each, %.1f s, %.0f MiB/s, cpu %.3f s/GiB\n",
                "server 200 downloads", complete.load(), clients,
                static_cast<double>(each) / (1 << 20), Seconds(t0, t1),
                static_cast<double>(each) * clients / (1 << 20) / Seconds(t0, t1),
                cpu / (static_cast<double>(each) * clients / (1u << 30)));
    std::printf(
        "%-34s p50 %.2f ms  p99 %.2f ms (quiet)  p50 %.2f ms  p99 %.2f ms (downloads; "
        "%d of them done at the last probe)\n",
        "chat fan-out latency", pct(quiet, 0.5), pct(quiet, 0.99), pct(busy, 0.5), pct(busy, 0.99),
        doneAtLastProbe);
    std::printf(
        "%-34s p50 %.2f ms  p99 %.2f ms (server idle, a bare loop moving the same bytes on the "
        "clients' cores)\n",
        "chat fan-out latency", pct(bare, 0.5), pct(bare, 0.99));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    SBench b;
    // The one option without a value.
    std::vector<char*> args(argv, argv + argc);
    std::erase_if(
        args, [&](char* a) { return std::strcmp(a, "--websocket") == 0 && (b.websocket = true); });
    argc = static_cast<int>(args.size());
    argv = args.data();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--server")
            b.server = argv[i + 1];
        else if (arg == "--mib")
            b.mib = std::stoull(argv[i + 1]);
        else if (arg == "--phases")
            b.phases = argv[i + 1];
        else if (arg == "--readers-chat")
            b.readersChat = std::string(argv[i + 1]) != "0";
        else if (arg == "--server-cpus")
            gServerCpus = ParseCpus(argv[i + 1]);
        else if (arg == "--client-cpus")
            gClientCpus = ParseCpus(argv[i + 1]);
        else if (arg == "--chat-cpus")
            gChatCpus = ParseCpus(argv[i + 1]);
        else if (arg == "--nginx")
            b.nginx = argv[i + 1];
        else if (arg == "--rounds")
            b.rounds = std::max(1, std::stoi(argv[i + 1]));
        else if (arg == "--rows")
            b.rows = argv[i + 1];
        else if (arg == "--clients") {
            b.clientCounts.clear();
            for (std::string_view list = argv[i + 1]; !list.empty();) {
                const size_t comma = std::min(list.find(','), list.size());
                b.clientCounts.push_back(
                    std::max(1, std::atoi(std::string(list.substr(0, comma)).c_str())));
                list.remove_prefix(std::min(comma + 1, list.size()));
            }
        } else {
            std::fprintf(stderr,
                         "usage: transfer-bench [--server PATH] [--mib N] [--phases LIST]\n"
                         "       [--server-cpus LIST] [--client-cpus LIST] [--chat-cpus LIST]\n"
                         "       [--readers-chat 0|1] [--nginx PATH] [--rounds N] [--websocket]\n"
                         "       [--rows bare,bare-poll,nginx,flattened,raw,websocket]\n"
                         "       [--clients 1,4]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The main thread is the chat clients' (and the control connections'); transfer threads
    // and forked senders pin themselves.
    PinTo(gChatCpus);
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/transfer-bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp");
    b.folder = tmpl;
    fs::create_directories(b.folder / "Users");
    fs::create_directories(b.folder / "Files" / "Uploads");
    b.bigFile = b.folder / "Files" / "big.bin";
    b.bigSize = b.mib << 20;
    {
        std::ofstream out(b.bigFile, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (uint64_t i = 0; i < b.mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    {
        // Into the page cache once, so that every phase reads it from memory.
        int fd = ::open(b.bigFile.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
    AddAccount(
        b.folder, "bench",
        {accDownloadFiles, accUploadFiles, accUploadAnywhere, accReadChat, accParticipateInChat});
    AddAccount(b.folder, "chat", {accReadChat, accParticipateInChat});
    AddAccount(b.folder, "fetch", {accDownloadFiles});
    std::printf("file %llu MiB, server %s\n", static_cast<unsigned long long>(b.mib),
                b.server.c_str());
    StartServer(b);
    try {
        // Every row runs b.rounds times, the order of the rows reversed every other round, so
        // that neither side always runs on a cold or a warm machine.
        auto alternate = [&](std::vector<std::function<void()>> rows) {
            for (int round = 0; round < b.rounds; ++round) {
                if (round % 2 == 0)
                    for (auto& row : rows) row();
                else
                    for (auto it = rows.rbegin(); it != rows.rend(); ++it) (*it)();
            }
        };
        if (b.Wants("download")) {
            SNginx nginx = StartNginx(b);
            for (int clients : b.clientCounts) {
                std::vector<std::function<void()>> rows;
                auto row = [&](const char* name, std::function<void()> run) {
                    if (b.WantsRow(name)) rows.push_back(std::move(run));
                };
                row("bare", [&] { BareDownload(b, clients, "bare sendfile() thread per client"); });
                row("bare-poll", [&] { BareDownloadOneThread(b, clients); });
                row("nginx", [&] { NginxDownload(b, nginx, clients); });
                row("flattened", [&] { ServerDownload(b, clients, false); });
                row("raw", [&] { ServerDownload(b, clients, true); });
                if (b.websocket) row("websocket", [&] { WebSocketDownload(b, clients); });
                if (b.websocket) row("http", [&] { HttpDownload(b, clients); });
                alternate(rows);
            }
            if (nginx.pid > 0) {
                ::kill(nginx.pid, SIGTERM);
                ::waitpid(nginx.pid, nullptr, 0);
            }
        }
        if (b.Wants("upload")) {
            // Unmeasured first: the page cache's pages for the written files are allocated
            // once here, not charged to whichever row runs first.
            BareUpload(b, 4, false);
            for (int clients : {1, 4})
                alternate({[&] { BareUpload(b, clients); }, [&] { ServerUpload(b, clients); }});
        }
        if (b.Wants("folder")) FolderDownload(b);
        if (b.Wants("many")) ManyDownloads(b);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer-bench: %s\n", e.what());
    }
    ::kill(b.serverPid, SIGTERM);
    ::waitpid(b.serverPid, nullptr, 0);
    fs::remove_all(b.folder);
    return 0;
}
