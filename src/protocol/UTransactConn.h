// UTransactConn: one control connection as a stream of transactions.
//
// It owns its UTransport. It reads and checks the client's 12-byte handshake, then splits the
// incoming stream into parts and joins them into requests (URequestAssembler), keeps the
// requests in arrival order until the server takes them with NextRequest, sends replies and
// new transactions (one transport buffer each, header and data together), and closes. It has
// no timer: it works when called and when its transport reports data.
//
// Messages: the connection is its transport's message handler. On each transport message it
// runs the receive pump first when the message is msgDataArrived, then posts the same number
// (priority 0) to its own handler with the connection as the object. The listening connection
// passes msgConnectionRequest on the same way. Nothing is posted while no handler is set.
//
// Limits: see URequestAssembler. A client going past them (or a part the stream cannot hold)
// sets receiveFailed for good: the transport is aborted and ReceiveFailed() says so. Nothing
// is raised: a client's malformed input is that client's end, never an error of the server.
//
// Ownership: the server disposes every SRequest (NextRequest hands it over as a unique_ptr)
// before or after the connection; a request outliving its connection does nothing.
// Single-threaded: everything runs on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "protocol/UErrorReply.h"
#include "protocol/UFieldData.h"
#include "protocol/UHandshake.h"
#include "protocol/URequestAssembler.h"
#include "support/SError.h"
#include "support/UMessageQueue.h"

class UTransactConn;

// The handle on one received request, made by NextRequest, disposed by the server after
// handling (destroying it removes the request from the connection's pending list).
struct SRequest {
    SRequest(const SRequest&) = delete;
    SRequest& operator=(const SRequest&) = delete;
    ~SRequest();

    UTransactConn* connection = nullptr;  // null once the connection is gone
    SPendingRequest* entry = nullptr;     // the request in the pending list
    uint16_t type = 0;
    uint32_t id = 0;
    // The reply: its errorCode (SetReplyError), its totalSize and the bytes sent so far.
    uint32_t replyErrorCode = 0;
    uint32_t replyTotalSize = 0;
    uint32_t replyCount = 0;

private:
    friend class UTransactConn;
    SRequest() = default;
};

// Results of ReceiveHandshake.
struct SHandshakeState {
    EHandshakeResult result = EHandshakeResult::kNotYet;
    std::array<uint8_t, 4> tag{};  // as received (valid when accepted)
    uint16_t subVersion = 0;
};

class UTransactConn {
    friend struct SRequest;

public:
    // A new connection with a new stream transport (for the listener).
    static std::unique_ptr<UTransactConn> New();
    // Wraps a transport (an accepted one) and becomes its message handler.
    explicit UTransactConn(std::unique_ptr<UTransport> transport);
    // Dispose: drops messages still queued for it, every pending request and buffer, the
    // transport; detaches requests still alive.
    ~UTransactConn();
    UTransactConn(const UTransactConn&) = delete;
    UTransactConn& operator=(const UTransactConn&) = delete;

    // Binds and listens (failures raise as the transport's Listen does).
    void Listen(const SNetAddress& address);
    // One waiting connection wrapped, or null when none waits. The peer's address is stored
    // when `address` is given.
    std::unique_ptr<UTransactConn> Accept(SNetAddress* address = nullptr);

    void SetMessageHandler(MessageHandler handler, void* context);
    UTransport* GetTransport() const { return transport_.get(); }
    bool IsConnected() const { return transport_ && transport_->IsConnected(); }
    bool HandshakeDone() const { return handshakeDone_; }
    bool ReceiveFailed() const { return receiveFailed_; }

    // Reads the client handshake: not yet (fewer than 12 bytes arrived; nothing read), not our
    // protocol (nothing sent), wrong version (refusal 1 sent) or accepted (tag and sub-version
    // stored; the caller sends the answer). Once the handshake is done, accepted again.
    SHandshakeState ReceiveHandshake();
    // Sends "TRTP" 0 and sets handshakeDone; nothing when already set.
    void AcceptHandshake();
    // Sends "TRTP" and the code (0 sent as 1). Raises kErrMissing when the handshake is done.
    void RefuseHandshake(uint32_t code);

