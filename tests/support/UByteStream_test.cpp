/*
 * Checks that the reader and the writer agree on big-endian integers and length-prefixed strings,
 * and that one read past the end makes the reader fail for good.
 */
#include "support/UByteStream.h"

#include <gtest/gtest.h>

TEST(ByteStream, ReadsBigEndianAndFailsStickyPastTheEnd) {
    const uint8_t bytes[] = {0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x03, 'a', 'b'};
    SByteReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.U16(), 0x1234);
    EXPECT_EQ(r.U32(), 0xDEADBEEFu);
    EXPECT_EQ(r.ShortString(), "");  // length 3 but only 2 bytes left
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.U8(), 0);  // stays failed, reads nothing
}

TEST(ByteStream, WriterRoundTripsThroughReader) {
    SByteWriter w;
    w.U16(0xFFFF);
    w.U32(7);
    w.ShortString("hello");
    w.I16(-2);
    SByteReader r(w.Buffer());
    EXPECT_EQ(r.U16(), 0xFFFF);
    EXPECT_EQ(r.U32(), 7u);
    EXPECT_EQ(r.ShortString(), "hello");
    EXPECT_EQ(r.I16(), -2);
    EXPECT_TRUE(r.Ok());
    // AtEnd shows that the writer added no bytes beyond those read back.
    EXPECT_TRUE(r.AtEnd());
}
