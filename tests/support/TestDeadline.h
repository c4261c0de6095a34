// A watchdog for tests whose fault would be a loop that never ends (an alias chain followed
// without its limit, say): when the guarded scope still runs after `limit`, the test program
// prints what it was waiting for and exits with a failure at once, instead of running on
// until ctest's time-out. Each test runs as its own process, so only that test fails.
//
// The limit is a bound on a hang, not a timing: pick one far above the normal run (seconds
// for what takes milliseconds), so a slow machine never trips it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CTestDeadline {
public:
    CTestDeadline(std::chrono::milliseconds limit, std::string what);
    ~CTestDeadline();
    CTestDeadline(const CTestDeadline&) = delete;
    CTestDeadline& operator=(const CTestDeadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watcher_;
};
