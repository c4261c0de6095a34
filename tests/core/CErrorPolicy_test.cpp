// The error policy: when a run of errors resets the server and when a run of resets ends it,
// and what an accepted connection clears.
#include "core/CErrorPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the events ('e' an error, 'a' an accepted connection) as the application does: an
// error that asks for a reset runs one. Returns what happened, one letter per error: '.'
// logged, 'R' reset, 'X' the process ends (nothing runs after it).
std::string Outcome(const std::string& events) {
    CErrorPolicy policy;
    std::string outcome;
    for (char event : events) {
        if (event == 'a') {
            policy.Accepted();
            continue;
        }
        if (!policy.Error()) {
            outcome += '.';
        } else if (!policy.Reset()) {
            outcome += 'X';
            break;
        } else {
            policy.ResetDone();
            outcome += 'R';
        }
    }
    return outcome;
}

std::string Errors(size_t n) { return std::string(n, 'e'); }

TEST(ErrorPolicy, RunsOfErrorsResetAndRunsOfResetsEndTheProcess) {
    const struct {
        std::string events;
        std::string outcome;
    } rows[] = {
        {Errors(100), std::string(100, '.')},        // 100 errors are only logged
        {Errors(101), std::string(100, '.') + "R"},  // the 101st resets
        {Errors(202), std::string(100, '.') + "R" + std::string(100, '.') + "R"},
        {Errors(100) + "a" + Errors(100), std::string(200, '.')},  // an accept clears the run
        {Errors(50) + "a" + Errors(51), std::string(101, '.')},
    };
    for (const auto& row : rows) EXPECT_EQ(Outcome(row.events), row.outcome) << row.events.size();
}

TEST(ErrorPolicy, TheEleventhResetInARowEndsTheProcessUnlessAConnectionCameBetween) {
    // Each reset clears the error count: 101 errors per reset.
    std::string tenResets;
    std::string tenOutcomes;
    for (int i = 0; i < 10; ++i) {
        tenResets += Errors(101);
        tenOutcomes += std::string(100, '.') + "R";
    }
    EXPECT_EQ(Outcome(tenResets + Errors(101) + Errors(5)),
              tenOutcomes + std::string(100, '.') + "X");
    EXPECT_EQ(Outcome(tenResets + "a" + Errors(101)), tenOutcomes + std::string(100, '.') + "R");
}

}  // namespace
