/*
 * Takes memory and CPU figures of a process from its text files under /proc, opened afresh at each
 * call. A failed read gives an empty string or zero, so a process that is gone looks like one with
 * a zero figure.
 */
#include "load/ProcFigures.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace load {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long ReadStatusKb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0)
            return std::strtol(line.c_str() + length, nullptr, 10);
    }
    return 0;
}

double ReadStatCpuSeconds(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses, as in "7 (a) b) S 1", so the fields
    // are counted from the last one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string token;
    double ticks = 0;
    // After the command name: field 3 (state) ... field 14 utime, field 15 stime.
    for (int field = 3; field <= 15 && (fields >> token); ++field) {
        if (field == 14 || field == 15) ticks += std::strtod(token.c_str(), nullptr);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ReadCpuSeconds(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    bool found = false;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        // The first number is the run time in nanoseconds; a thread that ended since the listing
        // is skipped.
        if (in >> run) {
            ns += run;
            found = true;
        }
    }
    return found ? ns / 1e9 : ReadStatCpuSeconds(pid);
}

bool ResetPeakRss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    // Forces the write now, since a refusal by the kernel shows only then in the stream's state.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace load
