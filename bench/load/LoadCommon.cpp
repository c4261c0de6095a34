/*
 * Provides the clock, the stop flag and the formatting of figures that the phases share. The
 * signal handler only sets gStop, and Waiting tests it along with the deadline, so loops built on
 * Waiting end on either.
 */
#include "load/LoadCommon.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace load {

const char* gLoadPassword = kAccountPassword;
rlim_t gDescriptorLimit = RLIM_INFINITY;
volatile sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }

int64_t NowUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

bool Waiting(int64_t deadline) { return !gStop && NowUs() < deadline; }

std::string Fmt(const char* format, double a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a);
    return buf;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Of 20 values, p 0.5 gives rank 10 (index 9) and p 0.99 rounds up to rank 20, the largest; p
    // 0 is lifted to rank 1.
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    if (rank == 0) rank = 1;
    return values[std::min(rank, values.size()) - 1];
}

std::string Milliseconds(const std::vector<double>& us) {
    return "p50 " + Fmt("%.2f", Percentile(us, 0.5) / 1000) + " ms, p99 " +
           Fmt("%.2f", Percentile(us, 0.99) / 1000) + " ms, max " +
           Fmt("%.2f", Percentile(us, 1.0) / 1000) + " ms";
}

}  // namespace load
