// The pure parts of transfers: reference numbers, the handshake, the queue decision and the
// send window.
#include <gtest/gtest.h>

#include <vector>

#include "transfers/UTransferHandshake.h"
#include "transfers/UTransferPacing.h"
#include "transfers/UTransferRef.h"
#include "transfers/UUploadRules.h"

namespace {

TEST(TransferRef, CounterHalfCountsAndTheLowBitTellsTheDirection) {
    uint16_t counter = 0;
    // Make steps the counter first, so 0 gives 1, stored low byte first as 01 00. The other half
    // is 0x1234, also low byte first, with its lowest bit set for a download: 34 becomes 35.
    STransferRef a = UTransferRef::Make(counter, 0x1234, ETransferDirection::kDownload);
    STransferRef b = UTransferRef::Make(counter, 0x1234, ETransferDirection::kDownload);
    EXPECT_EQ(a, (STransferRef{0x35, 0x12, 0x01, 0x00}));
    EXPECT_EQ(b[2], 0x02);
    // For an upload the lowest bit is cleared instead, so FF becomes FE, and both directions draw
    // on the same counter, now at 3.
    STransferRef up = UTransferRef::Make(counter, 0x00FF, ETransferDirection::kUpload);
    EXPECT_EQ(up, (STransferRef{0xFE, 0x00, 0x03, 0x00}));
    EXPECT_FALSE(UTransferRef::IsDownload(up));
    counter = 65535;
    EXPECT_EQ(UTransferRef::NextCounter(counter), 1) << "never 0";
    // New is not given the first half as Make is, so many calls check that the direction bit holds
    // for whatever it uses.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(
            UTransferRef::IsDownload(UTransferRef::New(counter, ETransferDirection::kDownload)));
}

TEST(TransferHandshake, ReadsTheSixteenBytesAndRefusesOtherMagics) {
    STransferHandshake h;
    h.ref = {1, 2, 3, 4};
    // Four different bytes make a byte order that differs between Encode and Parse show up.
    h.size = 0x01020304;
    h.type = 2;
    auto bytes = UTransferHandshake::Encode(h);
    auto read = UTransferHandshake::Parse(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ref, h.ref);
    EXPECT_EQ(read->size, h.size);
    EXPECT_EQ(read->type, 2);
    // One byte short of the full sixteen is refused.
    EXPECT_FALSE(UTransferHandshake::Parse(std::span(bytes).first(15)));
    bytes[0] = 'X';
    EXPECT_FALSE(UTransferHandshake::Parse(bytes));
}

TEST(UploadRules, PartialNamesAndOnlyOurPartialFilesResume) {
    // The suffix is added once, and a name already ending in it stays. The bare suffix has nothing
    // before it and still gets one, "abc" is shorter than the suffix, and the match is
    // case-sensitive.
    struct {
        const char* name;
        const char* partial;
    } names[] = {
        {"photo.jpg", "photo.jpg.cpf"}, {"x.cpf", "x.cpf"},
        {".cpf", ".cpf.cpf"},           {"abc", "abc.cpf"},
        {"a.CPF", "a.CPF.cpf"},
    };
    for (const auto& n : names) EXPECT_EQ(UUploadRules::PartialName(n.name), n.partial) << n.name;
    struct {
        uint32_t type, creator;
        bool resumes;
    } codes[] = {
        {FourCharCode("CVft"), FourCharCode("CRVC"), true},
        {FourCharCode("CVft"), FourCharCode("ttxt"), false},  // the type alone is not enough
        {FourCharCode("TEXT"), FourCharCode("CRVC"), false},
        {FourCharCode("BINA"), FourCharCode("dosa"), false},
    };
    for (const auto& c : codes)
        EXPECT_EQ(UUploadRules::IsOurPartialFile({c.type, c.creator}), c.resumes)
            << std::hex << c.type << "/" << c.creator;
}

TEST(QueueDecision, TheStricterLimitDecides) {
    // Each row fits the larger of downloads - max + 1 and mine - perClient + 1, never below 0. In
    // the last row these are 5 - 2 + 1 = 4 and 3 - 1 + 1 = 3, so 4 wins.
    struct {
        uint32_t downloads, mine, max, perClient, excess;
    } cases[] = {
        {2, 0, 2, 10, 1},  // two recorded, limit 2: a third waits at 1
        {1, 1, 10, 1, 1},  // one of mine connected, per-client 1
        {1, 0, 10, 1, 0},  // mine is not connected yet: it starts
        {0, 0, 0, 10, 1},  // a maximum of 0 makes every download wait
        {5, 3, 2, 1, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTransferPacing::QueueExcess(c.downloads, c.mine, c.max, c.perClient), c.excess);
}

TEST(SendWindow, GrowsByOneHundredKiBTwicePerQuickChunkUpToTwoMiB) {
    UTransferPacing::SSendWindow w;
    std::vector<uint32_t> chunks;
    uint64_t left = 5u * 1024 * 1024;
    // The loop relies on chunks between 1 and `left`: a 0 would never end it, and a larger one
    // would wrap the unsigned count.
    while (left > 0) {
        uint32_t chunk = UTransferPacing::NextChunk(w, 1000, 0, true, left);
        chunks.push_back(chunk);
        left -= chunk;
    }
    // An assert, because the indexing below would otherwise read past the end of a shorter vector.
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], 200u * 1024);
    EXPECT_EQ(chunks[1], 400u * 1024);
    EXPECT_EQ(chunks[2], 600u * 1024);
    for (uint32_t c : chunks) EXPECT_LE(c, 2u * 1024 * 1024);
    // A queue longer than the window and more than one buffer makes no chunk.
    EXPECT_EQ(UTransferPacing::NextChunk(w, 1000, 3u * 1024 * 1024, false, 100), 0u);
    // Small folder items keep the window as it is.
    UTransferPacing::SSendWindow item;
    // The clock values match the growing run above, but with an item size of 5000 the whole item
    // goes out as one chunk and the window stays at its initial 100 KiB.
    EXPECT_EQ(UTransferPacing::NextChunk(item, 1000, 0, true, 5000, 5000), 5000u);
    EXPECT_EQ(item.window, 102400u);
}

}  // namespace
