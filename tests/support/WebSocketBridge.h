// Carries native test clients over the web door: a pair of loopback ports on which each
// connection accepted is carried, byte for byte, over a WebSocket of its own to the server's
// web port (port → /session, port + 1 → /transfer), so CTestClient and every helper built on
// it (LoginAs, OpenTransfer) run unchanged over WebSocket. The framing is the test's own
// (support/WebSocketFrames.h); client bytes are sent in masked binary messages cut at odd
// places, to show that message boundaries mean nothing. A ping is answered with a pong. The
// WebSocket's source address is the accepted connection's, so 127.0.0.x clients stay apart.
//
// One thread does it all with poll; it ends with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CWebSocketBridge {
public:
    // `headers` are extra lines for each upgrade ("X-Forwarded-For: 10.1.2.3\r\n").
    explicit CWebSocketBridge(uint16_t webPort, std::string headers = "", bool answerPings = true);
    ~CWebSocketBridge();
    CWebSocketBridge(const CWebSocketBridge&) = delete;
    CWebSocketBridge& operator=(const CWebSocketBridge&) = delete;

    // The session port; the transfer port is the next.
    uint16_t Port() const { return port_; }
    // The close codes the server sent so far, in order.
    std::vector<uint16_t> CloseCodes() const;
    // Pings the server sent so far (when answering, each is counted after its pong is sent).
    int Pings() const { return pings_; }

    // Opens a WebSocket to the web port at `path` from `source`, with the upgrade's extra
    // header lines; returns the socket and puts the answer's head into *head (and what came
    // after it into *rest). -1 when the connection failed.
    // A receiveBuffer above 0 is set on the socket before it connects.
    static int Upgrade(uint16_t webPort, const std::string& path, const std::string& headers,
                       std::string* head, std::string* rest, const char* source = "127.0.0.1",
                       int receiveBuffer = 0);

private:
    struct SPair;
    void Run();

    uint16_t webPort_;
    std::string headers_;
    bool answerPings_;
    uint16_t port_ = 0;
    int listeners_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> pings_{0};
    mutable std::mutex mutex_;
    std::vector<uint16_t> closeCodes_;
    std::thread thread_;
};
