/*
 * Checks how an account record turns into its fixed 734-byte form and back, and how its password
 * is set, hashed and compared on the way. Encoded bytes are examined at literal offsets, so a
 * moved field fails here even when Encode and Decode still agree with each other. The refusal
 * tests start from a plain record, damage a few bytes of it, and look at the error that
 * DecodeError caught. The last test works on UPassword directly, without a record.
 */
#include "accounts/UAccountRecord.h"

#include <gtest/gtest.h>

#include "accounts/UPassword.h"
#include "support/SError.h"

namespace L = UserDataLayout;

namespace {

// Numbers in the record are stored high byte first: bytes 0x02 0x10 read as 528. There is no
// bounds check, so offset + 1 must lie inside the record.
uint16_t U16At(const SUserDataBytes& b, size_t offset) {
    return static_cast<uint16_t>((b[offset] << 8) | b[offset + 1]);
}

// Takes exactly n bytes and does not stop at a zero byte, so padding and embedded zeros take part
// in the comparison.
std::string TextAt(const SUserDataBytes& b, size_t offset, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + offset), n);
}

// The bytes an older server wrote: the password in plain form.
SUserDataBytes PlainRecord(std::string_view login, std::string_view password) {
    SAccountRecord r;
    r.login = std::string(login);
    r.name = "Plain";
    r.password = std::string(password);
    r.access = {0x80, 0, 0, 0, 0, 0, 0, 0};
    return UAccountRecord::Encode(r);
}

// Returns the error Decode threw. If Decode accepts the bytes, the result is a default SError and
// the caller's comparisons have to notice it.
SError DecodeError(std::span<const uint8_t> bytes) {
    try {
        UAccountRecord::Decode(bytes);
    } catch (const SError& e) {
        return e;
    }
    return SError{};
}

}  // namespace

TEST(AccountRecord, EncodesTheFieldsAtTheirOffsetsAndReadsThemBack) {
    SAccountRecord r;
    // Eight different values, so that swapped or shifted access bytes would show.
    r.access = {1, 2, 3, 4, 5, 6, 7, 8};
    r.name = "Alice A.";
    r.extraText = "notes";
    r.login = "Alice";
    UAccountRecord::SetPassword(r, "pw");

    SUserDataBytes b = UAccountRecord::Encode(r);
    EXPECT_EQ(U16At(b, 0), 1);
    EXPECT_EQ(U16At(b, 2), 0);
    EXPECT_EQ(TextAt(b, 4, 8), std::string("\1\2\3\4\5\6\7\10", 8));
    EXPECT_EQ(U16At(b, 528), 8);
    EXPECT_EQ(TextAt(b, 530, 8), "Alice A.");
    // The name starts at 530 and has 8 characters, so 538 is the first unused byte of its area and
    // must be zero.
    EXPECT_EQ(b[538], 0);
    EXPECT_EQ(U16At(b, 596), 5);
    EXPECT_EQ(TextAt(b, 598, 5), "notes");
    EXPECT_EQ(U16At(b, 664), 5);
    EXPECT_EQ(TextAt(b, 666, 5), "Alice");
    // Access ends at 4 + 8 = 12, where the marker of the hashed form begins. The hash length
    // follows at 16 and its text at 18.
    EXPECT_EQ(TextAt(b, 12, 4), "CVPH");
    EXPECT_EQ(U16At(b, 16), r.password.size());
    EXPECT_EQ(TextAt(b, 18, r.password.size()), r.password);
    // The plain area never holds the password.
    EXPECT_EQ(U16At(b, 700), 32);
    EXPECT_EQ(TextAt(b, 702, 32).find("pw"), std::string::npos);

    SAccountRecord back = UAccountRecord::Decode(b);
    EXPECT_EQ(back.access, r.access);
    EXPECT_EQ(back.name, r.name);
    EXPECT_EQ(back.extraText, r.extraText);
    EXPECT_EQ(back.login, r.login);
    EXPECT_TRUE(back.passwordHashed);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(back, "pw"));
    EXPECT_FALSE(UAccountRecord::PasswordMatches(back, "pW"));
    EXPECT_FALSE(UAccountRecord::HasEmptyPassword(back));
}

