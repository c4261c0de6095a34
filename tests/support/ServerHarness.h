// Runs the real server core in a child process on a free port pair of 127.0.0.1, in a
// temporary server folder, with a fake clock that the test moves. The child is a fork of the
// test, so it runs exactly the code under test with its own event loop and message queue;
// tests talk to it over loopback sockets with CTestClient.
//
// The child's log lines go to "harness-log.txt" and its alerts to "harness-alerts.txt" in the
// server folder (UTF-8, one per line). Stop() sends SIGTERM (the server saves its preferences
// and exits); a child that crashed or failed a sanitizer check fails the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "support/UClock.h"

struct SPreferences;
class CMyApplication;

class CServerHarness {
public:
    struct SOptions {
        // Called in the parent before the server starts: arrange accounts, files, Prefs edits.
        std::function<void(CTempFolder&)> setup;
        // Changes to the preferences written before start (the port is set by the harness).
        std::function<void(SPreferences&)> prefs;
        // Create the guest and admin accounts (guest: chat, news, list and download files;
        // admin: every privilege, password "adminpw").
        bool standardAccounts = true;
        // Use this port instead of a free one (for the bind failure test).
        uint16_t port = 0;
        // Picks afresh the ports of the side doors that `setup` writes into the settings (the
        // web door, the secure port). When set, it and then `setup` run before every start,
        // and a start whose log says a door could not listen is given up for another, like
        // one whose own port another test took in the meantime.
        std::function<void()> pickPorts;
        // Called in the server child after start-up, before the loop runs. A test may watch a
        // descriptor it made in `setup` here, to drive the operator's actions from the parent.
        std::function<void(CMyApplication&)> started;
    };

    CServerHarness();
    explicit CServerHarness(const SOptions& options);
    ~CServerHarness();
    CServerHarness(const CServerHarness&) = delete;
    CServerHarness& operator=(const CServerHarness&) = delete;

    uint16_t Port() const { return port_; }
    CFakeClock& Clock() { return *clock_; }
    CTempFolder& Folder() { return folder_; }
    bool Started() const { return started_; }

    // The log lines so far (date column included).
    std::vector<std::string> LogLines() const;
    // Waits (bounded) until a log line contains the text; true when one does. The default bound
    // is generous because it only runs out when the test fails anyway: a sanitizer build on a
    // loaded machine took more than 5 s to log a cut upload. Checks that a line does NOT come
    // pass their own short bound.
    bool WaitForLog(const std::string& text, int timeoutMs = 30000) const;
    std::string Alerts() const;

    // Sends a signal to the server (SIGHUP: the operator's reload).
    void Signal(int signal);

    // SIGINT (the server quits at once) and wait; returns the exit status (or -1 for a signal
    // or time-out).
    int Stop();
    // Waits (bounded) for the server to end by itself; its exit status, or -2 while it runs.
    int WaitForExit(int timeoutMs = 15000);

    // Adds an account to the folder through the account store.
    void AddAccount(const std::string& login, const std::string& password, const std::string& name,
                    const std::vector<int>& privileges);
    static std::vector<int> AllPrivileges();

    // A free port p such that p + 1 is free too.
    static uint16_t FreePortPair();

private:
    void Start(const SOptions& options);

    CTempFolder folder_;
    CFakeClock* clock_ = nullptr;
    pid_t child_ = -1;
    uint16_t port_ = 0;
    bool started_ = false;
    int status_ = -2;
};

// A port of 127.0.0.1 held bound but not listening, for as long as this lives: a connection to
// it is refused, and no other test's server can take it in the meantime (a port merely found
// free could be).
class CRefusingPort {
public:
    CRefusingPort();
    ~CRefusingPort();
    CRefusingPort(const CRefusingPort&) = delete;
    CRefusingPort& operator=(const CRefusingPort&) = delete;
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};
