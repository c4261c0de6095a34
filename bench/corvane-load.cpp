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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "persistence/UPreferences.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UErrorText.h"

namespace {

// Transaction types and field ids this tool sends or reads.
constexpr uint16_t kTxChatSend = 105;
constexpr uint16_t kTxChatMessage = 106;
constexpr uint16_t kTxLogin = 107;
constexpr uint16_t kTxGetUserNameList = 300;
constexpr uint16_t kTxUserChanged = 301;
constexpr uint16_t kTxUserLeft = 302;

constexpr uint16_t kFldErrorText = 100;
constexpr uint16_t kFldData = 101;
constexpr uint16_t kFldUserName = 102;
constexpr uint16_t kFldUserFlags = 112;
constexpr uint16_t kFldUserId = 103;
constexpr uint16_t kFldUserIcon = 104;
constexpr uint16_t kFldUserLogin = 105;
constexpr uint16_t kFldUserPassword = 106;
constexpr uint16_t kFldVersion = 160;

constexpr size_t kHeaderSize = 20;
// Nothing the server sends in these phases comes near this; a larger part means the stream
// is out of step, and the client is dropped rather than buffering without bound.
constexpr uint32_t kMaxPartSize = 16u << 20;
// A partial transaction up to this size is carried in front of the next read (see Receive).
constexpr size_t kInPlacePartial = 16u << 10;

// The N clients, the fan-out client and the chat senders log in to this account. It holds
// every privilege, so its clients keep the nicknames they send and are shown no agreement.
constexpr const char* kAccountLogin = "load";
constexpr const char* kAccountPassword = "load";
// The password the N clients, the fan-out client and the senders send; --empty-password makes
// it and the account "load"'s password empty (a login that needs no password hash).
const char* gLoadPassword = kAccountPassword;
// The slow reader's account lacks accNoAgreement: each of its logins is answered with the
// agreement and, as it claims an old client version, the banner picture (each close to the
// 65535 bytes a file may have), so that a few requests it never reads queue megabytes.
constexpr const char* kSlowLogin = "slow";
constexpr uint32_t kSlowClientVersion = 150;
// The extra senders' account holds every privilege but accReadChat: its clients may send chat
// lines, and the server delivers none to them, so they add load without adding receivers.
constexpr const char* kMuteLogin = "mute";
// The index of an extra sender among the clients: not one of the N, so nothing it receives
// is counted.
constexpr int kExtraSenderIndex = -4;
constexpr size_t kAgreementSize = 65000;
constexpr size_t kBannerSize = 65000;
// Clients per source address: one below the server's limit of five.
constexpr int kClientsPerAddress = 4;
constexpr int kFanOutAddresses = 16;

// At four clients per address, about this many use up the 65,024 source addresses that
// SourceAddress hands out; the descriptor limit is met long before.
constexpr int kMaxClients = 250000;
// Descriptors beyond one per client, in the tool and in the server alike: the fan-out client,
// the slow reader, the newcomers of an idle hold, the epoll instance, standard streams, /proc
// files being read; the server's listeners, spare descriptor, logs and worker pool.
constexpr rlim_t kSpareDescriptors = 100;
rlim_t gDescriptorLimit = RLIM_INFINITY;

volatile sig_atomic_t gStop = 0;
volatile pid_t gServerPid = 0;

void OnSignal(int) { gStop = 1; }

int64_t NowUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string Fmt(const char* format, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a);
    return buf;
}

// The nearest-rank percentile p (0..1) of the values; 0 for none.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    if (rank == 0) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

std::string Milliseconds(const std::vector<double>& us) {
    return "p50 " + Fmt("%.2f", Percentile(us, 0.5) / 1000) + " ms, p99 " +
           Fmt("%.2f", Percentile(us, 0.99) / 1000) + " ms, max " +
           Fmt("%.2f", Percentile(us, 1.0) / 1000) + " ms";
}

// ---------------------------------------------------------------------------------------------
// The server process: its folder, its start and stop, and what /proc tells of it.

struct SOptions {
    std::vector<int> clients{100, 1000, 5000};
    int rounds = 20;
    int chatSeconds = 30;
    int burst = 0;          // logins started at once halfway through the chat phase
    int idleSeconds = 0;    // an idle hold after the logins (away notices after 600 s)
    int probeSeconds = 60;  // a newcomer logs in once per this during the hold (0: none)
    int pingWindow = 256;   // requests after the hold waiting for their answers at a time
    std::string perfFile;   // perf record of the server over the chat phase
    // The last phase to run: 1 the logins (and the idle hold), 2 the fan-out, 3 the chat;
    // 4 runs the slow reader too.
    int stopAfter = 4;
    int senders = 4;       // 0: every one of the N
    int extraSenders = 0;  // clients of the account "mute" sending at full budget besides
    int chatIntervalMs = 1000;
    int window = 8;
    // Connections not yet answered by the server's handshake, which are mostly waiting to be
    // accepted: the listen backlog is 10, and connection attempts beyond it are dropped.
    int handshakeWindow = 8;
    int slowSeconds = 15;
    int slowRequests = 100;
    std::string server;
    bool keep = false;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A memory figure of a process in kB from /proc/<pid>/status (VmRSS: resident now, VmHWM:
// its peak), 0 when unreadable.
long ReadStatusKb(pid_t pid, const char* key = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0)
            return std::strtol(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

// User plus system CPU time of a process in seconds: the nanosecond run times of its threads
// (schedstat) when the kernel keeps them, else utime + stime in clock ticks.
double ReadCpuSeconds(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    bool found = false;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run) {
            ns += run;
            found = true;
        }
    }
    if (found) return ns / 1e9;
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string token;
    double ticks = 0;
    // After the command name: field 3 (state) ... field 14 utime, field 15 stime.
    for (int field = 3; field <= 15 && (fields >> token); ++field) {
        if (field == 14 || field == 15) ticks += std::strtod(token.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A TCP port p on which both p and p + 1 (the transfer port) can be bound just now.
uint16_t FindFreePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        if (a < 0 || ::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (a >= 0) ::close(a);
            continue;
        }
        uint16_t port = ntohs(addr.sin_port);
        int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in next = addr;
        next.sin_port = htons(static_cast<uint16_t>(port + 1));
        bool ok = port < 65535 && b >= 0 &&
                  ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
        if (b >= 0) ::close(b);
        ::close(a);
        if (ok) return port;
    }
    throw std::runtime_error("no free pair of TCP ports");
}

class CServer {
public:
    CServer(const std::string& program, bool keep) : keep_(keep) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-load-XXXXXX");
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        port_ = FindFreePortPair();
        MakeFolder();
        Start(program);
    }
    ~CServer() {
        Stop();
        if (!keep_) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }
    const std::string& Folder() const { return folder_; }
    std::string LogPath() const { return folder_ + "/server-stdout.txt"; }
    std::string Log() const { return ReadFile(LogPath()); }
    bool Alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exitStatus_ = status;
            pid_ = 0;
            gServerPid = 0;
            return false;
        }
        return true;
    }
    std::string ExitText() const {
        if (WIFEXITED(exitStatus_))
            return "exited with status " + std::to_string(WEXITSTATUS(exitStatus_));
        if (WIFSIGNALED(exitStatus_))
            return "killed by signal " + std::to_string(WTERMSIG(exitStatus_));
        return "ended";
    }
    long RssKb() const { return pid_ > 0 ? ReadStatusKb(pid_) : 0; }
    double CpuSeconds() const { return pid_ > 0 ? ReadCpuSeconds(pid_) : 0; }
    // The main thread's alone: the event loop, without the hashing pool.
    double LoopCpuSeconds() const {
        if (pid_ <= 0) return 0;
        std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/schedstat");
        double ns = 0;
        return (in >> ns) ? ns / 1e9 : 0;
    }

    // Waits until the server's log shows it listening (bounded); false when it ended first.
    bool WaitStarted(int seconds) {
        int64_t deadline = NowUs() + int64_t{seconds} * 1000000;
        while (NowUs() < deadline && !gStop) {
            if (!Alive()) return false;
            std::string log = Log();
            if (log.find("Corvane Server started") != std::string::npos) return true;
            if (log.find("Server Error") != std::string::npos) return false;
            ::usleep(20000);
        }
        return Alive();
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && Alive(); ++i) ::usleep(20000);
        if (Alive()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exitStatus_ = status;
            pid_ = 0;
            gServerPid = 0;
        }
    }

