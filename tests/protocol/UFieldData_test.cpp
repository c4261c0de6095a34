/*
 * Checks the field list carried by a transaction, both as bytes and through the container's calls.
 * The list is a 16-bit count followed by entries of a 16-bit id, a 16-bit size and the value, high
 * byte first. Tests add fields and compare the resulting bytes, or load prepared bytes, some of
 * them malformed, and read them back by id or by position. Positions start at 1, and 0 stands for
 * not found. Adding, replacing or clearing the list must also discard whatever earlier lookups
 * remembered.
 */
#include "protocol/UFieldData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/STransaction.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/SError.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so a test can keep the bytes and compare them with the list after later calls.
Bytes ListOf(const UFieldData& fields) {
    // GetBuffer is not const (it may create the count); copy through a moved container.
    return Bytes(const_cast<UFieldData&>(fields).GetBuffer());
}

// Fails if the call returns normally. Exceptions other than SError pass through and are reported
// by the test framework.
void ExpectError(int16_t type, int16_t id, auto&& call) {
    try {
        call();
        ADD_FAILURE() << "no error raised";
    } catch (const SError& e) {
        EXPECT_EQ(e.type, type);
        EXPECT_EQ(e.id, id);
    }
}

}  // namespace

TEST(FieldData, EmptyContainerIsSentAsTwoZeroBytes) {
    UFieldData fields;
    EXPECT_FALSE(fields.HasBuffer());
    EXPECT_EQ(fields.GetFieldCount(), 0);
    EXPECT_EQ(ListOf(fields), (Bytes{0x00, 0x00}));
    // Asking for the bytes may create the count, but the container still holds no fields.
    EXPECT_EQ(fields.GetFieldCount(), 0);
}

TEST(FieldData, UserLeftNoticeIsTwentyEightBytes) {
    UFieldData fields;
    fields.AddInteger(fldUserId, 5);
    STransaction tx;
    tx.type = txUserLeft;
    tx.id = 1;
    tx.data = fields.TakeBuffer();
    // The first 20 bytes are the header: flags, reply mark, type 0x012E, id 1, error 0, then total
    // and data size, both 8. The list follows: one field, id 0x67, size 2, value 5.
    const Bytes expected = {0x00, 0x00, 0x01, 0x2E, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08,
                            0x00, 0x01, 0x00, 0x67, 0x00, 0x02, 0x00, 0x05};
    EXPECT_EQ(tx.Encode(), expected);
}

TEST(FieldData, HeaderRoundTripsThroughTheByteStreams) {
    STransactionHeader h;
    h.flags = 0;
    h.isReply = 7;  // any non-zero value is a reply
    h.type = 0xBEEF;
    h.id = 0x01020304;
    h.errorCode = 1;
    // The total differs from the data size, so a mix-up of the two would show.
    h.totalSize = 0xA0B0C0D0;
    h.dataSize = 99;
    SByteWriter w;
    h.Write(w);
    ASSERT_EQ(w.Size(), kTransactionHeaderSize);
    const auto stored = h.Bytes();
    EXPECT_EQ(Bytes(w.Buffer()), Bytes(stored.begin(), stored.end()));
    STransactionHeader back;
    SByteReader r(w.Buffer());
    ASSERT_TRUE(STransactionHeader::Read(r, back));
    EXPECT_TRUE(back.IsReply());
    EXPECT_EQ(back.type, 0xBEEF);
    EXPECT_EQ(back.id, 0x01020304u);
    EXPECT_EQ(back.errorCode, 1u);
    EXPECT_EQ(back.totalSize, 0xA0B0C0D0u);
    EXPECT_EQ(back.dataSize, 99u);

    // One byte short of the 20-byte header, so Read must refuse.
    SByteReader shortReader(w.Buffer().data(), 19);
    EXPECT_FALSE(STransactionHeader::Read(shortReader, back));
}

TEST(FieldData, IntegerFormsOnTheWire) {
    // Values up to 65535 take two bytes and larger ones four, so both sides of that boundary are
    // tried.
    struct {
        uint32_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x00}},
        {65535, {0xFF, 0xFF}},
        {65536, {0x00, 0x01, 0x00, 0x00}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},  // -1 goes as 4 bytes
    };
    for (const auto& c : cases) {
        UFieldData fields;
        fields.AddInteger(fldData, c.value);
        auto bytes = fields.FieldBytes(fldData);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.bytes) << c.value;
        EXPECT_EQ(fields.GetInteger(fldData), c.value) << "2-byte FF FF reads as 65535, not -1";
    }
}

