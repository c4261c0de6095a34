// Running the corvane-client program from tests: as a finished run (exit status, standard
// output and standard error collected) or as a running child whose output lines are read as
// they come (for listen).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct SClientRun {
    int status = -1;  // the exit status, or -1 when it did not exit by itself in time
    std::string out;
    std::string err;
};

struct SClientCall {
    std::string program;                     // the corvane-client to run
    std::vector<std::string> args;           // after the program name
    std::string input;                       // standard input
    std::map<std::string, std::string> env;  // added to the environment
    std::string folder;                      // working folder; empty: the test's own
};

// Runs corvane-client to the end (killed after 60 s).
SClientRun RunClientProgram(const SClientCall& call);

// A corvane-client left running, its standard output read line by line.
class CClientChild {
public:
    explicit CClientChild(const SClientCall& call);
    ~CClientChild();
    CClientChild(const CClientChild&) = delete;
    CClientChild& operator=(const CClientChild&) = delete;

    // The next output line, waiting at most timeoutMs; none when nothing came.
    std::optional<std::string> NextLine(int timeoutMs = 5000);
    // Reads lines until one contains `text`; that line, or none after the time-out.
    std::optional<std::string> LineWith(const std::string& text, int timeoutMs = 5000);
    // Sends the signal and waits (bounded) for the exit status; -1 when it did not exit.
    int Stop(int signal);
    // Waits (bounded) for the child to end by itself; its exit status, or -1.
    int Wait(int timeoutMs = 5000);

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::string pending_;
    int status_ = -1;
};

// `size` bytes that differ from offset to offset (a misplaced piece shows), the same for the
// same seed.
std::string TestPattern(size_t size, unsigned seed);
