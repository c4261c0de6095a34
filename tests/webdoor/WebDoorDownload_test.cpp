// Downloads over plain HTTP from the web door (GET /transfer with the Corvane-Transfer field):
// the answer's body is the transfer connection's stream, byte for byte, under the native
// transfer's rules (the asking address, a reference good for one transfer, the queue, resume
// records), over HTTP and HTTPS; bad fields and pages of other sites are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "persistence/UPreferences.h"
#include "transfers/TransferTestKit.h"
#include "webdoor/WebDoorTestKit.h"

using namespace web_test;
using namespace transfer_test;
namespace fs = std::filesystem;

namespace {

// The web door's server with the guest logged in natively from 127.0.0.1 (a browser's session
// would come over /session from the same address; the transfer rules are the same).
struct SServed {
    uint16_t web = 0;
    CServerHarness server;
    std::unique_ptr<CTestClient> guest;
    explicit SServed(int maxDownloads = 0, const std::string& settings = "")
        : server(Options(&web, maxDownloads, settings)) {
        EXPECT_TRUE(server.WaitForLog("Web door listening on"));
        guest = CTestClient::LoginAs(server.Port(), "guest", "", "guest", "127.0.0.1");
    }
    static CServerHarness::SOptions Options(uint16_t* web, int maxDownloads,
                                            const std::string& settings) {
        CServerHarness::SOptions o = SWebServed::Options(web, settings, "");
        if (maxDownloads > 0)
            o.prefs = [maxDownloads](SPreferences& prefs) {
                prefs.maxDownloads = static_cast<uint16_t>(maxDownloads);
                prefs.maxDownloadsPerClient = static_cast<uint16_t>(maxDownloads);
            };
        return o;
    }
    fs::path Files() { return fs::path(server.Folder().Path()) / "Files"; }
    // One request on a new connection, its answer.
    SHttp Get(const std::string& request) {
        int fd = Connect(web);
        SendAll(fd, request);
        std::string buffer;
        SHttp a = ReadAnswer(fd, buffer, request.rfind("HEAD", 0) == 0);
        ::close(fd);
        return a;
    }
    std::optional<STestTransaction> Download(const std::string& name, STestFields extra = {},
                                             CTestClient* who = nullptr) {
        extra.Text(kFldFileName, name);
        return (who ? *who : *guest).Call(kTxDownloadFile, extra);
    }
};

std::string RefOf(const std::optional<STestTransaction>& reply) {
    return reply ? reply->Text(kFldReferenceNumber).value_or("") : "";
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

// A download request on a new connection: its answer's head, and the body read so far.
struct SHttpDownload {
    int fd = -1;
    SHttp head;
    std::string body;
    SHttpDownload(uint16_t web, const std::string& fields, const char* source = "127.0.0.1") {
        fd = Connect(web, source);
        SendAll(fd, "GET /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
        head = ReadAnswer(fd, body, false);  // no Content-Length: the body stays in `body`
    }
    ~SHttpDownload() {
        if (fd >= 0) ::close(fd);
    }
    SHttpDownload(const SHttpDownload&) = delete;
    SHttpDownload& operator=(const SHttpDownload&) = delete;
    // Reads until the body holds n bytes (or the time-out, or the close).
    const std::string& Read(size_t n, int timeoutMs = 10000) {
        while (body.size() < n && ReadMore(fd, body, timeoutMs)) {
        }
        return body;
    }
    // True when the server closed with nothing more sent.
    bool ClosedEmpty() { return !ReadMore(fd, body, 10000) && body.empty(); }
};

std::string Field(const std::string& ref) { return "Corvane-Transfer: " + Hex(ref) + "\r\n"; }

TEST(WebDoorDownload, AFileComesAsTheBodyByteForByte) {
    struct SCase {
        bool raw;
        size_t size;
    };
    for (const SCase& c : {SCase{true, 3 * 1024 * 1024 + 17}, SCase{false, 700 * 1024}}) {
        SCOPED_TRACE(c.raw ? "raw" : "flattened");
        SServed s;
        const std::string content = Pattern(c.size, 9);
        WriteFile(s.Files() / "big.bin", content);
        STestFields options;
        if (c.raw) options.Int(kFldFileTransferOptions, 2);
        auto reply = s.Download("big.bin", options);
        ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        const size_t total = static_cast<size_t>(reply->Int(kFldTransferSize).value_or(0));

        SHttpDownload d(s.web, Field(RefOf(reply)));
        EXPECT_EQ(d.head.status, 200);
        EXPECT_EQ(d.head.Field("content-type"), "application/octet-stream");
        EXPECT_EQ(d.head.Field("cache-control"), "no-store");
        EXPECT_EQ(d.head.Field("connection"), "close");
        const std::string& body = d.Read(total);
        ASSERT_EQ(body.size(), total);
        if (c.raw) {
            EXPECT_TRUE(body == content);
        } else {
            SFlat flat = Unflatten(body);
            ASSERT_TRUE(flat.ok);
            EXPECT_EQ(flat.name, "big.bin");
            EXPECT_TRUE(flat.data == content);
        }
        EXPECT_TRUE(s.server.WaitForLog("Download complete"));
        ::close(d.fd);
        d.fd = -1;
        EXPECT_TRUE(s.server.WaitForLog("Download connection closed"));

        // The reference was good for that one transfer.
        SHttpDownload again(s.web, Field(RefOf(reply)));
        EXPECT_EQ(again.head.status, 200);
        EXPECT_TRUE(again.ClosedEmpty());
        EXPECT_TRUE(s.server.WaitForLog("Transfer connection establish failed!"));
    }
}

TEST(WebDoorDownload, OnlyTheAskingAddressWithItsReferenceGetsBytes) {
    SServed s;
    const std::string content = Pattern(200000, 3);
    WriteFile(s.Files() / "f.bin", content);
    const std::string ref =
        RefOf(s.Download("f.bin", STestFields().Int(kFldFileTransferOptions, 2)));
    ASSERT_EQ(ref.size(), 4u);

    SHttpDownload elsewhere(s.web, Field(ref), "127.0.0.2");
    EXPECT_TRUE(elsewhere.ClosedEmpty()) << "another address must not take the transfer";
    std::string guessed = ref;
    guessed[1] = static_cast<char>(guessed[1] ^ 0x5A);
    SHttpDownload wrong(s.web, Field(guessed));
    EXPECT_TRUE(wrong.ClosedEmpty());
    EXPECT_TRUE(Eventually(
        [&] { return CountLog(s.server, "Transfer connection establish failed!") == 2; }));

    SHttpDownload right(s.web, Field(ref));
    EXPECT_TRUE(right.Read(content.size()) == content);
}

TEST(WebDoorDownload, BadFieldsAndOtherSitesAreRefused) {
    SServed s;
    WriteFile(s.Files() / "f.bin", "x");
    std::string ref = RefOf(s.Download("f.bin"));
    std::string upload = ref;
    upload[0] = static_cast<char>(upload[0] & ~1);  // the upload bit
    struct SCase {
        std::string request;
        int status;
    };
    const std::string get = "GET /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const SCase cases[] = {
        {get + "Corvane-Transfer: \r\n\r\n", 400},
        {get + "Corvane-Transfer: 1234567\r\n\r\n", 400},
        {get + "Corvane-Transfer: 123456789\r\n\r\n", 400},
        {get + "Corvane-Transfer: 12345g79\r\n\r\n", 400},
        {get + "Corvane-Transfer: +1234567\r\n\r\n", 400},
        {get + Field(upload) + "\r\n", 400},
        {get + Field(ref) + Field(ref) + "\r\n", 400},
        {get + Field(ref) + "Origin: https://evil.example\r\n\r\n", 403},
        {"HEAD /transfer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Field(ref) + "\r\n", 405},
        {"GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Field(ref) + "\r\n", 426},
        {get + "\r\n", 426},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(s.Get(c.request).status, c.status);
    }
    EXPECT_TRUE(s.server.WaitForLog("download from another site's page"));
    // None of them used the reference up; the page's own origin (the Host it asked) may.
    SHttpDownload d(s.web, Field(ref) + "Origin: http://127.0.0.1\r\n");
    EXPECT_EQ(d.head.status, 200);
    EXPECT_EQ(d.Read(136).size(), 136u);
}

TEST(WebDoorDownload, AWaitingDownloadKeepsItsPlaceAndResumes) {
    SServed s(1);
    const std::string content = Pattern(5000, 4);
    WriteFile(s.Files() / "one.bin", Pattern(3000, 5));
    WriteFile(s.Files() / "a.txt", content);
    auto other = CTestClient::LoginAs(s.server.Port(), "guest", "", "other", "127.0.0.1");
    auto running = s.Download("one.bin", STestFields().Int(kFldFileTransferOptions, 2));
    auto held = CTestClient::OpenTransfer(s.server.Port(), RefOf(running), 0, 0, "127.0.0.1");
    ASSERT_EQ(held->ReadBytes(3000).size(), 3000u);

    // Resumed after its first 1000 bytes, and queued behind the running one.
    auto waiting =
        s.Download("a.txt", STestFields().Text(kFldFileResumeData, ResumeData(1000)), other.get());
    ASSERT_TRUE(waiting && waiting->errorCode == 0) << CTestClient::ErrorText(waiting);
    EXPECT_EQ(waiting->Int(kFldWaitingCount), 1);
    const size_t total = static_cast<size_t>(waiting->Int(kFldTransferSize).value_or(0));
    SHttpDownload d(s.web, Field(RefOf(waiting)));
    EXPECT_EQ(d.head.status, 200);
    EXPECT_FALSE(ReadMore(d.fd, d.body, 300)) << "no byte while it waits";

    held.reset();
    auto start = other->WaitFor(kTxDownloadQueueUpdate);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->Int(kFldWaitingCount), 0);
    SFlat flat = Unflatten(d.Read(total));
    ASSERT_TRUE(flat.ok);
    EXPECT_TRUE(flat.data == content.substr(1000));
}

// Over HTTPS the body is the same stream, read and encrypted instead of sent with sendfile
// (curl as the client).
TEST(WebDoorDownload, OverHttpsTheBodyIsTheSameStream) {
    if (std::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl missing";
    SServed s(0, "tls on\ntls.cert web.crt\ntls.key web.key\ntls.port " +
                     std::to_string(CServerHarness::FreePortPair()) + "\n");
    ASSERT_TRUE(s.server.WaitForLog("(HTTPS)"));
    const std::string content = Pattern(2 * 1024 * 1024 + 5, 8);
    WriteFile(s.Files() / "big.bin", content);
    const std::string ref =
        RefOf(s.Download("big.bin", STestFields().Int(kFldFileTransferOptions, 2)));
    const std::string folder = s.server.Folder().Path();
    // The body has no end until the client closes: curl is stopped once the size came.
    RunShell(s.server.Folder(), "cd " + folder + "; mkfifo body; curl -s -N --max-time 30 " +
                                    "--cacert web.crt -H 'Corvane-Transfer: " + Hex(ref) +
                                    "' -o body https://127.0.0.1:" + std::to_string(s.web) +
                                    "/transfer & c=$!; head -c " + std::to_string(content.size()) +
                                    " body > got.bin; kill $c; wait $c");
    EXPECT_TRUE(s.server.Folder().ReadFile("got.bin") == content);
    EXPECT_TRUE(s.server.WaitForLog("Download complete"));
}

}  // namespace