private:
    void MakeFolder() {
        std::filesystem::create_directories(folder_ + "/Users");
        SPreferences prefs;
        prefs.serverPort = port_;
        // No sounds, tracker announcements, log files or quit dialog; a local banner picture.
        prefs.options = kOptionLocalBanner;
        prefs.serverName = "corvane-load";
        prefs.bannerImageName = "banner.jpg";
        UPreferences::WritePreferences(folder_, prefs);

        std::string agreement;
        while (agreement.size() < kAgreementSize)
            agreement += "This server is under load for a measurement; nobody reads this.\n";
        agreement.resize(kAgreementSize);
        WriteFile(folder_ + "/Agreement.txt", agreement);
        std::string banner(kBannerSize, '\0');
        for (size_t i = 0; i < banner.size(); ++i) banner[i] = static_cast<char>(i * 131 + 7);
        WriteFile(folder_ + "/banner.jpg", banner);

        SAccountRecord account;
        account.login = kAccountLogin;
        account.name = kAccountLogin;
        for (int bit = 0; bit < kAccessBitCount; ++bit) SetPrivilege(account.access, bit);
        UAccountRecord::SetPassword(account, gLoadPassword);
        UAccounts::CreateAccount(folder_, account);

        account.login = kSlowLogin;
        account.name = kSlowLogin;
        SetPrivilege(account.access, accNoAgreement, false);
        UAccountRecord::SetPassword(account, kAccountPassword);
        UAccounts::CreateAccount(folder_, account);

        account.login = kMuteLogin;
        account.name = kMuteLogin;
        SetPrivilege(account.access, accNoAgreement, true);
        SetPrivilege(account.access, accReadChat, false);
        UAccountRecord::SetPassword(account, kAccountPassword);
        UAccounts::CreateAccount(folder_, account);
    }

    static void WriteFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path);
    }

    void Start(const std::string& program) {
        std::string out = LogPath();
        std::string err = folder_ + "/server-stderr.txt";
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // The server must not outlive the tool.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int in = ::open("/dev/null", O_RDONLY);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0 || ::chdir(folder_.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_ = pid;
        gServerPid = pid;
    }

    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    int exitStatus_ = 0;
    bool keep_ = false;
};

// `perf record -g -o FILE -p PID` from construction to Stop (or destruction): a profile of
// the server with call graphs over one phase.
class CPerfRecord {
public:
    CPerfRecord(const std::string& file, pid_t target) : file_(file) {
        const std::string pid = std::to_string(target);
        pid_ = ::fork();
        if (pid_ < 0) {
            outcome_ = "could not start perf (fork failed)";
            return;
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGINT);
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
            }
            ::execl(kPerf, kPerf, "record", "-g", "-q", "-o", file.c_str(), "-p", pid.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // perf needs a moment to attach before the phase's work starts.
        ::usleep(300000);
    }
    ~CPerfRecord() { Stop(); }
    CPerfRecord(const CPerfRecord&) = delete;
    CPerfRecord& operator=(const CPerfRecord&) = delete;

    // Interrupts perf, which then writes its file; waits for it (at most 60 s).
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        pid_t r = 0;
        for (int i = 0; i < 600 && (r = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
            ::usleep(100000);
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            outcome_ = "perf did not end within 60 s and was killed";
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            outcome_ = std::string("could not run ") + kPerf;
        } else {
            outcome_ = "written to " + file_ + " (perf report -i " + file_ + ")";
        }
        pid_ = 0;
    }
    const std::string& Outcome() const { return outcome_; }

private:
    static constexpr const char* kPerf = "/usr/bin/perf";
    std::string file_;
    std::string outcome_;
    pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The wire: requests this tool builds and the fields it reads back.

struct SOutField {
    uint16_t id;
    std::string bytes;
};

SOutField TextField(uint16_t id, std::string_view text) { return {id, std::string(text)}; }

SOutField IntField(uint16_t id, uint32_t value) {
    SByteWriter w;
    if (value < 65536)
        w.U16(static_cast<uint16_t>(value));
    else
        w.U32(value);
    const auto& b = w.Buffer();
    return {id, std::string(b.begin(), b.end())};
}

// One single-part request: the 20-byte header and the field list. Empty fields are left out.
std::vector<uint8_t> BuildRequest(uint16_t type, uint32_t id,
                                  const std::vector<SOutField>& fields) {
    SByteWriter list;
    uint16_t count = 0;
    list.U16(0);
    for (const auto& f : fields) {
        if (f.bytes.empty()) continue;
        list.U16(f.id);
        list.U16(static_cast<uint16_t>(f.bytes.size()));
        list.Text(f.bytes);
        ++count;
    }
    list.PatchU16(0, count);
    SByteWriter tx(kHeaderSize + list.Size());
    tx.U8(0);  // flags
    tx.U8(0);  // a request
    tx.U16(type);
    tx.U32(id);
    tx.U32(0);  // error code
    tx.U32(static_cast<uint32_t>(list.Size()));
    tx.U32(static_cast<uint32_t>(list.Size()));
    tx.Bytes(list.Buffer().data(), list.Size());
    return tx.Take();
}

// The first field of that id in a received field list, if it is there and well formed.
std::optional<std::span<const uint8_t>> FindField(std::span<const uint8_t> data, uint16_t wanted) {
    SByteReader r(data);
    uint16_t count = r.U16();
    for (uint16_t i = 0; i < count && r.Ok(); ++i) {
        uint16_t id = r.U16();
        uint16_t size = r.U16();
        auto bytes = r.Bytes(size);
        if (!r.Ok()) break;
        if (id == wanted) return bytes;
    }
    return std::nullopt;
}

uint32_t FieldInteger(std::span<const uint8_t> bytes) {
    SByteReader r(bytes);
    switch (bytes.size()) {
        case 1:
            return r.U8();
        case 2:
            return r.U16();
        case 3:
            return 0;
        default:
            return bytes.size() >= 4 ? r.U32() : 0;
    }
}

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// 127.0.x.y for the k-th source address (y runs 1..254).
uint32_t SourceAddress(int k) {
    return (127u << 24) | (static_cast<uint32_t>(k / 254) << 8) |
           static_cast<uint32_t>(1 + k % 254);
}

std::string AddressText(uint32_t address) {
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Clients and the event loop that drives them all.

enum class EState {
    kConnecting,  // connect() in progress
    kHandshake,   // handshake sent, waiting for the 8-byte answer
    kConnected,   // handshake accepted; the login waits for the phase to send it
    kLogin,       // login sent, waiting for its reply
    kList,        // user list requested, waiting for its reply
    kReady,       // logged in and listed
    kClosed,      // the server closed the connection, or we did
    kFailed,
};

struct SClient {
    int index = -1;  // position among the N clients, -1 for the others
    int fd = -1;
    uint32_t source = 0;
    EState state = EState::kConnecting;
    std::string nickname;
    std::string login = kAccountLogin;
    uint32_t version = 0;   // fldVersion of the login; 0 leaves the field out
    bool autoLogin = true;  // log in as soon as the handshake is accepted
    bool fetchList = true;  // fetch the user list after the login
    bool reads = true;      // false once a slow reader stops reading
    bool watched = true;    // registered with epoll
    bool wantWrite = false;
    bool shaking = false;  // connected, the server's handshake answer not yet read
    std::vector<uint8_t> in;
    size_t inPos = 0;
    std::vector<uint8_t> out;
    size_t outPos = 0;
    uint32_t lastId = 0;
    uint32_t waitingId = 0;
    uint32_t pingId = 0;  // the id of an idle-hold probe waiting for its answer
    int64_t started = 0;
    int64_t loginSent = 0;
    int64_t loginReplied = 0;
    int64_t ready = 0;
    int joinRound = -1;  // last fan-out round whose txUserChanged this client has seen
    int leaveRound = -1;
    uint64_t bytesIn = 0;
    std::string error;
};

// One chat line in flight.
struct SLine {
    int64_t sent = 0;
    int64_t complete = 0;
    int received = 0;
};

class CLoad {
public:
    CLoad(uint16_t port) : port_(port) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) throw std::runtime_error("epoll_create1 failed");
    }
    ~CLoad() {
        for (auto& c : clients_)
            if (c->fd >= 0) ::close(c->fd);
        ::close(ep_);
    }
    CLoad(const CLoad&) = delete;
    CLoad& operator=(const CLoad&) = delete;