TEST(AccountRecord, PlainFormIsReadAndComparedByteForByte) {
    // The length 7 is given because the password holds a zero byte; built from the bare literal,
    // the string would end after "se".
    SAccountRecord r = UAccountRecord::Decode(PlainRecord("bob", std::string("se\0cret", 7)));
    EXPECT_FALSE(r.passwordHashed);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(r, std::string("se\0cret", 7)));
    EXPECT_FALSE(UAccountRecord::PasswordMatches(r, "se"));        // prefix: length differs
    EXPECT_FALSE(UAccountRecord::PasswordMatches(r, "se\0crex"));  // same length, one byte
    EXPECT_FALSE(UAccountRecord::HasEmptyPassword(r));

    SAccountRecord empty = UAccountRecord::Decode(PlainRecord("e", ""));
    EXPECT_TRUE(UAccountRecord::PasswordMatches(empty, ""));
    EXPECT_TRUE(UAccountRecord::HasEmptyPassword(empty));
    EXPECT_FALSE(UAccountRecord::PasswordMatches(empty, "x"));

    // Converts the record in place. The same seven bytes must match before and after.
    UAccountRecord::EnsureHashed(r);
    EXPECT_TRUE(r.passwordHashed);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(r, std::string("se\0cret", 7)));
}

// The hook is an ordinary function that captures nothing, so its count has to live in a global.
int gHashesSpent = 0;
void CountHash(std::string_view) { ++gHashesSpent; }

// An empty password is stored without a hash: a hash of the one empty string protects nothing
// and would cost every guest login one. Only the empty password matches it, and checking it
// costs no hash.
TEST(AccountRecord, AnEmptyPasswordIsStoredWithoutAHash) {
    SAccountRecord r;
    UAccountRecord::SetPassword(r, "");
    EXPECT_TRUE(r.passwordHashed);
    EXPECT_EQ(r.password, UPassword::kNoPassword);
    EXPECT_TRUE(UAccountRecord::HasEmptyPassword(r));
    // Installed only after SetPassword, so the count covers just the three comparisons below.
    UPassword::SetHashHookForTests(&CountHash);
    gHashesSpent = 0;
    // One zero byte is not an empty password; a comparison that stopped at the first zero would
    // take them for equal.
    EXPECT_FALSE(UAccountRecord::PasswordMatches(r, std::string(1, '\0')));
    EXPECT_FALSE(UAccountRecord::PasswordMatches(r, "x"));
    EXPECT_TRUE(UAccountRecord::PasswordMatches(r, ""));
    EXPECT_EQ(gHashesSpent, 0);
    // Set back before the test ends, so that CountHash does not stay installed for later tests.
    UPassword::SetHashHookForTests(nullptr);
    EXPECT_FALSE(UPassword::NeedsRehash(r.password));

    // The stored form survives the record's bytes.
    auto bytes = UAccountRecord::Encode(r);
    SAccountRecord back = UAccountRecord::Decode(bytes);
    EXPECT_TRUE(back.passwordHashed);
    EXPECT_EQ(back.password, UPassword::kNoPassword);
}

TEST(AccountRecord, ShortFilesWrongVersionsAndDamagedHashesAreRefused) {
    SUserDataBytes good = PlainRecord("bob", "pw");
    // 733 is one byte less than a whole record, the closest miss; the empty span below is the
    // other extreme.
    EXPECT_EQ(DecodeError(std::span(good).first(733)).id, 8);
    EXPECT_EQ(DecodeError(std::span(good).first(0)).id, 8);

    SUserDataBytes v2 = good;
    // The version is the two-byte number at offset 0, so its low byte is at index 1.
    v2[1] = 2;
    SError e = DecodeError(v2);
    EXPECT_EQ(e.type, kErrGeneral);
    EXPECT_EQ(e.id, 7);

    // The first four hashes each depart in one point from the m=16384,t=3,p=1 form that
    // UPassword::Hash produces.
    struct {
        const char* what;
        std::string hash;
        // Zero stands for the real size of the hash, so the "empty" case also stores a length of
        // zero.
        uint16_t length;
    } cases[] = {
        {"not argon2id", "$argon2i$v=19$m=16384,t=3,p=1$c2FsdA$aGFzaA", 0},
        {"memory beyond the cap", "$argon2id$v=19$m=4194304,t=3,p=1$c2FsdA$aGFzaA", 0},
        {"too many passes", "$argon2id$v=19$m=16384,t=1000,p=1$c2FsdA$aGFzaA", 0},
        {"more lanes", "$argon2id$v=19$m=16384,t=3,p=4$c2FsdA$aGFzaA", 0},
        {"length past the area", "$argon2id$v=19$m=16384,t=3,p=1$c2FsdA$aGFzaA", 500},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SUserDataBytes b = good;
        // The marker turns the plain record into one that claims a hash. Decode must then judge
        // the hash and not fall back on "pw", which is still in the plain area.
        std::copy(std::begin(L::kHashMarker), std::end(L::kHashMarker), b.begin() + 12);
        uint16_t n = c.length ? c.length : static_cast<uint16_t>(c.hash.size());
        // High byte first: a length of 500 is stored as 1 and 244, since 256 + 244 = 500.
        b[16] = static_cast<uint8_t>(n >> 8);
        b[17] = static_cast<uint8_t>(n);
        std::copy(c.hash.begin(), c.hash.end(), b.begin() + 18);
        SError d = DecodeError(b);
        EXPECT_EQ(d.type, kErrGeneral) << c.what;
        EXPECT_EQ(d.id, kErrDamaged) << c.what;
    }
}

