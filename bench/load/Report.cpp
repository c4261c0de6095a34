/*
 * Turns the finished results into Markdown tables on standard output and changes nothing in them.
 * The first table has a row for each result. The other two are each preceded by a scan of all the
 * results, so that a heading is printed only when a row will follow. The row loops use the same
 * test as the scans to skip results without figures, and the two must stay in step.
 */
#include "load/Report.h"

#include <cstdio>
#include <string>

#include "load/LoadCommon.h"

namespace load {

void PrintTables(const std::vector<SResult>& results) {
    std::printf(
        "\n| clients | logged in | conn/s | kB per client | CPU per login | fan-out p50/p99 "
        "| chat p50/p99 | CPU per delivered line | slow reader |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        // The note takes the second column and seven empty cells fill the row up to the heading's
        // nine.
        if (!r.ran) {
            std::printf("| %d | %s |  |  |  |  |  |  |  |\n", r.n, r.note.c_str());
            continue;
        }
        // Growth over the login phase shared among those who got in: 10000 kB to 14000 kB with
        // 1000 clients gives 4.00. With nobody logged in it stays 0 instead of dividing by zero.
        double kb = r.loggedIn ? static_cast<double>(r.rssAfterKb - r.rssBeforeKb) / r.loggedIn : 0;
        // A phase that did not run (--stop-after, --rounds 0) shows as "-".
        auto pair = [](const std::vector<double>& us) {
            if (us.empty()) return std::string("-");
            return Fmt("%.2f", Percentile(us, 0.5) / 1000) + " / " +
                   Fmt("%.2f", Percentile(us, 0.99) / 1000) + " ms";
        };
        // The peak is given as growth over the phase's first sample. A phase run with
        // --slow-requests 0 shows "-" too, and the log line counts only when the connection was
        // also closed.
        const std::string slow =
            r.slowRequests == 0
                ? std::string("-")
                : "peak +" + std::to_string(r.slowRssPeakKb - r.slowRssBeforeKb) + " kB, " +
                      (r.slowClosed ? (r.slowLogged ? "dropped and logged" : "dropped")
                                    : "not dropped");
        // The strings made inside the call live until printf returns, so their c_str() pointers
        // stay valid.
        std::printf("| %d | %d | %.1f | %.2f | %.1f ms | %s | %s | %s | %s |\n", r.n, r.loggedIn,
                    r.connectionsPerSecond, kb, r.loggedIn ? r.cpuLogins * 1000 / r.loggedIn : 0.0,
                    pair(r.joinUs).c_str(), pair(r.chatUs).c_str(),
                    r.linesSent ? (Fmt("%.2f", r.cpuPerDeliveryUs) + " us").c_str() : "-",
                    slow.c_str());
    }
    bool chatted = false;
    for (const auto& r : results) chatted = chatted || r.linesSent > 0;
    if (chatted)
        std::printf(
            "\n| clients | senders | deliveries offered | achieved | server share of a core | CPU "
            "per delivery | tool share of a core |\n");
    if (chatted) std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (r.linesSent == 0) continue;
        // Four senders with 20 extra read "4 + 20 extra"; four in the closed loop with 8 lines
        // read "4, 8 lines in flight each".
        const std::string senders =
            std::to_string(r.senders) +
            (r.extraSenders ? " + " + std::to_string(r.extraSenders) + " extra" : "") +
            (r.inFlight ? ", " + std::to_string(r.inFlight) + " lines in flight each" : "");
        // The closed loop offers what it achieves.
        const std::string offered =
            r.inFlight ? std::string("closed loop") : Fmt("%.3f M/s", r.offeredPerSecond / 1e6);
        std::printf("| %d | %s | %s | %.3f M/s | %.3f | %.4f us | %.3f |\n", r.n, senders.c_str(),
                    offered.c_str(), r.achievedPerSecond / 1e6, r.serverShare, r.cpuPerDeliveryUs,
                    r.toolShare);
    }
    bool held = false;
    for (const auto& r : results) held = held || r.holdSeconds > 0;
    if (held) {
        std::printf(
            "\n| clients | hold | server CPU, share of a core | away notices / N x N | server "
            "RSS peak | newcomers during the hold, p50 / max | 20 after it | answered |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        for (const auto& r : results) {
            // Also guards the division by holdSeconds below, where 3 s of CPU over a 60 s hold
            // gives 0.050.
            if (r.holdSeconds <= 0) continue;
            std::printf(
                "| %d | %.0f s | %.3f | %llu / %llu | %ld kB | %zu in, %.1f / %.1f ms | %d in | "
                "%d of %d |\n",
                r.n, r.holdSeconds, r.holdCpu / r.holdSeconds,
                static_cast<unsigned long long>(r.awayNotices),
                static_cast<unsigned long long>(r.awayExpected), r.holdRssPeakKb, r.probeUs.size(),
                Percentile(r.probeUs, 0.5) / 1000, Percentile(r.probeUs, 1.0) / 1000,
                r.lateLoggedIn, r.pingsAnswered, r.pingsSent);
        }
    }
}

}  // namespace load
