/*
 * Checks how an error reply's text is put together and stored in a field list. Text formats a
 * message and cuts it at 255 bytes, while TextFor appends the description and identification of a
 * caught SError, separated by carriage returns, within 1024 bytes. Fill then makes the text the
 * sole content of the reply's fields.
 */
#include "protocol/UErrorReply.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/UFieldIds.h"
#include "support/UErrorText.h"

TEST(ErrorReply, FormattedMessageIsCutAt255Bytes) {
    EXPECT_EQ(UErrorReply::Text("Unknown transaction type!"), "Unknown transaction type!");
    // A string with a leading length byte, which the %#s format takes. The literal is split
    // because "\x03B" would be read as the single escape 0x3B.
    const std::string nick =
        "\x03"
        "Bob";
    EXPECT_EQ(UErrorReply::Text("You are not allowed to disconnect user \xD2%#s\xD3.",
                                reinterpret_cast<const unsigned char*>(nick.data())),
              "You are not allowed to disconnect user \xD2"
              "Bob\xD3.");
    const std::string long300(300, 'a');
    EXPECT_EQ(UErrorReply::Text("%s", long300).size(), 255u);
}

TEST(ErrorReply, CaughtErrorAddsDescriptionAndIdentification) {
    SError e;
    e.type = kErrFileSystem;
    e.id = kErrFileNotFound;
    const std::string text = UErrorReply::TextFor(e, "Cannot delete \xD2%s\xD3.", "x");
    const std::string expected =
        "Cannot delete \xD2x\xD3.\r" + DescribeError(e) + "\r" + IdentifyError(e);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("ID 4/103"), std::string::npos);
}

// Where an error happened (the source file, the line, the system's code) tells an outsider
// about the server's files and code: the client gets the class and number, the error log the
// rest.
TEST(ErrorReply, ClientsGetNoSourceLocationAndTheLogGetsTheError) {
    // The callback captures nothing, so it can reach the vector only because that is static;
    // clear() drops entries from an earlier run of the test.
    static std::vector<SError> reported;
    reported.clear();
    SetClientErrorReport([](const SError& e) { reported.push_back(e); });
    SError e;
    e.type = kErrFileSystem;
    e.id = kErrAccessDenied;
    e.subcode = 13;
    e.source = "/build/src/accounts/UAccountRecord.cpp";
    e.line = 45;
    const std::string text = UErrorReply::TextFor(e, "Cannot read user \xD2%s\xD3:", "bob");
    // Removed before the checks, so later tests do not report into this vector.
    SetClientErrorReport(nullptr);
    EXPECT_EQ(text,
              "Cannot read user \xD2"
              "bob\xD3:\r" +
                  DescribeError(e) + "\rID 4/117");
    EXPECT_EQ(text.find("UAccountRecord"), std::string::npos);
    EXPECT_EQ(text.find("[13]"), std::string::npos);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].line, 45u);
}

TEST(ErrorReply, TheWholeTextStaysWithin1024Bytes) {
    SError e;
    e.type = kErrMemory;
    e.id = kErrNoMemory;
    const std::string description = DescribeError(e);
    // With a description of D bytes, a message of 1023 - D plus one return plus D fills 1024
    // exactly. One byte less leaves room for the second return but none of the identification.
    struct {
        size_t messageSize;
        std::string tail;  // what follows the message
    } cases[] = {
        {1024, ""},    // no room: nothing appended
        {1023, "\r"},  // room for the return only
        {1023 - description.size(), "\r" + description},
        {1022 - description.size(), "\r" + description + "\r"},
    };
    for (const auto& c : cases) {
        const std::string message(c.messageSize, 'm');
        const std::string text = UErrorReply::TextFor(e, "%s", message);
        EXPECT_EQ(text, message + c.tail) << c.messageSize;
        EXPECT_LE(text.size(), 1024u);
    }
    // The message alone is cut at 1024 here, not at the 255 bytes that Text allows.
    EXPECT_EQ(UErrorReply::TextFor(e, "%s", std::string(5000, 'm')).size(), 1024u);
}

TEST(ErrorReply, FillLeavesTheErrorTextAlone) {
    UFieldData fields;
    fields.AddInteger(fldUserId, 3);
    UErrorReply::Fill(fields, "Unknown transaction type!");
    // The user id added before is gone: Fill replaces the fields instead of adding to them.
    EXPECT_EQ(fields.GetFieldCount(), 1);
    EXPECT_EQ(fields.GetText(fldErrorText), "Unknown transaction type!");
    UErrorReply::Fill(fields, "");
    // An empty text adds no field, but the earlier ones are still cleared.
    EXPECT_EQ(fields.GetFieldCount(), 0);
}