    SClient& NewClient(int index, uint32_t source, std::string nickname) {
        auto c = std::make_unique<SClient>();
        c->index = index;
        c->source = source;
        c->nickname = std::move(nickname);
        clients_.push_back(std::move(c));
        return *clients_.back();
    }

    // Starts the connect; false (with the client failed) when the socket cannot be made.
    bool Connect(SClient& c, int receiveBuffer = 0) {
        c.started = NowUs();
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return Fail(c, std::string("socket: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The source port is chosen at connect, for the whole address pair, rather than
        // reserved by the bind alone: tens of thousands of clients draw on one port range.
        ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (receiveBuffer > 0)
            ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(c.source);
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
            return Fail(c, "bind " + AddressText(c.source) + ": " + std::strerror(errno));
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        dst.sin_port = htons(port_);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
            errno != EINPROGRESS)
            return Fail(c, std::string("connect: ") + std::strerror(errno));
        c.state = EState::kConnecting;
        c.shaking = true;
        ++shaking;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = &c;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        c.watched = true;
        c.wantWrite = true;
        return true;
    }

    // The old-style login: nickname and icon in the request, logged in at once.
    void SendLogin(SClient& c) {
        c.loginSent = NowUs();
        c.waitingId = ++c.lastId;
        std::vector<SOutField> fields{
            TextField(kFldUserLogin, UAccountRecord::ComplementLogin(c.login)),
            TextField(kFldUserPassword,
                      c.login == kAccountLogin ? gLoadPassword : kAccountPassword),
            TextField(kFldUserName, c.nickname),
            IntField(kFldUserIcon, 1),
        };
        if (c.version) fields.push_back(IntField(kFldVersion, c.version));
        c.state = EState::kLogin;
        Send(c, BuildRequest(kTxLogin, c.waitingId, fields));
    }

    // A repeated login without nickname (as newer clients send it): the client stays logged
    // in and is sent the reply and the agreement again. Its reply is not waited for.
    void SendRelogin(SClient& c) {
        std::vector<SOutField> fields{
            TextField(kFldUserLogin, UAccountRecord::ComplementLogin(c.login)),
            TextField(kFldUserPassword, kAccountPassword),
        };
        if (c.version) fields.push_back(IntField(kFldVersion, c.version));
        Send(c, BuildRequest(kTxLogin, ++c.lastId, fields));
    }

    void SendUserList(SClient& c, bool expectReply = true) {
        uint32_t id = ++c.lastId;
        if (expectReply) {
            c.waitingId = id;
            c.state = EState::kList;
        }
        Send(c, BuildRequest(kTxGetUserNameList, id, {}));
    }

    // A request of an unknown type: every logged-in client answers it with an error reply.
    void SendPing(SClient& c) {
        c.pingId = ++c.lastId;
        ++pingsSent;
        Send(c, BuildRequest(999, c.pingId, {}));
    }
    int pingsSent = 0;
    int pingsAnswered = 0;
    int pingsLost = 0;         // their client was closed before the answer came
    uint64_t awayNotices = 0;  // txUserChanged with the away flag, at all clients
    uint64_t backNotices = 0;  // txUserChanged without it

    void SendChat(SClient& c, std::string_view text) {
        Send(c, BuildRequest(kTxChatSend, ++c.lastId, {TextField(kFldData, text)}));
    }

    // The slow reader: from now on nothing more is read from this client.
    void StopReading(SClient& c) {
        c.reads = false;
        Rearm(c);
    }

    void Close(SClient& c) {
        Unshake(c);
        if (c.fd >= 0) {
            if (c.watched) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
        }
        c.fd = -1;
        c.watched = false;
        if (c.state != EState::kFailed) c.state = EState::kClosed;
    }

    // Reads what a stopped slow reader has waiting, for up to `seconds`: the number of bytes
    // and whether the server closed the connection behind them.
    std::pair<uint64_t, bool> Drain(SClient& c, double seconds) {
        uint64_t total = 0;
        if (c.fd < 0) return {0, true};
        int64_t deadline = NowUs() + static_cast<int64_t>(seconds * 1e6);
        int64_t lastData = NowUs();
        std::vector<uint8_t> buf(1 << 16);
        while (NowUs() < deadline && NowUs() - lastData < 1500000) {
            ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                total += static_cast<uint64_t>(n);
                lastData = NowUs();
                continue;
            }
            if (n == 0) return {total, true};
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ::usleep(2000);
                continue;
            }
            if (errno == EINTR) continue;
            return {total, true};  // reset by the server
        }
        return {total, false};
    }

    // Waits for events for at most timeoutMs and handles them.
    void Pump(int timeoutMs) {
        epoll_event events[1024];
        int n = ::epoll_wait(ep_, events, 1024, timeoutMs);
        for (int i = 0; i < n; ++i) {
            auto& c = *static_cast<SClient*>(events[i].data.ptr);
            if (c.fd < 0) continue;
            uint32_t ev = events[i].events;
            if (!c.reads) {
                // A stopped slow reader: only errors and closes are reported; stop watching.
                if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                    slowClosedEvent_ = true;
                    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                    c.watched = false;
                    continue;
                }
                if (ev & EPOLLOUT) Flush(c);
                continue;
            }
            if (c.state == EState::kConnecting && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    Fail(c, std::string("connect: ") + std::strerror(err));
                    continue;
                }
                static const uint8_t kHandshake[12] = {'T', 'R', 'T', 'P', 'C', 'R',
                                                       'V', 'N', 0,   1,   0,   2};
                c.state = EState::kHandshake;
                Send(c, std::vector<uint8_t>(kHandshake, kHandshake + 12));
                Rearm(c);
                continue;
            }
            if (ev & EPOLLOUT) Flush(c);
            if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) Receive(c);
        }
    }

    std::vector<std::unique_ptr<SClient>>& Clients() { return clients_; }

    // Phase state read by the transaction handler.
    struct SFanOut {
        bool active = false;
        int round = -1;
        std::string nickname;
        uint32_t userId = 0;  // learnt from the first txUserChanged
        bool leaving = false;
        int joined = 0;
        int left = 0;
        int64_t allJoined = 0;
        int64_t allLeft = 0;
    } fanOut;
    int receivers = 0;  // how many of the N clients are listening
    std::vector<SLine> lines;
    int linesPerSender = 0;
    int linesComplete = 0;
    uint64_t stray = 0;       // chat lines without a tag of ours
    uint64_t deliveries = 0;  // chat lines of ours received by the N clients
    bool slowClosedEvent_ = false;
    int readyCount = 0;
    int failedCount = 0;
    int shaking = 0;  // clients between connect and the server's handshake answer
    int closedCount = 0;
    int extraFailedCount = 0;  // extra senders that failed or were closed

