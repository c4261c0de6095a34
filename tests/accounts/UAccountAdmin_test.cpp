/*
 * Checks the rules for managing accounts on request: which privileges a creator may hand out, how
 * a login is decoded, when a stored password is kept and how error messages are built. No account
 * folder is involved; the tests pass plain values to one function at a time. Message texts are Mac
 * OS Roman, where D2 and D3 are the curly quotes, and a carriage return separates their lines.
 */
#include "accounts/UAccountAdmin.h"

#include <gtest/gtest.h>

#include <string>

#include "support/UErrorText.h"

namespace {

SAccessSet Set(std::initializer_list<int> bits) {
    SAccessSet set{};
    for (int bit : bits) SetPrivilege(set, bit);
    return set;
}

TEST(AccountAdmin, CreatorCannotGrantMoreThanItHoldsExceptNoAgreement) {
    // Leaves out accNoAgreement and bit 62 on purpose: the first may be granted without being
    // held, while the second has no name in the privilege table and still counts as exceeding.
    const SAccessSet own = Set({accCreateNewUsers, accDownloadFiles, accReadChat, 63});
    struct {
        SAccessSet requested;
        bool exceeds;
        const char* why;
    } cases[] = {
        {own, false, "exactly the creator's set"},
        {Set({}), false, "nothing"},
        {Set({accDownloadFiles}), false, "a subset"},
        {Set({accDownloadFiles, accNoAgreement}), false, "bit 27 is free to grant"},
        {Set({accNoAgreement, accCreateNewUsers, accDownloadFiles, accReadChat, 63}), false,
         "all and bit 27"},
        {Set({accDownloadFiles, accUploadFiles}), true, "one more bit"},
        {Set({62}), true, "an untested bit counts too"},
        {Set({accDisconnectUsers}), true, "a bit elsewhere"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UAccountAdmin::ExceedsAccess(c.requested, own), c.exceeds) << c.why;
}

TEST(AccountAdmin, LoginFormsAreComplementedAndLowered) {
    std::string wire;
    // Each byte of a login arrives complemented, so B (0x42) comes as 0xBD. The complement has to
    // be undone before lowering, which looks for A to Z.
    for (char ch : std::string("Bob.Smith")) wire.push_back(static_cast<char>(~ch));
    EXPECT_EQ(UAccountAdmin::PlainLoweredLogin(wire), "bob.smith");
    EXPECT_EQ(UAccountAdmin::PlainLoweredLogin(""), "");
    EXPECT_EQ(UAccountAdmin::Lowered("ADMIN\x8A"), "admin\x8A");  // only A to Z change
}

TEST(AccountAdmin, OnlyASingleZeroByteKeepsThePassword) {
    EXPECT_TRUE(UAccountAdmin::KeepsStoredPassword(std::string(1, '\0')));
    EXPECT_FALSE(UAccountAdmin::KeepsStoredPassword(""));
    EXPECT_FALSE(UAccountAdmin::KeepsStoredPassword(std::string(2, '\0')));
    EXPECT_FALSE(UAccountAdmin::KeepsStoredPassword("0"));
}

TEST(AccountAdmin, ErrorTextAloneOrWithTheErrorsTexts) {
    EXPECT_EQ(UAccountAdmin::ErrorText("No user with login \xD2%#s\xD3.", "bob"),
              "No user with login \xD2"
              "bob\xD3.");
    EXPECT_EQ(UAccountAdmin::ErrorText("No user with login \xD2%#s\xD3.", ""),
              "No user with login \xD2\xD3.");

    SError error;
    error.type = kErrFileSystem;
    error.id = 106;
    const std::string text =
        UAccountAdmin::ErrorText("Cannot delete user \xD2%#s\xD3:", "bob", &error);
    EXPECT_EQ(text,
              "Cannot delete user \xD2"
              "bob\xD3:\r" +
                  DescribeError(error) + "\r" + IdentifyError(error));

    // A message alone is cut to 255 bytes; with the error's texts the whole is at most 1024.
    const std::string login(255, 'a');
    EXPECT_EQ(UAccountAdmin::ErrorText("%#s%#s", login).size(), 255u);
    const std::string longText = UAccountAdmin::ErrorText(
        "%#s%#s%#s%#s%#s:", login, &error);  // one login: the rest print nothing
    // The colon sits at index 255, one past what a message alone may hold, so finding it shows
    // that the 255-byte cut is not applied when an error is given.
    EXPECT_EQ(longText.substr(0, 256), login + ":");
    EXPECT_LE(longText.size(), UAccountAdmin::kErrorTextMax);
}

}  // namespace
