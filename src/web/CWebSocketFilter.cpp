/*
 * Carries a byte stream over WebSocket frames as the server end, with wslay parsing what comes in.
 * Decode lends its input and output to the callbacks through input_ and plain_, and payload is
 * appended as it arrives. Encode writes frames through one shared frame context and moves the
 * owner's buffers on without copying them. Outgoing bytes gather in pending_ and out_ until
 * QueuePending hands them to the transport in order. Once ended_ is set, Decode, Encode, Close and
 * Tick do nothing more. gLive and gFraming are shared by all filters without a lock.
 */
#include "web/CWebSocketFilter.h"

#include <cerrno>
#include <cstring>

#include "net/UTransport.h"
#include "support/SError.h"

namespace {

std::vector<CWebSocketFilter*> gLive;
CWebSocketFilter::FaultReporter gReporter = nullptr;
void* gReporterContext = nullptr;

CWebSocketFilter* Self(void* p) { return static_cast<CWebSocketFilter*>(p); }

// The filter whose frame the shared frame context is writing (see Frames).
CWebSocketFilter* gFraming = nullptr;

}  // namespace

CWebSocketFilter::CWebSocketFilter() {
    // wslay gets `this` as its user pointer and hands it to each event callback, so the filter
    // must stay at one address.
    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = &CWebSocketFilter::OnRecv;
    callbacks.send_callback = &CWebSocketFilter::OnSend;
    callbacks.on_frame_recv_start_callback = &CWebSocketFilter::OnFrameStart;
    callbacks.on_frame_recv_chunk_callback = &CWebSocketFilter::OnFrameChunk;
    callbacks.on_msg_recv_callback = &CWebSocketFilter::OnMessage;
    if (wslay_event_context_server_init(&events_, &callbacks, this) != 0)
        Raise(kErrMemory, kErrNoMemory);
    // Payload goes to the owner frame by frame: wslay holds no message (only control frames,
    // at most 125 bytes each).
    wslay_event_config_set_no_buffering(events_, 1);
    wslay_event_config_set_max_recv_msg_length(events_, kMaxMessage);
    liveIndex_ = gLive.size();
    gLive.push_back(this);
}

CWebSocketFilter::~CWebSocketFilter() {
    // The last filter takes the freed place, which avoids a search: destroying A in [A, B, C]
    // leaves [C, B] with C at index 0. A loop over Live() that destroys filters must allow for
    // this reordering.
    CWebSocketFilter* last = gLive.back();
    gLive[liveIndex_] = last;
    last->liveIndex_ = liveIndex_;
    gLive.pop_back();
    wslay_event_context_free(events_);
}

const std::vector<CWebSocketFilter*>& CWebSocketFilter::Live() { return gLive; }

void CWebSocketFilter::SetFaultReporter(FaultReporter reporter, void* context) {
    gReporter = reporter;
    gReporterContext = context;
}

void CWebSocketFilter::Report(uint16_t code, const char* why) const {
    if (gReporter != nullptr) gReporter(gReporterContext, *this, code, why);
}

uint16_t CWebSocketFilter::CodeSent() const {
    // wslay knows nothing of a close frame written by SendClose, so that code is kept apart and
    // asked first. 0 means no code was sent.
    if (ownCloseCode_ != 0) return ownCloseCode_;
    return wslay_event_get_close_sent(events_) ? wslay_event_get_status_code_sent(events_) : 0;
}

uint16_t CWebSocketFilter::CodeReceived() const {
    return wslay_event_get_close_received(events_) ? wslay_event_get_status_code_received(events_)
                                                   : 0;
}

wslay_frame_context_ptr CWebSocketFilter::Frames() {
    // One frame context for every filter: a frame it starts is always finished within the
    // call (our send callback takes every byte), so it holds no state between frames, and
    // a connection does not carry its buffers (4 KiB and more) for nothing.
    static wslay_frame_context_ptr frames = [] {
        wslay_frame_callbacks callbacks{};
        callbacks.send_callback = &CWebSocketFilter::OnFrameSend;
        wslay_frame_context_ptr made = nullptr;
        if (wslay_frame_context_init(&made, &callbacks, nullptr) != 0)
            Raise(kErrMemory, kErrNoMemory);
        return made;
    }();
    return frames;
}

// ---- wslay's callbacks ----