private:
    void Unshake(SClient& c) {
        if (!c.shaking) return;
        c.shaking = false;
        --shaking;
    }

    bool Fail(SClient& c, std::string why) {
        if (c.state == EState::kFailed) return false;
        if (c.pingId != 0) {
            c.pingId = 0;
            ++pingsLost;
        }
        if (c.error.empty()) c.error = std::move(why);
        bool wasReady = c.state == EState::kReady;
        Close(c);
        c.state = EState::kFailed;
        if (c.index == kExtraSenderIndex)
            ++extraFailedCount;
        else if (!wasReady)
            ++failedCount;
        else
            ++closedCount;
        return false;
    }

    void Send(SClient& c, std::vector<uint8_t> bytes) {
        if (c.fd < 0) return;
        if (c.out.size() == c.outPos) {
            c.out.clear();
            c.outPos = 0;
        }
        c.out.insert(c.out.end(), bytes.begin(), bytes.end());
        if (c.state != EState::kConnecting) Flush(c);
    }

    void Flush(SClient& c) {
        while (c.fd >= 0 && c.outPos < c.out.size()) {
            ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.outPos += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Fail(c, std::string("send: ") + std::strerror(errno));
            return;
        }
        Rearm(c);
    }

    void Rearm(SClient& c) {
        if (c.fd < 0 || !c.watched) return;
        bool want = c.outPos < c.out.size() || c.state == EState::kConnecting;
        uint32_t events = (c.reads ? EPOLLIN | EPOLLRDHUP : 0u) | (want ? EPOLLOUT : 0u);
        if (want == c.wantWrite && c.reads) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &c;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantWrite = want;
    }

    // Reads into one shared buffer and parses there; a client keeps only what is not yet a
    // whole transaction, so that thousands of idle clients hold next to nothing. A short
    // partial transaction is copied in front of the next read, so the common case (many small
    // notices, the last one cut by the read) copies a few bytes, not the whole read; a long
    // one (a user list of thousands) grows in the client's own buffer until it is whole.
    void Receive(SClient& c) {
        for (;;) {
            const size_t partial = c.in.size() - c.inPos;
            const bool inPlace = partial <= kInPlacePartial;
            uint8_t* to = scratch_.data();
            size_t room = scratch_.size();
            if (inPlace) {
                if (partial > 0) std::memcpy(to, c.in.data() + c.inPos, partial);
                to += partial;
                room -= partial;
            }
            ssize_t n = ::recv(c.fd, to, room, 0);
            if (n > 0) {
                c.bytesIn += static_cast<uint64_t>(n);
                if (inPlace) {
                    const size_t have = partial + static_cast<size_t>(n);
                    const size_t used = Parse(c, {scratch_.data(), have});
                    c.in.assign(scratch_.begin() + static_cast<ptrdiff_t>(used),
                                scratch_.begin() + static_cast<ptrdiff_t>(have));
                    c.inPos = 0;
                } else {
                    c.in.insert(c.in.end(), to, to + n);
                    c.inPos += Parse(c, {c.in.data() + c.inPos, c.in.size() - c.inPos});
                    if (c.inPos > (1u << 20) || c.inPos == c.in.size()) {
                        c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(c.inPos));
                        c.inPos = 0;
                    }
                }
                if (c.in.empty() && c.in.capacity() > (16u << 10)) c.in.shrink_to_fit();
                if (c.fd < 0 || !c.reads) return;
                if (static_cast<size_t>(n) < room) return;  // the rest comes next wait
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            Fail(c, n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
            return;
        }
    }

    // Handles every whole transaction at the front of `bytes`; returns how many bytes it used.
    size_t Parse(SClient& c, std::span<const uint8_t> bytes) {
        size_t used = 0;
        while (c.fd >= 0 && c.reads) {
            std::span<const uint8_t> rest = bytes.subspan(used);
            if (c.state == EState::kHandshake) {
                if (rest.size() < 8) return used;
                SByteReader r(rest);
                auto tag = r.Bytes(4);
                uint32_t result = r.U32();
                used += 8;
                if (AsText(tag) != "TRTP" || result != 0) {
                    Fail(c, "handshake refused (" + std::to_string(result) + ")");
                    return used;
                }
                c.state = EState::kConnected;
                Unshake(c);
                if (c.autoLogin) SendLogin(c);
                continue;
            }
            if (rest.size() < kHeaderSize) return used;
            SByteReader r(rest);
            r.U8();
            uint8_t isReply = r.U8();
            uint16_t type = r.U16();
            uint32_t id = r.U32();
            uint32_t errorCode = r.U32();
            r.U32();  // total size: the server sends every transaction as one part
            uint32_t dataSize = r.U32();
            if (dataSize > kMaxPartSize) {
                Fail(c, "part of " + std::to_string(dataSize) + " bytes");
                return used;
            }
            if (rest.size() < kHeaderSize + dataSize) return used;
            auto data = rest.subspan(kHeaderSize, dataSize);
            used += kHeaderSize + dataSize;
            if (isReply)
                OnReply(c, id, errorCode, data);
            else
                OnNotice(c, type, data);
        }
        return used;
    }

    void OnReply(SClient& c, uint32_t id, uint32_t errorCode, std::span<const uint8_t> data) {
        if (c.pingId != 0 && id == c.pingId) {
            c.pingId = 0;
            ++pingsAnswered;
            return;
        }
        if (id != c.waitingId) return;
        if (errorCode != 0) {
            auto text = FindField(data, kFldErrorText);
            Fail(c, "error reply: " + std::string(text ? AsText(*text) : "(no text)"));
            return;
        }
        if (c.state == EState::kLogin) {
            c.loginReplied = NowUs();
            if (c.fetchList) {
                SendUserList(c);
                return;
            }
        } else if (c.state != EState::kList) {
            return;
        }
        c.state = EState::kReady;
        c.ready = NowUs();
        ++readyCount;
    }

    void OnNotice(SClient& c, uint16_t type, std::span<const uint8_t> data) {
        if (c.index < 0) return;  // only the N clients are counted as receivers
        if (type == kTxUserChanged) {
            auto flags = FindField(data, kFldUserFlags);
            if (flags && (FieldInteger(*flags) & 1))
                ++awayNotices;
            else
                ++backNotices;
        }
        if (type == kTxUserChanged && fanOut.active && !fanOut.leaving &&
            c.joinRound != fanOut.round) {
            auto name = FindField(data, kFldUserName);
            if (!name || AsText(*name) != fanOut.nickname) return;
            c.joinRound = fanOut.round;
            if (fanOut.userId == 0) {
                auto uid = FindField(data, kFldUserId);
                if (uid) fanOut.userId = FieldInteger(*uid);
            }
            if (++fanOut.joined == receivers) fanOut.allJoined = NowUs();
        } else if (type == kTxUserLeft && fanOut.active && fanOut.leaving &&
                   c.leaveRound != fanOut.round) {
            auto uid = FindField(data, kFldUserId);
            if (!uid || FieldInteger(*uid) != fanOut.userId) return;
            c.leaveRound = fanOut.round;
            if (++fanOut.left == receivers) fanOut.allLeft = NowUs();
        } else if (type == kTxChatMessage && !lines.empty()) {
            auto text = FindField(data, kFldData);
            if (!text) return;
            // Our lines carry "#<sender>.<number>#" after the nickname prefix.
            // Millions of these arrive a second in the throughput mode: read the tag by hand.
            std::string_view line = AsText(*text);
            size_t hash = line.find('#');
            size_t sender = 0, number = 0;
            if (hash == std::string_view::npos || !ReadTagNumber(line, ++hash, '.', sender) ||
                !ReadTagNumber(line, hash, '#', number) ||
                number >= static_cast<size_t>(linesPerSender) ||
                sender * static_cast<size_t>(linesPerSender) + number >= lines.size()) {
                ++stray;
                return;
            }
            ++deliveries;
            auto& l = lines[sender * static_cast<size_t>(linesPerSender) + number];
            if (++l.received == receivers) {
                l.complete = NowUs();
                ++linesComplete;
            }
        }
    }

    // The decimal number at `pos` up to the character `end`; pos moves past `end`.
    static bool ReadTagNumber(std::string_view text, size_t& pos, char end, size_t& value) {
        value = 0;
        size_t digits = 0;
        for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9;
             ++pos, ++digits)
            value = value * 10 + static_cast<size_t>(text[pos] - '0');
        if (digits == 0 || pos >= text.size() || text[pos] != end) return false;
        ++pos;
        return true;
    }

    uint16_t port_;
    int ep_ = -1;
    std::vector<std::unique_ptr<SClient>> clients_;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(256u << 10);
};

// ---------------------------------------------------------------------------------------------
// The phases.

struct SResult {
    int n = 0;
    bool ran = false;
    std::string note;
    // Phase 1
    int loggedIn = 0;
    double loginSeconds = 0;
    double connectionsPerSecond = 0;
    long rssBeforeKb = 0, rssAfterKb = 0;
    double cpuLogins = 0;
    std::vector<double> perClientUs;
    // Phase 2
    std::vector<double> joinUs, leaveUs, loginReplyUs, afterReplyUs, cpuPerRoundMs;
    // Phase 3
    int linesSent = 0, linesComplete = 0;
    std::vector<double> chatUs;
    double cpuChat = 0;
    double cpuPerDeliveryUs = 0;
    double offeredPerSecond = 0, achievedPerSecond = 0, serverShare = 0, toolShare = 0;
    int senders = 0, extraSenders = 0;
    // Phase 4
    long slowRssBeforeKb = 0, slowRssPeakKb = 0, slowRssAfterKb = 0;
    bool slowLogged = false;
    bool slowClosed = false;
    uint64_t slowDrained = 0;
    int slowRequests = 0;
    // Idle hold
    double holdSeconds = 0, holdCpu = 0;
    uint64_t awayNotices = 0, awayExpected = 0;
    long holdRssPeakKb = 0;
    std::vector<double> probeUs;
    int lateLoggedIn = 0, pingsSent = 0, pingsAnswered = 0;
};

