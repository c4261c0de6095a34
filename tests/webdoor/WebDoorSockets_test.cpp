// The web door's WebSocket side against the real server, with a client of the test's own
// (support/WebSocketBridge.h carries CTestClient over it): /session is a native session and
// /transfer a native transfer connection; the upgrade's checks; framing faults, unanswered
// pings and floods end only the connection at fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "transfers/TransferTestKit.h"
#include "webdoor/WebDoorTestKit.h"

using namespace web_test;
using namespace transfer_test;
namespace F = WebSocketFrames;
namespace fs = std::filesystem;

namespace {

std::string Upgrade(uint16_t web, const std::string& path, const std::string& headers,
                    const char* source = "127.0.0.1") {
    std::string head;
    int fd = CWebSocketBridge::Upgrade(web, path, headers, &head, nullptr, source);
    if (fd >= 0) ::close(fd);
    return head.substr(0, head.find("\r\n"));
}

TEST(WebDoorSockets, ASessionOverWebSocketIsANativeSession) {
    SWebServed s;
    CWebSocketBridge bridge(s.web);
    auto web = CTestClient::LoginAs(bridge.Port(), "guest", "", "webby", "127.0.0.1");
    auto native = CTestClient::LoginAs(s.server.Port(), "guest", "", "native", "127.0.0.1");
    ASSERT_TRUE(web->Connected() && native->Connected());

    web->Send(kTxChatSend, STestFields().Text(kFldData, "from the browser"));
    auto heard = native->WaitFor(kTxChatMessage);
    ASSERT_TRUE(heard);
    EXPECT_NE(heard->Text(kFldData).value_or("").find("from the browser"), std::string::npos);
    native->Send(kTxChatSend, STestFields().Text(kFldData, "from the desktop"));
    bool heardBack = false;
    for (int i = 0; i < 3 && !heardBack; ++i) {  // its own line comes back to it first
        auto back = web->WaitFor(kTxChatMessage);
        heardBack =
            back && back->Text(kFldData).value_or("").find("from the desktop") != std::string::npos;
    }
    EXPECT_TRUE(heardBack);
    auto list = web->Call(kTxGetUserNameList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(kFldUserListEntry), 2u);
}

TEST(WebDoorSockets, DownloadsAndUploadsOverTransferSockets) {
    SWebServed s;
    CWebSocketBridge bridge(s.web);
    auto admin = CTestClient::LoginAs(bridge.Port(), "admin", "adminpw", "admin", "127.0.0.1");
    const fs::path files = fs::path(s.server.Folder().Path()) / "Files";
    const std::string content = Pattern(900 * 1024, 5);
    WriteFile(files / "big.bin", content);

    auto reply = admin->Call(kTxDownloadFile, STestFields().Text(kFldFileName, "big.bin"));
    ASSERT_TRUE(reply && reply->errorCode == 0) << CTestClient::ErrorText(reply);
    const std::string ref = reply->Text(kFldReferenceNumber).value_or("");
    const size_t total = static_cast<size_t>(reply->Int(kFldTransferSize).value_or(0));
    auto down = CTestClient::OpenTransfer(bridge.Port(), ref, 0, 0, "127.0.0.1");
    SFlat flat = Unflatten(down->ReadBytes(total, 20000));
    ASSERT_TRUE(flat.ok);
    EXPECT_EQ(flat.name, "big.bin");
    EXPECT_TRUE(flat.data == content);
    EXPECT_TRUE(s.server.WaitForLog("Download complete"));

    fs::create_directories(files / "Uploads");
    const std::string stream = Flatten("up.txt", Pattern(300 * 1024, 6));
    STestFields up;
    up.Text(kFldFileName, "up.txt").Text(kFldFilePath, PathItems({"Uploads"}));
    up.Int(kFldTransferSize, static_cast<int64_t>(stream.size()));
    auto upReply = admin->Call(kTxUploadFile, up);
    ASSERT_TRUE(upReply && upReply->errorCode == 0) << CTestClient::ErrorText(upReply);
    auto upload =
        CTestClient::OpenTransfer(bridge.Port(), upReply->Text(kFldReferenceNumber).value_or(""),
                                  static_cast<uint32_t>(stream.size()), 0, "127.0.0.1");
    upload->SendBytes(stream);
    EXPECT_TRUE(s.server.WaitForLog("Upload complete"));
    EXPECT_TRUE(ReadFile(files / "Uploads" / "up.txt") == Pattern(300 * 1024, 6));
}

TEST(WebDoorSockets, TheUpgradeChecksOriginSubprotocolAndVersion) {
    SWebServed s("web.allowed-origin https://chat.example.org\n");
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(s.web) + "\r\n";
    EXPECT_EQ(Upgrade(s.web, "/session", own), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(Upgrade(s.web, "/session", "Origin: https://chat.example.org\r\n"),
              "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(Upgrade(s.web, "/session", "Origin: https://evil.example\r\n"),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Upgrade(s.web, "/transfer", "Origin: null\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(s.server.WaitForLog("WebSocket from another site's page"));

    int fd = Connect(s.web);
    SendAll(fd,
            "GET /session HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string buffer;
    EXPECT_EQ(ReadAnswer(fd, buffer, false).status, 400);  // no corvane.v1
    ::close(fd);
    fd = Connect(s.web);
    SendAll(fd,
            "GET /session HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"
            "Sec-WebSocket-Protocol: corvane.v1\r\n\r\n");
    SHttp old = ReadAnswer(fd, buffer = "", false);
    EXPECT_EQ(old.status, 426);
    EXPECT_EQ(old.Field("sec-websocket-version"), "13");
    ::close(fd);
}

TEST(WebDoorSockets, FramingFaultsEndOnlyTheirConnection) {
    SWebServed s;
    auto native = CTestClient::LoginAs(s.server.Port(), "guest", "", "native", "127.0.0.1");
    struct SCase {
        std::string frame;
        uint16_t code;
    };
    const SCase cases[] = {
        {F::ClientFrame(F::kText, "TRTP"), 1003},
        {F::ClientFrame(F::kBinary, "TRTP", true, false), 1002},
        {F::ClientFrame(F::kPing, "x", false), 1002},
        {F::ClientFrame(F::kBinary, "abc", true, true, uint64_t{1} << 63), 1002},
        {F::ClientFrame(F::kBinary, "abc", true, true, uint64_t{2} << 20), 1009},
    };
    for (const SCase& c : cases) {
        std::string head, rest;
        int fd = CWebSocketBridge::Upgrade(s.web, "/session", "", &head, &rest);
        ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u);
        SendAll(fd, c.frame);
        std::string wire = rest;
        std::vector<F::SFrame> frames;
        while (frames.empty() && ReadMore(fd, wire)) frames = F::TakeFrames(wire);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().CloseCode(), c.code);
        EXPECT_TRUE(PeerClosed(fd, 5000));
        ::close(fd);
    }
    EXPECT_TRUE(s.server.WaitForLog("WebSocket closed (1003)"));
    EXPECT_TRUE(s.server.WaitForLog("WebSocket closed (1009)"));
    // The native client noticed nothing.
    EXPECT_TRUE(native->Call(kTxGetUserNameList));
}

// The native rule for a client that does not read (its queued output past 2 MiB ends it)
// holds for one that came through the door, which sends its transactions in binary messages
// but reads none of the answers.
TEST(WebDoorSockets, AClientThatNeverReadsIsDroppedAsANativeOneIs) {
    SWebServed s("", std::string(60000, 'a'));
    auto native = CTestClient::LoginAs(s.server.Port(), "guest", "", "native", "127.0.0.1");
    std::string head, rest;
    int fd = CWebSocketBridge::Upgrade(s.web, "/session", "", &head, &rest, "127.0.0.9", 4096);
    ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u);
    SendAll(fd, F::ClientFrame(F::kBinary, std::string("TRTPCRVN\0\1\0\2", 12)));
    // Logins as guest (version 150): each is answered with the 60000-byte agreement.
    const std::string fields = STestFields().Int(kFldVersion, 150).Encode();
    for (uint32_t id = 1; id <= 60; ++id) {
        std::string t(20, '\0');
        t[2] = static_cast<char>(kTxLogin >> 8);
        t[3] = static_cast<char>(kTxLogin & 0xFF);
        t[7] = static_cast<char>(id);
        for (int at : {12, 16}) {
            t[at + 2] = static_cast<char>(fields.size() >> 8);
            t[at + 3] = static_cast<char>(fields.size() & 0xFF);
        }
        SendAll(fd, F::ClientFrame(F::kBinary, t + fields));
    }
    EXPECT_TRUE(s.server.WaitForLog("Disconnected: too much unsent data", 20000));
    EXPECT_TRUE(native->Call(kTxGetUserNameList));
    ::close(fd);
}

TEST(WebDoorSockets, UnansweredPingsCloseTheSocket) {
    SWebServed s;
    CWebSocketBridge answering(s.web);
    CWebSocketBridge silent(s.web, "", false);
    auto good = CTestClient::LoginAs(answering.Port(), "guest", "", "good", "127.0.0.1");
    auto mute = CTestClient::LoginAs(silent.Port(), "guest", "", "mute", "127.0.0.1");
    // Each round waits for what the door's one-second tick sends to both before the clock
    // moves again: rounds never run together, and the answer to every ping is on its way
    // before the next round (the silent side gets two pings, then the close).
    for (int round = 0; round < 3; ++round) {
        const int heard = answering.Pings();
        const int before = silent.Pings();
        s.server.Clock().AdvanceSeconds(31);
        ASSERT_TRUE(Eventually([&] {
            return answering.Pings() > heard &&
                   (silent.Pings() > before || !silent.CloseCodes().empty());
        })) << "round "
            << round;
    }
    ASSERT_TRUE(s.server.WaitForLog("no answer to ping"));
    EXPECT_TRUE(mute->WaitClosed(10000));
    EXPECT_EQ(silent.CloseCodes(), std::vector<uint16_t>{1001});
    EXPECT_GE(answering.Pings(), 3);
    EXPECT_TRUE(good->Call(kTxGetUserNameList));
}

TEST(WebDoorSockets, UpgradesCountTowardTheConnectionFlood) {
    // From a trusted proxy the forwarded address is the one counted and banned.
    SWebServed s("web.trusted-proxy 127.0.0.1\n");
    for (int i = 0; i < 20; ++i)
        Upgrade(s.web, "/session", "X-Forwarded-For: 10.9.8.7, 127.0.0.1\r\n", "127.0.0.1");
    ASSERT_TRUE(WaitForLine(s.server, "10.9.8.7", "Autobanned for flooding"));
    EXPECT_EQ(Upgrade(s.web, "/session", "X-Forwarded-For: 10.9.8.7\r\n"),
              "HTTP/1.1 403 Forbidden");
    // The proxy itself is not banned, nor anyone else.
    EXPECT_EQ(s.Get("GET / HTTP/1.1\r\n\r\n").status, 200);
    auto native = CTestClient::LoginAs(s.server.Port(), "guest", "", "native", "127.0.0.1");
    EXPECT_TRUE(native->Call(kTxGetUserNameList));

    // From an address not listed the field is ignored: the peer is counted.
    for (int i = 0; i < 20; ++i)
        Upgrade(s.web, "/session", "X-Forwarded-For: 10.1.1.1\r\n", "127.0.0.6");
    EXPECT_TRUE(WaitForLine(s.server, "127.0.0.6", "Autobanned for flooding"));
    EXPECT_EQ(CountLog(s.server, "10.1.1.1"), 0u);
}

}  // namespace