TEST(AccountRecord, StoredLengthsLargerThanTheirAreasCountAsTheAreaSize) {
    SUserDataBytes b = PlainRecord("bob", "pw");
    for (size_t off : {L::kNameLengthOffset, L::kExtraLengthOffset, L::kLoginLengthOffset,
                       L::kPasswordLengthOffset}) {
        // Both bytes at 0xFF make a stored length of 65535, far beyond any of the areas.
        b[off] = 0xFF;
        b[off + 1] = 0xFF;
    }
    SAccountRecord r = UAccountRecord::Decode(b);
    EXPECT_EQ(r.name.size(), 64u);
    EXPECT_EQ(r.extraText.size(), 64u);
    EXPECT_EQ(r.login.size(), 32u);
    EXPECT_EQ(r.password.size(), 32u);
    // The name now spans its whole area, the five letters and the padding behind them, so only its
    // start is compared.
    EXPECT_EQ(r.name.substr(0, 5), std::string("Plain"));
}

TEST(AccountRecord, BuildFromRequestCutsFieldsAndUndoesTheLoginComplement) {
    // The complement inverts every bit, so applying it twice gives the login back.
    // BuildFromRequest undoes it and then keeps 32 of the 40 letters.
    std::string login = UAccountRecord::ComplementLogin(std::string(40, 'a'));
    // Nine bytes, one more than an access set holds; the final 0xAA must be dropped.
    const uint8_t access[] = {0xFF, 0, 0, 0, 0, 0, 0, 0x01, 0xAA};
    SAccountRecord r = UAccountRecord::BuildFromRequest(std::string(70, 'n'), std::string(65, 'x'),
                                                        login, "secret", access);
    EXPECT_EQ(r.name, std::string(64, 'n'));
    EXPECT_EQ(r.extraText, std::string(64, 'x'));
    EXPECT_EQ(r.login, std::string(32, 'a'));
    EXPECT_EQ(r.access, (SAccessSet{0xFF, 0, 0, 0, 0, 0, 0, 0x01}));
    EXPECT_TRUE(r.passwordHashed);
    EXPECT_TRUE(UAccountRecord::PasswordMatches(r, "secret"));
    // Inverting 0x9D, 0x90, 0x9D gives 0x62, 0x6F, 0x62, which is "bob".
    EXPECT_EQ(UAccountRecord::ComplementLogin("\x9d\x90\x9d"), "bob");
}

TEST(Password, HashesUseTheConfiguredLimitsAndRefuseForeignStrings) {
    std::string h = UPassword::Hash("pw");
    EXPECT_TRUE(UPassword::IsAcceptableHash(h));
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=16384,t=3,p=1$", 0), 0u) << h;
    EXPECT_FALSE(UPassword::NeedsRehash(h));
    EXPECT_NE(UPassword::Hash("pw"), h);  // salted
    // A string that is no hash gives a plain false, not an error.
    EXPECT_FALSE(UPassword::Verify("garbage", "pw"));
    EXPECT_TRUE(UPassword::PlainEquals("", ""));
    EXPECT_FALSE(UPassword::PlainEquals("a", ""));
    std::string p = UPassword::RandomPassword(20);
    EXPECT_EQ(p.size(), 20u);
    // The password must not contain characters that are easily mistaken for one another. One
    // sample is drawn, so this can catch a bad alphabet but not prove a good one.
    EXPECT_EQ(p.find_first_of("0O1lI"), std::string::npos);
}
