// End-to-end tests of the limits a client meets when it asks for transfers: the per-client
// limit counts connected downloads only, and a folder reached through an alias is judged by
// where it lies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "persistence/UPreferences.h"
#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

struct SLimited {
    CServerHarness server;
    std::unique_ptr<CTestClient> guest;
    explicit SLimited(CServerHarness::SOptions options = {}) : server(std::move(options)) {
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

}  // namespace
