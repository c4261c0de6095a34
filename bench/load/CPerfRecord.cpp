/*
 * Runs perf as a forked child that attaches to another process or to one thread, and ends it with
 * SIGINT so that it can write its data file. The constructor leaves the child's pid in pid_,
 * Interrupt signals it, and Stop reaps it and settles the outcome text. A pid_ of 0 or less turns
 * both into no-ops.
 */
#include "load/CPerfRecord.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace load {

CPerfRecord::CPerfRecord(const std::string& file, pid_t target, EScope scope, int settleUs)
    : file_(file) {
    const std::string pid = std::to_string(target);
    pid_ = ::fork();
    if (pid_ < 0) {
        outcome_ = "could not start perf (fork failed)";
        return;
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGINT);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        if (scope == EScope::kThread) {
            const std::string hz = std::to_string(kThreadHz);
            ::execl(kPerf, kPerf, "record", "-g", "-q", "-F", hz.c_str(), "-o", file.c_str(), "-t",
                    pid.c_str(), static_cast<char*>(nullptr));
        } else {
            ::execl(kPerf, kPerf, "record", "-g", "-q", "-o", file.c_str(), "-p", pid.c_str(),
                    static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    // perf needs a moment to attach before the phase's work starts.
    if (settleUs > 0) ::usleep(static_cast<useconds_t>(settleUs));
}

void CPerfRecord::Interrupt() {
    // The flag keeps a Stop that follows an Interrupt from sending perf a second SIGINT while it
    // may still be writing.
    if (pid_ <= 0 || interrupted_) return;
    ::kill(pid_, SIGINT);
    interrupted_ = true;
}

void CPerfRecord::Stop() {
    if (pid_ <= 0) return;
    Interrupt();
    int status = 0;
    pid_t r = 0;
    // waitpid returns 0 only while the child still runs, so r == 0 after 600 polls of 100 ms means
    // the 60 s ran out.
    for (int i = 0; i < 600 && (r = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) ::usleep(100000);
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        outcome_ = "perf did not end within 60 s and was killed";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        // 127 is the status the forked child itself exits with when execl fails.
        outcome_ = std::string("could not run ") + kPerf;
    } else {
        outcome_ = "written to " + file_ + " (perf report -i " + file_ + ")";
    }
    // Cleared once reaped, so that the destructor's Stop returns at once instead of signalling a
    // pid the kernel may have given to another process.
    pid_ = 0;
}

}  // namespace load
