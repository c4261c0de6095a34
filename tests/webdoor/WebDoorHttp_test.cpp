// The web door's HTTP side against the real server: files with their fields, 304 and gzip,
// the short errors, keep-alive and HTTP/1.0, and every hostile head ending only its own
// connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "transfers/TransferTestKit.h"
#include "webdoor/WebDoorTestKit.h"

using namespace web_test;
using namespace transfer_test;

namespace {

TEST(WebDoorHttp, TheIndexPageAndItsFields) {
    SWebServed s;
    SHttp index = s.Get("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, kIndexPage);
    EXPECT_EQ(index.Field("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(index.Field("content-length"), std::to_string(kIndexPage.size()));
    EXPECT_EQ(index.Field("cache-control"), "no-cache");
    EXPECT_EQ(index.Field("vary"), "Accept-Encoding");
    const std::string etag = index.Field("etag");
    ASSERT_FALSE(etag.empty());

    SHttp again =
        s.Get("GET /index.html HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag + "\r\n\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());

    SHttp packed = s.Get("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: deflate, gzip\r\n\r\n");
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(packed.Field("content-encoding"), "gzip");
    EXPECT_EQ(packed.body, kIndexGzip);
    EXPECT_NE(packed.Field("etag"), etag);
    SHttp refused = s.Get("GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip;q=0\r\n\r\n");
    EXPECT_EQ(refused.body, kIndexPage);

    SHttp head = s.Get("HEAD /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Field("content-length"), "6");
    EXPECT_EQ(head.Field("cache-control"), "public, max-age=300");
    EXPECT_TRUE(head.body.empty());
}

// A .gz put beside a file the door keeps in memory is served from the next second on.
TEST(WebDoorHttp, AGzipAddedBesideAKeptFileIsServed) {
    SWebServed s;
    const std::string ask = "GET /app.js HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
    EXPECT_EQ(s.Get(ask).body, "let x;");
    s.server.Folder().WriteFile("site/app.js.gz", "\x1f\x8b packed");
    s.server.Clock().AdvanceSeconds(1);
    SHttp packed = s.Get(ask);
    EXPECT_EQ(packed.Field("content-encoding"), "gzip");
    EXPECT_EQ(packed.body, "\x1f\x8b packed");
}

TEST(WebDoorHttp, ShortAnswersForWhatIsNotServed) {
    SWebServed s;
    struct SCase {
        std::string request;
        int status;
    };
    const SCase cases[] = {
        {"GET /missing.js HTTP/1.1\r\n\r\n", 404},
        {"GET /../secret.txt HTTP/1.1\r\n\r\n", 404},
        {"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", 404},
        {"GET /..%2fsecret.txt HTTP/1.1\r\n\r\n", 404},
        {"GET http://x/../secret.txt HTTP/1.1\r\n\r\n", 404},
        {"GET /leak.txt HTTP/1.1\r\n\r\n", 404},  // a link that leads out
        {"GET /a%00.html HTTP/1.1\r\n\r\n", 404},
        {"GET /.hidden HTTP/1.1\r\n\r\n", 404},
        {"GET /img HTTP/1.1\r\n\r\n", 404},  // a folder: no listing
        {"POST / HTTP/1.1\r\n\r\n", 405},
        {"GET /session HTTP/1.1\r\n\r\n", 426},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"GET / HTTP/1.1\r\nX: a\rSet-Cookie: b\r\n\r\n", 400},
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
    };
    for (const SCase& c : cases) {
        SHttp got = s.Get(c.request);
        EXPECT_EQ(got.status, c.status) << c.request.substr(0, 60);
        if (c.status == 405) {
            EXPECT_EQ(got.Field("allow"), "GET, HEAD");
        }
        EXPECT_EQ(got.body.find("server secret"), std::string::npos);
    }
    // None of it touched anybody else: the page is still served.
    EXPECT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST(WebDoorHttp, KeepAliveAndHttp10) {
    SWebServed s;
    int fd = Connect(s.web);
    ASSERT_GE(fd, 0);
    // Two requests sent at once on one connection are answered in order.
    SendAll(fd, "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string buffer;
    SHttp first = ReadAnswer(fd, buffer, false);
    SHttp second = ReadAnswer(fd, buffer, false);
    EXPECT_EQ(first.body, "let x;");
    EXPECT_EQ(second.body, kIndexPage);
    EXPECT_FALSE(PeerClosed(fd, 200));
    ::close(fd);

    // HTTP/1.0 closes after the answer unless asked to keep the connection.
    fd = Connect(s.web);
    SendAll(fd, "GET /app.js HTTP/1.0\r\n\r\n");
    SHttp old = ReadAnswer(fd, buffer = "", false);
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.line.substr(0, 8), "HTTP/1.0");
    EXPECT_EQ(old.Field("connection"), "close");
    EXPECT_TRUE(PeerClosed(fd, 5000));
    ::close(fd);
}

TEST(WebDoorHttp, ASlowHeadIsClosedAfterTenSeconds) {
    SWebServed s;
    int slow = Connect(s.web);
    SendAll(slow, "GET / HTTP/1.1\r\nX-Slow: ");  // and never more
    int idle = Connect(s.web);
    ASSERT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    s.server.Clock().AdvanceSeconds(11);
    EXPECT_TRUE(PeerClosed(slow, 5000));
    // The idle one (no byte yet) has 15 s.
    EXPECT_FALSE(PeerClosed(idle, 1500));
    s.server.Clock().AdvanceSeconds(5);
    EXPECT_TRUE(PeerClosed(idle, 5000));
    ::close(slow);
    ::close(idle);
    EXPECT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 200);
}

TEST(WebDoorHttp, MetricsOnlyForListedAddresses) {
    SWebServed s;
    auto native = CTestClient::LoginAs(s.server.Port(), "guest", "", "native", "127.0.0.1");
    SHttp metrics = s.Get("GET /metrics HTTP/1.1\r\n\r\n");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.Field("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line :
         {"# TYPE corvane_clients_connected gauge\ncorvane_clients_connected 1\n",
          "# TYPE corvane_connections_total counter\n", "# HELP corvane_downloads_active ",
          "corvane_web_connections 1\n", "# TYPE corvane_web_requests_total counter\n"})
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    EXPECT_EQ(s.Get("GET /metrics HTTP/1.1\r\n\r\n", "127.0.0.2").status, 404);
}

// A metric's value in /metrics text ("" when the line is missing).
std::string MetricValue(const std::string& text, const std::string& name) {
    const std::string key = "\n" + name + " ";
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t from = at + key.size();
    return text.substr(from, text.find('\n', from) - from);
}

// The transfer figures after real transfers over the native port and through the door: the
// bytes of each stream exactly, completed and failed ones apart.
TEST(WebDoorHttp, MetricsCountTheBytesOfTransfers) {
    namespace fs = std::filesystem;
    SWebServed s;
    CWebSocketBridge bridge(s.web);
    auto native = CTestClient::LoginAs(s.server.Port(), "admin", "adminpw", "native", "127.0.0.1");
    auto web = CTestClient::LoginAs(bridge.Port(), "admin", "adminpw", "webby", "127.0.0.1");
    ASSERT_TRUE(native->Connected() && web->Connected());
    const fs::path files = fs::path(s.server.Folder().Path()) / "Files";
    const std::string content = Pattern(700 * 1024 + 13, 7);
    WriteFile(files / "big.bin", content);
    fs::create_directories(files / "Uploads");

    // The same file down over each door, read to its end before the connection closes.
    size_t sent = 0;
    for (CTestClient* client : {native.get(), web.get()}) {
        const uint16_t port = client == native.get() ? s.server.Port() : bridge.Port();
        auto reply = client->Call(kTxDownloadFile, STestFields().Text(kFldFileName, "big.bin"));
        ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        const size_t total = static_cast<size_t>(reply->Int(kFldTransferSize).value_or(0));
        auto down = CTestClient::OpenTransfer(port, reply->Text(kFldReferenceNumber).value_or(""),
                                              0, 0, "127.0.0.1");
        ASSERT_TRUE(Unflatten(down->ReadBytes(total, 20000)).data == content);
        sent += total;
    }
    // An upload through the door, whole; one on the native port, cut after half its bytes.
    const std::string whole = Flatten("whole.bin", Pattern(300 * 1024, 8));
    const std::string cut = Flatten("cut.bin", Pattern(200 * 1024, 9));
    for (CTestClient* client : {web.get(), native.get()}) {
        const bool isWeb = client == web.get();
        const std::string& stream = isWeb ? whole : cut;
        STestFields up;
        up.Text(kFldFileName, isWeb ? "whole.bin" : "cut.bin")
            .Text(kFldFilePath, PathItems({"Uploads"}));
        up.Int(kFldTransferSize, static_cast<int64_t>(stream.size()));
        auto reply = client->Call(kTxUploadFile, up);
        ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
        auto upload = CTestClient::OpenTransfer(
            isWeb ? bridge.Port() : s.server.Port(), reply->Text(kFldReferenceNumber).value_or(""),
            static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
        upload->SendBytes(isWeb ? stream : stream.substr(0, stream.size() / 2));
        if (isWeb) {
            ASSERT_TRUE(s.server.WaitForLog("Upload complete"));
        }
    }
    const std::string received = std::to_string(whole.size() + cut.size() / 2);

    // The downloads end when their connections close, the cut upload when the server sees
    // it cut: the figures stand once the three have ended.
    std::string body;
    EXPECT_TRUE(Eventually([&] {
        body = s.Get("GET /metrics HTTP/1.1\r\n\r\n").body;
        return MetricValue(body, "corvane_downloads_completed_total") == "2" &&
               MetricValue(body, "corvane_uploads_completed_total") == "1" &&
               MetricValue(body, "corvane_uploads_failed_total") == "1";
    })) << body;
    EXPECT_EQ(MetricValue(body, "corvane_transfer_bytes_sent_total"), std::to_string(sent));
    EXPECT_EQ(MetricValue(body, "corvane_transfer_bytes_received_total"), received);
    EXPECT_EQ(MetricValue(body, "corvane_downloads_failed_total"), "0");
    EXPECT_EQ(MetricValue(body, "corvane_downloads_total"), "2");
    EXPECT_EQ(MetricValue(body, "corvane_downloads_active"), "0");
    for (const char* type : {"# TYPE corvane_transfer_bytes_sent_total counter\n",
                             "# HELP corvane_transfer_bytes_received_total ",
                             "# TYPE corvane_uploads_failed_total counter\n"})
        EXPECT_NE(body.find(type), std::string::npos) << type;
}

// With the secure port's pair set the door speaks HTTPS on the same code, and a WebSocket
// runs inside the secure session (curl and openssl s_client as the clients).
TEST(WebDoorHttp, HttpsWhenTheTlsPairIsSet) {
    if (std::system("command -v curl >/dev/null && command -v openssl >/dev/null") != 0)
        GTEST_SKIP() << "curl or openssl missing";
    SWebServed s("tls on\ntls.cert web.crt\ntls.key web.key\ntls.port " +
                 std::to_string(CServerHarness::FreePortPair()) + "\n");
    ASSERT_TRUE(s.server.WaitForLog("(HTTPS)"));
    const std::string folder = s.server.Folder().Path();
    const std::string url = "https://127.0.0.1:" + std::to_string(s.web) + "/index.html";
    RunShell(s.server.Folder(),
             "curl -s --cacert " + folder + "/web.crt -o " + folder + "/got.html " + url);
    EXPECT_EQ(s.server.Folder().ReadFile("got.html"), kIndexPage);
    // Plain HTTP to the HTTPS port is not served.
    EXPECT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 0);

    std::string in =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: corvane.v1\r\n\r\n";
    in +=
        WebSocketFrames::ClientFrame(WebSocketFrames::kBinary, std::string("TRTPCRVN\0\1\0\2", 12));
    s.server.Folder().WriteFile("in.bin", in);
    // The request and the native handshake, a second for the answers, then the close (which
    // the server answers and then ends the connection, and with it s_client).
    s.server.Folder().WriteFile("close.bin", WebSocketFrames::ClientClose(1000));
    RunShell(s.server.Folder(), "(cat " + folder + "/in.bin; sleep 1; cat " + folder +
                                    "/close.bin) | openssl s_client -quiet "
                                    "-connect 127.0.0.1:" +
                                    std::to_string(s.web) + " > " + folder +
                                    "/out.bin 2>/dev/null");
    const std::string out = s.server.Folder().ReadFile("out.bin");
    EXPECT_EQ(out.rfind("HTTP/1.1 101", 0), 0u) << out.substr(0, 80);
    std::string wire = out.substr(std::min(out.size(), out.find("\r\n\r\n") + 4));
    std::vector<WebSocketFrames::SFrame> frames = WebSocketFrames::TakeFrames(wire);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].payload, std::string("TRTP\0\0\0\0", 8));  // the native answer
    EXPECT_EQ(frames.back().CloseCode(), 1000);
    EXPECT_TRUE(s.server.WaitForLog("Connection established (TLS"));
}

TEST(WebDoorHttp, ReloadTurnsTheDoorOff) {
    SWebServed s;
    ASSERT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    s.server.Folder().WriteFile("Settings.conf", "web off\n");
    s.server.Signal(SIGHUP);
    ASSERT_TRUE(s.server.WaitForLog("Web door closed"));
    int fd = Connect(s.web);
    const bool refused = fd < 0;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(refused);
}

}  // namespace
