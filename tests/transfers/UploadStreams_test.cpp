// End-to-end tests of what an upload's transfer connection may bring: a whole stream and a
// close at once, bytes beyond the announced stream, a handshake naming another size than the
// request, a second connection that takes the upload over (new and resumed), silence at the
// limit and one second past it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "transfers/TransferTestKit.h"

using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

struct SUploads {
    CServerHarness server;
    std::unique_ptr<CTestClient> admin;
    SUploads() {
        fs::create_directories(Uploads());
        admin = CTestClient::LoginAs(server.Port(), "admin", "adminpw", "admin", "127.0.0.1");
    }
    fs::path Uploads() { return fs::path(server.Folder().Path()) / "Files" / "Uploads"; }
    // The reference of an accepted upload request.
    std::string Upload(const std::string& name, uint32_t size, uint32_t options = 0,
                       std::string* resumeData = nullptr) {
        STestFields fields;
        fields.Text(kFldFileName, name).Text(kFldFilePath, PathItems({"Uploads"}));
        fields.Int(kFldTransferSize, size);
        if (options) fields.Int(kFldFileTransferOptions, options);
        auto reply = admin->Call(kTxUploadFile, fields);
        EXPECT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        if (resumeData && reply) *resumeData = reply->Text(kFldFileResumeData).value_or("");
        return reply ? reply->Text(kFldReferenceNumber).value_or("") : "";
    }
    std::unique_ptr<CTestClient> Connect(const std::string& ref, size_t size) {
        return CTestClient::OpenTransfer(server.Port(), ref, static_cast<uint32_t>(size), 0,
                                         "127.0.0.1");
    }
    // Waits (bounded) until the partial file holds at least `bytes`.
    bool PartialHolds(const std::string& partial, uint64_t bytes) {
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::file_size(Uploads() / partial, ec) >= bytes && !ec) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Whether the close is seen with the handshake or after the connection was matched, the bytes
// that came before it are read, and the upload completes.
TEST(UploadStreams, AStreamSentWholeAndClosedAtOnceCompletes) {
    for (bool withHandshake : {true, false}) {
        SCOPED_TRACE(withHandshake ? "with the handshake" : "after the handshake");
        SUploads s;
        const std::string content = Pattern(20000, 21);
        const std::string stream = Flatten("whole.bin", content);
        const std::string ref = s.Upload("whole.bin", static_cast<uint32_t>(stream.size()));
        {
            CTestClient transfer(static_cast<uint16_t>(s.server.Port() + 1), "127.0.0.1");
            const std::string handshake = CTestClient::TransferHandshake(ref, stream.size(), 0);
            if (withHandshake) {
                transfer.SendBytes(handshake + stream);
            } else {
                transfer.SendBytes(handshake);
                ASSERT_TRUE(s.server.WaitForLog("Upload connection established"));
                transfer.SendBytes(stream);
            }
        }  // closed at once
        ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
        EXPECT_TRUE(ReadFile(s.Uploads() / "whole.bin") == content);
        EXPECT_FALSE(fs::exists(s.Uploads() / "whole.bin.cpf"));
        EXPECT_EQ(CountLog(s.server, "Upload aborted"), 0u);
    }
}

TEST(UploadStreams, BytesAfterTheAnnouncedStreamNeverReachTheFile) {
    SUploads s;
    const std::string content = Pattern(5000, 22);
    const std::string stream = Flatten("tail.txt", content);
    const std::string ref = s.Upload("tail.txt", static_cast<uint32_t>(stream.size()));
    auto transfer = s.Connect(ref, stream.size());
    transfer->SendBytes(stream + "DATA and then some bytes that belong to nothing");
    ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
    EXPECT_TRUE(transfer->WaitClosed());
    EXPECT_TRUE(ReadFile(s.Uploads() / "tail.txt") == content);
    EXPECT_EQ(CountLog(s.server, "Upload aborted"), 0u);
}

// A new upload's handshake must name the size the request announced (the free-space check was
// made for that size), and nothing gets its final name unless the whole stream came: a
// handshake of too few bytes, even on a resumed upload whose size only the handshake gives,
// leaves the partial file as it was.
TEST(UploadStreams, AHandshakeSizeOtherThanTheAnnouncedOneEndsTheUpload) {
    const std::string content = Pattern(20000, 26);
    const std::string stream = Flatten("sized.bin", content);
    const uint32_t size = static_cast<uint32_t>(stream.size());
    struct {
        const char* name;
        bool resumed;
        uint32_t handshake;  // bytes, or (shortOfStream) how many fewer than the stream has
        bool shortOfStream;
    } rows[] = {
        {"more than announced", false, 12u << 20, false},
        {"nothing", false, 0, false},
        {"fewer than announced", false, 100, true},
        {"a resumed upload's nothing", true, 0, false},
        {"a resumed upload's cut stream", true, 100, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SUploads s;
        if (row.resumed) {
            // A cut first attempt leaves 5000 bytes of the file.
            const std::string ref = s.Upload("sized.bin", size);
            {
                auto cut = s.Connect(ref, size);
                cut->SendBytes(stream.substr(0, stream.size() - content.size() + 5000));
                ASSERT_TRUE(s.PartialHolds("sized.bin.cpf", 5000));
            }
            ASSERT_TRUE(s.server.WaitForLog("Upload aborted"));
        }
        const uint64_t held = row.resumed ? fs::file_size(s.Uploads() / "sized.bin.cpf") : 0;
        const std::string rest = Flatten("sized.bin", content.substr(held));
        const std::string ref = s.Upload("sized.bin", row.resumed ? 0 : size, row.resumed ? 1 : 0);
        const size_t aborts = CountLog(s.server, "Upload aborted");
        const size_t handshake = row.shortOfStream ? rest.size() - row.handshake : row.handshake;
        auto transfer = s.Connect(ref, handshake);
        transfer->SendBytes(rest);
        EXPECT_TRUE(transfer->WaitClosed());
        EXPECT_TRUE(s.server.WaitForLog("Upload aborted"));
        EXPECT_EQ(CountLog(s.server, "Upload aborted"), aborts + 1);
        EXPECT_EQ(CountLog(s.server, "Upload complete"), 0u);
        EXPECT_FALSE(fs::exists(s.Uploads() / "sized.bin"));
        ASSERT_TRUE(fs::exists(s.Uploads() / "sized.bin.cpf"));
        if (!row.resumed) {
            EXPECT_LE(fs::file_size(s.Uploads() / "sized.bin.cpf"), content.size());
        }
    }
}

// A second connection naming the upload's reference takes it over: the partial file is cut
// back to what it held when the upload was accepted, and the new stream ends it byte for byte.
TEST(UploadStreams, ASecondConnectionTakesTheUploadOverFromItsBeginning) {
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "a resumed upload" : "a new upload");
        SUploads s;
        const std::string content = Pattern(400 * 1024, resumed ? 23 : 24);
        uint64_t held = 0;
        if (resumed) {
            // A first attempt cut after part of its stream leaves a partial file to resume.
            const std::string stream = Flatten("over.bin", content);
            const std::string ref = s.Upload("over.bin", static_cast<uint32_t>(stream.size()));
            {
                auto cut = s.Connect(ref, stream.size());
                cut->SendBytes(stream.substr(0, 150000));
                ASSERT_TRUE(
                    s.PartialHolds("over.bin.cpf", 150000 - (stream.size() - content.size())));
            }
            ASSERT_TRUE(s.server.WaitForLog("Upload aborted"));
            held = fs::file_size(s.Uploads() / "over.bin.cpf");
        }
        std::string resumeData;
        const std::string rest = Flatten("over.bin", content.substr(held));
        const std::string ref =
            s.Upload("over.bin", resumed ? 0 : static_cast<uint32_t>(rest.size()), resumed ? 1 : 0,
                     &resumeData);
        if (resumed) {
            EXPECT_EQ(resumeData, ResumeData(static_cast<uint32_t>(held)));
        }

        auto first = s.Connect(ref, rest.size());
        first->SendBytes(rest.substr(0, 100000));
        ASSERT_TRUE(s.PartialHolds("over.bin.cpf",
                                   held + 100000 - (rest.size() - (content.size() - held))));
        auto second = s.Connect(ref, rest.size());
        EXPECT_TRUE(first->WaitClosed()) << "the first connection is closed";
        second->SendBytes(rest);
        ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
        EXPECT_TRUE(ReadFile(s.Uploads() / "over.bin") == content);
        EXPECT_FALSE(fs::exists(s.Uploads() / "over.bin.cpf"));
    }
}