    // Runs the pump, then takes the oldest request not yet taken whose type matches (0: any)
    // and, with completeOnly, that is complete. Null before the handshake or when none waits.
    std::unique_ptr<SRequest> NextRequest(uint16_t type = 0, bool completeOnly = true);
    static uint16_t GetRequestType(const SRequest& request) { return request.type; }
    // Runs the pump, then moves the request's data into the container (a second call clears
    // it: the data moves once).
    static void GetRequestFields(SRequest& request, UFieldData& fields);
    static void SetReplyError(SRequest& request, uint32_t code) { request.replyErrorCode = code; }
    // Sends the container's list as the reply: isReply 1, type 0, the request's id and the
    // errorCode set by SetReplyError. An empty container sends the count 0.
    static void SendReply(SRequest& request, UFieldData& fields);
    // An empty reply (the two-byte count 0).
    static void SendEmptyReply(SRequest& request);
    // A reply to the request with that id sent after its SRequest was disposed (work finished
    // off the loop): isReply 1, type 0, the id and the error code, the container's list.
    void SendReplyFor(uint32_t requestId, uint32_t errorCode, UFieldData& fields);
    // Error replies: fldErrorText with a formatted message (at most 255 bytes), or for a
    // caught error the message, the error's description and identification (1024 bytes).
    template <typename... Args>
    static void SendErrorReply(SRequest& request, const char* format, const Args&... args) {
        SendErrorText(request, UErrorReply::Text(format, args...));
    }
    template <typename... Args>
    static void SendErrorReply(SRequest& request, const SError& error, const char* format,
                               const Args&... args) {
        SendErrorText(request, UErrorReply::TextFor(error, format, args...));
    }
    // An error reply whose fldErrorText is the text as it is (at most 1024 bytes kept).
    static void SendErrorText(SRequest& request, std::string_view text);
    // Destroys the request (the same as resetting the pointer); null does nothing.
    static void DisposeRequest(std::unique_ptr<SRequest>& request) { request.reset(); }

    // Sends a new request or notification with the next id (1, 2, ...; after 0xFFFFFFFF, 1).
    void SendTransaction(uint16_t type, UFieldData& fields);
    // The id following `last` (never 0).
    static uint32_t NextId(uint32_t last) { return last == 0xFFFFFFFF ? 1 : last + 1; }
    uint32_t LastSentId() const { return lastSentId_; }

    // Shuts the transport down now and clears handshakeDone.
    void Abort();
    // Graceful close once queued data is sent.
    void CloseWhenSent();
    bool IsClosing() const;

    // The receive limits (per request and per connection); see URequestAssembler.
    void SetReceiveLimits(const SReceiveLimits& limits) { assembler_.SetLimits(limits); }
    const SReceiveLimits& ReceiveLimits() const { return assembler_.Limits(); }
    // The receive pump (runs from msgDataArrived, NextRequest and GetRequestFields). A stream
    // that fails sets ReceiveFailed and aborts the transport.
    void Pump();
    // Requests waiting in the pending list (taken or not), for statistics and tests.
    size_t PendingCount() const { return assembler_.PendingCount(); }
    // Buffer bytes held for received requests (pending data, the part in progress, bytes read
    // ahead), for tests.
    size_t HeldBytes() const { return assembler_.HeldBytes() + carry_.capacity(); }

private:
    void HandleTransportMessage(void* object, uint32_t number, const uint8_t* data, size_t length);
    void SendFrame(const STransactionHeader& header, std::span<const uint8_t> data);
    void SendRaw(std::span<const uint8_t> bytes);
    void Detach(SRequest& request);

    std::unique_ptr<UTransport> transport_;
    MessageHandler handler_ = nullptr;
    void* context_ = nullptr;
    uint32_t lastSentId_ = 0;
    URequestAssembler assembler_;
    std::vector<uint8_t> carry_;   // bytes read but not yet taken by the assembler
    std::vector<SRequest*> live_;  // requests handed out and not yet disposed

    std::array<uint8_t, kHandshakeSize> handshakeBytes_{};
    size_t handshakeHave_ = 0;
    std::array<uint8_t, 4> handshakeTag_{};
    uint16_t handshakeSubVersion_ = 0;
    // The verdict on the 12 bytes once they were read (kNotYet before); they are read once.
    EHandshakeResult handshakeVerdict_ = EHandshakeResult::kNotYet;
    bool handshakeDone_ = false;
    bool receiveFailed_ = false;
    // Bytes may be waiting in the socket: set by every data-arrived report, cleared when a
    // read finds the socket empty.
    bool mayRead_ = true;
};
