/*
 * Runs the real server in a forked child on a temporary folder and lets the test watch it from the
 * parent. Start writes accounts and preferences, forks, and waits for a byte on a pipe that says
 * the server is up; the destructor ends the child and turns a non-zero status into a test failure.
 * The two processes share a fake clock in mapped memory, and the child's log and alerts reach the
 * parent through files in the folder. A status_ of -2 means the child has not been reaped, and
 * signalling and waiting depend on it.
 */
#include "support/ServerHarness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <thread>

#include "accounts/UAccess.h"
#include "accounts/UAccountRecord.h"
#include "accounts/UAccounts.h"
#include "app/UServerModules.h"
#include "core/CFrontEnd.h"
#include "core/CMyApplication.h"
#include "persistence/CLogSink.h"
#include "persistence/ULog.h"
#include "persistence/UPreferences.h"
#include "platform/UEventLoop.h"
#include "support/UMacRoman.h"
#include "support/UMessageQueue.h"

namespace {

// Appends each line to a file, flushed at once, so the parent sees it.
class CFileLogSink final : public CLogSink {
public:
    explicit CFileLogSink(const std::string& path) : out_(std::fopen(path.c_str(), "a")) {}
    ~CFileLogSink() override {
        if (out_) std::fclose(out_);
    }
    void AddLogLine(std::string_view line) override {
        if (!out_) return;
        std::string text(line);
        // Drops one leading carriage return, so "\rStarted" is written as "Started" and each entry
        // is one line for LogLines.
        if (!text.empty() && text[0] == '\r') text.erase(0, 1);
        text = MacRomanToUtf8(text);
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
    }

private:
    std::FILE* out_;
};

// Opens and closes the file for each alert, so the parent can read it as soon as Alert returns; no
// file exists before the first one.
class CRecordingFrontEnd final : public CFrontEnd {
public:
    explicit CRecordingFrontEnd(const std::string& path) : path_(path) {}
    void Alert(const std::string& title, const std::string& text) override {
        std::FILE* f = std::fopen(path_.c_str(), "a");
        if (!f) return;
        std::fprintf(f, "%s: %s\n", MacRomanToUtf8(title).c_str(), MacRomanToUtf8(text).c_str());
        std::fclose(f);
    }

private:
    std::string path_;
};

bool PortFree(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    // Lets a port whose old connections are still in TIME_WAIT count as free.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Binding on all interfaces also finds a port that is taken on just one of them.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t CServerHarness::FreePortPair() {
    // Below the kernel's ephemeral range (32768 and up), so that no client socket of a test
    // running alongside can take the port between this check and the server's bind.
    static std::mt19937 random(std::random_device{}());
    // Both ends are included, so the second port of a pair is at most 32001, still below the
    // ephemeral range.
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 500; ++attempt) {
        uint16_t port = static_cast<uint16_t>(pick(random));
        if (PortFree(port) && PortFree(static_cast<uint16_t>(port + 1))) return port;
    }
    // 0 means that 500 random picks found no pair.
    return 0;
}

// Binds to port 0, so the kernel picks the port, and never listens: connections to it are refused
// while no other socket can be given it.
CRefusingPort::CRefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port_ = ntohs(a.sin_port);
    else
        ADD_FAILURE() << "no port to hold";
}

CRefusingPort::~CRefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

// Covers each bit below kAccessBitCount, so new privileges are included without a change here.
std::vector<int> CServerHarness::AllPrivileges() {
    std::vector<int> all;
    for (int bit = 0; bit < kAccessBitCount; ++bit) all.push_back(bit);
    return all;
}

void CServerHarness::AddAccount(const std::string& login, const std::string& password,
                                const std::string& name, const std::vector<int>& privileges) {
    SAccountRecord record;
    record.login = login;
    record.name = name;
    for (int bit : privileges) SetPrivilege(record.access, bit);
    UAccountRecord::SetPassword(record, password);
    UAccounts::CreateAccount(folder_.Path(), record);
}

CServerHarness::CServerHarness() : CServerHarness(SOptions{}) {}

CServerHarness::CServerHarness(const SOptions& options) {
    // An error leaving this constructor would skip the destructor, and with it the end of the
    // child and the unmapping of the clock. Caught here, it becomes a test failure.
    try {
        Start(options);
    } catch (const SError& e) {
        ADD_FAILURE() << "harness set-up failed with error " << e.type << "/" << e.id << " ("
                      << (e.source ? e.source : "") << ":" << e.line << ")";
    }
}

