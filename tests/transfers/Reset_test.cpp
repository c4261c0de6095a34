// A server reset (too many errors) drops every transfer with its connection and file, and
// the reference counter starts again; partial uploads stay on disk for a later resume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/CMyApplication.h"
#include "platform/UEventLoop.h"
#include "support/ProtocolNumbers.h"
#include "support/UMessageQueue.h"
#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMsgReset = 9002;  // only this test's handler receives it

// Lives in the server child only (set up by the `started` hook): a byte on the pipe resets.
class CResetTrigger final : public CEventWatcher {
public:
    CMyApplication* app = nullptr;
    int fd = -1;
    void HandleEvents(int, uint32_t) override {
        // The watch fires when the pipe turns readable; a read that yields no byte, at end of file
        // or on an error, asks for no reset.
        char byte;
        if (::read(fd, &byte, 1) != 1) return;
        // The reset goes through the message queue, so it is Deliver that calls Reset, with this
        // object as its context, and not the watcher's own callback.
        UMessageQueue::Post(kMsgReset, nullptr, 0, 0, &CResetTrigger::Deliver, this, nullptr);
    }

private:
    static void Deliver(void* context, void*, uint32_t, const uint8_t*, size_t) {
        static_cast<CResetTrigger*>(context)->app->Reset();
    }
};

// It needs static lifetime, since the event loop and the posted message both hold its address
// beyond the hook that fills it in.
CResetTrigger gTrigger;

TEST(TransferReset, DropsEveryTransferAndStartsTheCounterAgain) {
    // The pipe must exist before the harness starts the server child, which inherits the read end
    // while the test keeps the write end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    CServerHarness::SOptions options;
    options.setup = [](CTempFolder& folder) {
        // At 4 MiB the file is far longer than the 1000 bytes read below, so that download is
        // still unfinished when the reset comes.
        WriteFile(fs::path(folder.Path()) / "Files" / "big.bin", Pattern(4 << 20, 21));
        fs::create_directories(fs::path(folder.Path()) / "Files" / "Uploads");
    };
    options.started = [&](CMyApplication& app) {
        gTrigger.app = &app;
        gTrigger.fd = fds[0];
        UEventLoop::Watch(fds[0], kEventRead, &gTrigger);
    };
    CServerHarness server(options);
    auto admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin", "127.0.0.1");
    STestFields raw = STestFields().Text(kFldFileName, "big.bin").Int(kFldFileTransferOptions, 2);
    auto running = admin->Call(kTxDownloadFile, raw);
    auto waiting = admin->Call(kTxDownloadFile, raw);  // not connected yet
    // Flatten puts 138 bytes around this data (24 header, 16 and 82 for INFO, 16 for the DATA
    // header), so the stream has 10138 bytes.
    const std::string stream = Flatten("part.txt", Pattern(10000, 22));
    auto upload = admin->Call(kTxUploadFile, STestFields()
                                                 .Text(kFldFileName, "part.txt")
                                                 .Text(kFldFilePath, PathItems({"Uploads"}))
                                                 .Int(kFldTransferSize, stream.size()));
    ASSERT_TRUE(running && waiting && upload);
    auto download = CTestClient::OpenTransfer(server.Port(), *running->Text(kFldReferenceNumber), 0,
                                              0, "127.0.0.1");
    ASSERT_EQ(download->ReadBytes(1000).size(), 1000u);
    auto sending = CTestClient::OpenTransfer(server.Port(), *upload->Text(kFldReferenceNumber),
                                             static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
    // Of these 3000 bytes, 2862 belong to the data fork, which leaves the upload partial.
    sending->SendBytes(stream.substr(0, 3000));
    // Without this wait the reset could overtake the upload's handshake, and there would be no
    // established upload to drop.
    ASSERT_TRUE(server.WaitForLog("Upload connection established"));

    ASSERT_EQ(::write(fds[1], "r", 1), 1);
    ASSERT_TRUE(server.WaitForLog("SERVER RESET - too many errors"));
    EXPECT_TRUE(admin->WaitClosed());
    EXPECT_TRUE(download->WaitClosed());
    EXPECT_TRUE(sending->WaitClosed());
    EXPECT_TRUE(
        fs::exists(fs::path(server.Folder().Path()) / "Files" / "Uploads" / "part.txt.cpf"));

    auto again = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin", "127.0.0.1");
    auto late = CTestClient::OpenTransfer(server.Port(), *waiting->Text(kFldReferenceNumber), 0, 0,
                                          "127.0.0.1");
    EXPECT_TRUE(late->WaitClosed()) << "a record made before the reset is gone";
    // This has to be the first transfer request after the reset, because each accepted one moves
    // the counter on.
    auto fresh = again->Call(kTxDownloadFile, raw);
    ASSERT_TRUE(fresh && fresh->errorCode == 0);
    std::string ref = *fresh->Text(kFldReferenceNumber);
    // Bytes 2 and 3 hold the counter, low byte first, and it is stepped before use: from 1 the
    // first reference carries 2. The explicit length keeps the zero byte in the string.
    EXPECT_EQ(ref.substr(2), std::string("\x02\x00", 2)) << "the counter went back to 1";
    // Option 1 asks to resume.
    auto resumed = again->Call(kTxUploadFile, STestFields()
                                                  .Text(kFldFileName, "part.txt")
                                                  .Text(kFldFilePath, PathItems({"Uploads"}))
                                                  .Int(kFldFileTransferOptions, 1)
                                                  .Int(kFldTransferSize, 100));
    EXPECT_TRUE(resumed && resumed->errorCode == 0) << CTestClient::ErrorText(resumed);
}

}  // namespace