TEST(FieldData, IntegerReadsByFieldSize) {
    // Sizes 1, 2 and 4 are read whole. Three bytes give 0, and of eight bytes the first four
    // count, so 12 34 56 78 9A and so on reads as 0x12345678.
    struct {
        Bytes value;
        uint32_t expected;
    } cases[] = {
        {{0x9A}, 0x9A},
        {{0x12, 0x34}, 0x1234},
        {{0x12, 0x34, 0x56}, 0},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, 0x12345678},
    };
    for (const auto& c : cases) {
        UFieldData fields;
        fields.AddBytes(fldUserId, c.value);
        EXPECT_EQ(fields.GetInteger(fldUserId), c.expected) << c.value.size() << " bytes";
        EXPECT_EQ(fields.GetIntegerAt(1), c.expected);
    }
    UFieldData empty;
    EXPECT_EQ(empty.GetInteger(fldUserId), 0u);
    EXPECT_EQ(empty.GetIntegerAt(1), 0u);
}

TEST(FieldData, EmptyValuesAddNothing) {
    UFieldData fields;
    // A length byte of 0, the empty form of a length-prefixed string.
    const uint8_t emptyPString[] = {0};
    fields.AddPString(fldUserName, emptyPString);
    fields.AddPString(fldUserName, nullptr);
    fields.AddCString(fldUserName, nullptr);
    fields.AddCString(fldUserName, "");
    fields.AddText(fldUserName, "");
    fields.AddField(fldUserName, "x", 0);
    // Stricter than a zero count: skipped values must not even create the buffer.
    EXPECT_FALSE(fields.HasBuffer());
    EXPECT_EQ(ListOf(fields), (Bytes{0, 0}));
    char dest[4] = {'?', '?', '?', '?'};
    EXPECT_EQ(fields.GetField(fldUserName, dest, sizeof dest), 0u);
    // For an absent field GetField leaves the destination alone, so the caller must look at the
    // returned size.
    EXPECT_EQ(dest[0], '?');
}

TEST(FieldData, TextFormsAndOrderOfFields) {
    UFieldData fields;
    const uint8_t nick[] = {3, 'B', 'o', 'b'};
    fields.AddPString(fldUserName, nick);
    fields.AddCString(fldUserLogin, "bob");
    // The explicit length keeps the zero byte, which would otherwise end the text after "a".
    fields.AddText(fldData, std::string_view("a\0b", 3));
    fields.AddInteger(fldUserIcon, 128);
    const Bytes expected = {0x00, 0x04,                              // count
                            0x00, 0x66, 0x00, 0x03, 'B',  'o', 'b',  // 102
                            0x00, 0x69, 0x00, 0x03, 'b',  'o', 'b',  // 105
                            0x00, 0x65, 0x00, 0x03, 'a',  0,   'b',  // 101
                            0x00, 0x68, 0x00, 0x02, 0x00, 0x80};     // 104
    EXPECT_EQ(ListOf(fields), expected);
    EXPECT_EQ(fields.GetFieldCount(), 4);
    EXPECT_EQ(fields.GetFieldIdAt(1), fldUserName);
    EXPECT_EQ(fields.GetFieldIdAt(4), fldUserIcon);
    // Valid positions are 1 to 4; both neighbours give 0, which is not a usable id.
    EXPECT_EQ(fields.GetFieldIdAt(0), 0);
    EXPECT_EQ(fields.GetFieldIdAt(5), 0);
    EXPECT_EQ(fields.GetFieldIndex(fldData), 3);
    EXPECT_EQ(fields.GetFieldIndex(fldErrorText), 0);
    EXPECT_EQ(fields.GetFieldIndex(0), 0);
    EXPECT_EQ(fields.GetFieldSize(fldUserLogin), 3);
    EXPECT_EQ(fields.GetText(fldData), std::string("a\0b", 3));
}

