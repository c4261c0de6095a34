// The load's clients and the one epoll loop that drives them all: connect, handshake, login
// and user list without blocking, requests sent on a phase's behalf, and every transaction
// read in place and counted (fan-out notices, chat lines, away notices, answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load/LoadCommon.h"
#include "load/LoadWebSocket.h"

namespace load {

enum class EState {
    kConnecting,  // connect() in progress
    kUpgrade,     // --websocket: the upgrade sent, waiting for the server's 101
    kHandshake,   // handshake sent, waiting for the 8-byte answer
    kConnected,   // handshake accepted; the login waits for the phase to send it
    kLogin,       // login sent, waiting for its reply
    kList,        // user list requested, waiting for its reply
    kReady,       // logged in and listed
    kClosed,      // the server closed the connection, or we did
    kFailed,
};

struct SClient {
    int index = -1;  // position among the N clients, -1 for the others
    int fd = -1;
    uint32_t source = 0;
    EState state = EState::kConnecting;
    std::string nickname;
    std::string login = kAccountLogin;
    uint32_t version = 0;   // fldVersion of the login; 0 leaves the field out
    bool autoLogin = true;  // log in as soon as the handshake is accepted
    bool fetchList = true;  // fetch the user list after the login
    bool reads = true;      // false once a slow reader stops reading
    bool watched = true;    // registered with epoll
    bool wantWrite = false;
    bool shaking = false;  // connected, the server's handshake answer not yet read
    std::vector<uint8_t> in;
    size_t inPos = 0;
    std::string upgradeAnswer;  // --websocket: the 101's head as it comes
    SDeframer frames;
    std::vector<uint8_t> out;
    size_t outPos = 0;
    uint32_t lastId = 0;
    uint32_t waitingId = 0;
    uint32_t pingId = 0;   // the id of an idle-hold probe waiting for its answer
    int64_t pingSent = 0;  // when it went (NowUs)
    int64_t started = 0;
    int64_t loginSent = 0;
    int64_t loginReplied = 0;
    int64_t ready = 0;
    int joinRound = -1;  // last fan-out round whose txUserChanged this client has seen
    int leaveRound = -1;
    uint64_t bytesIn = 0;
    std::string error;
};

// One chat line in flight.
struct SLine {
    int64_t sent = 0;
    int64_t complete = 0;
    int received = 0;
};

class CLoad {
public:
    explicit CLoad(uint16_t port);
    ~CLoad();
    CLoad(const CLoad&) = delete;
    CLoad& operator=(const CLoad&) = delete;

    SClient& NewClient(int index, uint32_t source, std::string nickname);

    // Starts the connect; false (with the client failed) when the socket cannot be made.
    bool Connect(SClient& c, int receiveBuffer = 0);
    // The old-style login: nickname and icon in the request, logged in at once.
    void SendLogin(SClient& c);
    // A repeated login without nickname (as newer clients send it): the client stays logged
    // in and is sent the reply and the agreement again. Its reply is not waited for.
    void SendRelogin(SClient& c);
    void SendUserList(SClient& c, bool expectReply = true);
    // A request of an unknown type: every logged-in client answers it with an error reply.
    void SendPing(SClient& c);
    void SendChat(SClient& c, std::string_view text);
    // The slow reader: from now on nothing more is read from this client.
    void StopReading(SClient& c);
    void Close(SClient& c);
    // Reads what a stopped slow reader has waiting, for up to `seconds`: the number of bytes
    // and whether the server closed the connection behind them.
    std::pair<uint64_t, bool> Drain(SClient& c, double seconds);
    // Waits for events for at most timeoutMs and handles them.
    void Pump(int timeoutMs);

    std::vector<std::unique_ptr<SClient>>& Clients() { return clients_; }

    int pingsSent = 0;
    int pingsAnswered = 0;
    std::vector<double> pingTimes;  // each answered probe's wait, microseconds
    int pingsLost = 0;              // their client was closed before the answer came
    uint64_t awayNotices = 0;       // txUserChanged with the away flag, at all clients
    uint64_t backNotices = 0;       // txUserChanged without it

    // Phase state read by the transaction handler.
    struct SFanOut {
        bool active = false;
        int round = -1;
        std::string nickname;
        uint32_t userId = 0;  // learnt from the first txUserChanged
        bool leaving = false;
        int joined = 0;
        int left = 0;
        int64_t allJoined = 0;
        int64_t allLeft = 0;
    } fanOut;
    int receivers = 0;  // how many of the N clients are listening
    std::vector<SLine> lines;
    int linesPerSender = 0;
    int linesComplete = 0;
    std::vector<int> completeBySender;  // the closed-loop chat's: lines complete per sender
    uint64_t stray = 0;                 // chat lines without a tag of ours
    uint64_t deliveries = 0;            // chat lines of ours received by the N clients
    bool slowClosedEvent_ = false;
    int readyCount = 0;
    int failedCount = 0;
    int shaking = 0;  // clients between connect and the server's handshake answer
    int closedCount = 0;
    int extraFailedCount = 0;  // extra senders that failed or were closed

private:
    void Unshake(SClient& c);
    bool Fail(SClient& c, std::string why);
    // With --websocket each send is one binary message, unless `frame` is false (the upgrade
    // request, a pong already framed).
    void Send(SClient& c, std::vector<uint8_t> bytes, bool frame = true);
    void SendHandshake(SClient& c);
    // --websocket: what a read brought, made into the native stream in place (the 101's head
    // taken first, pings answered); returns the stream's bytes left at `data`.
    size_t FromWebSocket(SClient& c, uint8_t* data, size_t n);
    void Flush(SClient& c);
    void Rearm(SClient& c);
    // Reads into one shared buffer and parses there; a client keeps only what is not yet a
    // whole transaction, so that thousands of idle clients hold next to nothing. A short
    // partial transaction is copied in front of the next read, so the common case (many small
    // notices, the last one cut by the read) copies a few bytes, not the whole read; a long
    // one (a user list of thousands) grows in the client's own buffer until it is whole.
    void Receive(SClient& c);
    // Handles every whole transaction at the front of `bytes`; returns how many bytes it used.
    size_t Parse(SClient& c, std::span<const uint8_t> bytes);
    void OnReply(SClient& c, uint32_t id, uint32_t errorCode, std::span<const uint8_t> data);
    void OnNotice(SClient& c, uint16_t type, std::span<const uint8_t> data);
    // The decimal number at `pos` up to the character `end`; pos moves past `end`.
    static bool ReadTagNumber(std::string_view text, size_t& pos, char end, size_t& value);

    uint16_t port_;
    int ep_ = -1;
    std::vector<std::unique_ptr<SClient>> clients_;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(256u << 10);
};

}  // namespace load
