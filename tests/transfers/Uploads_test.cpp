// End-to-end tests of uploads (completion, resume after a cut, name clashes, upload folders,
// silence, a full disk), folder downloads with their item dialogue, and the client
// information text that lists transfers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "accounts/UAccess.h"
#include "core/CMyApplication.h"
#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

// Starts a server and logs in an admin who issues the upload requests. The server is declared
// before the client, so it is running before the login and is destroyed after the client. Requests
// go over the admin's session, while file bytes go over separate connections that tests open with
// the reference number from a reply.
struct SUploading {
    CServerHarness server;
    std::unique_ptr<CTestClient> admin;
    // The folder is made in the body, once the server member exists, because Files() asks the
    // server for its root path.
    explicit SUploading(const CServerHarness::SOptions& options = {}) : server(options) {
        fs::create_directories(Uploads());
        admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin", "127.0.0.1");
    }
    fs::path Files() { return fs::path(server.Folder().Path()) / "Files"; }
    fs::path Uploads() { return Files() / "Uploads"; }
    // Sends only the request and returns the server's reply; no file data moves here. The size is
    // that of the whole flattened stream, not of the content alone. The options field is left out
    // when it is 0, so a plain upload has no such field, and 1 asks for a resume. With who null
    // the admin asks.
    std::optional<STestTransaction> Upload(const std::string& name, uint32_t size,
                                           uint32_t options = 0, CTestClient* who = nullptr) {
        STestFields fields;
        fields.Text(kFldFileName, name).Text(kFldFilePath, PathItems({"Uploads"}));
        fields.Int(kFldTransferSize, size);
        if (options) fields.Int(kFldFileTransferOptions, options);
        return (who ? *who : *admin).Call(kTxUploadFile, fields);
    }
};

// A missing reply and a reply without a reference both give an empty string, so tests that care
// check the reply first.
std::string RefOf(const std::optional<STestTransaction>& reply) {
    return reply ? reply->Text(kFldReferenceNumber).value_or("") : "";
}

TEST(Uploads, AnUploadIsWrittenAsPartialFileThenNamed) {
    SUploading s;
    const std::string content = Pattern(600 * 1024, 11);
    const std::string stream = Flatten("photo.jpg", content);
    auto reply = s.Upload("photo.jpg", static_cast<uint32_t>(stream.size()));
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    std::string ref = RefOf(reply);
    ASSERT_EQ(ref.size(), 4u);
    // Only the lowest bit of the first of the four bytes is looked at.
    EXPECT_EQ(ref[0] & 1, 0) << "an upload's reference is even";
    // The partial file is already there once the reply has come, before a transfer connection is
    // opened or a byte of content sent.
    EXPECT_TRUE(fs::exists(s.Uploads() / "photo.jpg.cpf"));
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), ref,
                                              static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
    transfer->SendBytes(stream);
    // The server works in a process of its own, so its log line is awaited before the folder is
    // examined; checking earlier would race with the final rename.
    EXPECT_TRUE(s.server.WaitForLog("Upload complete"));
    EXPECT_TRUE(transfer->WaitClosed());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 600 KiB.
    EXPECT_TRUE(ReadFile(s.Uploads() / "photo.jpg") == content);
    EXPECT_FALSE(fs::exists(s.Uploads() / "photo.jpg.cpf"));
}

