// What the server tells a service manager and the guard that keeps one server per folder.
//
// Readiness: under systemd (Type=notify) the unit's start completes only when the server says
// READY=1, so `systemctl start` returns once the listeners are up, and STOPPING=1 tells it a
// quit has begun. The protocol is one datagram of "KEY=VALUE" lines to the AF_UNIX socket
// named by $NOTIFY_SOCKET ("@" at the start means the abstract namespace). Without that
// variable (a terminal, the tests) every call does nothing.
//
// The folder lock: the server takes an exclusive advisory lock (flock) on the file
// ".corvane-server.lock" in its folder for as long as it runs. The kernel drops it when the
// process ends, however it ends, so a crash or kill -9 never leaves a stale lock behind.
// Tools ask whether it is held before they write files the server keeps in memory.
#pragma once

#include <string>
#include <string_view>

namespace UServiceManager {

// Sends `state` ("READY=1", "STOPPING=1", "STATUS=...") to the service manager, if one
// listens. Failures are ignored: a server must run whether or not anyone listens.
void Notify(std::string_view state);

// The lock file's name in a server folder.
inline constexpr const char* kLockFileName = ".corvane-server.lock";

// The held lock of a server folder; the lock ends with the object (or the process).
class CFolderLock {
public:
    CFolderLock() = default;
    ~CFolderLock();
    CFolderLock(CFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    CFolderLock& operator=(CFolderLock&& other) noexcept;
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;

    // Takes the folder's lock without waiting. False when another process holds it; a lock
    // file that cannot be made at all (a read-only folder) raises the mapped system error.
    bool Acquire(const std::string& folder);
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// True when a process (a running server) holds the folder's lock right now. A folder without
// a lock file, or one that cannot be read, has no server.
bool FolderLocked(const std::string& folder);

}  // namespace UServiceManager
