// What /proc tells of a process: its memory and CPU time, for the figures of the bench tools.
#pragma once

#include <sys/types.h>

#include <string>

namespace load {

// The whole file at `path` ("" when unreadable).
std::string ReadFile(const std::string& path);
// A memory figure of a process in kB from /proc/<pid>/status (VmRSS: resident now, VmHWM:
// its peak), 0 when unreadable.
long ReadStatusKb(pid_t pid, const char* key = "VmRSS:");
// User plus system CPU time of a process in seconds: the nanosecond run times of its threads
// (schedstat) when the kernel keeps them, else ReadStatCpuSeconds. Only the threads still
// there count: one that ended takes its time with it.
double ReadCpuSeconds(pid_t pid);
// utime + stime of /proc/<pid>/stat in seconds (clock ticks): the threads that ended count too.
double ReadStatCpuSeconds(pid_t pid);
// Starts the kernel's peak of resident memory (VmHWM) again from the current size; false when
// the kernel does not allow it.
bool ResetPeakRss(pid_t pid);

}  // namespace load
