// folder-flood: what folder-download requests that never connect cost the server.
//
//   folder-flood [--server build/corvane-server] [--files 50000] [--guests 1]
//                [--requests 50] [--gap-ms 740]
//
// It makes a server folder in $TMPDIR whose shared tree holds a folder of --files empty files,
// starts the real server on 127.0.0.1, logs in two chatting accounts and --guests guests (from
// 127.0.0.2, 127.0.0.3 and 127.0.0.4 in turn, four at most per address), and has every guest
// ask for the folder --requests times, --gap-ms apart (inside a guest's request allowance),
// without ever opening a transfer connection. Meanwhile one chatter sends a line every 600 ms
// and the other times its arrival. It reports the server's resident memory before, at its
// peak and 5 s after the guests left, the server's CPU seconds during the requests, how the
// requests were answered, and the chat latency (median, 90th percentile, largest).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "load/ProcFigures.h"
#include "persistence/UPreferences.h"
#include "protocol/STransaction.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UByteStream.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t gServer = 0;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "folder-flood: %s (%s)\n", what.c_str(), std::strerror(errno));
    if (gServer > 0) ::kill(gServer, SIGTERM);
    std::exit(1);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Resident memory of a process, MiB.
double RssMiB(pid_t pid) { return static_cast<double>(load::ReadStatusKb(pid)) / 1024.0; }

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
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

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// A bare control connection from a loopback source address.
struct SClient {
    int fd = -1;
    uint32_t nextId = 1;

    SClient(uint32_t source, uint16_t port, const std::string& login, const std::string& password) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const uint8_t hello[12] = {'T', 'R', 'T', 'P', 'C', 'R', 'V', 'N', 0, 1, 0, 2};
        if (!WriteAll(fd, hello, sizeof hello)) Die("send");
        uint8_t answer[8];
        if (!ReadExact(fd, answer, 8) || LoadU32(answer + 4) != 0) Die("handshake");
        std::string complemented = login;
        for (char& c : complemented) c = static_cast<char>(~static_cast<uint8_t>(c));
        UFieldData f;
        f.AddText(fldUserLogin, complemented);
        f.AddText(fldUserPassword, password);
        f.AddText(fldUserName, login);
        f.AddInteger(fldUserIcon, 1);
        uint32_t id = Post(txLogin, f);
        for (;;) {
            STransaction r = Next();
            if (r.isReply && r.id == id) {
                if (r.errorCode != 0) Die("login " + login);
                break;
            }
        }
    }
    ~SClient() {
        if (fd >= 0) ::close(fd);
    }
    // The request's id; 0 when the server closed the connection.
    uint32_t Post(uint16_t type, UFieldData& fields) {
        STransaction t;
        t.type = type;
        t.id = nextId++;
        const std::vector<uint8_t>& buffer = fields.GetBuffer();
        t.data.assign(buffer.begin(), buffer.end());
        std::vector<uint8_t> bytes = t.Encode();
        return WriteAll(fd, bytes.data(), bytes.size()) ? t.id : 0;
    }
    // The next transaction; dies when the server closed the connection, unless `closed` is
    // given (it is then set and an empty transaction returned).
    STransaction Next(bool* closed = nullptr) {
        uint8_t h[20];
        if (!ReadExact(fd, h, 20)) {
            if (closed) {
                *closed = true;
                return {};
            }
            Die("read");
        }
        STransaction r;
        r.isReply = h[1] != 0;
        r.type = LoadU16(h + 2);
        r.id = LoadU32(h + 4);
        r.errorCode = LoadU32(h + 8);
        r.data.resize(LoadU32(h + 16));
        if (!r.data.empty() && !ReadExact(fd, r.data.data(), r.data.size())) Die("read data");
        return r;
    }
};

void AddAccount(const fs::path& folder, const std::string& login, const std::vector<int>& bits,
                const std::string& password = "pw") {
    SAccountRecord record;
    record.login = login;
    record.name = login;
    for (int bit : bits) SetPrivilege(record.access, bit);
    UAccountRecord::SetPassword(record, password);
    UAccounts::CreateAccount(folder.string(), record);
}

