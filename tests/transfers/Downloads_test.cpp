// End-to-end tests of downloads over real sockets: the flattened and raw streams byte for
// byte, resume, the rules for transfer connections (same address, pending limits, a second
// connection), the queue with its position messages, the time-out, a file that shrinks.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "persistence/UPreferences.h"
#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

// A server with files in its shared tree and the guest logged in from 127.0.0.1.
struct SServed {
    // Declared before guest, so it is destroyed after it: the guest's connection closes while the
    // server still exists.
    CServerHarness server;
    std::unique_ptr<CTestClient> guest;
    explicit SServed(const CServerHarness::SOptions& options = {}) : server(options) {
        guest = CTestClient::LoginAs(server.Port(), "guest", "", "guest", "127.0.0.1");
    }
    fs::path Files() { return fs::path(server.Folder().Path()) / "Files"; }
    // Asks for a download as `who`, or as the guest when `who` is null. The extra fields come by
    // value, so a caller can use one set for several requests, and the file name is added after
    // them.
    std::optional<STestTransaction> Download(const std::string& name, STestFields extra = {},
                                             CTestClient* who = nullptr) {
        STestFields fields = std::move(extra);
        fields.Text(kFldFileName, name);
        return (who ? *who : *guest).Call(kTxDownloadFile, fields);
    }
};

// A missing reply or a reply without the field gives an empty string, so a test fails on its own
// check instead of reading an empty optional.
std::string RefOf(const std::optional<STestTransaction>& reply) {
    return reply ? reply->Text(kFldReferenceNumber).value_or("") : "";
}

TEST(Downloads, FlattenedStreamCarriesTheFileByteForByte) {
    SServed s;
    const std::string content = Pattern(700 * 1024);
    WriteFile(s.Files() / "notes.txt", content);
    auto reply = s.Download("notes.txt");
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    // The flattened stream adds 130 bytes plus the name's length to the data. "notes.txt" has 9
    // characters, so the total is 139 + 716800 = 716939.
    EXPECT_EQ(reply->Int(kFldTransferSize), int64_t{130 + 9 + 700 * 1024});
    // A download that starts at once is given no place in the queue.
    EXPECT_FALSE(reply->Int(kFldWaitingCount));
    std::string ref = RefOf(reply);
    ASSERT_EQ(ref.size(), 4u);
    EXPECT_EQ(ref[0] & 1, 1) << "a download's reference is odd";

    auto transfer = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
    std::string stream = transfer->ReadBytes(130 + 9 + content.size(), 10000);
    SFlat flat = Unflatten(stream);
    ASSERT_TRUE(flat.ok);
    EXPECT_EQ(flat.name, "notes.txt");
    EXPECT_EQ(flat.type, "TEXT");
    EXPECT_EQ(flat.creator, "ttxt");
    EXPECT_TRUE(flat.data == content);
    EXPECT_TRUE(s.server.WaitForLog("Download complete"));
    // The escapes are curly quotes in UTF-8, as the log has them; error replies carry the single
    // bytes D2 and D3 instead.
    EXPECT_TRUE(s.server.WaitForLog("Download \xE2\x80\x9Cnotes.txt\xE2\x80\x9D"));
    // The server logs the closed connection only once this end goes away, so the socket must be
    // dropped before the wait.
    transfer.reset();
    EXPECT_TRUE(s.server.WaitForLog("Download connection closed"));
}

TEST(Downloads, RawDownloadIsTheFileItselfAndLogsView) {
    SServed s;
    const std::string content = Pattern(300000, 2);
    WriteFile(s.Files() / "data.bin", content);
    // Option 2 asks for the raw stream: the size is the bare 300000 bytes, with no header or name
    // added.
    auto reply = s.Download("data.bin", STestFields().Int(kFldFileTransferOptions, 2));
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    EXPECT_EQ(reply->Int(kFldTransferSize), int64_t{300000});
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 0, "127.0.0.1");
    EXPECT_TRUE(transfer->ReadBytes(content.size(), 10000) == content);
    // The literal is split after the quote because a hex escape takes in every hex digit that
    // follows, and the "da" of "data" would be read as part of it.
    EXPECT_TRUE(
        s.server.WaitForLog("View \xE2\x80\x9C"
                            "data.bin\xE2\x80\x9D"));
}

