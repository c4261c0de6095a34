/*
 * Checks the bytes of a tracker announcement against layouts written out by hand. BuildCommon
 * makes everything up to the password, and WithPassword appends the password as a length byte and
 * its characters. The tests fix the field order, the cut of the connected count to 16 bits, and
 * the common part staying unchanged in front of the password.
 */
#include "tracker/UTrackerDatagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TrackerDatagram, FiveByteNameTenByteDescriptionAndNoPasswordMake30Bytes) {
    // The sizes add up as 12 fixed bytes, 1 + 5 for the name and 1 + 10 for the description: 29,
    // and the empty password's length byte makes 30.
    auto common = UTrackerDatagram::BuildCommon(5500, 3, 0x11223344, "Alpha", "0123456789");
    auto datagram = UTrackerDatagram::WithPassword(common, "");
    std::vector<uint8_t> expected = {0x00, 0x01,              // marker
                                     0x15, 0x7C,              // port 5500
                                     0x00, 0x03,              // connected
                                     0x00, 0x00,              // zero
                                     0x44, 0x33, 0x22, 0x11,  // identity, low byte first
                                     5};
    for (char c : std::string("Alpha")) expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(10);
    for (char c : std::string("0123456789")) expected.push_back(static_cast<uint8_t>(c));
    expected.push_back(0);  // the empty password: a single 0 byte
    ASSERT_EQ(datagram.size(), 30u);
    EXPECT_EQ(datagram, expected);
    EXPECT_EQ(datagram.back(), 0);
    // Everything but the password is the common part.
    EXPECT_EQ(common.size(), 29u);
}

TEST(TrackerDatagram, ConnectedCountIsSentAsItsLow16Bits) {
    struct SCase {
        uint32_t count;
        uint8_t high, low;
    };
    // The count wraps and is not capped: 70000 is 0x11170, so 0x1170 is sent, and 65536 goes out
    // as 0.
    for (SCase c : {SCase{0, 0, 0}, SCase{65535, 0xFF, 0xFF}, SCase{65536, 0, 0},
                    SCase{70000, 0x11, 0x70}, SCase{0xFFFFFFFF, 0xFF, 0xFF}}) {
        auto d = UTrackerDatagram::BuildCommon(1, c.count, 0, "", "");
        EXPECT_EQ(d[4], c.high) << c.count;
        EXPECT_EQ(d[5], c.low) << c.count;
    }
}

TEST(TrackerDatagram, PasswordFollowsTheCommonPartAsAShortString) {
    auto common = UTrackerDatagram::BuildCommon(6000, 0, 1, "N", "");
    auto d = UTrackerDatagram::WithPassword(common, "secret");
    ASSERT_EQ(d.size(), UTrackerDatagram::kOverhead + 1 + 6);
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + common.size()), common);
    EXPECT_EQ(d[common.size()], 6);
    EXPECT_EQ(std::vector<uint8_t>(d.end() - 6, d.end()), Bytes("secret"));
}

}  // namespace