pid_t StartServer(const std::string& server, const fs::path& folder, uint16_t& portOut) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t port =
            static_cast<uint16_t>(20000 + (::getpid() * 7919 + attempt * 104729) % 12000);
        SPreferences prefs;
        UPreferences::ReadPreferences(folder.string(), prefs);
        prefs.serverPort = port;
        UPreferences::WritePreferences(folder.string(), prefs);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(folder.c_str()) != 0) _exit(5);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(server.c_str(), server.c_str(), nullptr);
            _exit(6);
        }
        for (int i = 0; i < 150; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) {
                portOut = port;
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    Die("no port for the server");
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = "build/corvane-server";
    int files = 50000, guests = 1, requests = 50, gapMs = 740;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server")
            server = argv[i + 1];
        else if (a == "--files")
            files = std::atoi(argv[i + 1]);
        else if (a == "--guests")
            guests = std::atoi(argv[i + 1]);
        else if (a == "--requests")
            requests = std::atoi(argv[i + 1]);
        else if (a == "--gap-ms")
            gapMs = std::atoi(argv[i + 1]);
        else
            Die("unknown option " + a);
    }
    server = fs::absolute(server).string();
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/folder-flood.XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die("mkdtemp");
    const fs::path folder = tmpl;
    fs::create_directories(folder / "Users");
    fs::create_directories(folder / "Files" / "big");
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file-%06d.txt", i);
        std::ofstream(folder / "Files" / "big" / name) << "x";
    }
    // The guest account as a new server folder has it.
    AddAccount(folder, "guest",
               {accDownloadFiles, accReadChat, accParticipateInChat, accReadArticles}, "");
    AddAccount(folder, "chat1", {accReadChat, accParticipateInChat});
    AddAccount(folder, "chat2", {accReadChat, accParticipateInChat});
    uint16_t port = 0;
    const pid_t pid = StartServer(server, folder, port);
    gServer = pid;
    std::printf("server pid %d, port %u, %d files, %d guests x %d requests, %d ms apart\n",
                static_cast<int>(pid), port, files, guests, requests, gapMs);
    std::fflush(stdout);

    {
        SClient sender(INADDR_LOOPBACK, port, "chat1", "pw");
        SClient reader(INADDR_LOOPBACK, port, "chat2", "pw");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double rssBefore = RssMiB(pid);
        std::atomic<double> rssPeak{rssBefore};
        std::atomic<bool> flooding{true};
        std::atomic<int> accepted{0}, refused{0}, closedGuests{0};

        // The chat probes: one line every 600 ms, timed at the reader.
        std::vector<double> latencies;
        std::thread chat([&] {
            int probe = 0;
            while (flooding) {
                std::string line = "probe " + std::to_string(++probe);
                UFieldData f;
                f.AddText(fldData, line);
                auto t0 = Clock::now();
                if (sender.Post(txChatSend, f) == 0) Die("chat send");
                while (Readable(reader.fd, 30000)) {
                    STransaction t = reader.Next();
                    if (t.type != txChatMessage) continue;
                    UFieldData fields(std::move(t.data));
                    std::string text = fields.GetText(fldData, 1024);
                    if (text.size() >= line.size() &&
                        text.compare(text.size() - line.size(), line.size(), line) == 0)
                        break;
                }
                latencies.push_back(Seconds(t0, Clock::now()) * 1000);
                // The sender's own copies of the lines.
                while (Readable(sender.fd, 0)) sender.Next();
                // Within the sender's request allowance (120 a minute).
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
        });
        std::thread memory([&] {
            while (flooding) {
                rssPeak = std::max<double>(rssPeak, RssMiB(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });

        const double cpu0 = load::ReadStatCpuSeconds(pid);
        const auto t0 = Clock::now();
        {
            std::vector<std::unique_ptr<SClient>> flooders;
            for (int g = 0; g < guests; ++g)
                flooders.push_back(
                    std::make_unique<SClient>(INADDR_LOOPBACK + 1 + g % 3, port, "guest", ""));
            std::vector<std::thread> threads;
            for (auto& client : flooders)
                threads.emplace_back([&, c = client.get()] {
                    std::vector<uint32_t> ids;
                    for (int r = 0; r < requests; ++r) {
                        UFieldData f;
                        f.AddText(fldFileName, "big");
                        uint32_t id = c->Post(txDownloadFolder, f);
                        if (id == 0) break;
                        ids.push_back(id);
                        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                    }
                    // Every answer, whatever it says.
                    size_t answered = 0;
                    while (answered < ids.size() && Readable(c->fd, 60000)) {
                        bool closed = false;
                        STransaction t = c->Next(&closed);
                        if (closed) {
                            ++closedGuests;
                            break;
                        }
                        if (!t.isReply) continue;
                        ++answered;
                        (t.errorCode == 0 ? accepted : refused)++;
                    }
                });
            for (auto& t : threads) t.join();
        }  // the guests leave
        const double cpu = load::ReadStatCpuSeconds(pid) - cpu0;
        const double seconds = Seconds(t0, Clock::now());
        flooding = false;
        chat.join();
        memory.join();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double rssAfter = RssMiB(pid);
        std::printf(
            "requests: %d accepted, %d refused, in %.1f s; %d guests closed by the server\n",
            accepted.load(), refused.load(), seconds, closedGuests.load());
        std::printf(
            "server RSS: %.1f MiB before, %.1f MiB at the peak, %.1f MiB 5 s after the "
            "guests left\n",
            rssBefore, rssPeak.load(), rssAfter);
        std::printf("server CPU: %.1f s during the requests\n", cpu);
        std::printf("chat latency over %zu probes: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                    latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.9),
                    Percentile(latencies, 1.0));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(folder);
    return 0;
}
