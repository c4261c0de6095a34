/*
 * Starts a program with fork and exec and collects its result, either after it has ended or line
 * by line while it runs. Both ways feed standard input from a pipe filled beforehand and go
 * through Exec in the child. A finished run writes into temporary files that are read back after
 * the exit; a running child writes into a pipe that NextLine reads. Waiting is done by polling
 * with a deadline, so a hanging program cannot hang the tests.
 */
#include "client/ClientRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {

// In the child: working folder, environment, standard streams, then the program.
[[noreturn]] void Exec(const SClientCall& call, int in, int out, int err) {
    // _exit skips the exit handlers and stdio buffers inherited from the test process. 126 (no
    // such folder) and 127 (exec failed) stay apart from the statuses 0 to 3 that the tests
    // expect.
    if (!call.folder.empty() && ::chdir(call.folder.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : call.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The strings must outlive argv, which holds pointers into them; execv also wants the program
    // name first and a null pointer last.
    std::vector<std::string> words = {call.program};
    words.insert(words.end(), call.args.begin(), call.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// A pipe whose write end is filled with the input and closed (small inputs fit the pipe).
int InputPipe(const std::string& input) {
    int p[2];
    if (::pipe(p) != 0) return -1;
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(p[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(p[1]);
    return p[0];
}

// Returns the exit status, -1 when a signal ended the process, or -2 when it is still running at
// the deadline and so not yet reaped.
int WaitBounded(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

SClientRun RunClientProgram(const SClientCall& call) {
    SClientRun run;
    // Files rather than pipes: the program can write any amount without blocking while nobody
    // reads until it has ended.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int in = InputPipe(call.input);
    // Empties the stdio buffers first, so that the child does not inherit a copy of unwritten test
    // output.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) Exec(call, in, ::fileno(out), ::fileno(err));
    ::close(in);
    run.status = WaitBounded(pid, 60000);
    if (run.status == -2) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        run.status = -1;
    }
    for (auto [file, text] : {std::pair{out, &run.out}, std::pair{err, &run.err}}) {
        // The child shares the file offset, which its writes left at the end. Drain reads the
        // descriptor directly, so the descriptor itself has to go back to 0.
        std::rewind(file);
        ::lseek(::fileno(file), 0, SEEK_SET);
        *text = Drain(::fileno(file));
        std::fclose(file);
    }
    return run;
}

CClientChild::CClientChild(const SClientCall& call) {
    int p[2];
    if (::pipe(p) != 0) return;
    int in = InputPipe(call.input);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(p[0]);
        // Standard error stays the test's own, so the child's complaints appear in the test log.
        Exec(call, in, p[1], 2);
    }
    ::close(in);
    ::close(p[1]);
    outFd_ = p[0];
}

CClientChild::~CClientChild() {
    if (pid_ > 0 && status_ == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
}

// One read may bring several lines or part of one, so the rest waits in pending_ for the next
// call. At end of output, text without a closing newline is not returned.
std::optional<std::string> CClientChild::NextLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || outFd_ < 0) return std::nullopt;
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// Lines without the text are dropped for good, so callers must ask for events in the order they
// are printed. The time-out covers the whole search, not each line.
std::optional<std::string> CClientChild::LineWith(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return std::nullopt;
        auto line = NextLine(static_cast<int>(left));
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
}

int CClientChild::Stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return Wait();
}

int CClientChild::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    // A reaped child cannot be waited for again, so its status is kept and repeated.
    if (status_ != -1) return status_;
    int s = WaitBounded(pid_, timeoutMs);
    // A time-out is not stored, so a later call can wait for the same child again.
    if (s == -2) return -1;
    status_ = s;
    return s;
}

std::string TestPattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}
