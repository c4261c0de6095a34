// `perf record -g -o FILE -p PID` from construction to Stop (or destruction): a profile of
// the server with call graphs over one phase.
#pragma once

#include <sys/types.h>

#include <string>

namespace load {

class CPerfRecord {
public:
    CPerfRecord(const std::string& file, pid_t target);
    ~CPerfRecord() { Stop(); }
    CPerfRecord(const CPerfRecord&) = delete;
    CPerfRecord& operator=(const CPerfRecord&) = delete;

    // Interrupts perf, which then writes its file; waits for it (at most 60 s).
    void Stop();
    const std::string& Outcome() const { return outcome_; }

private:
    static constexpr const char* kPerf = "/usr/bin/perf";
    std::string file_;
    std::string outcome_;
    pid_t pid_ = 0;
};

}  // namespace load
