/*
 * Checks how raw address records, in the internet form and the name form, become a host, a port
 * and a flag for names. NameRecord lays out name-form bytes by hand; one table holds mostly
 * well-formed records, another holds malformed ones for which Parse must throw the same network
 * error. The last test covers the limits on text length, in parsing and in building.
 */
#include "net/SNetAddress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/SError.h"

namespace {

// A name-form record built byte by byte, so sizes and lengths can disagree.
std::vector<uint8_t> NameRecord(uint16_t port, const std::string& text, int sizeAdjust = 0,
                                int lengthByte = -1) {
    // Bytes 0-1 hold the family, 2-3 the port, 4 the text length, and the text starts at 5. Both
    // numbers are stored in host byte order. "host:5499" gives 5 + 9 = 14 bytes.
    std::vector<uint8_t> r(5 + text.size());
    uint16_t family = kAddressFamilyName;
    std::memcpy(r.data(), &family, 2);
    std::memcpy(r.data() + 2, &port, 2);
    r[4] = static_cast<uint8_t>(lengthByte >= 0 ? lengthByte : text.size());
    std::memcpy(r.data() + 5, text.data(), text.size());
    // Applied after the length byte is written, so the two can disagree: "h" with -1 becomes 6 - 1
    // = 5 bytes, while its length byte still says 1.
    const int size = static_cast<int>(r.size()) + sizeAdjust;
    r.resize(static_cast<size_t>(size));
    return r;
}

TEST(NetAddress, InternetRecordIsUsedAsGiven) {
    // The first octet sits in the highest byte, so 0x7F000001 reads as 127.0.0.1.
    SNetAddress a = SNetAddress::Make(5500, 0x7F000001);
    SResolvedTarget t = UNetAddress::Parse(&a, sizeof a);
    EXPECT_FALSE(t.isName);
    EXPECT_EQ(t.port, 5500);
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(a.AddressText(), "127.0.0.1");
    EXPECT_EQ(UNetAddress::FormatAddress(SNetAddress::Make(0, 0xC0A8FE01).address),
              "192.168.254.1");
}

TEST(NetAddress, NameForms) {
    struct SCase {
        uint16_t port;
        std::string text;
        bool isName;
        std::string host;
        uint16_t expectPort;
    } cases[] = {
        {0, "tracker.example.org:5499", true, "tracker.example.org", 5499},
        {0, "10.0.0.7:5499", false, "10.0.0.7", 5499},
        {5499, "tracker.example.org", true, "tracker.example.org", 5499},
        {5499, "tracker.example.org:1234", true, "tracker.example.org", 5499},  // port wins
        {80, "10.0.0.7", false, "10.0.0.7", 80},
        {0, "host:65535", true, "host", 65535},
        {0, "host:7:8", true, "host", 0},  // first colon: the port text "7:8" is invalid below
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> r = NameRecord(c.port, c.text);
        // An expected port of 0 marks a record that Parse must refuse; the other expectations of
        // such a row are not compared.
        if (c.expectPort == 0) {
            EXPECT_THROW(UNetAddress::Parse(r.data(), r.size()), SError);
            continue;
        }
        SResolvedTarget t = UNetAddress::Parse(r.data(), r.size());
        EXPECT_EQ(t.isName, c.isName);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.expectPort);
    }
}

TEST(NetAddress, InvalidRecordsRaiseHostNotFound) {
    std::vector<std::vector<uint8_t>> records = {
        NameRecord(0, "1.2.3.4"),          // dotted address, port 0, no colon
        NameRecord(0, "host"),             // name without a port
        NameRecord(0, "host:"),            // empty port
        NameRecord(0, "host:5a"),          // not decimal
        NameRecord(0, "host:65536"),       // too large
        NameRecord(0, "host:0"),           // no port
        NameRecord(0, ":5499"),            // no host
        NameRecord(5499, ""),              // no host
        NameRecord(0, "h", -1),            // 5 bytes: smaller than 6
        NameRecord(0, "host:5499", 0, 4),  // length byte cuts the port away
    };
    SNetAddress wrongFamily = SNetAddress::Make(1, 1);
    wrongFamily.family = 7;
    std::vector<uint8_t> w(12);
    std::memcpy(w.data(), &wrongFamily, 12);
    records.push_back(w);
    SNetAddress shortInternet = SNetAddress::Make(1, 1);
    // One byte short of the 12-byte record, with a valid family, so only the size can be at fault.
    std::vector<uint8_t> s(11);
    std::memcpy(s.data(), &shortInternet, 11);
    records.push_back(s);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            UNetAddress::Parse(records[i].data(), records[i].size());
            ADD_FAILURE() << "accepted";
        } catch (const SError& e) {
            EXPECT_EQ(e.type, kErrNetwork);
            EXPECT_EQ(e.id, kErrHostNotFound);
        }
    }
}

TEST(NetAddress, TextIsBoundedBySizeAndLength) {
    // A length byte claiming more than the record holds reads only what is there.
    std::vector<uint8_t> r = NameRecord(0, "host:5499", 0, 200);
    SResolvedTarget t = UNetAddress::Parse(r.data(), r.size());
    EXPECT_EQ(t.port, 5499);
    EXPECT_EQ(t.host, "host");
    // The length is a single byte, so 300 characters are cut to 255, and the record takes 5 + 255
    // = 260 bytes.
    SNameAddress made = SNameAddress::Make(std::string(300, 'a'), 1);
    EXPECT_EQ(made.length, 255);
    EXPECT_EQ(made.Size(), 260u);
}

}  // namespace
