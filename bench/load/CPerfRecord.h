// `perf record -g -o FILE -p PID` from construction to Stop (or destruction): a profile of
// the server with call graphs over one phase; or, for one thread alone, `-t TID` at a higher
// sampling rate (the loop's thread over a short burst).
#pragma once

#include <sys/types.h>

#include <string>

namespace load {

class CPerfRecord {
public:
    enum class EScope { kProcess, kThread };
    // kThread: only the thread `target` (a thread id), sampled kThreadHz times a second. The
    // constructor waits `settle` microseconds for perf to attach before the work starts.
    CPerfRecord(const std::string& file, pid_t target, EScope scope = EScope::kProcess,
                int settleUs = 300000);
    static constexpr int kThreadHz = 20000;
    ~CPerfRecord() { Stop(); }
    CPerfRecord(const CPerfRecord&) = delete;
    CPerfRecord& operator=(const CPerfRecord&) = delete;

    // Interrupts perf, which then writes its file, without waiting for it.
    void Interrupt();
    // Interrupts perf (unless done already) and waits for it (at most 60 s).
    void Stop();
    const std::string& Outcome() const { return outcome_; }

private:
    static constexpr const char* kPerf = "/usr/bin/perf";
    std::string file_;
    std::string outcome_;
    pid_t pid_ = 0;
    bool interrupted_ = false;
};

}  // namespace load