bool Waiting(int64_t deadline) { return !gStop && NowUs() < deadline; }

// Starts the kernel's peak of resident memory (VmHWM) again from the current size; false when
// the kernel does not allow it.
bool ResetPeakRss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The idle hold: nobody sends anything for --idle-seconds; after 600 s every client is marked
// away and every one of the N hears of every other (N x N notices, which the tool reads as
// they come: a client that stopped reading would be dropped for unsent data). Every
// --probe-seconds a newcomer logs in (connect to user list, timed) and leaves again. After the
// hold 20 newcomers log in and every held client is sent a request it must answer; that
// request ends its idleness, so the server then sends everybody a notice that it is back.
void RunIdleHold(const SOptions& opt, CServer& server, CLoad& load, int addresses, SResult& res) {
    const pid_t self = ::getpid();
    const double holdCpu0 = server.CpuSeconds();
    const double holdLoop0 = server.LoopCpuSeconds();
    const double toolCpu0 = ReadCpuSeconds(self);
    const bool peakReset = ResetPeakRss(server.Pid());
    // Away notices before the hold: the logins took more than 600 s, so the first clients
    // went away before the last came in (who see them away in their user list instead).
    const uint64_t awayBefore = load.awayNotices;
    load.awayNotices = 0;
    const int closedBefore = load.closedCount;
    const uint64_t expected = static_cast<uint64_t>(load.receivers) * load.receivers;
    const int64_t h0 = NowUs();
    const int64_t end = h0 + int64_t{opt.idleSeconds} * 1000000;
    // Newcomers come from addresses of their own, after those of the fan-out, the slow reader
    // and the 20 newcomers at the end.
    const int newcomerBase = addresses + kFanOutAddresses + 1;
    const int probeBase = newcomerBase + 20;
    int64_t nextSample = h0;
    int64_t nextReport = h0 + 60000000;
    int64_t nextProbe = opt.probeSeconds > 0 ? h0 + int64_t{opt.probeSeconds} * 1000000 : end;
    double markCpu = holdCpu0;
    int64_t markTime = h0;
    SClient* probe = nullptr;
    int probesStarted = 0, probesFailed = 0;
    double slowestProbeUs = 0;
    int64_t slowestProbeAt = 0;
    auto finishProbe = [&](bool timedOut) {
        if (probe->state == EState::kReady) {
            const double us = static_cast<double>(probe->ready - probe->started);
            res.probeUs.push_back(us);
            if (us > slowestProbeUs) {
                slowestProbeUs = us;
                slowestProbeAt = probe->started - h0;
            }
        } else {
            ++probesFailed;
            std::printf("   newcomer %d during the hold did not get in: %s\n", probesStarted,
                        timedOut ? "no user list within 60 s" : probe->error.c_str());
        }
        load.Close(*probe);
        probe = nullptr;
    };
    while (Waiting(end) && server.Alive()) {
        load.Pump(50);
        const int64_t now = NowUs();
        if (now >= nextSample) {
            res.holdRssPeakKb = std::max(res.holdRssPeakKb, server.RssKb());
            nextSample += 1000000;
        }
        if (probe && (probe->state == EState::kReady || probe->state == EState::kFailed))
            finishProbe(false);
        else if (probe && now - probe->started > 60000000)
            finishProbe(true);
        if (!probe && opt.probeSeconds > 0 && now >= nextProbe) {
            probe = &load.NewClient(-3, SourceAddress(probeBase + probesStarted % 256),
                                    "newcomer" + std::to_string(probesStarted));
            ++probesStarted;
            load.Connect(*probe);
            nextProbe += int64_t{opt.probeSeconds} * 1000000;
        }
        if (now >= nextReport) {
            const double cpu = server.CpuSeconds();
            std::printf(
                "   hold %3lld s: server %.3f of a core over the last minute; RSS %ld kB; "
                "%llu away notices so far; %d of the N closed by the server\n",
                static_cast<long long>((now - h0) / 1000000),
                (cpu - markCpu) / (static_cast<double>(now - markTime) / 1e6), server.RssKb(),
                static_cast<unsigned long long>(load.awayNotices), load.closedCount);
            markCpu = cpu;
            markTime = now;
            nextReport += 60000000;
        }
    }
    // A newcomer still on its way in at the end is waited for (bounded by its own minute).
    while (probe && probe->state != EState::kReady && probe->state != EState::kFailed &&
           NowUs() - probe->started < 60000000 && !gStop)
        load.Pump(5);
    if (probe) finishProbe(probe->state != EState::kReady && probe->state != EState::kFailed);
    res.holdSeconds = static_cast<double>(NowUs() - h0) / 1e6;
    res.holdCpu = server.CpuSeconds() - holdCpu0;
    res.awayNotices = load.awayNotices;
    res.awayExpected = expected;
    const double toolCpu = ReadCpuSeconds(self) - toolCpu0;
    const long peak = peakReset ? ReadStatusKb(server.Pid(), "VmHWM:") : 0;
    res.holdRssPeakKb = std::max(res.holdRssPeakKb, peak);
    std::printf(
        "idle hold (%d clients, %.0f s): server CPU %.2f s, %.3f of a core on average "
        "(the loop's thread %.2f s); the tool's own CPU %.2f s\n",
        load.receivers, res.holdSeconds, res.holdCpu, res.holdCpu / std::max(res.holdSeconds, 1e-6),
        server.LoopCpuSeconds() - holdLoop0, toolCpu);
    std::printf("   away notices received: %llu of N x N = %llu%s\n",
                static_cast<unsigned long long>(res.awayNotices),
                static_cast<unsigned long long>(expected),
                res.holdSeconds < 600 ? " (no client was idle for 600 s)" : "");
    if (awayBefore > 0)
        std::printf(
            "   and %llu before the hold, during the logins, which took over 600 s: the hold's "
            "figures miss their cost (a larger --window shortens the logins)\n",
            static_cast<unsigned long long>(awayBefore));
    std::printf("   server RSS peak %ld kB (%s); the tool's own peak %ld kB\n", res.holdRssPeakKb,
                peakReset ? "the kernel's peak over the hold" : "sampled once a second",
                ReadStatusKb(self, "VmHWM:"));
    if (probesStarted > 0)
        std::printf(
            "   newcomers during the hold, one per %d s: %zu of %d logged in, %s%s\n",
            opt.probeSeconds, res.probeUs.size(), probesStarted, Milliseconds(res.probeUs).c_str(),
            slowestProbeAt
                ? (" (the slowest " + Fmt("%.0f", slowestProbeAt / 1e6) + " s into the hold)")
                      .c_str()
                : "");
    if (load.closedCount > closedBefore) {
        std::printf("   %d of the N were closed by the server during the hold",
                    load.closedCount - closedBefore);
        for (auto& c : load.Clients())
            if (c->index >= 0 && c->state == EState::kFailed && c->ready != 0) {
                std::printf(", the first: client %d, %s", c->index, c->error.c_str());
                break;
            }
        std::printf(" (the server's log says why)\n");
    }
    if (!server.Alive() || gStop) return;

    // Newcomers still get in after the hold.
    std::vector<SClient*> late;
    for (int b = 0; b < 20; ++b) {
        late.push_back(
            &load.NewClient(-3, SourceAddress(newcomerBase + b), "late" + std::to_string(b)));
        load.Connect(*late.back());
    }
    const int64_t n0 = NowUs();
    int64_t limit = n0 + 60000000;
    auto lateDone = [&] {
        for (SClient* c : late)
            if (c->state != EState::kReady && c->state != EState::kFailed) return false;
        return true;
    };
    while (!lateDone() && Waiting(limit)) load.Pump(5);
    std::vector<double> lateUs;
    for (SClient* c : late)
        if (c->state == EState::kReady)
            lateUs.push_back(static_cast<double>(c->ready - c->started));
    res.lateLoggedIn = static_cast<int>(lateUs.size());
    std::printf("   after the hold: %d of 20 newcomers logged in at once in %.3f s; each %s\n",
                res.lateLoggedIn, static_cast<double>(NowUs() - n0) / 1e6,
                Milliseconds(lateUs).c_str());
    // Their txUserChanged at the N are not counted with the back notices below.
    for (int i = 0; i < 20; ++i) load.Pump(50);

    load.backNotices = 0;
    const int64_t p0 = NowUs();
    std::vector<SClient*> held;
    for (auto& c : load.Clients())
        if (c->index >= 0 && c->state == EState::kReady) held.push_back(c.get());
    // Each answer comes after the client's back notice has gone to all N (below), so the
    // last one waits for nearly N x N notices: 120 s and 20 ms per client at most. At most
    // --ping-window requests wait for their answers at a time: every one makes the server
    // queue a notice for each of the N, so all of them in one pass would queue N x N at once.
    limit = NowUs() + 120000000 + int64_t{load.receivers} * 20000;
    size_t next = 0;
    auto waiting = [&] { return load.pingsSent - load.pingsAnswered - load.pingsLost; };
    while ((next < held.size() || waiting() > 0) && Waiting(limit)) {
        while (next < held.size() && (opt.pingWindow == 0 || waiting() < opt.pingWindow)) {
            SClient& c = *held[next++];
            if (c.state == EState::kReady) load.SendPing(c);
        }
        load.Pump(5);
    }
    const int64_t p1 = NowUs();
    res.pingsSent = static_cast<int>(held.size());
    res.pingsAnswered = load.pingsAnswered;
    std::printf(
        "   %d of %d held clients answered a request (at most %s waiting at a time), all "
        "within %.3f s\n",
        load.pingsAnswered, res.pingsSent,
        opt.pingWindow ? std::to_string(opt.pingWindow).c_str() : "all",
        static_cast<double>(p1 - p0) / 1e6);
    // Every answered client was away and is back: everybody hears of it.
    if (res.awayNotices > 0) {
        const uint64_t backExpected = static_cast<uint64_t>(load.pingsAnswered) * load.receivers;
        while (load.backNotices < backExpected && Waiting(limit)) load.Pump(5);
        std::printf("   back notices received: %llu of %llu in %.3f s\n",
                    static_cast<unsigned long long>(load.backNotices),
                    static_cast<unsigned long long>(backExpected),
                    static_cast<double>(NowUs() - p0) / 1e6);
    }
}