TEST(FieldData, StringReadsCutToTheDestination) {
    UFieldData fields;
    const std::string forty(40, 'n');
    fields.AddText(fldUserName, forty);

    // One length byte and room for 32 characters, so the 40 stored are cut to 32.
    uint8_t pstring[33];
    fields.GetPString(fldUserName, pstring, sizeof pstring);
    EXPECT_EQ(pstring[0], 32);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pstring + 1), 32), std::string(32, 'n'));

    // Four characters and the terminating zero.
    char cstring[5];
    fields.GetCString(fldUserName, cstring, sizeof cstring);
    EXPECT_STREQ(cstring, "nnnn");

    // Unlike GetField, the string reads do write for an absent field: they store an empty string,
    // replacing the 9 placed here.
    uint8_t absent[8] = {9, 9};
    fields.GetPString(fldUserLogin, absent, sizeof absent);
    EXPECT_EQ(absent[0], 0);
    char absentText[4] = {'x', 'x'};
    fields.GetCString(fldUserLogin, absentText, sizeof absentText);
    EXPECT_STREQ(absentText, "");

    // A length byte cannot say more than 255.
    UFieldData big;
    big.AddText(fldData, std::string(300, 'z'));
    std::vector<uint8_t> wide(1000);
    big.GetPString(fldData, wide.data(), wide.size());
    EXPECT_EQ(wide[0], 255);

    EXPECT_EQ(big.GetText(fldData, 10), std::string(10, 'z'));
    char out[7];
    // The return value is the number of bytes copied, 7, and not the field's 300.
    EXPECT_EQ(big.GetField(fldData, out, sizeof out), sizeof out);
}

