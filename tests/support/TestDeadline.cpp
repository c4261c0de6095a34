/*
 * A watcher thread waits on a condition variable until the destructor sets a flag under the shared
 * mutex or the limit runs out, whichever comes first.
 */
#include "support/TestDeadline.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

CTestDeadline::CTestDeadline(std::chrono::milliseconds limit, std::string what) {
    watcher_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate ignores spurious wake-ups and returns at once when the flag was set before
        // the wait began.
        if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
        std::fprintf(stderr, "FAILED: %s still running after %lld ms (a loop that never ends?)\n",
                     what.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    });
}

CTestDeadline::~CTestDeadline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_.notify_one();
    watcher_.join();
}