// Silence is counted in whole seconds: 120 of them are allowed, the 121st ends the upload.
TEST(UploadStreams, AnUploadSilentFor120SecondsLivesAndFor121Ends) {
    for (uint32_t silence : {120u, 121u}) {
        SCOPED_TRACE(silence);
        SUploads s;
        const std::string stream = Flatten("quiet.txt", Pattern(5000, 25));
        const std::string ref = s.Upload("quiet.txt", static_cast<uint32_t>(stream.size()));
        auto transfer = s.Connect(ref, stream.size());
        transfer->SendBytes(stream.substr(0, 1000));
        ASSERT_TRUE(s.PartialHolds("quiet.txt.cpf", 1));
        MoveClock(s.server, *s.admin, silence);
        if (silence == 120) {
            EXPECT_FALSE(transfer->WaitClosed(300));
            transfer->SendBytes(stream.substr(1000));
            EXPECT_TRUE(s.server.WaitForLog("Upload complete"));
            EXPECT_EQ(CountLog(s.server, "Upload aborted"), 0u);
        } else {
            EXPECT_TRUE(transfer->WaitClosed());
            EXPECT_TRUE(s.server.WaitForLog("Upload aborted"));
            EXPECT_EQ(CountLog(s.server, "Upload complete"), 0u);
        }
    }
}

}  // namespace
