// The server under load: a corvane-server child process in a temporary folder of its own,
// its start and stop, and what /proc tells of it (memory, CPU time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "load/ProcFigures.h"

namespace load {

// A TCP port p on which both p and p + 1 (the transfer port) can be bound just now.
uint16_t FindFreePortPair();

// Makes the folder (Prefs with a free port pair, the agreement, the banner, the accounts
// "load", "slow" and "mute") and starts `program` there; the destructor stops it (SIGTERM,
// then SIGKILL) and removes the folder unless `keep`. The server gets SIGKILL when the tool
// dies.
class CServerProcess {
public:
    CServerProcess(const std::string& program, bool keep);
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    uint16_t Port() const { return port_; }
    const std::string& Folder() const { return folder_; }
    std::string LogPath() const { return folder_ + "/server-stdout.txt"; }
    std::string Log() const { return ReadFile(LogPath()); }
    // False once the process has ended (its status is kept for ExitText).
    bool Alive();
    std::string ExitText() const;
    long RssKb() const { return pid_ > 0 ? ReadStatusKb(pid_) : 0; }
    double CpuSeconds() const { return pid_ > 0 ? ReadCpuSeconds(pid_) : 0; }
    // The main thread's alone: the event loop, without the hashing pool.
    double LoopCpuSeconds() const;

    // Waits until the server's log shows it listening (bounded); false when it ended first.
    bool WaitStarted(int seconds);
    void Stop();

private:
    void MakeFolder();
    static void WriteFile(const std::string& path, const std::string& bytes);
    void Start(const std::string& program);

    std::string folder_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    int exitStatus_ = 0;
    bool keep_ = false;
};

}  // namespace load