TEST(Downloads, ResumedDownloadSendsOnlyTheMissingBytes) {
    SServed s;
    const std::string content = Pattern(5000, 3);
    WriteFile(s.Files() / "a.txt", content);
    // The first attempt is cut after a part of the stream.
    auto first = s.Download("a.txt");
    {
        // The 135 bytes are the header for "a.txt" (130 + 5), so this client has received exactly
        // 1000 bytes of the file. The scope's end closes the connection before the resume is asked
        // for.
        auto cut = CTestClient::OpenTransfer(s.server.Port(), RefOf(first), 0, 0, "127.0.0.1");
        ASSERT_EQ(cut->ReadBytes(135 + 1000).size(), 135u + 1000);
    }
    auto reply = s.Download("a.txt", STestFields().Text(kFldFileResumeData, ResumeData(1000)));
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    // A resumed stream carries the full header again and then the rest of the data: 135 + (5000 -
    // 1000).
    EXPECT_EQ(reply->Int(kFldTransferSize), int64_t{135 + 4000});
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 0, "127.0.0.1");
    SFlat flat = Unflatten(transfer->ReadBytes(135 + 4000));
    ASSERT_TRUE(flat.ok);
    EXPECT_TRUE(flat.data == content.substr(1000));
}

TEST(Downloads, RefusalsAndUnusableRequestsKeepNoRecord) {
    CServerHarness server;
    // The account has an empty set of privileges, so its refusal comes from the missing right and
    // not from the file, which exists and which the guest may name.
    server.AddAccount("nodl", "pw", "No downloads", {});
    WriteFile(fs::path(server.Folder().Path()) / "Files" / "Public Drop Box" / "secret.txt", "x");
    WriteFile(fs::path(server.Folder().Path()) / "Files" / "f.txt", "x");
    // Aliases that lead into a drop box, straight to its file or to one further in.
    const fs::path files = fs::path(server.Folder().Path()) / "Files";
    WriteFile(files / "Public Drop Box" / "inner" / "deep.txt", "x");
    // The links stand outside the drop box, so a check of the requested path alone would let them
    // through; the refusal has to follow from where the link leads. The second one shows that a
    // folder inside the drop box counts as well.
    fs::create_symlink(files / "Public Drop Box" / "secret.txt", files / "peek.lnk");
    fs::create_symlink(files / "Public Drop Box" / "inner" / "deep.txt", files / "deeper.lnk");
    auto guest = CTestClient::LoginAs(server.Port(), "guest", "", "guest");
    auto nodl = CTestClient::LoginAs(server.Port(), "nodl", "pw", "nodl");
    struct SCase {
        CTestClient* who;
        STestFields fields;
        std::string error;
    } cases[] = {
        {nodl.get(), STestFields().Text(kFldFileName, "f.txt"),
         "You are not allowed to download files."},
        {guest.get(), STestFields().Text(kFldFileName, "missing.txt"),
         "Cannot download because there is no file named \xD2missing.txt\xD3."},
        {guest.get(),
         STestFields()
             .Text(kFldFileName, "secret.txt")
             .Text(kFldFilePath, PathItems({"Public Drop Box"})),
         "Cannot download \xD2secret.txt\xD3 because it is in a drop box."},
        {guest.get(), STestFields().Text(kFldFileName, "peek.lnk"),
         "Cannot download \xD2peek.lnk\xD3 because it is in a drop box."},
        {guest.get(), STestFields().Text(kFldFileName, "deeper.lnk"),
         "Cannot download \xD2"
         "deeper.lnk\xD3 because it is in a drop box."},
        {guest.get(), STestFields().Text(kFldFileName, "f.txt").Text(kFldFileResumeData, "RFLT"),
         "Cannot download \xD2"
         "f.txt\xD3:"},
    };
    // Only the start of each answer is compared, as long as the expected text, because an entry
    // ending in a colon is followed by a reason that the test does not fix.
    for (SCase& c : cases) {
        auto reply = c.who->Call(kTxDownloadFile, c.fields);
        EXPECT_EQ(CTestClient::ErrorText(reply).substr(0, c.error.size()), c.error);
    }
    // The root itself is never a file to download.
    EXPECT_EQ(CTestClient::ErrorText(guest->Call(kTxDownloadFile, STestFields())).substr(0, 18),
              "Cannot download \xD2\xD3");
}

TEST(Downloads, FilesOfFourGiBOrMoreAreRefusedNotSentCorrupt) {
    SServed s;
    WriteFile(s.Files() / "huge.bin", "");
    // 4 << 30 is 4294967296, one more than a 32-bit size can hold. The operand is 64 bits wide
    // because the shift would overflow an int. The file must exist already, since resize_file
    // creates none.
    fs::resize_file(s.Files() / "huge.bin", uint64_t{4} << 30);  // sparse: no disk is used
    // Both forms are tried, flattened (0) and raw (2), as the limit holds for each.
    for (int options : {0, 2}) {
        auto reply = s.Download("huge.bin", STestFields().Int(kFldFileTransferOptions, options));
        EXPECT_EQ(CTestClient::ErrorText(reply).substr(0, 27), "Cannot download \xD2huge.bin\xD3:")
            << options;
    }
}

