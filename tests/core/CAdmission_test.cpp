// Admission at the door: the cap of clients per address, the connection flood in a row and
// interleaved, the 30-second window, and the descriptor reports. Each row is one connection
// (or a client of the address leaving) and the verdict it must get.
#include "core/CAdmission.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using EVerdict = CAdmission::EVerdict;

constexpr uint32_t kA = 0x0A000001;
constexpr uint32_t kB = 0x0A000002;

struct SStep {
    uint32_t address;
    uint32_t time;
    EVerdict verdict;  // what a connection gets
    bool leaves;       // the connection admitted here leaves again at once (no cap reached)
};

struct SCase {
    const char* name;
    std::vector<SStep> steps;
};

std::vector<SStep> Repeat(int count, uint32_t address, uint32_t time, EVerdict verdict,
                          bool leaves = true) {
    return std::vector<SStep>(static_cast<size_t>(count), SStep{address, time, verdict, leaves});
}

std::vector<SStep> Join(std::initializer_list<std::vector<SStep>> parts) {
    std::vector<SStep> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<SStep> Alternating(int pairs, uint32_t time) {
    std::vector<SStep> all;
    for (int i = 0; i < pairs; ++i) {
        all.push_back({kA, time, EVerdict::kAdmit, true});
        all.push_back({kB, time, EVerdict::kAdmit, true});
    }
    return all;
}

const SCase kCases[] = {
    {"FiveClientsPerAddressTheSixthIsClosed",
     Join({Repeat(5, kA, 0, EVerdict::kAdmit, false), Repeat(1, kA, 0, EVerdict::kOverCap),
           Repeat(1, kB, 0, EVerdict::kAdmit, false)})},
    {"ConnectionsOverTheCapDoNotCountTowardAFlood",
     Join({Repeat(5, kA, 0, EVerdict::kAdmit, false), Repeat(20, kA, 0, EVerdict::kOverCap)})},
    {"TheTwelfthInARowWithin30SecondsIsAFlood",
     Join({Repeat(11, kA, 0, EVerdict::kAdmit), Repeat(1, kA, 29, EVerdict::kFlood)})},
    {"AfterTheFloodTheAddressStartsAfresh",
     Join({Repeat(11, kA, 0, EVerdict::kAdmit), Repeat(1, kA, 0, EVerdict::kFlood),
           Repeat(1, kB, 0, EVerdict::kAdmit), Repeat(11, kA, 0, EVerdict::kAdmit)})},
    {"TheTwelfthInterleavedWithAnotherAddressIsAFloodToo",
     Join({Alternating(11, 5), {{kA, 5, EVerdict::kFlood, true}}})},
    {"AConnectionExactly30SecondsOldNoLongerCounts",
     Join({Repeat(11, kA, 0, EVerdict::kAdmit), Repeat(1, kA, 30, EVerdict::kAdmit)})},
    {"InterleavedConnectionsExactly30SecondsOldNoLongerCount",
     Join({Alternating(11, 0), {{kA, 30, EVerdict::kAdmit, true}}})},
};

// A failing row is named by its name, not its bytes.
void PrintTo(const SCase& row, std::ostream* out) { *out << row.name; }

class AdmissionRules : public testing::TestWithParam<SCase> {};

TEST_P(AdmissionRules, EveryConnectionGetsItsVerdict) {
    CAdmission admission;
    const auto& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        const SStep& step = steps[i];
        EXPECT_EQ(admission.Consider(step.address, step.time), step.verdict) << "connection " << i;
        if (step.verdict == EVerdict::kAdmit && step.leaves) admission.Left(step.address);
    }
}

INSTANTIATE_TEST_SUITE_P(Admission, AdmissionRules, testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The limits are settings: fewer clients per address, a shorter window, fewer connections;
// an exempt address is admitted past all of them.
TEST(Admission, TheLimitsFollowTheSettingsAndExemptAddressesPassThem) {
    SFloodLimits limits;
    limits.clientsPerAddress = 2;
    limits.connections = 3;
    limits.windowSeconds = 10;
    limits.exempt = {SNetworkRange{kB, 32}};
    CAdmission admission;
    admission.SetLimits(limits);
    EXPECT_EQ(admission.Consider(kA, 0), EVerdict::kAdmit);
    EXPECT_EQ(admission.Consider(kA, 0), EVerdict::kAdmit);
    EXPECT_EQ(admission.Consider(kA, 0), EVerdict::kOverCap);
    admission.Left(kA);
    admission.Left(kA);
    EXPECT_EQ(admission.Consider(kA, 1), EVerdict::kAdmit);  // the third in the window
    admission.Left(kA);
    EXPECT_EQ(admission.Consider(kA, 2), EVerdict::kFlood);   // the fourth
    EXPECT_EQ(admission.Consider(kA, 20), EVerdict::kAdmit);  // a new window
    for (int i = 0; i < 20; ++i) EXPECT_EQ(admission.Consider(kB, 30), EVerdict::kAdmit) << i;
    EXPECT_EQ(admission.ClientsOf(kB), 20);
    EXPECT_FALSE(admission.FailedHandshake(kB, 30));
}

TEST(Admission, AClientThatLeavesFreesItsPlaceAndAResetFreesThemAll) {
    CAdmission admission;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(admission.Consider(kA, 100 * i), EVerdict::kAdmit);
    EXPECT_EQ(admission.ClientsOf(kA), 5);
    EXPECT_EQ(admission.Consider(kA, 600), EVerdict::kOverCap);
    admission.Left(kA);
    EXPECT_EQ(admission.Consider(kA, 700), EVerdict::kAdmit);
    admission.ForgetClients();
    EXPECT_EQ(admission.ClientsOf(kA), 0);
    admission.Left(kA);  // a client the reset dropped: nothing goes below none
    EXPECT_EQ(admission.ClientsOf(kA), 0);
}

TEST(Admission, TheWantOfDescriptorsIsToldOnceWhenItStartsAndOnceWhenItEnds) {
    using ENews = CAdmission::EDescriptorNews;
    const struct {
        bool atLimit;
        ENews news;
    } rows[] = {{false, ENews::kNone},      {true, ENews::kRanOut}, {true, ENews::kNone},
                {false, ENews::kFreeAgain}, {false, ENews::kNone},  {true, ENews::kRanOut}};
    CAdmission admission;
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(admission.DescriptorState(rows[i].atLimit), rows[i].news) << "pass " << i;
}

}  // namespace