// The extra senders (--extra-senders) connect and log in to the account "mute", each from a
// source address of its own after those of the fan-out, the slow reader, the burst and the
// newcomers, at most --window at a time; they fetch no user list. Their login notices reach
// the N, which count nothing but chat lines and fan-out notices now. False when the server
// ended or the run was interrupted.
bool LogInExtraSenders(const SOptions& opt, CServer& server, CLoad& load, int addresses,
                       std::vector<SClient*>& extra) {
    const int base = addresses + kFanOutAddresses + 1 + std::max(opt.burst, 20 + 256);
    const double cpu0 = server.CpuSeconds();
    const int64_t t0 = NowUs();
    const int64_t deadline = t0 + 60000000 + int64_t{opt.extraSenders} * 200000;
    auto settled = [](const SClient* c) {
        return c->state == EState::kReady || c->state == EState::kFailed;
    };
    int done = 0;
    while (done < opt.extraSenders && Waiting(deadline) && server.Alive()) {
        while (static_cast<int>(extra.size()) < opt.extraSenders &&
               static_cast<int>(extra.size()) - done < opt.window &&
               load.shaking < opt.handshakeWindow) {
            const int e = static_cast<int>(extra.size());
            auto& c = load.NewClient(kExtraSenderIndex, SourceAddress(base + e),
                                     "mute" + std::to_string(e));
            c.login = kMuteLogin;
            c.fetchList = false;
            load.Connect(c);
            extra.push_back(&c);
        }
        load.Pump(20);
        done = 0;
        for (const SClient* c : extra) done += settled(c);
    }
    // Let their notices at the N drain before the chat is timed.
    for (int i = 0; i < 10; ++i) load.Pump(20);
    std::vector<SClient*> in;
    for (SClient* c : extra)
        if (c->state == EState::kReady) in.push_back(c);
    std::printf(
        "extra senders (account \"%s\", no ReadChat): %zu of %d logged in in %.2f s; server "
        "CPU %.2f s\n",
        kMuteLogin, in.size(), opt.extraSenders, static_cast<double>(NowUs() - t0) / 1e6,
        server.CpuSeconds() - cpu0);
    for (SClient* c : extra)
        if (c->state != EState::kReady) {
            std::printf("   the first that did not (%s): %s\n", AddressText(c->source).c_str(),
                        c->error.empty() ? "no login reply in time" : c->error.c_str());
            break;
        }
    extra = std::move(in);
    return server.Alive() && !gStop;
}

