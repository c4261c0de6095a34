// The pacing of account hashes as a table: each step admits an item of an address (A or B)
// or ends one, and says what the caller is told.
#include "handlers/useradmin/CHashPacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(HashPacer, TwoAnAddressRunTheRestWaitInOrder) {
    using P = CHashPacer<int>;
    constexpr uint32_t A = 0x7F000001, B = 0x7F000002;
    struct Step {
        char op;  // 'a': admit `item`; 'f': an item of the address finished
        uint32_t address;
        int item;
        // For 'a': what Admit says; for 'f': the item handed back to start (-1: none).
        P::EAdmit admit;
        int next;
        size_t inFlight;  // of the address, afterwards
    } steps[] = {
        {'a', A, 1, P::EAdmit::kStart, 0, 1},
        {'a', A, 2, P::EAdmit::kStart, 0, 2},
        {'a', A, 3, P::EAdmit::kWait, 0, 2},
        {'a', A, 4, P::EAdmit::kWait, 0, 2},
        {'a', B, 5, P::EAdmit::kStart, 0, 1},  // another address is not held up
        {'f', A, 0, P::EAdmit::kStart, 3, 2},  // the first to wait is the first to start
        {'f', A, 0, P::EAdmit::kStart, 4, 2},
        {'f', A, 0, P::EAdmit::kStart, -1, 1},
        {'a', A, 6, P::EAdmit::kStart, 0, 2},
        {'f', A, 0, P::EAdmit::kStart, -1, 1},
        {'f', A, 0, P::EAdmit::kStart, -1, 0},
        {'f', A, 0, P::EAdmit::kStart, -1, 0},  // one finished too many changes nothing
    };
    P pacer;
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "step " << step++);
        if (s.op == 'a') {
            int item = s.item;
            EXPECT_EQ(pacer.Admit(s.address, item), s.admit);
        } else {
            std::optional<int> next = pacer.Finished(s.address);
            EXPECT_EQ(next.value_or(-1), s.next);
        }
        EXPECT_EQ(pacer.InFlight(s.address), s.inFlight);
    }
    EXPECT_EQ(pacer.Waiting(), 0u);
}

TEST(HashPacer, PastTheWaitingBoundTheRequestIsRefused) {
    using P = CHashPacer<std::string>;
    P pacer;
    for (size_t i = 0; i < P::kInFlightPerAddress; ++i) {
        std::string item = "running";
        ASSERT_EQ(pacer.Admit(1, item), P::EAdmit::kStart);
    }
    for (size_t i = 0; i < P::kWaitingMax; ++i) {
        std::string item = "waiting";
        ASSERT_EQ(pacer.Admit(1, item), P::EAdmit::kWait) << i;
    }
    std::string refused = "refused";
    EXPECT_EQ(pacer.Admit(1, refused), P::EAdmit::kRefuse);
    EXPECT_EQ(refused, "refused") << "a refused item stays the caller's";
    std::string other = "other";
    EXPECT_EQ(pacer.Admit(2, other), P::EAdmit::kStart) << "an idle address still starts";
    EXPECT_EQ(pacer.Finished(1).value_or(""), "waiting");
    EXPECT_EQ(pacer.Waiting(), P::kWaitingMax - 1);
}
