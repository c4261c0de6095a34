// CWebSocketFilter: the server side of a WebSocket (RFC 6455) as a transport's stream filter.
//
// Framing is wslay's (Debian's libwslay: callbacks only, no I/O of its own, so it runs on our
// loop): the filter hands it the bytes the socket gave and collects what it wants to send.
// What the owner reads is the payload of the client's binary messages, in order, as soon as
// each frame's bytes arrive (message boundaries carry no meaning: any split is allowed); each
// flush of the owner's output leaves as one binary message. Pings are answered and the close
// handshake is done by wslay.
//
// What ends the stream (the owner then hears msgConnectionClosed), with the close code sent:
//   the client's close frame                              its code echoed (1000 when none)
//   a text message                                        1003 unsupported data
//   a message of more than kMaxMessage bytes              1009 message too big
//   an unmasked frame, a fragmented or long control
//   frame, reserved bits, a length with the top bit set   1002 protocol error
//   kMissedPongs pings in a row unanswered (see Tick)     1001 going away
// The owner's own close (Abort, CloseWhenSent, destruction) sends CloseCode() (1000 unless
// set). Nothing else is affected: the limits are this connection's.
//
// Every live filter is on a list (Live) so that one timer can ping them all.
#pragma once

#include <wslay/wslay.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/CStreamFilter.h"

class CWebSocketFilter final : public CStreamFilter {
public:
    static constexpr uint64_t kMaxMessage = 1024 * 1024;
    static constexpr uint32_t kPingSeconds = 30;
    static constexpr int kMissedPongs = 2;

    CWebSocketFilter();
    ~CWebSocketFilter() override;
    CWebSocketFilter(const CWebSocketFilter&) = delete;
    CWebSocketFilter& operator=(const CWebSocketFilter&) = delete;

    bool Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) override;
    void Encode(std::vector<std::vector<uint8_t>>& plain) override;
    void Close() override;

    // The code the owner's close sends (1001 when the server quits).
    void SetCloseCode(uint16_t code) { closeCode_ = code; }
    uint16_t CloseCode() const { return closeCode_; }
    // The close code sent and received so far (0: none).
    uint16_t CodeSent() const;
    uint16_t CodeReceived() const;

    // Called every kPingSeconds: sends a ping, or ends the stream when the last kMissedPongs
    // pings went unanswered.
    void Tick();

    // Every filter alive, in no particular order.
    static const std::vector<CWebSocketFilter*>& Live();

    // Told of every stream a filter ends for a fault of the peer's (the code sent and why, in
    // words), so that the owner of the door can log it on the connection's line.
    using FaultReporter = void (*)(void* context, const CWebSocketFilter& filter, uint16_t code,
                                   const char* why);
    static void SetFaultReporter(FaultReporter reporter, void* context);

private:
    static ssize_t OnRecv(wslay_event_context_ptr, uint8_t* buf, size_t len, int, void* self);
    static ssize_t OnSend(wslay_event_context_ptr, const uint8_t* data, size_t len, int,
                          void* self);
    static void OnFrameStart(wslay_event_context_ptr,
                             const wslay_event_on_frame_recv_start_arg* arg, void* self);
    static void OnFrameChunk(wslay_event_context_ptr,
                             const wslay_event_on_frame_recv_chunk_arg* arg, void* self);
    static void OnMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                          void* self);
    static ssize_t OnFrameSend(const uint8_t* data, size_t len, int, void* self);
    void Report(uint16_t code, const char* why) const;
    // Ends the stream from inside a callback with the code.
    void Fail(uint16_t code, const char* reason);
    // The frame context that writes our own data messages and close frames.
    static wslay_frame_context_ptr Frames();
    // A close frame with the code, framed by us rather than by wslay's queue.
    void SendClose(uint16_t code);
    // Runs wslay's send queue (pongs, pings, close frames) into the wire.
    void SendQueued();
    // Moves what the callbacks collected to the transport.
    void QueuePending();

    wslay_event_context_ptr events_ = nullptr;
    // During Decode: the input and where its payload goes.
    std::span<const uint8_t> input_;
    std::vector<uint8_t>* plain_ = nullptr;
    // Bytes collected for the wire, and during Encode the buffer being framed (moved, not
    // copied, when wslay hands its bytes back whole).
    std::vector<uint8_t> pending_;
    std::vector<uint8_t>* framing_ = nullptr;
    std::vector<std::vector<uint8_t>> out_;
    bool control_ = false;  // the frame being read is a control frame
    uint8_t messageOpcode_ = 0;
    uint64_t messageLength_ = 0;
    bool failed_ = false;
    bool ended_ = false;
    int missedPongs_ = 0;
    uint16_t closeCode_ = 1000;
    uint16_t ownCloseCode_ = 0;
    size_t liveIndex_ = 0;
};