void RunCount(const SOptions& opt, int n, SResult& res) {
    res.n = n;
    const rlim_t need = static_cast<rlim_t>(n) + static_cast<rlim_t>(opt.burst) +
                        static_cast<rlim_t>(opt.extraSenders) + kSpareDescriptors;
    if (gDescriptorLimit < need) {
        res.note = "needs " + std::to_string(need) + " descriptors, the limit is " +
                   std::to_string(gDescriptorLimit);
        std::printf("\n== %d clients: %s (ulimit -Hn)\n", n, res.note.c_str());
        return;
    }
    CServer server(opt.server, opt.keep);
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
    const int addresses = std::max(2, (n + kClientsPerAddress - 1) / kClientsPerAddress);

    // Phase 1: logins.
    ::usleep(200000);
    res.rssBeforeKb = server.RssKb();
    double cpu0 = server.CpuSeconds();
    const double loop0 = server.LoopCpuSeconds();
    int64_t t0 = NowUs();
    int64_t deadline = t0 + 60000000 + int64_t{n} * 200000;
    int started = 0;
    while (load.readyCount + load.failedCount < n && Waiting(deadline)) {
        // At most --window clients between connect and user list, and of those at most
        // --handshake-window not yet answered by the server (see the option).
        while (started < n && started - load.readyCount - load.failedCount < opt.window &&
               load.shaking < opt.handshakeWindow) {
            auto& c = load.NewClient(started, SourceAddress(started % addresses),
                                     "load" + std::to_string(started));
            load.Connect(c);
            ++started;
        }
        load.Pump(20);
        if (!server.Alive()) break;
    }
    int64_t t1 = NowUs();
    // Let the last notices drain before the memory is read.
    for (int i = 0; i < 10; ++i) load.Pump(20);
    res.rssAfterKb = server.RssKb();
    res.cpuLogins = server.CpuSeconds() - cpu0;
    const double loopLogins = server.LoopCpuSeconds() - loop0;
    res.loggedIn = load.readyCount;
    res.loginSeconds = static_cast<double>(t1 - t0) / 1e6;
    res.connectionsPerSecond = res.loggedIn / std::max(res.loginSeconds, 1e-6);
    for (auto& c : load.Clients())
        if (c->state == EState::kReady)
            res.perClientUs.push_back(static_cast<double>(c->ready - c->started));
    std::printf(
        "phase 1 (connect, handshake, login, user list): %d of %d logged in in %.2f s: "
        "%.1f connections/s; per client %s\n",
        res.loggedIn, n, res.loginSeconds, res.connectionsPerSecond,
        Milliseconds(res.perClientUs).c_str());
    double perClientKb =
        res.loggedIn > 0 ? static_cast<double>(res.rssAfterKb - res.rssBeforeKb) / res.loggedIn : 0;
    std::printf(
        "   server RSS %ld kB -> %ld kB: %.2f kB per logged-in client; server CPU %.2f s "
        "(%.2f ms per login), of which the loop's thread %.2f s\n",
        res.rssBeforeKb, res.rssAfterKb, perClientKb, res.cpuLogins,
        res.loggedIn ? res.cpuLogins * 1000 / res.loggedIn : 0.0, loopLogins);
    if (load.failedCount > 0) {
        int shown = 0;
        for (auto& c : load.Clients())
            if (c->state == EState::kFailed && shown++ < 5)
                std::printf("   client %d (%s) failed: %s\n", c->index,
                            AddressText(c->source).c_str(), c->error.c_str());
        std::printf("   %d clients failed\n", load.failedCount);
    }
    if (!server.Alive()) {
        res.note = "the server ended during the logins (" + server.ExitText() + ")";
        std::printf("   %s\n", res.note.c_str());
        return;
    }
    load.receivers = res.loggedIn;
    if (load.receivers == 0) {
        res.note = "no client logged in";
        return;
    }

    if (gStop) {
        res.note = "interrupted";
        std::printf("   interrupted\n");
        return;
    }
    if (opt.idleSeconds > 0) RunIdleHold(opt, server, load, addresses, res);
    if (opt.stopAfter == 1 || gStop) {
        res.note = gStop ? "interrupted" : "stopped after the logins";
        std::printf("   %s\n", res.note.c_str());
        return;
    }

    // Phase 2: fan-out of one login and one leave to everybody.
    for (int round = 0; round < opt.rounds && !gStop && server.Alive(); ++round) {
        auto& f = load.NewClient(-1, SourceAddress(addresses + round % kFanOutAddresses),
                                 "fanout" + std::to_string(round));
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
        load.fanOut = {};
        load.fanOut.active = true;
        load.fanOut.round = round;
        load.fanOut.nickname = f.nickname;
        double cpuA = server.CpuSeconds();
        load.SendLogin(f);
        int64_t sent = f.loginSent;
        limit = NowUs() + 30000000;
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
        res.joinUs.push_back(static_cast<double>(load.fanOut.allJoined - sent));
        res.loginReplyUs.push_back(static_cast<double>(f.loginReplied - sent));
        res.afterReplyUs.push_back(static_cast<double>(load.fanOut.allJoined - f.loginReplied));
        res.cpuPerRoundMs.push_back((cpuB - cpuA) * 1000);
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

    if (gStop) {
        res.note = "interrupted";
        std::printf("   interrupted\n");
        return;
    }
    if (opt.stopAfter == 2) {
        res.note = "stopped after the fan-out";
        std::printf("   %s\n", res.note.c_str());
        return;
    }
    // The extra senders log in now, after the fan-out (whose notices are counted at the N) and
    // before the slow reader (whose small buffer their txUserChanged notices would fill).
    std::vector<SClient*> extraClients;
    if (opt.extraSenders > 0 && !LogInExtraSenders(opt, server, load, addresses, extraClients)) {
        res.note = gStop ? "interrupted" : "the server ended during the extra senders' logins";
        std::printf("   %s\n", res.note.c_str());
        return;
    }
    // The slow reader logs in now and stops reading before the chat starts (unless the run
    // ends with the chat: the chat would only fill its buffers until it is dropped).
    auto& slow = load.NewClient(-1, SourceAddress(addresses + kFanOutAddresses), "slowreader");
    slow.login = kSlowLogin;
    slow.version = kSlowClientVersion;
    if (opt.stopAfter >= 4) {
        load.Connect(slow, 4096);
        int64_t limit = NowUs() + 30000000;
        while (slow.state != EState::kReady && slow.state != EState::kFailed && Waiting(limit))
            load.Pump(5);
        if (slow.state == EState::kReady) load.StopReading(slow);
    }

    // Phase 3: chat.
    const int ownSenders =
        opt.senders == 0 ? load.receivers : std::min(opt.senders, load.receivers);
    // The extra senders' lines come after those of the N, sender numbers ownSenders and up.
    const int senders = ownSenders + static_cast<int>(extraClients.size());
    const int totalSeconds = opt.chatSeconds + opt.slowSeconds;
    load.linesPerSender = totalSeconds * 1000 / opt.chatIntervalMs + 2;
    load.lines.assign(static_cast<size_t>(senders * load.linesPerSender), SLine{});
    std::vector<SClient*> senderClients;
    for (int s = 0; s < ownSenders; ++s)
        senderClients.push_back(load.Clients()[static_cast<size_t>(s)].get());
    senderClients.insert(senderClients.end(), extraClients.begin(), extraClients.end());
    std::vector<int> nextNumber(static_cast<size_t>(senders), 0);
    const int64_t chatStart = NowUs() + 100000;
    auto dueAt = [&](int s, int k) {
        return chatStart + int64_t{k} * opt.chatIntervalMs * 1000 +
               int64_t{s} * opt.chatIntervalMs * 1000 / senders;
    };
    // Sends every line that is due; false once `until` has passed for every sender.
    auto sendDue = [&](int64_t until) {
        int64_t now = NowUs();
        bool more = false;
        for (int s = 0; s < senders; ++s) {
            auto& k = nextNumber[static_cast<size_t>(s)];
            while (k < load.linesPerSender && dueAt(s, k) <= now && dueAt(s, k) < until) {
                SClient& c = *senderClients[static_cast<size_t>(s)];
                if (c.state != EState::kReady) break;
                // Varied text of a fixed small length: every line costs the minimum 90 bytes
                // of chat volume and no two lines of a sender are the same.
                char text[64];
                std::snprintf(text, sizeof text, "#%d.%d# load line %d of %s", s, k, k,
                              c.nickname.c_str());
                load.lines[static_cast<size_t>(s * load.linesPerSender + k)].sent = NowUs();
                load.SendChat(c, text);
                ++k;
            }
            if (k < load.linesPerSender && dueAt(s, k) < until) more = true;
        }
        return more;
    };
    auto sentCount = [&] {
        int total = 0;
        for (int k : nextNumber) total += k;
        return total;
    };
    // A profile of the server over the phase, if asked for.
    std::optional<CPerfRecord> perf;
    if (!opt.perfFile.empty()) perf.emplace(opt.perfFile, server.Pid());
    while (NowUs() < chatStart) load.Pump(1);
    double cpuChat0 = server.CpuSeconds();
    double toolCpu0 = ReadCpuSeconds(::getpid());
    const uint64_t deliveries0 = load.deliveries;
    int64_t chatEnd = chatStart + int64_t{opt.chatSeconds} * 1000000;
    // A burst of logins halfway through: as many clients as --burst connect and log in at once
    // (each from an address of its own, not counted as receivers), while the chat goes on.
    const int64_t burstAt = chatStart + int64_t{opt.chatSeconds} * 500000;
    std::vector<SClient*> burstClients;
    int64_t burstStart = 0, burstEnd = 0;
    double burstCpu0 = 0, burstCpu = 0, burstLoop0 = 0, burstLoop = 0;
    auto burstDone = [&] {
        for (SClient* c : burstClients)
            if (c->state != EState::kReady && c->state != EState::kFailed) return false;
        return true;
    };
    while (sendDue(chatEnd) && Waiting(chatEnd + 1000000)) {
        if (opt.burst > 0 && burstStart == 0 && NowUs() >= burstAt) {
            burstStart = NowUs();
            burstCpu0 = server.CpuSeconds();
            burstLoop0 = server.LoopCpuSeconds();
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
        }
        load.Pump(2);
    }
    int phase3Lines = sentCount();
    // The steady part: from the first line due to the last, with every sender at its pace.
    const int64_t windowEnd = NowUs();
    const double windowSeconds = static_cast<double>(windowEnd - chatStart) / 1e6;
    const double windowCpu = server.CpuSeconds() - cpuChat0;
    const double windowToolCpu = ReadCpuSeconds(::getpid()) - toolCpu0;
    const uint64_t windowDeliveries = load.deliveries - deliveries0;
    if (perf) perf->Stop();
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
    res.senders = ownSenders;
    res.extraSenders = static_cast<int>(extraClients.size());
    res.toolShare = windowToolCpu / windowSeconds;
    std::printf(
        "phase 3 (chat, %d senders%s, one line each per %d ms, %d s): %d lines sent, %d "
        "reached all %d: %s\n",
        ownSenders,
        extraClients.empty()
            ? ""
            : (" of the N and " + std::to_string(extraClients.size()) + " extra").c_str(),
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
        if (ready > 0)
            std::printf(
                "   server CPU over the burst %.3f s (%.3f ms per login, chat included), "
                "of which the loop's thread %.3f s (%.3f ms per login)\n",
                burstCpu, burstCpu * 1e3 / ready, burstLoop, burstLoop * 1e3 / ready);
        std::printf("   chat lines sent before the burst: %s\n", Milliseconds(before).c_str());
        std::printf("   chat lines in flight during the burst: %s\n", Milliseconds(during).c_str());
    }

    if (gStop || opt.stopAfter == 3) {
        res.note = gStop ? "interrupted" : "stopped after the chat";
        std::printf("   %s\n", res.note.c_str());
        return;
    }
    // Phase 4: the slow reader sends logins whose answers it never reads, while the chat
    // goes on.
    if (slow.state != EState::kReady) {
        std::printf("phase 4 (slow reader): it could not log in (%s)\n", slow.error.c_str());
        return;
    }
    res.slowRssBeforeKb = server.RssKb();
    res.slowRssPeakKb = res.slowRssBeforeKb;
    int64_t slowStart = NowUs();
    int64_t slowEnd = slowStart + int64_t{opt.slowSeconds} * 1000000;
    int64_t nextSample = slowStart;
    int64_t nextRequest = slowStart;
    // The requests are spread over the phase, staying under the request flood limit.
    const int64_t requestGap =
        opt.slowRequests > 0 ? int64_t{opt.slowSeconds} * 1000000 / (opt.slowRequests + 1) : 0;
    while (Waiting(slowEnd)) {
        int64_t now = NowUs();
        if (res.slowRequests < opt.slowRequests && now >= nextRequest && slow.fd >= 0 &&
            !load.slowClosedEvent_) {
            load.SendRelogin(slow);
            ++res.slowRequests;
            nextRequest = now + requestGap;
        }
        if (now >= nextSample) {
            res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
            nextSample = now + 250000;
        }
        sendDue(chatEnd + int64_t{opt.slowSeconds} * 1000000);
        load.Pump(2);
    }
    {
        int64_t limit = NowUs() + 15000000;
        while (load.linesComplete < sentCount() && Waiting(limit)) load.Pump(5);
    }
    // The server may still be working through the slow reader's requests: wait (bounded)
    // until it has dropped the connection or has gone idle, sampling its memory meanwhile.
    {
        const char* kDropped = "too much unsent data";
        int64_t limit = NowUs() + 15000000;
        double cpuBefore = server.CpuSeconds();
        while (Waiting(limit) && server.Log().find(kDropped) == std::string::npos) {
            for (int i = 0; i < 25; ++i) load.Pump(10);
            res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
            double cpuNow = server.CpuSeconds();
            if (cpuNow - cpuBefore < 0.05) break;  // under 20 % busy: nothing left to do
            cpuBefore = cpuNow;
        }
    }
    res.slowRssPeakKb = std::max(res.slowRssPeakKb, server.RssKb());
    res.slowRssAfterKb = server.RssKb();
    auto [drained, closedByServer] = load.Drain(slow, 10);
    res.slowLogged = server.Log().find("too much unsent data") != std::string::npos;
    res.slowDrained = drained;
    res.slowClosed = closedByServer || load.slowClosedEvent_;
    std::printf(
        "phase 4 (slow reader, %d s, %d logins answered with %zu kB each that it never "
        "reads, chat going on): server RSS %ld kB before, %ld kB peak, %ld kB after\n",
        opt.slowSeconds, res.slowRequests, (kAgreementSize + kBannerSize) / 1024,
        res.slowRssBeforeKb, res.slowRssPeakKb, res.slowRssAfterKb);
    std::printf(
        "   \"Disconnected: too much unsent data\" logged: %s; the slow connection %s "
        "(%llu bytes were waiting for it)\n",
        res.slowLogged ? "yes" : "no",
        res.slowClosed ? "was closed by the server" : "is still open",
        static_cast<unsigned long long>(res.slowDrained));
    if (load.closedCount > 0)
        std::printf("   %d of the N clients were closed by the server during the run\n",
                    load.closedCount);
    std::printf("   all chat lines: %d sent, %d reached all receivers\n", sentCount(),
                load.linesComplete);
    double cpuEnd = server.CpuSeconds();
    std::printf("   server CPU for the whole run: %.2f s\n", cpuEnd);
}

void Usage() {
    std::printf(
        "usage: corvane-load [--clients 100,1000,5000] [--rounds 20] [--chat-seconds 30]\n"
        "                    [--senders 4] [--extra-senders 0] [--chat-interval-ms 1000]\n"
        "                    [--window 8] [--burst 0]\n"
        "                    [--handshake-window 8]\n"
        "                    [--idle-seconds 0] [--probe-seconds 60] [--ping-window 256]\n"
        "                    [--perf FILE]\n"
        "                    [--stop-after logins|fanout|chat]\n"
        "                    [--slow-seconds 15] [--slow-requests 100] [--server PATH] [--keep]\n"
        "                    [--empty-password]\n");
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
            } else if (a == "--burst") {
                opt.burst = ParseInt(value(), 0, 1000, "--burst");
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

    std::printf(
        "\n| clients | logged in | conn/s | kB per client | CPU per login | fan-out p50/p99 "
        "| chat p50/p99 | CPU per delivered line | slow reader |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.ran) {
            std::printf("| %d | %s |  |  |  |  |  |  |  |\n", r.n, r.note.c_str());
            continue;
        }
        double kb = r.loggedIn ? static_cast<double>(r.rssAfterKb - r.rssBeforeKb) / r.loggedIn : 0;
        // A phase that did not run (--stop-after, --rounds 0) shows as "-".
        auto pair = [](const std::vector<double>& us) {
            if (us.empty()) return std::string("-");
            return Fmt("%.2f", Percentile(us, 0.5) / 1000) + " / " +
                   Fmt("%.2f", Percentile(us, 0.99) / 1000) + " ms";
        };
        const std::string slow =
            r.slowRequests == 0
                ? std::string("-")
                : "peak +" + std::to_string(r.slowRssPeakKb - r.slowRssBeforeKb) + " kB, " +
                      (r.slowClosed ? (r.slowLogged ? "dropped and logged" : "dropped")
                                    : "not dropped");
        std::printf("| %d | %d | %.1f | %.2f | %.1f ms | %s | %s | %s | %s |\n", r.n, r.loggedIn,
                    r.connectionsPerSecond, kb, r.loggedIn ? r.cpuLogins * 1000 / r.loggedIn : 0.0,
                    pair(r.joinUs).c_str(), pair(r.chatUs).c_str(),
                    r.linesSent ? (Fmt("%.2f", r.cpuPerDeliveryUs) + " us").c_str() : "-",
                    slow.c_str());
    }
    bool chatted = false;
    for (const auto& r : results) chatted = chatted || r.linesSent > 0;
    if (chatted)
        std::printf(
            "\n| clients | senders | deliveries offered | achieved | server share of a core | CPU "
            "per delivery | tool share of a core |\n");
    if (chatted) std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (r.linesSent == 0) continue;
        const std::string senders =
            std::to_string(r.senders) +
            (r.extraSenders ? " + " + std::to_string(r.extraSenders) + " extra" : "");
        std::printf("| %d | %s | %.3f M/s | %.3f M/s | %.3f | %.3f us | %.3f |\n", r.n,
                    senders.c_str(), r.offeredPerSecond / 1e6, r.achievedPerSecond / 1e6,
                    r.serverShare, r.cpuPerDeliveryUs, r.toolShare);
    }
    bool held = false;
    for (const auto& r : results) held = held || r.holdSeconds > 0;
    if (held) {
        std::printf(
            "\n| clients | hold | server CPU, share of a core | away notices / N x N | server "
            "RSS peak | newcomers during the hold, p50 / max | 20 after it | answered |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        for (const auto& r : results) {
            if (r.holdSeconds <= 0) continue;
            std::printf(
                "| %d | %.0f s | %.3f | %llu / %llu | %ld kB | %zu in, %.1f / %.1f ms | %d in | "
                "%d of %d |\n",
                r.n, r.holdSeconds, r.holdCpu / r.holdSeconds,
                static_cast<unsigned long long>(r.awayNotices),
                static_cast<unsigned long long>(r.awayExpected), r.holdRssPeakKb, r.probeUs.size(),
                Percentile(r.probeUs, 0.5) / 1000, Percentile(r.probeUs, 1.0) / 1000,
                r.lateLoggedIn, r.pingsAnswered, r.pingsSent);
        }
    }
    return gStop ? 130 : status;
}
