/*
 * Compares the chat text builders with exact expected bytes, since clients are sent these strings
 * as they stand. The cases cover the two line layouts, normal and action, and the size at which
 * each kind of result is cut.
 */
#include "handlers/chat/UChatText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The name is printed when a case fails, to tell which row of the table broke.
struct SLineCase {
    const char* name;
    std::string nick;
    std::string text;
    bool action;
    std::string expected;
};

TEST(ChatText, LineBytes) {
    // The nick is right-aligned in 13 columns: a return, ten spaces and "bob", then a colon and
    // two spaces, 17 bytes in all.
    const std::string normal = "\r          bob:  ";
    const SLineCase cases[] = {
        {"normal", "bob", "hello", false, "\r          bob:  hello"},
        {"action", "bob", "hello", true, "\r *** bob hello"},
        {"two lines carry the nick each", "bob", "a\rb", false, normal + "a" + normal + "b"},
        {"action lines too", "bob", "a\rb", true, "\r *** bob a\r *** bob b"},
        {"trailing return", "bob", "a\r", false, normal + "a" + normal},
        {"empty text", "bob", "", false, normal},
        {"nick of 13 fills the column", "abcdefghijklm", "x", false, "\rabcdefghijklm:  x"},
        {"long nick cut to 13", "abcdefghijklmnopq", "x", false, "\rabcdefghijklm:  x"},
        {"empty nick", "", "x", false, "\r             :  x"},
        {"Mac Roman bytes kept", "b\xD2o", "\xD3", true, "\r *** b\xD2o \xD3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UChatText::ChatLine(c.nick, c.text, c.action), c.expected) << c.name;
}

TEST(ChatText, ActionPrefixOfLongNickIsCutTo63) {
    const std::string nick(100, 'n');
    // Uncut, the prefix would take 107 bytes: 6 before the nick, 100 for the nick and a space
    // after it.
    const std::string prefix = UChatText::ChatPrefix(nick, true);
    EXPECT_EQ(prefix.size(), 63u);
    EXPECT_EQ(prefix.substr(0, 6), "\r *** ");
}

TEST(ChatText, LineIsCutTo8192) {
    const std::string longText(9000, 'x');
    // The 17-byte prefix counts towards the limit, so 8175 of the 9000 text bytes remain.
    const std::string line = UChatText::ChatLine("bob", longText, false);
    ASSERT_EQ(line.size(), 8192u);
    EXPECT_EQ(line.substr(0, 17), "\r          bob:  ");
    EXPECT_EQ(line.back(), 'x');

    // Carriage returns grow the line by a prefix each; the cut still holds.
    const std::string returns(8192, '\r');
    // Uncut, this would be 8193 prefixes of 10 bytes, 81930 in all, from a text that is itself no
    // longer than the limit.
    const std::string many = UChatText::ChatLine("bob", returns, true);
    ASSERT_EQ(many.size(), 8192u);
    EXPECT_EQ(many.substr(0, 9), "\r *** bob");
}

TEST(ChatText, Notices) {
    EXPECT_EQ(UChatText::RefusesMessagesNotice("bob"), "bob does not accept private messages.");
    EXPECT_EQ(UChatText::RefusesChatsNotice("bob"), "bob does not accept private chats.");
    EXPECT_EQ(UChatText::DeclineLine("bob"), "\r<<< \"bob\" declined invitation to chat >>>");
    // The 200-byte nick and the 34 bytes after it are cut to 127 together, which drops the wording
    // altogether.
    EXPECT_EQ(UChatText::RefusesMessagesNotice(std::string(200, 'n')).size(), 127u);
}

}  // namespace