TEST(Uploads, ACutUploadResumesWhereItStopped) {
    SUploading s;
    const std::string content = Pattern(400 * 1024, 12);
    const std::string stream = Flatten("x", content);
    auto first = s.Upload("x", static_cast<uint32_t>(stream.size()));
    {
        // The connection announces the full stream but sends only 100000 bytes. The end of this
        // block destroys the client, and that is the cut.
        auto cut = CTestClient::OpenTransfer(s.server.Port(), RefOf(first),
                                             static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
        cut->SendBytes(stream.substr(0, 100000));
    }
    ASSERT_TRUE(s.server.WaitForLog("Upload aborted"));
    // The size is read only after the abort is logged, because until then the server may still be
    // writing received bytes.
    const uint64_t held = fs::file_size(s.Uploads() / "x.cpf");
    // The flattened stream starts with header bytes that are not file content, so the partial file
    // holds 100000 minus that overhead. The overhead is found as the stream's length less the
    // content's.
    EXPECT_EQ(held, 100000u - (stream.size() - content.size()));

    // A resume asks with size 0 and option 1; the length of what remains is given when the
    // transfer connection opens.
    auto resumed = s.Upload("x", 0, 1);
    ASSERT_TRUE(resumed && resumed->errorCode == 0) << CTestClient::ErrorText(resumed);
    // The reply tells the client the offset from which to continue, which must equal the size of
    // the partial file on disk.
    EXPECT_EQ(resumed->Text(kFldFileResumeData), ResumeData(static_cast<uint32_t>(held)));
    // The second stream is a complete flattened file with a header of its own, but its data starts
    // at offset held. The server must append that data to the partial file, or the comparison with
    // the full content below fails.
    const std::string rest = Flatten("x", content.substr(held));
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(resumed),
                                              static_cast<uint32_t>(rest.size()), 0, "127.0.0.1");
    transfer->SendBytes(rest);
    ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
    EXPECT_TRUE(ReadFile(s.Uploads() / "x") == content);
}

TEST(Uploads, AnUploadNeverReplacesACompleteFile) {
    SUploading s;
    WriteFile(s.Uploads() / "exists.txt", "original");
    // The literal is split after \xD2 because a hex escape takes in every hex digit that follows,
    // and the e of exists.txt is one. The refusal comes in the reply, so no transfer is opened.
    EXPECT_EQ(CTestClient::ErrorText(s.Upload("exists.txt", 10)),
              "Cannot accept upload because there is already a file named \xD2"
              "exists.txt\xD3. Try "
              "choosing a different name.");
    // A file of the final name that appears during the upload is not replaced either.
    const std::string stream = Flatten("late.txt", "uploaded");
    auto reply = s.Upload("late.txt", static_cast<uint32_t>(stream.size()));
    // Written after the reply, so the name was still free when the request was checked. The clash
    // can only be noticed when the finished upload is to get its final name.
    WriteFile(s.Uploads() / "late.txt", "appeared");
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply),
                                              static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
    transfer->SendBytes(stream);
    // The upload counts as complete even though the final name is taken; the received data then
    // stays under the .cpf name, as the last check shows.
    ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
    EXPECT_TRUE(transfer->WaitClosed());
    EXPECT_EQ(ReadFile(s.Uploads() / "exists.txt"), "original");
    EXPECT_EQ(ReadFile(s.Uploads() / "late.txt"), "appeared");
    EXPECT_EQ(ReadFile(s.Uploads() / "late.txt.cpf"), "uploaded");
}

TEST(Uploads, RefusalsNameTheRule) {
    SUploading s;
    // This account has the upload right and no other, so its uploads are held to the upload
    // folders, unlike the admin's.
    s.server.AddAccount("up", "pw", "Uploader", {accUploadFiles});
    fs::create_directories(s.Files() / "Incoming");
    fs::create_directories(s.Files() / "My Drop Box");
    auto up = CTestClient::LoginAs(s.server.Port(), "up", "pw", "up");
    auto guest = CTestClient::LoginAs(s.server.Port(), "guest", "", "guest");
    // Tries one upload and returns the error text, which is "(no error)" when the server accepts.
    // No transfer is opened, so only the checks made at request time are exercised.
    auto into = [&](CTestClient& who, const std::string& folder, const std::string& name,
                    uint32_t options = 0) {
        STestFields f;
        f.Text(kFldFileName, name)
            .Text(kFldFilePath, PathItems({folder}))
            .Int(kFldTransferSize, 10);
        if (options) f.Int(kFldFileTransferOptions, options);
        return CTestClient::ErrorText(who.Call(kTxUploadFile, f));
    };
    EXPECT_EQ(into(*guest, "Uploads", "a"), "You are not allowed to upload files.");
    // Incoming exists, so it is the folder's name that causes the refusal. The drop box in the
    // next check is accepted for the same account. The literal is split because the letter a would
    // be read as part of the hex escape.
    EXPECT_EQ(into(*up, "Incoming", "a"),
              "Cannot accept upload of the file \xD2"
              "a\xD3 because you are only allowed to upload "
              "to the \xD2Uploads\xD3 folder.");
    EXPECT_EQ(into(*up, "My Drop Box", "a"), "(no error)");
    // The extension is in capitals, so the shortcut rule has to ignore case.
    EXPECT_EQ(
        into(*up, "Uploads", "b.LNK"),
        "No no, you can't upload shortcuts, that would be bad for security now wouldn't it? :)");
    // Nowhere is not an upload folder either, yet the answer is that it could not be found: a
    // missing folder is reported ahead of the rule about allowed folders.
    EXPECT_EQ(into(*up, "Nowhere", "a"),
              "Cannot accept upload of the file \xD2"
              "a\xD3 because the specified folder could not "
              "be found.");
    // Option 1 asks for a resume, but no partial file of that name was ever started. No split is
    // needed here, since n is not a hex digit.
    EXPECT_EQ(into(*up, "Uploads", "never", 1),
              "Cannot resume upload of the file \xD2never\xD3 because it does not exist.");
}