TEST(TransferConnections, OnlyTheRequestersAddressIsMatched) {
    SServed s;
    WriteFile(s.Files() / "f.txt", "hello");
    std::string ref = RefOf(s.Download("f.txt"));
    // The reference is right and only the address differs. This attempt comes first, so that the
    // owner's success below shows that a failed match does not use up the record.
    auto stranger = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.2");
    EXPECT_TRUE(stranger->WaitClosed());
    EXPECT_TRUE(WaitForLine(s.server, "127.0.0.2", "Transfer connection establish failed!"));
    // The record is still there for its own client.
    auto own = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
    // 140 is 130 for the header, 5 for "f.txt" and 5 for "hello".
    EXPECT_TRUE(Unflatten(own->ReadBytes(140)).data == "hello");
}

TEST(TransferConnections, UnknownReferencesAndWrongMagicsCostTheConnection) {
    SServed s;
    auto unknown = CTestClient::OpenTransfer(s.server.Port(), std::string("\x01\x02\x03\x04", 4), 0,
                                             0, "127.0.0.1");
    EXPECT_TRUE(unknown->WaitClosed());
    // The transfer port is the session port plus one. The 16 bytes are a handshake of full length,
    // so it is judged at once and fails by its first four bytes alone.
    CTestClient wrong(static_cast<uint16_t>(s.server.Port() + 1), "127.0.0.1");
    wrong.SendBytes("XVXF0123456789ab");
    EXPECT_TRUE(wrong.WaitClosed());
    // One line for the unknown reference and one for the wrong magic.
    EXPECT_EQ(CountLog(s.server, "Transfer connection establish failed!"), 2u);
}

TEST(TransferConnections, FailedHandshakesBanTheAddress) {
    SServed s;
    for (int i = 0; i < 11; ++i) {
        // The length is given because the reference holds zero bytes; without it the string would
        // end after the first byte.
        auto bad = CTestClient::OpenTransfer(s.server.Port(), std::string("\x03\x00\x01\x00", 4), 0,
                                             0, "127.0.0.3");
        EXPECT_TRUE(bad->WaitClosed());
    }
    EXPECT_TRUE(WaitForLine(s.server, "127.0.0.3", "Autobanned for flooding"));
    // The failures were all on the transfer port, yet the ban covers the session port too. The
    // address is one that nobody else in this test uses, so the guest is not touched.
    CTestClient control(s.server.Port(), "127.0.0.3");
    EXPECT_EQ(control.Handshake(), -1) << "banned addresses are closed at accept";
}

// A transfer connection that matches its client's pending transfer is no flood, however many
// come in a row: only failed handshakes count toward the ban.
TEST(TransferConnections, FifteenDownloadsInARowFromOneClientAreNoFlood) {
    SServed s;
    WriteFile(s.Files() / "f.txt", "hello");
    // Fifteen is more than the eleven failures that bring a ban in the test above, so matched
    // connections would show here if they were counted.
    for (int i = 0; i < 15; ++i) {
        const std::string ref = RefOf(s.Download("f.txt"));
        ASSERT_EQ(ref.size(), 4u) << "download " << i + 1;
        auto transfer = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
        EXPECT_TRUE(Unflatten(transfer->ReadBytes(140)).data == "hello") << "download " << i + 1;
    }
    EXPECT_EQ(CountLog(s.server, "Autobanned for flooding"), 0u);
    CTestClient again(s.server.Port(), "127.0.0.1");
    EXPECT_EQ(again.Handshake(), 0) << "the client's address was banned";
}

