// The server under load: a corvane-server child process in a temporary folder of its own,
// its start and stop, and what /proc tells of it (memory, CPU time).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace load {

// The whole file at `path` ("" when unreadable).
std::string ReadFile(const std::string& path);
// A memory figure of a process in kB from /proc/<pid>/status (VmRSS: resident now, VmHWM:
// its peak), 0 when unreadable.
long ReadStatusKb(pid_t pid, const char* key = "VmRSS:");
// User plus system CPU time of a process in seconds: the nanosecond run times of its threads
// (schedstat) when the kernel keeps them, else utime + stime in clock ticks.
double ReadCpuSeconds(pid_t pid);
// Starts the kernel's peak of resident memory (VmHWM) again from the current size; false when
// the kernel does not allow it.
bool ResetPeakRss(pid_t pid);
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