TEST(Uploads, AnUploadSilentFor120SecondsIsAbortedAndStaysResumable) {
    SUploading s;
    const std::string stream = Flatten("slow.txt", Pattern(5000, 13));
    auto reply = s.Upload("slow.txt", static_cast<uint32_t>(stream.size()));
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply),
                                              static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
    transfer->SendBytes(stream.substr(0, 1000));
    // The clock may move only once the server has taken up the connection; otherwise the jump
    // would not fall within the transfer's silence.
    ASSERT_TRUE(s.server.WaitForLog("Upload connection established"));
    // Moves the server's clock by 121 seconds, one past the limit of 120, so the test need not
    // wait that long.
    MoveClock(s.server, *s.admin, 121);
    EXPECT_TRUE(transfer->WaitClosed());
    EXPECT_TRUE(s.server.WaitForLog("Upload aborted"));
    EXPECT_TRUE(fs::exists(s.Uploads() / "slow.txt.cpf"));
    // The abort leaves the partial file in place, and a resume request for it is accepted.
    auto resumed = s.Upload("slow.txt", 0, 1);
    EXPECT_TRUE(resumed && resumed->errorCode == 0) << CTestClient::ErrorText(resumed);
}

// The server child mounts a 1 MiB tmpfs on Files/Uploads (a private mount namespace), so an
// upload can fill the disk without touching the machine's.
TEST(Uploads, AFullDiskEndsTheUploadAndTheServerGoesOn) {
    CServerHarness::SOptions options;
    // The mount point must exist before the started hook mounts on it. The file f.txt lies outside
    // Uploads, so the tmpfs neither hides it nor takes its space.
    options.setup = [](CTempFolder& folder) {
        fs::create_directories(fs::path(folder.Path()) / "Files" / "Uploads");
        WriteFile(fs::path(folder.Path()) / "Files" / "f.txt", "still here");
    };
    options.started = [](CMyApplication& app) {
        std::string uploads = app.Folder() + "/Files/Uploads";
        // The order matters: first a mount namespace of its own, then private propagation for the
        // whole tree, so that the tmpfs does not spread back to the host, then the mount. The
        // marker is written only if all three succeed, and outside the tmpfs, where the test
        // process can see it.
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=1m") == 0)
            WriteFile(app.Folder() + "/tmpfs-mounted", "");
    };
    SUploading s(options);
    // Without the rights to unshare or mount there is no marker, and the test is skipped rather
    // than run against the real disk.
    if (!fs::exists(s.server.Folder() / "tmpfs-mounted"))
        GTEST_SKIP() << "no private mount namespace for a small tmpfs here";
    // Each of three uploads passes the space check alone (nothing is written yet when the
    // three are asked for); together they need more than the 1 MiB there is.
    const std::string stream = Flatten("huge.bin", Pattern(480000, 14));
    std::vector<std::string> refs;
    for (const char* name : {"huge1.bin", "huge2.bin", "huge3.bin"}) {
        auto reply = s.Upload(name, static_cast<uint32_t>(stream.size()));
        ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        refs.push_back(RefOf(reply));
    }
    std::unique_ptr<CTestClient> transfer;
    // The uploads run one after another. Two of them hold 960000 bytes of content, which fits into
    // the 1048576 of the tmpfs; the third would bring it to 1440000, so space runs out on the way.
    for (const std::string& ref : refs) {
        transfer = CTestClient::OpenTransfer(s.server.Port(), ref,
                                             static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
        transfer->SendBytes(stream);
        transfer->WaitClosed();
    }
    EXPECT_TRUE(transfer->WaitClosed());
    EXPECT_TRUE(s.server.WaitForLog("Upload aborted"));
    EXPECT_NE(ReadFile(s.server.Folder() / "Error Log.txt").find("4/101"), std::string::npos);
    // Everyone else is served.
    auto guest = CTestClient::LoginAs(s.server.Port(), "guest", "", "guest", "127.0.0.1");
    auto download = guest->Call(kTxDownloadFile, STestFields().Text(kFldFileName, "f.txt"));
    ASSERT_TRUE(download && download->errorCode == 0) << CTestClient::ErrorText(download);
    auto d = CTestClient::OpenTransfer(s.server.Port(), RefOf(download), 0, 0, "127.0.0.1");
    // The 10 bytes of "still here" come with 135 bytes of flattening around them for this
    // five-letter file name.
    EXPECT_EQ(Unflatten(d->ReadBytes(135 + 10)).data, "still here");
}

// pack/ holds sub/ with f.txt, and an alias to pack itself.
struct SPacked : SUploading {
    // The base class has started the server and logged in the admin by now, so the folders appear
    // under a running server. The file is written first because the link needs pack to exist.
    SPacked() {
        WriteFile(Files() / "pack" / "sub" / "f.txt", "file f");
        fs::create_directory_symlink(Files() / "pack", Files() / "pack" / "self.lnk");
        fs::create_directories(Files() / "empty");
    }
    std::optional<STestTransaction> Folder(const std::string& name) {
        return admin->Call(kTxDownloadFolder, STestFields().Text(kFldFileName, name));
    }
};

// Encodes one 16-bit command of the folder dialogue as the tests use it: 1 asks for the current
// file, 2 for the rest of it from an offset, and 3 for the next item's header.
std::string Action(uint16_t code) {
    std::string s;
    Put16(s, code);
    return s;
}

TEST(FolderDownloads, EachItemIsOfferedAndSentOnRequest) {
    SPacked s;
    auto reply = s.Folder("pack");
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    EXPECT_EQ(reply->Int(kFldFolderItemCount), 2) << "sub and f.txt; the alias to pack is left out";
    // The total counts file content only: 6 bytes for "file f", without headers or flattening.
    EXPECT_EQ(reply->Int(kFldTransferSize), 6);
    auto transfer = CTestClient::OpenTransfer(s.server.Port(), RefOf(reply), 0, 1, "127.0.0.1");
    transfer->SendBytes(Action(3));
    // The first two bytes give the length of what follows, 10 of the 12. Then come 1 for a folder,
    // 1 for the number of path parts, and the part itself as two zero bytes, a length of 3 and
    // "sub". The explicit 12 is needed because the literal contains zero bytes.
    std::string sub = std::string("\x00\x0A\x00\x01\x00\x01\x00\x00\x03sub", 12);
    EXPECT_EQ(transfer->ReadBytes(sub.size()), sub);
    transfer->SendBytes(Action(3));
    // The same layout for a file: length 18, type 0, two path parts, 20 bytes in all. The literal
    // is split before f.txt because f is a hex digit.
    std::string f = std::string(
        "\x00\x12\x00\x00\x00\x02\x00\x00\x03sub\x00\x00\x05"
        "f.txt",
        20);
    EXPECT_EQ(transfer->ReadBytes(f.size()), f);
    transfer->SendBytes(Action(1));
    // A requested file is preceded by its flattened size in four bytes, here 141.
    std::string size = transfer->ReadBytes(4);
    ASSERT_EQ(size.size(), 4u);
    EXPECT_EQ(Get32(size, 0), 135u + 6);
    EXPECT_EQ(Unflatten(transfer->ReadBytes(135 + 6)).data, "file f");
    transfer->SendBytes(Action(3));
    EXPECT_EQ(ReadToClose(*transfer), "") << "after the last item the server closes";
}

TEST(FolderDownloads, SkippingEveryFileSendsOnlyHeadersAndResumeSendsTheRest) {
    SPacked s;
    auto transfer =
        CTestClient::OpenTransfer(s.server.Port(), RefOf(s.Folder("pack")), 0, 1, "127.0.0.1");
    transfer->SendBytes(Action(3));
    EXPECT_EQ(transfer->ReadBytes(12).size(), 12u);
    transfer->SendBytes(Action(3));
    EXPECT_EQ(transfer->ReadBytes(20).size(), 20u);
    // Resume f.txt with 4 bytes held: action 2, the length of the resume data, the data.
    std::string resume = ResumeData(4);
    transfer->SendBytes(Action(2) + Action(static_cast<uint16_t>(resume.size())) + resume);
    // With 4 of the 6 bytes held, only " f" is left, so the announced size is 137, not 141.
    EXPECT_EQ(Get32(transfer->ReadBytes(4), 0), 135u + 2);
    EXPECT_EQ(Unflatten(transfer->ReadBytes(135 + 2)).data, " f");
    transfer->SendBytes(Action(3));
    EXPECT_EQ(ReadToClose(*transfer), "");

    auto skipper =
        CTestClient::OpenTransfer(s.server.Port(), RefOf(s.Folder("pack")), 0, 1, "127.0.0.1");
    // All three commands go out at once, so the server must work through them in order. The
    // answers are the two headers, 12 and 20 bytes, with no size or file data, and the third
    // command ends the connection.
    skipper->SendBytes(Action(3) + Action(3) + Action(3));
    EXPECT_EQ(ReadToClose(*skipper).size(), 12u + 20u);
}

TEST(FolderDownloads, AnEmptyFolderHasNothingToConnectFor) {
    SPacked s;
    auto reply = s.Folder("empty");
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    EXPECT_EQ(reply->Int(kFldTransferSize), 0);
    EXPECT_EQ(reply->Int(kFldFolderItemCount), 0);
    // Without a reference number the client has nothing to open a transfer with; the request
    // itself still succeeds.
    EXPECT_FALSE(reply->Text(kFldReferenceNumber));
    EXPECT_EQ(CTestClient::ErrorText(s.Folder("nothere")),
              "Cannot download because there is no folder named \xD2nothere\xD3.");
}

TEST(ClientInformation, ListsTheTargetsTransfers) {
    SUploading s;  // admin is the first client: user id 1
    WriteFile(s.Files() / "f.txt", Pattern(1000, 15));
    auto guest = CTestClient::LoginAs(s.server.Port(), "guest", "", "guest", "127.0.0.1");
    // The download is requested but its connection is never opened, so it stays listed at 0%.
    ASSERT_TRUE(guest->Call(kTxDownloadFile, STestFields().Text(kFldFileName, "f.txt")));
    // The guest logged in second and so has user id 2.
    auto info = s.admin->Call(kTxGetClientInfoText, STestFields().Int(kFldUserId, 2));
    ASSERT_TRUE(info && info->errorCode == 0) << CTestClient::ErrorText(info);
    std::string text = info->Text(kFldData).value_or("");
    EXPECT_NE(text.find("f.txt                 0%   1K\r"), std::string::npos) << text;
    // A section without transfers still has its heading, followed by "None."; lines end in a
    // carriage return alone.
    EXPECT_NE(text.find("------------ Uploads ------------\r\rNone.\r"), std::string::npos) << text;
}

}  // namespace