ssize_t CWebSocketFilter::OnRecv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int,
                                 void* p) {
    CWebSocketFilter* self = Self(p);
    if (self->input_.empty()) {
        // WOULDBLOCK makes wslay_event_recv stop with result 0, so Decode can tell used-up input
        // from a fault. wslay keeps a half-read frame for the next call.
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    const size_t n = std::min(len, self->input_.size());
    std::memcpy(buf, self->input_.data(), n);
    self->input_ = self->input_.subspan(n);
    return static_cast<ssize_t>(n);
}

ssize_t CWebSocketFilter::OnSend(wslay_event_context_ptr, const uint8_t* data, size_t len, int,
                                 void* p) {
    Self(p)->pending_.insert(Self(p)->pending_.end(), data, data + len);
    return static_cast<ssize_t>(len);
}

ssize_t CWebSocketFilter::OnFrameSend(const uint8_t* data, size_t len, int, void*) {
    // The shared frame context was made without a user pointer, so the filter has to come from
    // gFraming, which is set around each wslay_frame_send.
    CWebSocketFilter* self = gFraming;
    std::vector<uint8_t>* piece = self->framing_;
    // The owner's payload is known by its address and length; frame headers come from wslay's own
    // memory and fall through to the copy below. Whatever is pending, such as this frame's header,
    // must enter out_ before the payload.
    if (piece != nullptr && !piece->empty() && data == piece->data() && len == piece->size()) {
        // A server's frames are not masked: the payload is the owner's buffer as it is.
        if (!self->pending_.empty()) self->out_.push_back(std::move(self->pending_));
        self->pending_.clear();
        self->out_.push_back(std::move(*piece));
        self->framing_ = nullptr;
        return static_cast<ssize_t>(len);
    }
    self->pending_.insert(self->pending_.end(), data, data + len);
    return static_cast<ssize_t>(len);
}

void CWebSocketFilter::OnFrameStart(wslay_event_context_ptr,
                                    const wslay_event_on_frame_recv_start_arg* arg, void* p) {
    CWebSocketFilter* self = Self(p);
    // Remembered for OnFrameChunk. Control frames may come between the fragments of a message, so
    // they must leave messageOpcode_ and messageLength_ alone.
    self->control_ = wslay_is_ctrl_frame(arg->opcode);
    if (self->control_ || self->failed_) return;
    // A continuation frame does not repeat the message's type, so the type of the first frame
    // stays and the lengths add up over all fragments.
    if (arg->opcode != WSLAY_CONTINUATION_FRAME) {
        self->messageOpcode_ = arg->opcode;
        self->messageLength_ = 0;
    }
    if (self->messageOpcode_ == WSLAY_TEXT_FRAME) {
        self->Fail(WSLAY_CODE_UNSUPPORTED_DATA, "binary messages only");
        return;
    }
    // Written as a subtraction because a sum with a huge 64-bit length could wrap. messageLength_
    // grows only after this check, so it never exceeds kMaxMessage: with 100 bytes left, a frame
    // of 101 fails before its payload is kept.
    if (arg->payload_length > kMaxMessage - self->messageLength_) {
        self->Fail(WSLAY_CODE_MESSAGE_TOO_BIG, "message too big");
        return;
    }
    self->messageLength_ += arg->payload_length;
}

void CWebSocketFilter::OnFrameChunk(wslay_event_context_ptr,
                                    const wslay_event_on_frame_recv_chunk_arg* arg, void* p) {
    CWebSocketFilter* self = Self(p);
    // After a failure the remaining payload is dropped; what earlier chunks added stays in the
    // owner's buffer.
    if (self->control_ || self->failed_ || self->plain_ == nullptr) return;
    self->plain_->insert(self->plain_->end(), arg->data, arg->data + arg->data_length);
}

void CWebSocketFilter::OnMessage(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                                 void* p) {
    // Any pong clears the count, whichever ping it answers.
    if (arg->opcode == WSLAY_PONG) Self(p)->missedPongs_ = 0;
}

// ---- the filter ----

void CWebSocketFilter::Fail(uint16_t code, const char* reason) {
    // Set first, so that callbacks still to come ignore their data. The close is only queued here;
    // Decode sends it once wslay_event_recv has returned. Shutting down reading keeps wslay from
    // going on with the rest of the input.
    failed_ = true;
    Report(code, reason);
    wslay_event_queue_close(events_, code, reinterpret_cast<const uint8_t*>(reason),
                            std::strlen(reason));
    wslay_event_shutdown_read(events_);
}

void CWebSocketFilter::SendClose(uint16_t code) {
    // The code goes out high byte first: 1002 is 0x03EA, sent as 0x03, 0xEA.
    const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    wslay_frame_iocb frame{};
    frame.fin = 1;
    frame.opcode = WSLAY_CONNECTION_CLOSE;
    frame.payload_length = sizeof payload;
    frame.data = payload;
    frame.data_length = sizeof payload;
    while (frame.data_length > 0) {
        gFraming = this;
        ssize_t n = wslay_frame_send(Frames(), &frame);
        gFraming = nullptr;
        if (n <= 0) break;
        frame.data += n;
        frame.data_length -= static_cast<size_t>(n);
    }
    ownCloseCode_ = code;
    // Hands over only what was just framed. SendQueued would let wslay add its own queued close.
    QueuePending();
}

void CWebSocketFilter::QueuePending() {
    // pending_ is newer than anything in out_, so it goes last. Without a transport the bytes are
    // dropped.
    if (!pending_.empty()) out_.push_back(std::move(pending_));
    pending_.clear();
    UTransport* transport = Transport();
    for (std::vector<uint8_t>& bytes : out_)
        if (transport != nullptr) Queue(std::move(bytes));
    out_.clear();
}

void CWebSocketFilter::SendQueued() {
    // wslay writes its queued frames through OnSend into pending_, which is then passed on.
    wslay_event_send(events_);
    QueuePending();
}

// False means the connection takes no more input; payload decoded before the end was reached is
// still in `plain`.
bool CWebSocketFilter::Decode(std::span<const uint8_t> wire, std::vector<uint8_t>& plain) {
    if (ended_) return false;
    input_ = wire;
    plain_ = &plain;
    const int result = wslay_event_recv(events_);
    // Both point at the caller's memory and must not outlive the call.
    plain_ = nullptr;
    input_ = {};
    if (result != 0 && !failed_ && !wslay_event_get_close_received(events_)) {
        // A framing fault wslay found itself (a bad length, a fragmented or long control
        // frame, an unmasked frame): it queues a close without a code. The peer is told the
        // code instead, in a close frame of our own; wslay's queue is not sent any more.
        SendClose(WSLAY_CODE_PROTOCOL_ERROR);
        Report(WSLAY_CODE_PROTOCOL_ERROR, "protocol error");
        ended_ = true;
        return false;
    }
    // Must come before the report: CodeSent reads wslay's code only once the close frame has been
    // sent. This also sends pongs and the reply to the peer's close.
    SendQueued();
    if (!failed_ && !wslay_event_get_read_enabled(events_) &&
        !wslay_event_get_close_received(events_))
        Report(CodeSent(), "framing refused");  // a fault wslay closed for itself
    if (failed_ || result != 0 || !wslay_event_get_read_enabled(events_) ||
        wslay_event_get_close_received(events_)) {
        ended_ = true;
        return false;
    }
    return true;
}

void CWebSocketFilter::Encode(std::vector<std::vector<uint8_t>>& plain) {
    if (ended_) return;
    // The header carries the whole length ahead of the payload, so the pieces are summed first:
    // pieces of 10, 0 and 5 bytes become one frame of 15. No payload means no frame.
    uint64_t total = 0;
    for (const auto& piece : plain) total += piece.size();
    if (total == 0) return;
    wslay_frame_iocb frame{};
    frame.fin = 1;
    frame.opcode = WSLAY_BINARY_FRAME;
    frame.mask = 0;
    frame.payload_length = total;
    for (std::vector<uint8_t>& piece : plain) {
        if (piece.empty()) continue;
        frame.data = piece.data();
        frame.data_length = piece.size();
        // Lets OnFrameSend recognise this piece and move it away, so the vectors in `plain` are
        // left empty. Moving a vector keeps its storage in place, so frame.data still points into
        // the same bytes.
        framing_ = &piece;
        while (frame.data_length > 0) {
            gFraming = this;
            ssize_t n = wslay_frame_send(Frames(), &frame);
            gFraming = nullptr;
            if (n <= 0) Raise(kErrGeneral, kErrBadState);  // our callback takes everything
            frame.data += n;
            frame.data_length -= static_cast<size_t>(n);
        }
        framing_ = nullptr;
    }
    QueuePending();
}

void CWebSocketFilter::Close() {
    if (ended_) return;
    // Set before sending, so a second Close does nothing and no data frame can follow the close
    // frame.
    ended_ = true;
    wslay_event_queue_close(events_, closeCode_, nullptr, 0);
    SendQueued();
}

void CWebSocketFilter::Tick() {
    if (ended_ || Transport() == nullptr) return;
    // Each tick counts a ping as missed until a pong clears the count. Were kMissedPongs 2, two
    // unanswered ticks would send pings and the third would close.
    if (missedPongs_ >= kMissedPongs) {
        static constexpr char kReason[] = "no answer to ping";
        wslay_event_queue_close(events_, WSLAY_CODE_GOING_AWAY,
                                reinterpret_cast<const uint8_t*>(kReason), sizeof kReason - 1);
        // The close frame has to reach the transport before EndStream ends the stream.
        SendQueued();
        ended_ = true;
        Report(WSLAY_CODE_GOING_AWAY, kReason);
        Transport()->EndStream();
        return;
    }
    ++missedPongs_;
    wslay_event_msg ping{WSLAY_PING, nullptr, 0};
    wslay_event_queue_msg(events_, &ping);
    SendQueued();
}