TEST(TransferConnections, HandshakesWaitThirtySecondsAndEightPerAddress) {
    SServed s;
    CTestClient partial(static_cast<uint16_t>(s.server.Port() + 1), "127.0.0.1");
    // A handshake has 16 bytes, and this one stops at 15, so the server can neither accept nor
    // refuse it yet. The literal is split to keep the digits out of the last hex escape.
    partial.SendBytes(
        std::string("CVXF\x01\x02\x03\x04"
                    "0123456",
                    15));
    std::vector<std::unique_ptr<CTestClient>> silent;
    // With the partial handshake these seven make eight waiting connections, the most one address
    // may have. The ninth has to be opened after them, as it is the newcomer that is closed.
    for (int i = 0; i < 7; ++i)
        silent.push_back(
            std::make_unique<CTestClient>(static_cast<uint16_t>(s.server.Port() + 1), "127.0.0.1"));
    CTestClient ninth(static_cast<uint16_t>(s.server.Port() + 1), "127.0.0.1");
    EXPECT_TRUE(ninth.WaitClosed()) << "a ninth waiting connection from one address";
    EXPECT_FALSE(partial.WaitClosed(300)) << "15 bytes of a handshake wait";
    // One second past the thirty. The check above has to come first, to show that the connection
    // was open until the clock moved.
    MoveClock(s.server, *s.guest, 31);
    EXPECT_TRUE(partial.WaitClosed());
    for (auto& c : silent) EXPECT_TRUE(c->WaitClosed());
    // Neither running out of time nor being over the limit counts as a failed handshake, so
    // neither leaves this line in the log.
    EXPECT_EQ(CountLog(s.server, "Transfer connection establish failed!"), 0u);
}

TEST(TransferConnections, ASecondConnectionTakesTheRecordOver) {
    SServed s;
    const std::string content = Pattern(3 * 1024 * 1024, 4);
    WriteFile(s.Files() / "big.bin", content);
    std::string ref = RefOf(s.Download("big.bin", STestFields().Int(kFldFileTransferOptions, 2)));
    auto first = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
    // Only 1000 of the 3145728 bytes are read here, so the first connection is in the middle of
    // its transfer when the second one presents the same reference.
    ASSERT_EQ(first->ReadBytes(1000).size(), 1000u);
    auto second = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
    EXPECT_TRUE(second->ReadBytes(content.size(), 10000) == content)
        << "the new connection gets the transfer from its start";
    EXPECT_TRUE(first->WaitClosed());
}

TEST(Downloads, WaitingDownloadsAreToldTheirPlace) {
    CServerHarness::SOptions options;
    options.prefs = [](SPreferences& prefs) {
        // With one download at a time for the whole server, the second and third requests have to
        // queue, although they come from other clients.
        prefs.maxDownloads = 1;
        prefs.maxDownloadsPerClient = 1;
    };
    SServed s(options);
    WriteFile(s.Files() / "one.bin", Pattern(3000, 5));
    WriteFile(s.Files() / "two.bin", Pattern(3000, 6));
    auto other = CTestClient::LoginAs(s.server.Port(), "guest", "", "other", "127.0.0.1");
    auto third = CTestClient::LoginAs(s.server.Port(), "guest", "", "third", "127.0.0.1");

    STestFields raw = STestFields().Int(kFldFileTransferOptions, 2);
    auto running = s.Download("one.bin", raw);
    ASSERT_FALSE(running->Int(kFldWaitingCount));
    auto held = CTestClient::OpenTransfer(s.server.Port(), RefOf(running), 0, 0, "127.0.0.1");
    // Reading all the bytes does not free the slot; the download counts as running while its
    // connection stays open. The places given to the next two requests depend on this.
    ASSERT_EQ(held->ReadBytes(3000).size(), 3000u);

    auto second = s.Download("two.bin", raw, other.get());
    // Places count from 1, and the running download is not among them.
    EXPECT_EQ(second->Int(kFldWaitingCount), 1);
    auto third1 = s.Download("two.bin", raw, third.get());
    EXPECT_EQ(third1->Int(kFldWaitingCount), 2);
    // Both connect while still waiting, so each can start as soon as its turn comes. Connecting
    // changes no place, and so brings no message.
    auto secondConn = CTestClient::OpenTransfer(s.server.Port(), RefOf(second), 0, 0, "127.0.0.1");
    auto thirdConn = CTestClient::OpenTransfer(s.server.Port(), RefOf(third1), 0, 0, "127.0.0.1");
    EXPECT_FALSE(other->Receives(kTxDownloadQueueUpdate, 300)) << "an unchanged place is not told";

    held.reset();  // the running download ends: the first waiting one starts
    auto start = other->WaitFor(kTxDownloadQueueUpdate);
    ASSERT_TRUE(start);
    // A place of 0 means that the download starts now. The reference tells the client which of its
    // downloads is meant.
    EXPECT_EQ(start->Int(kFldWaitingCount), 0);
    EXPECT_EQ(start->Text(kFldReferenceNumber), RefOf(second));
    EXPECT_EQ(secondConn->ReadBytes(3000).size(), 3000u);
    // The same event moves the third client from 2 to 1, and its own start follows only when the
    // second connection is closed.
    auto moved = third->WaitFor(kTxDownloadQueueUpdate);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Int(kFldWaitingCount), 1);
    secondConn.reset();
    auto go = third->WaitFor(kTxDownloadQueueUpdate);
    ASSERT_TRUE(go);
    EXPECT_EQ(go->Int(kFldWaitingCount), 0);
    EXPECT_EQ(thirdConn->ReadBytes(3000).size(), 3000u);
}

