/*
 * Sets up a temporary folder with preferences, agreement, banner and three accounts, then runs a
 * server program in it as a child process. The constructor goes from folder to port pair to files
 * to fork, because each step uses the result of the one before. From then on pid_ tells whether
 * there is a child: Alive and Stop both reap it, keep its wait status for ExitText and set pid_ to
 * 0. Startup is recognised by polling the text the child writes to its standard output.
 */
#include "load/CServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "load/LoadCommon.h"
#include "load/LoadWebSocket.h"
#include "persistence/UPreferences.h"

namespace load {

// Binding to port 0 lets the kernel pick p, then p + 1 is tried with a second socket. Both are
// closed before returning, so the pair is not reserved. Gives up with an exception after 50
// attempts.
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
        // For port 65535 the cast of port + 1 gives 0, which bind would accept as "any port", so
        // that case is ruled out first.
        bool ok = port < 65535 && b >= 0 &&
                  ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0;
        if (b >= 0) ::close(b);
        ::close(a);
        if (ok) return port;
    }
    throw std::runtime_error("no free pair of TCP ports");
}

CServerProcess::CServerProcess(const std::string& program, bool keep) : keep_(keep) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-load-XXXXXX");
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so pattern now holds the real folder name.
    folder_ = pattern;
    port_ = FindFreePortPair();
    MakeFolder();
    Start(program);
}

CServerProcess::~CServerProcess() {
    Stop();
    if (!keep_) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// Also reaps: a wait status can be collected only once, so it is stored here, and pid_ becomes 0
// so that no later call uses the ended process's pid.
bool CServerProcess::Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exitStatus_ = status;
        pid_ = 0;
        return false;
    }
    return true;
}

std::string CServerProcess::ExitText() const {
    if (WIFEXITED(exitStatus_))
        return "exited with status " + std::to_string(WEXITSTATUS(exitStatus_));
    if (WIFSIGNALED(exitStatus_))
        return "killed by signal " + std::to_string(WTERMSIG(exitStatus_));
    return "ended";
}

// The thread whose id equals the pid is the main one. The first number in its schedstat is its
// time on the CPU in nanoseconds, so 1500000000 gives 1.5; an unreadable file gives 0.
double CServerProcess::LoopCpuSeconds() const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                     "/schedstat");
    double ns = 0;
    return (in >> ns) ? ns / 1e9 : 0;
}

bool CServerProcess::WaitStarted(int seconds) {
    int64_t deadline = NowUs() + int64_t{seconds} * 1000000;
    while (NowUs() < deadline && !gStop) {
        if (!Alive()) return false;
        std::string log = Log();
        if (log.find("Corvane Server started") != std::string::npos) return true;
        if (log.find("Server Error") != std::string::npos) return false;
        ::usleep(20000);
    }
    // Reached when the time is up or gStop is set: a child that still runs counts as success even
    // though neither message was seen.
    return Alive();
}

void CServerProcess::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Up to 250 waits of 20 ms, about 5 s, for SIGTERM to work; Alive reaps the child as soon as
    // it ends.
    for (int i = 0; i < 250 && Alive(); ++i) ::usleep(20000);
    if (Alive()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exitStatus_ = status;
        pid_ = 0;
    }
}

void CServerProcess::MakeFolder() {
    std::filesystem::create_directories(folder_ + "/Users");
    SPreferences prefs;
    prefs.serverPort = port_;
    // No sounds, tracker announcements, log files or quit dialog; a local banner picture.
    prefs.options = kOptionLocalBanner;
    prefs.serverName = "corvane-load";
    prefs.bannerImageName = "banner.jpg";
    UPreferences::WritePreferences(folder_, prefs);
    if (gWebSocket) {
        gWebPort = FreePort();
        WriteFile(folder_ + "/Settings.conf",
                  "web on\nweb.port " + std::to_string(gWebPort) + "\n");
    }

    std::string agreement;
    // Whole lines are added until the size is reached or passed, then the resize cuts the text to
    // exactly kAgreementSize.
    while (agreement.size() < kAgreementSize)
        agreement += "This server is under load for a measurement; nobody reads this.\n";
    agreement.resize(kAgreementSize);
    WriteFile(folder_ + "/Agreement.txt", agreement);
    std::string banner(kBannerSize, '\0');
    // A fixed pattern, the same on every run: the bytes start 7, 138, 13 (269 modulo 256) and
    // repeat after 256.
    for (size_t i = 0; i < banner.size(); ++i) banner[i] = static_cast<char>(i * 131 + 7);
    WriteFile(folder_ + "/banner.jpg", banner);

    SAccountRecord account;
    account.login = kAccountLogin;
    account.name = kAccountLogin;
    for (int bit = 0; bit < kAccessBitCount; ++bit) SetPrivilege(account.access, bit);
    UAccountRecord::SetPassword(account, gLoadPassword);
    UAccounts::CreateAccount(folder_, account);

    // The same record is reused, so privileges carry over: this account differs from the first in
    // accNoAgreement, and the next one sets that again but loses accReadChat.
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

void CServerProcess::WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The child changes into the folder before execl, so a relative program path would be looked up
// from there. A failed setup exits with 126 and a failed execl with 127; both show up later
// through Alive and ExitText, not as an exception here.
void CServerProcess::Start(const std::string& program) {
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
}

}  // namespace load
