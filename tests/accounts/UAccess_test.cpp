/*
 * Pins down how privileges are stored, named and listed. Bits count from the top of the first
 * byte, so bit n is the mask 0x80 >> (n % 8) in byte n / 8. The tests go from single bits, through
 * sets built from request bytes, to the privilege table and the text lists that are parsed and
 * printed with its names.
 */
#include "accounts/UAccess.h"

#include <gtest/gtest.h>

TEST(AccessSet, BitZeroIsTheTopBitOfTheFirstByte) {
    SAccessSet set{0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(HasPrivilege(set, accDeleteFiles));
    for (int bit = 1; bit < kAccessBitCount; ++bit) EXPECT_FALSE(HasPrivilege(set, bit)) << bit;
}

TEST(AccessSet, BroadcastIsTheTopBitOfTheFifthByte) {
    SAccessSet set{};
    SetPrivilege(set, accBroadcast);
    EXPECT_EQ(set, (SAccessSet{0, 0, 0, 0, 0x80, 0, 0, 0}));
    // 63 / 8 is 7 and 0x80 >> 7 is 0x01: the lowest bit of the last byte.
    SetPrivilege(set, 63);
    EXPECT_EQ(set[7], 0x01);
    SetPrivilege(set, accBroadcast, false);
    EXPECT_EQ(set, (SAccessSet{0, 0, 0, 0, 0, 0, 0, 0x01}));
    // Numbers outside 0 to 63 answer false instead of reaching beyond the eight bytes.
    EXPECT_FALSE(HasPrivilege(set, -1));
    EXPECT_FALSE(HasPrivilege(set, 64));
}

TEST(AccessSet, FromBytesTakesTheFirstEightAndPadsShortFields) {
    const uint8_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(AccessSetFromBytes(nine), (SAccessSet{1, 2, 3, 4, 5, 6, 7, 8}));
    const uint8_t two[] = {0xFF, 0x01};
    EXPECT_EQ(AccessSetFromBytes(two), (SAccessSet{0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(PrivilegeTable, NamesAndRefusalTexts) {
    ASSERT_NE(FindPrivilege("accDisconnectUsers"), nullptr);
    EXPECT_EQ(FindPrivilege("accDisconnectUsers")->bit, 22);
    EXPECT_EQ(FindPrivilege("readchat")->bit, accReadChat);
    EXPECT_EQ(FindPrivilege("nosuch"), nullptr);
    EXPECT_EQ(FindPrivilege(11), nullptr);  // stored, never tested
    EXPECT_STREQ(FindPrivilege(accUserIsProtected)->refusal,
                 "You are not allowed to disconnect user \xD2%#s\xD3 (user is protected).");
    EXPECT_EQ(FindPrivilege(accReadChat)->refusal, nullptr);

    SAccessSet all = AllKnownPrivileges();
    // The gaps are bits without a table entry: 0xE3 leaves out 11 to 13, 0xCF leaves out 18 and
    // 19, and 0xFC ends at 37.
    EXPECT_EQ(all, (SAccessSet{0xFF, 0xE3, 0xCF, 0xFF, 0xFC, 0, 0, 0}));
}

TEST(PrivilegeList, ItemsApplyInOrderAndTheFirstUnknownStops) {
    std::string bad;
    auto set = ApplyPrivilegeList("guest, -ReadChat,+accBroadcast,63", SAccessSet{}, &bad);
    ASSERT_TRUE(set);
    EXPECT_FALSE(HasPrivilege(*set, accReadChat));
    EXPECT_TRUE(HasPrivilege(*set, accParticipateInChat));
    EXPECT_TRUE(HasPrivilege(*set, accBroadcast));
    EXPECT_TRUE(HasPrivilege(*set, 63));
    EXPECT_EQ(DescribePrivileges(*set),
              "DownloadFiles,ParticipateInChat,ReadArticles,Broadcast,63");

    auto changed = ApplyPrivilegeList("-DownloadFiles", *set, &bad);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(HasPrivilege(*changed, accDownloadFiles));

    for (const char* unknown : {"ReadChat,nosuch", "64", "-1x"}) {
        EXPECT_FALSE(ApplyPrivilegeList(unknown, SAccessSet{}, &bad)) << unknown;
    }
    // Shows the last list only: for -1x the sign is taken off before the rest is looked up and
    // reported.
    EXPECT_EQ(bad, "1x");
    EXPECT_EQ(DescribePrivileges(SAccessSet{}), "none");
    SAccessSet all;
    all.fill(0xFF);
    EXPECT_EQ(DescribePrivileges(all), "all");
}