TEST(Downloads, ADownloadWhoseConnectionNeverComesEndsAfter500Seconds) {
    SServed s;
    WriteFile(s.Files() / "f.txt", "x");
    std::string ref = RefOf(s.Download("f.txt"));
    // The limit is tested from both sides: after 500 seconds the download is still kept, and one
    // second more ends it.
    MoveClock(s.server, *s.guest, 500);
    EXPECT_EQ(CountLog(s.server, "Download aborted (no response)"), 0u);
    MoveClock(s.server, *s.guest, 1);
    EXPECT_TRUE(s.server.WaitForLog("Download aborted (no response)"));
    // The record went with the time-out, so a reference that was good before is now refused.
    auto late = CTestClient::OpenTransfer(s.server.Port(), ref, 0, 0, "127.0.0.1");
    EXPECT_TRUE(late->WaitClosed());
}

TEST(Downloads, AFileThatShrinksEndsTheDownloadAsAborted) {
    SServed s;
    const std::string content = Pattern(8 * 1024 * 1024, 7);
    WriteFile(s.Files() / "shrinks.bin", content);
    auto reply = s.Download("shrinks.bin", STestFields().Int(kFldFileTransferOptions, 2));
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 0, "127.0.0.1");
    // Reading a little first makes sure that the transfer has begun. At 8 MiB most of the file is
    // still to be sent when it is cut to 200000 bytes.
    ASSERT_EQ(transfer->ReadBytes(100000).size(), 100000u);
    fs::resize_file(s.Files() / "shrinks.bin", 200000);
    std::string rest = ReadToClose(*transfer);
    // The exact count is left open, since the server may have read past the new end before the
    // file was cut. What holds is that fewer bytes come than were promised.
    EXPECT_LT(100000 + rest.size(), content.size()) << "the stream ends short, and closes";
    EXPECT_TRUE(s.server.WaitForLog("Download aborted"));
    // Everyone else goes on.
    EXPECT_TRUE(s.guest->Call(kTxGetUserNameList));
}

TEST(Downloads, APeerThatResetsMidTransferEndsOnlyItsDownload) {
    SServed s;
    WriteFile(s.Files() / "big.bin", Pattern(6 * 1024 * 1024, 9));
    auto reply = s.Download("big.bin", STestFields().Int(kFldFileTransferOptions, 2));
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 0, "127.0.0.1");
    ASSERT_EQ(transfer->ReadBytes(50000).size(), 50000u);
    // Linger switched on with zero seconds makes close drop the connection with a reset. It has to
    // be set before transfer.reset() closes the socket.
    linger reset{1, 0};  // close with a reset, not a goodbye
    ::setsockopt(transfer->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    transfer.reset();
    EXPECT_TRUE(s.server.WaitForLog("Download connection closed"));
    EXPECT_TRUE(s.guest->Call(kTxGetUserNameList)) << "the server lives on";
}

TEST(Downloads, TheBannerComesInOneBuffer) {
    CServerHarness::SOptions options;
    // Pattern gives the same bytes for the same size and seed, so the check at the end can build
    // the expected image again.
    options.setup = [](CTempFolder& folder) { WriteFile(folder / "banner.gif", Pattern(2000, 8)); };
    options.prefs = [](SPreferences& prefs) {
        prefs.options |= kOptionLocalBanner;
        prefs.bannerImageName = "banner.gif";
    };
    SServed s(options);
    auto reply = s.guest->Call(kTxDownloadBanner);
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    EXPECT_EQ(reply->Int(kFldTransferSize), 2000);
    // The fourth argument is 2 for the banner, where file downloads pass 0. The banner comes
    // without a header, so the size is that of the image.
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 2, "127.0.0.1");
    EXPECT_TRUE(transfer->ReadBytes(2000) == Pattern(2000, 8));
    EXPECT_TRUE(s.server.WaitForLog("Download banner complete"));
}

TEST(Downloads, NoBannerDataIsAnErrorReply) {
    SServed s;
    // ErrorText gives "(no error)" for a reply that succeeded, so this asks only that there is an
    // error and leaves its wording open.
    EXPECT_NE(CTestClient::ErrorText(s.guest->Call(kTxDownloadBanner)), "(no error)");
}

}  // namespace