TEST(FieldData, ReadFieldAtStaysInsideTheField) {
    UFieldData fields;
    fields.AddText(fldData, "abcdef");
    fields.AddText(fldData, "XY");
    char out[16] = {};
    // The arguments are position, offset within the field, destination and limit. Offset 2 of
    // "abcdef" with limit 3 gives "cde".
    EXPECT_EQ(fields.ReadFieldAt(1, 2, out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "cde");
    // Two bytes remain after offset 4, so a limit of 10 must not run on into the entry that
    // follows.
    EXPECT_EQ(fields.ReadFieldAt(1, 4, out, 10), 2u);
    EXPECT_EQ(std::string(out, 2), "ef");
    // An offset equal to the field's size is allowed and reads nothing.
    EXPECT_EQ(fields.ReadFieldAt(1, 6, out, 10), 0u);
    EXPECT_EQ(fields.ReadFieldAt(2, 0, out, 10), 2u);
    EXPECT_EQ(std::string(out, 2), "XY");
    EXPECT_EQ(fields.ReadFieldAt(3, 0, out, 10), 0u);
    EXPECT_EQ(fields.ReadFieldAt(0, 0, out, 10), 0u);
}

TEST(FieldData, RepeatedIdsAreReadByPosition) {
    UFieldData fields;
    for (uint16_t i = 1; i <= 5; ++i) fields.AddInteger(fldUserListEntry, i * 10);
    // Placed after the five repeats, so finding it by id means walking past them.
    fields.AddInteger(fldUserId, 77);
    EXPECT_EQ(fields.GetFieldCount(), 6);
    for (uint16_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(fields.GetFieldIdAt(i), fldUserListEntry);
        EXPECT_EQ(fields.GetIntegerAt(i), i * 10u);
    }
    // A lookup by id finds the first of the repeated fields.
    EXPECT_EQ(fields.GetFieldIndex(fldUserListEntry), 1);
    EXPECT_EQ(fields.GetInteger(fldUserId), 77u);
}

TEST(FieldData, ChangesDiscardTheIndexAndCache) {
    UFieldData fields;
    fields.AddInteger(fldUserId, 1);
    EXPECT_EQ(fields.GetInteger(fldUserId), 1u);  // fills the cache for fldUserId
    // The miss matters as much as the hit above: if "not found" were kept, the field added next
    // would stay invisible.
    EXPECT_EQ(fields.GetFieldIndex(fldUserIcon), 0);
    fields.AddInteger(fldUserIcon, 2);
    EXPECT_EQ(fields.GetFieldIndex(fldUserIcon), 2);
    EXPECT_EQ(fields.GetFieldCount(), 2);

    // One field, id 0x70, size 1, value 0x2A, which is 42. The former user id is not in this list.
    fields.SetBuffer({0x00, 0x01, 0x00, 0x70, 0x00, 0x01, 0x2A});
    EXPECT_EQ(fields.GetFieldIndex(fldUserId), 0) << "the cached lookup is gone";
    EXPECT_EQ(fields.GetInteger(fldUserFlags), 42u);

    fields.Clear();
    EXPECT_FALSE(fields.HasBuffer());
    EXPECT_EQ(fields.GetFieldCount(), 0);
    EXPECT_EQ(fields.GetInteger(fldUserFlags), 0u);
}

TEST(FieldData, OnlyTheWellFormedPrefixIsVisible) {
    // Reading stops at the first entry that does not fit, or at the declared count, whichever
    // comes first. In the first case the third entry claims 5 bytes with 1 left, so two fields
    // remain. An entry needs its full 4-byte head, but a size of 0 is valid and counts.
    struct {
        const char* what;
        Bytes list;
        uint16_t count;
    } cases[] = {
        {"third field runs past the end",
         {0x00, 0x03, 0x00, 0x65, 0x00, 0x01, 'a', 0x00, 0x66, 0x00, 0x01, 'b', 0x00, 0x67, 0x00,
          0x05, 'c'},
         2},
        {"fewer fields than declared", {0x00, 0x09, 0x00, 0x65, 0x00, 0x01, 'a'}, 1},
        {"more fields than declared",
         {0x00, 0x01, 0x00, 0x65, 0x00, 0x01, 'a', 0x00, 0x66, 0x00, 0x01, 'b'},
         1},
        {"half an entry head", {0x00, 0x02, 0x00, 0x65, 0x00, 0x01, 'a', 0x00, 0x66, 0x00}, 1},
        {"count alone", {0x00, 0x05}, 0},
        {"three bytes", {0x00, 0x05, 0x00}, 0},
        {"one byte", {0x05}, 0},
        {"nothing", {}, 0},
        {"count 0 before a field", {0x00, 0x00, 0x00, 0x65, 0x00, 0x01, 'a'}, 0},
        {"size 0 entry", {0x00, 0x02, 0x00, 0x65, 0x00, 0x00, 0x00, 0x66, 0x00, 0x01, 'b'}, 2},
        {"size 0 entry last", {0x00, 0x02, 0x00, 0x65, 0x00, 0x01, 'a', 0x00, 0x66, 0x00, 0x00}, 2},
        {"only a size 0 entry", {0x00, 0x01, 0x00, 0x66, 0x00, 0x00}, 1},
    };
    for (const auto& c : cases) {
        UFieldData fields(c.list);
        EXPECT_EQ(fields.GetFieldCount(), c.count) << c.what;
        EXPECT_EQ(fields.GetFieldIdAt(c.count + 1u), 0) << c.what;
        // Id 0x67 belongs to the entry that overruns in the first case, so it must stay hidden
        // there.
        EXPECT_EQ(fields.GetFieldSize(0x67), 0) << c.what;
    }

    // An empty field at the end of the list is indexed and read like any other.
    UFieldData last(Bytes{0x00, 0x02, 0x00, 0x65, 0x00, 0x01, 'a', 0x00, 0x66, 0x00, 0x00});
    EXPECT_EQ(last.GetFieldIdAt(2), 0x66);
    EXPECT_EQ(last.GetFieldIndex(0x66), 2);
    EXPECT_TRUE(last.FieldBytesAt(2).empty());
    EXPECT_EQ(last.GetFieldSize(0x66), 0);
}

TEST(FieldData, ListOffsetSkipsLeadingBytes) {
    // Three foreign bytes come before the list; without the offset, EE EE would be taken for the
    // count.
    Bytes buffer = {0xEE, 0xEE, 0xEE, 0x00, 0x01, 0x00, 0x67, 0x00, 0x02, 0x00, 0x05};
    UFieldData fields(buffer, 3);
    EXPECT_EQ(fields.GetInteger(fldUserId), 5u);

    UFieldData fresh;
    // The offset lies beyond an empty buffer; setting and clearing it just has to complete.
    fresh.SetBuffer({}, 4);
    fresh.Clear();
    UFieldData offsetEmpty(Bytes{}, 0);
    EXPECT_EQ(offsetEmpty.GetFieldCount(), 0);
    // Adding to an empty buffer has to write the count first, giving a complete list.
    offsetEmpty.AddInteger(fldUserId, 9);
    EXPECT_EQ(ListOf(offsetEmpty), (Bytes{0x00, 0x01, 0x00, 0x67, 0x00, 0x02, 0x00, 0x09}));

    UFieldData pastEnd(Bytes{1, 2}, 10);  // an offset beyond the buffer holds no list
    EXPECT_EQ(pastEnd.GetFieldCount(), 0);
}

TEST(FieldData, AddingRefusesBadIdsAndSizes) {
    UFieldData fields;
    ExpectError(kErrGeneral, kErrMissing, [&] { fields.AddInteger(0, 1); });
    ExpectError(kErrGeneral, kErrMissing, [&] { fields.AddText(0, "x"); });
    // Id 0 is refused even when there is no value. The id must therefore be checked before the
    // rule that empty values add nothing.
    ExpectError(kErrGeneral, kErrMissing, [&] { fields.AddField(0, nullptr, 0); });
    ExpectError(kErrGeneral, kErrMissing, [&] { fields.AddCString(0, nullptr); });
    ExpectError(kErrGeneral, kErrMissing, [&] { fields.AddPString(0, nullptr); });

    fields.AddText(fldData, "keep");
    const Bytes before = ListOf(fields);
    const std::string huge(65536, 'h');
    ExpectError(kErrGeneral, kErrFieldTooLarge, [&] { fields.AddText(fldData, huge); });
    // The size is checked before anything is reserved, so a null source makes no difference.
    ExpectError(kErrGeneral, kErrFieldTooLarge,
                [&] { fields.AddField(fldData, nullptr, 1u << 20); });
    // A refused field leaves no partial entry and no raised count behind.
    EXPECT_EQ(ListOf(fields), before);

    // 65535 is the largest size that fits the 16-bit size field.
    fields.AddText(fldData, std::string_view(huge).substr(0, 65535));
    EXPECT_EQ(fields.GetFieldSize(fldData), 4);  // the first fldData
    EXPECT_EQ(fields.GetFieldSizeAt(2), 65535);
}

TEST(FieldData, TheCountStopsAt65535Fields) {
    UFieldData fields;
    // The count is 16 bits wide; one more field would wrap it to 0 and hide the whole list.
    for (uint32_t i = 0; i < 65535; ++i) fields.AddField(fldUserListEntry, "x", 1);
    EXPECT_EQ(fields.GetFieldCount(), 65535);
    ExpectError(kErrGeneral, kErrFieldTooLarge, [&] { fields.AddField(fldUserListEntry, "x", 1); });
    EXPECT_EQ(fields.GetFieldCount(), 65535);
}

TEST(FieldData, ReservedFieldIsFilledInPlace) {
    UFieldData fields;
    // A null source with a size reserves space and returns a view of it. The view points into the
    // container's buffer, so fill it before adding anything else.
    auto bytes = fields.AddField(fldUserAccess, nullptr, 8);
    ASSERT_EQ(bytes.size(), 8u);
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
    uint8_t access[8];
    EXPECT_EQ(fields.GetField(fldUserAccess, access, sizeof access), 8u);
    EXPECT_EQ(access[7], 0xF7);
}

TEST(FieldData, AFieldCopiedFromItsOwnContainer) {
    UFieldData fields;
    // The list now takes 1006 bytes: count 2, entry head 4 and text 1000. The second field needs
    // 1004 more, so the buffer is likely to grow while its own bytes are the source.
    fields.AddText(fldData, std::string(1000, 'q'));
    auto own = fields.FieldBytes(fldData);
    fields.AddField(fldUserName, own.data(), own.size());  // may move the buffer while copying
    EXPECT_EQ(fields.GetText(fldUserName, 2000), std::string(1000, 'q'));
}

TEST(FieldData, TakeBufferEmptiesTheContainer) {
    UFieldData fields;
    fields.AddInteger(fldUserId, 3);
    Bytes taken = fields.TakeBuffer();
    // Count 2, entry head 4 and a two-byte value.
    EXPECT_EQ(taken.size(), 8u);
    EXPECT_FALSE(fields.HasBuffer());
    EXPECT_EQ(fields.GetFieldCount(), 0);
    // Taking from an emptied container still gives a valid list, with a count of zero.
    EXPECT_EQ(fields.TakeBuffer(), (Bytes{0, 0}));
}
