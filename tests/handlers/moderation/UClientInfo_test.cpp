/*
 * Pins down, character for character, the text a moderator sees about a client and the rules
 * behind it. UClientInfo::Text joins the identity lines with a downloads and an uploads section,
 * Section lays out one list of transfers, and PercentDone gives the figure for a single transfer.
 * The tests call these directly on hand-made transfers, with no server running. Whole texts are
 * compared against the two constants below, and the section and percent rules are checked on their
 * own with small tables.
 */
#include "handlers/moderation/UClientInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHead =
    "Nickname:   bob\r"
    "Name:       Bob Builder\r"
    "Account:    bob\r"
    "Address:    10.0.0.1\r"
    "\r"
    "----------- Downloads -----------\r"
    "\r";
// The leading \r is the blank line after the last download line or "None.", which carries its own
// \r already.
const std::string kUploadsHead = "\r------------ Uploads ------------\r\r";

TEST(ClientInfo, TargetWithoutTransfersReadsNoneTwice) {
    const std::string text = UClientInfo::Text("bob", "Bob Builder", "bob", "10.0.0.1", {});
    EXPECT_EQ(text, kHead + "None.\r" + kUploadsHead + "None.\r");
}

TEST(ClientInfo, RunningAndQueuedDownloadsWithNoUploads) {
    SClientTransfers transfers;
    transfers.downloads.push_back({"report.txt", 1000, 500, true});
    transfers.downloads.push_back({"queued.bin", 2621440, 0, false});
    const std::string text = UClientInfo::Text("bob", "Bob Builder", "bob", "10.0.0.1", transfers);
    EXPECT_EQ(text, kHead +
                        "report.txt            50%  <1K\r"
                        "queued.bin            0%   2.4M\r" +
                        kUploadsHead + "None.\r");
}

// 5000 bytes are 4.88 K and read as 4K: the size is cut, not rounded.
TEST(ClientInfo, UploadsSectionUsesBytesReceived) {
    SClientTransfers transfers;
    transfers.uploads.push_back({"up.sit", 5000, 2500, true});
    const std::string text = UClientInfo::Text("", "", "", "192.168.1.20", transfers);
    EXPECT_EQ(text,
              "Nickname:   \rName:       \rAccount:    \rAddress:    192.168.1.20\r\r"
              "----------- Downloads -----------\r\rNone.\r" +
                  kUploadsHead + "up.sit                50%  4K\r");
}

// Names are cut to 21 characters and padded to 22. A size from 1 to 1023 bytes reads "<1K", but an
// empty file reads "0K".
TEST(ClientInfo, LineLayoutCutsNamesAndShowsSizeTexts) {
    struct {
        SClientTransfer transfer;
        const char* line;
    } cases[] = {
        {{"a-name-longer-than-twenty-one", 1048576, 1048576, true},
         "a-name-longer-than-tw 100% 1M\r"},
        {{"x", 12, 6, true}, "x                     50%  <1K\r"},
        {{"empty", 0, 0, true}, "empty                 0%   0K\r"},
        {{"big", 2621440, 26214, true}, "big                   1%   2.4M\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UClientInfo::Section({c.transfer}), c.line) << c.transfer.name;
    }
}

// The expected values fit dividing by size / 100 in whole numbers: 149 of 150 gives 149 / 1,
// capped to 100, and 99 of 199 gives 99. Sizes below 100 cannot go that way, since size / 100 is
// 0; a transfer that is not connected counts as 0.
TEST(ClientInfo, PercentDoneRoundsDownAndCaps) {
    struct {
        uint64_t size, done;
        bool connected;
        uint32_t percent;
    } cases[] = {
        {1000, 500, true, 50},   {1000, 509, true, 50},
        {1000, 1000, true, 100}, {1000, 5000, true, 100},
        {1000, 500, false, 0},   {150, 149, true, 100},
        {199, 99, true, 99},     {50, 25, true, 50},
        {0, 0, true, 0},         {4000000000ull, 2000000000ull, true, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UClientInfo::PercentDone({"f", c.size, c.done, c.connected}), c.percent)
            << c.size << " " << c.done;
    }
}

TEST(ClientInfo, SectionStopsBeforeFortyBytesOfRoomAndTextIsCapped) {
    SClientTransfers transfers;
    for (int i = 0; i < 30; ++i) {
        transfers.downloads.push_back({"file" + std::to_string(i), 1048576, 0, false});
        transfers.uploads.push_back({"file" + std::to_string(i), 1048576, 0, false});
    }
    // Each line is 30 bytes: 16 fit before fewer than 40 of the 511 remain.
    const std::string section = UClientInfo::Section(transfers.downloads);
    EXPECT_EQ(section.size(), 16u * 30u);
    EXPECT_EQ(section.substr(0, 30), "file0                 0%   1M\r");
    EXPECT_EQ(section.substr(15 * 30), "file15                0%   1M\r");

    const std::string text = UClientInfo::Text("bob", "Bob Builder", "bob", "10.0.0.1", transfers);
    // The downloads must survive whole, so the cap may only take from the end of the text.
    EXPECT_EQ(text.size(), UClientInfo::kTextMax);
    EXPECT_EQ(text.substr(0, kHead.size() + section.size()), kHead + section);
}

}  // namespace
