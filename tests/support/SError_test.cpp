/*
 * Pins how errno values become the type and id pair of an SError, and checks that raising one
 * keeps the original code and the place it was raised.
 */
#include "support/SError.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(SError, SystemCodesMapThroughTheTable) {
    // Several codes share a pair, such as EACCES and EPERM with 4/117, so a failure prints the
    // errno. EINTR, 0 and the unassigned 99999 all give the general pair 1/1.
    struct {
        int code;
        int16_t type, id;
    } cases[] = {
        {ENOENT, 4, 103},        {ENOTDIR, 4, 102},
        {EACCES, 4, 117},        {EPERM, 4, 117},
        {ENOMEM, 3, 101},        {EEXIST, 4, 115},
        {ENOTEMPTY, 4, 115},     {EBUSY, 4, 116},
        {ETXTBSY, 4, 116},       {EXDEV, 4, 129},
        {EROFS, 4, 111},         {ENOSPC, 4, 101},
        {EDQUOT, 4, 101},        {ENAMETOOLONG, 4, 119},
        {EISDIR, 4, 124},        {EOPNOTSUPP, 4, 110},
        {EIO, 4, 106},           {EADDRINUSE, 8, 112},
        {EADDRNOTAVAIL, 8, 112}, {EPIPE, 8, 100},
        {ECONNRESET, 8, 100},    {ETIMEDOUT, 8, 103},
        {ECONNREFUSED, 8, 104},  {EHOSTUNREACH, 8, 106},
        {EINTR, 1, 1},           {0, 1, 1},
        {99999, 1, 1},
    };
    for (const auto& c : cases) {
        SError e = MapSystemCode(c.code);
        EXPECT_EQ(e.type, c.type) << "errno " << c.code;
        EXPECT_EQ(e.id, c.id) << "errno " << c.code;
    }
}

TEST(SError, RaiseSystemCodeKeepsTheCodeAndSource) {
    try {
        RaiseSystemCode(EACCES, "here", 7);
        // Reached only when nothing was thrown.
        FAIL();
    } catch (const SError& e) {
        EXPECT_EQ(e.type, 4);
        EXPECT_EQ(e.id, 117);
        EXPECT_EQ(e.subcode, EACCES);
        EXPECT_STREQ(e.source, "here");
        EXPECT_EQ(e.line, 7u);
        EXPECT_EQ(e.flags, 0);
    }
}