void CServerHarness::Start(const SOptions& options) {
    // A shared mapping stays common to both processes after fork, so the child sees the test move
    // the clock; ordinary memory would become a separate copy.
    void* shared = ::mmap(nullptr, sizeof(CFakeClock), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap failed";
        return;
    }
    clock_ = new (shared) CFakeClock();

    std::filesystem::create_directories(folder_ / "Users");
    // What the server deletes goes to a trash inside the test's folder (made when first used),
    // never to the trash of the user running the tests. A setup may choose another.
    ::setenv("XDG_DATA_HOME", (folder_ / ".trash-data").c_str(), 1);
    if (options.standardAccounts) {
        AddAccount("guest", "", "Guest",
                   {accDownloadFiles, accReadChat, accParticipateInChat, accReadArticles});
        AddAccount("admin", "adminpw", "Administrator", AllPrivileges());
    }
    // With pickPorts, setup waits for the loop, where it runs again after each new choice of
    // ports.
    if (options.setup && !options.pickPorts) options.setup(folder_);

    // A port found free can still be taken by another test's server before this one binds
    // it: a chosen port that fails to bind is given up for another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = options.port ? options.port : FreePortPair();
        if (options.pickPorts) {
            options.pickPorts();
            if (options.setup) options.setup(folder_);
        }
        SPreferences prefs;
        // Starts from what setup may have written, then applies the test's changes; the port is
        // set last, so neither can replace it.
        UPreferences::ReadPreferences(folder_.Path(), prefs);
        if (options.prefs) options.prefs(prefs);
        prefs.serverPort = port_;
        UPreferences::WritePreferences(folder_.Path(), prefs);

        int ready[2];
        if (::pipe(ready) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        // Output still buffered at the fork would be copied into the child and written twice.
        std::fflush(nullptr);
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            // The inner block ends before _exit, which runs no destructors, so the application,
            // front end and sink are properly destroyed first.
            int code = 0;
            {
                SetClock(clock_);
                CFileLogSink sink(folder_ / "harness-log.txt");
                ULog::SetSink(&sink);
                CRecordingFrontEnd frontEnd(folder_ / "harness-alerts.txt");
                SServerEnvironment env;
                env.folder = folder_.Path();
                env.clock = clock_;
                env.frontEnd = &frontEnd;
                try {
                    CMyApplication app(env);
                    for (auto& module : UServerModules::Standard())
                        app.AddModule(std::move(module));
                    app.InstallAsDefaultHandler();
                    // In place before the ready byte is sent, so a signal from a test that saw the
                    // server start is handled.
                    UEventLoop::WatchSignals(nullptr, nullptr);
                    app.Startup();
                    // Runs in the child: what it changes in ordinary variables is not seen by the
                    // test.
                    if (options.started) options.started(app);
                    char one = 1;
                    (void)!::write(ready[1], &one, 1);
                    ::close(ready[1]);
                    app.Run();
                } catch (const SError& e) {
                    std::fprintf(stderr, "server child: error %d/%d\n", e.type, e.id);
                    // Reaches the parent as the exit status, which the destructor reports.
                    code = 3;
                }
                // The sink is destroyed at the end of this block, so the log must let go of it
                // first.
                ULog::SetSink(nullptr);
            }
            // _exit does not flush stdio either.
            std::fflush(nullptr);
            ::_exit(code);
        }
        ::close(ready[1]);
        pollfd p{ready[0], POLLIN, 0};
        char byte = 0;
        // A child that dies early closes the last write end: poll wakes, read returns 0 and
        // started_ stays false without waiting the full ten seconds.
        if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1) started_ = true;
        ::close(ready[0]);
        // A server can report that it is up and still have logged a port it could not bind, so the
        // log is checked as well as the byte.
        const bool portTaken = WaitForLog("Server Error", 0) ||
                               (options.pickPorts && WaitForLog("cannot listen on", 0));
        // Only a started server with a taken port that the harness chose itself is tried again.
        // After a fifth such attempt started_ is false and the failure below is reported.
        if (!started_ || options.port != 0 || !portTaken) break;
        Stop();
        child_ = -1;
        status_ = -2;
        started_ = false;
        // The old error line would make the next attempt look as if its port were taken too.
        std::filesystem::remove(folder_ / "harness-log.txt");
        std::filesystem::remove(folder_ / "harness-alerts.txt");
    }
    if (!started_) ADD_FAILURE() << "the server did not start";
}

CServerHarness::~CServerHarness() {
    // A child the test has already waited for is not judged again here.
    if (child_ > 0 && status_ == -2) {
        int code = Stop();
        if (code != 0) ADD_FAILURE() << "the server child ended with status " << code;
    }
    if (clock_) {
        // The clock was built in place in the mapping, so it is destroyed by hand before the
        // memory is unmapped.
        clock_->~CFakeClock();
        ::munmap(clock_, sizeof(CFakeClock));
    }
}

void CServerHarness::Signal(int signal) {
    // Once the child is reaped its process id may belong to another process, so nothing is sent.
    if (child_ > 0 && status_ == -2) ::kill(child_, signal);
}

// Gives the exit status, -1 when there is no child or a signal ended it, and -2 when it is still
// running at the deadline. The result is kept, so later calls return it at once.
int CServerHarness::WaitForExit(int timeoutMs) {
    if (child_ <= 0) return -1;
    if (status_ != -2) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(child_, &status, WNOHANG);
        if (r == child_) break;
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

int CServerHarness::Stop() {
    if (child_ <= 0) return -1;
    if (status_ != -2) return status_;
    // SIGINT quits at once; SIGTERM would wait for logged-in clients (the polite end).
    ::kill(child_, SIGINT);
    // WaitForExit has stored the status. Only a child still running after 15 seconds is killed,
    // and that counts as -1.
    if (WaitForExit(15000) != -2) return status_;
    ::kill(child_, SIGKILL);
    int status = 0;
    ::waitpid(child_, &status, 0);
    status_ = -1;
    return status_;
}

std::vector<std::string> CServerHarness::LogLines() const {
    std::vector<std::string> lines;
    // A log not yet created reads as no lines.
    std::ifstream in(folder_ / "harness-log.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool CServerHarness::WaitForLog(const std::string& text, int timeoutMs) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks at the whole log before the clock, so a timeout of 0 still gives one full look,
        // and a line written before the call counts.
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Covers the current server only, since Start removes the file before trying another port.
std::string CServerHarness::Alerts() const { return folder_.ReadFile("harness-alerts.txt"); }
