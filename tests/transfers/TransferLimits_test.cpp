// End-to-end tests of the limits a client meets when it asks for transfers: the per-client
// limit counts connected downloads only, at most four transfers wait for their connection, a
// folder's walk is shared while a download holds it, and a folder reached through an alias is
// judged by where it lies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "persistence/UPreferences.h"
#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

struct SLimited {
    CServerHarness server;
    std::unique_ptr<CTestClient> guest;
    explicit SLimited(const CServerHarness::SOptions& options = {}) : server(options) {
        guest = CTestClient::LoginAs(server.Port(), "guest", "", "guest", "127.0.0.1");
    }
    fs::path Files() { return fs::path(server.Folder().Path()) / "Files"; }
    std::optional<STestTransaction> Download(const std::string& name) {
        return guest->Call(kTxDownloadFile,
                           STestFields().Text(kFldFileName, name).Int(kFldFileTransferOptions, 2));
    }
    std::optional<STestTransaction> Folder(const std::string& name) {
        return guest->Call(kTxDownloadFolder, STestFields().Text(kFldFileName, name));
    }
};

std::string RefOf(const std::optional<STestTransaction>& reply) {
    return reply ? reply->Text(kFldReferenceNumber).value_or("") : "";
}

CServerHarness::SOptions OnePerClient() {
    CServerHarness::SOptions options;
    options.prefs = [](SPreferences& prefs) {
        prefs.maxDownloads = 10;
        prefs.maxDownloadsPerClient = 1;
    };
    return options;
}

// With one download a client, a download whose connection has not come yet takes no turn: a
// second one starts at once. Once the first is connected, a third waits.
TEST(TransferLimits, ThePerClientLimitCountsConnectedDownloadsOnly) {
    SLimited s(OnePerClient());
    WriteFile(s.Files() / "a.bin", Pattern(3000, 31));
    WriteFile(s.Files() / "b.bin", Pattern(3000, 32));
    auto first = s.Download("a.bin");
    ASSERT_TRUE(first && first->errorCode == 0) << CTestClient::ErrorText(first);
    EXPECT_FALSE(first->Int(kFldWaitingCount));
    auto second = s.Download("b.bin");
    ASSERT_TRUE(second && second->errorCode == 0) << CTestClient::ErrorText(second);
    EXPECT_FALSE(second->Int(kFldWaitingCount)) << "the first is not connected yet";

    auto connected = CTestClient::OpenTransfer(s.server.Port(), RefOf(first), 0, 0, "127.0.0.1");
    ASSERT_EQ(connected->ReadBytes(1000).size(), 1000u);  // connected and sending
    auto third = s.Download("b.bin");
    ASSERT_TRUE(third && third->errorCode == 0) << CTestClient::ErrorText(third);
    EXPECT_EQ(third->Int(kFldWaitingCount), 1);
}

TEST(TransferLimits, AFolderReachedThroughAnAliasIntoADropBoxIsRefused) {
    SLimited s;
    WriteFile(s.Files() / "Public Drop Box" / "inner" / "f.txt", "x");
    fs::create_directory_symlink(s.Files() / "Public Drop Box" / "inner", s.Files() / "in.lnk");
    EXPECT_EQ(CTestClient::ErrorText(s.Folder("in.lnk")),
              "Cannot download \xD2in.lnk\xD3 because you are not permitted to access drop "
              "boxes.");
}

// Requests that never connect cannot pile up: the fifth waiting transfer of a client is
// refused, whatever its kind, and one that connects makes room.
TEST(TransferLimits, AClientHasAtMostFourTransfersWaitingForTheirConnection) {
    SLimited s;
    WriteFile(s.Files() / "f.bin", Pattern(3000, 33));
    WriteFile(s.Files() / "pack" / "a.txt", "a");
    std::vector<std::string> refs;
    for (int i = 0; i < 3; ++i) {
        auto reply = s.Download("f.bin");
        ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        refs.push_back(RefOf(reply));
    }
    auto folder = s.Folder("pack");
    ASSERT_TRUE(folder && folder->errorCode == 0) << CTestClient::ErrorText(folder);
    EXPECT_EQ(CTestClient::ErrorText(s.Download("f.bin")),
              "Cannot download \xD2"
              "f.bin\xD3 because you have too many pending transfers.");
    EXPECT_EQ(CTestClient::ErrorText(s.Folder("pack")),
              "Cannot download \xD2pack\xD3 because you have too many pending transfers.");
    // Another client has its own allowance.
    auto other = CTestClient::LoginAs(s.server.Port(), "guest", "", "other", "127.0.0.1");
    EXPECT_EQ(CTestClient::ErrorText(
                  other->Call(kTxDownloadFile, STestFields().Text(kFldFileName, "f.bin"))),
              "(no error)");

    auto connected = CTestClient::OpenTransfer(s.server.Port(), refs[0], 0, 0, "127.0.0.1");
    ASSERT_EQ(connected->ReadBytes(3000).size(), 3000u);
    EXPECT_EQ(CTestClient::ErrorText(s.Download("f.bin")), "(no error)");
}

TEST(TransferLimits, TheWaitingTransfersOfAClientAreASetting) {
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        WriteFile(folder / "Settings.conf", "transfers.pending-per-client 1\n");
        WriteFile(fs::path(folder.Path()) / "Files" / "f.bin", "x");
    };
    SLimited s(options);
    EXPECT_EQ(CTestClient::ErrorText(s.Download("f.bin")), "(no error)");
    EXPECT_EQ(CTestClient::ErrorText(s.Download("f.bin")),
              "Cannot download \xD2"
              "f.bin\xD3 because you have too many pending transfers.");
}

// While a download holds a folder's walk, the folder asked for again is not walked again: the
// second download offers what the first does. Once no download holds it, it is walked afresh.
TEST(TransferLimits, AFolderWalkIsSharedWhileADownloadHoldsIt) {
    SLimited s;
    WriteFile(s.Files() / "pack" / "a.txt", "a");
    WriteFile(s.Files() / "pack" / "sub" / "b.txt", "bb");
    auto first = s.Folder("pack");
    ASSERT_TRUE(first && first->errorCode == 0) << CTestClient::ErrorText(first);
    EXPECT_EQ(first->Int(kFldFolderItemCount), 3);
    WriteFile(s.Files() / "pack" / "c.txt", "ccc");
    auto second = s.Folder("pack");
    ASSERT_TRUE(second && second->errorCode == 0) << CTestClient::ErrorText(second);
    EXPECT_EQ(second->Int(kFldFolderItemCount), 3) << "the walk the first download holds";
    EXPECT_NE(RefOf(first), RefOf(second));

    MoveClock(s.server, *s.guest, 501);  // both downloads time out unconnected
    ASSERT_TRUE(s.server.WaitForLog("Download aborted (no response)"));
    auto third = s.Folder("pack");
    ASSERT_TRUE(third && third->errorCode == 0) << CTestClient::ErrorText(third);
    EXPECT_EQ(third->Int(kFldFolderItemCount), 4);
    EXPECT_EQ(third->Int(kFldTransferSize), 6);
}

}  // namespace
