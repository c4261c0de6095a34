#include "protocol/UTransactConn.h"

#include <algorithm>
#include <cstring>

#include "net/UTransport.h"
#include "protocol/STransaction.h"
#include "protocol/UTransactionTypes.h"
#include "support/UMessages.h"

namespace {

// Reads of small parts go through this buffer (one system call for many small requests);
// what the assembler cannot take yet is kept by the connection. Single-threaded use only.
constexpr size_t kScratchSize = 16 * 1024;
uint8_t gScratch[kScratchSize];

// A data stretch at least this large is received straight into the request's buffer.
constexpr size_t kDirectReceive = 4 * 1024;

}  // namespace

SRequest::~SRequest() {
    if (connection != nullptr) connection->Detach(*this);
}

std::unique_ptr<UTransactConn> UTransactConn::New() {
    return std::make_unique<UTransactConn>(UTransport::New(UTransport::kStream));
}

UTransactConn::UTransactConn(std::unique_ptr<UTransport> transport)
    : transport_(std::move(transport)) {
    if (!transport_) Raise(kErrGeneral, kErrMissing);
    transport_->SetMessageHandler(
        UMessageQueue::MemberHandler<&UTransactConn::HandleTransportMessage>(), this);
}

UTransactConn::~UTransactConn() {
    if (handler_ != nullptr) UMessageQueue::RemoveMessages(handler_, context_, this);
    for (SRequest* request : live_) {
        request->connection = nullptr;
        request->entry = nullptr;
    }
    live_.clear();
    transport_.reset();  // the transport drops the messages queued for us
}

void UTransactConn::Listen(const SNetAddress& address) { transport_->Listen(address); }

std::unique_ptr<UTransactConn> UTransactConn::Accept(SNetAddress* address) {
    std::unique_ptr<UTransport> accepted = transport_->Accept(address);
    if (!accepted) return nullptr;
    return std::make_unique<UTransactConn>(std::move(accepted));
}

void UTransactConn::SetMessageHandler(MessageHandler handler, void* context) {
    if (handler_ != nullptr && (handler_ != handler || context_ != context)) {
        UMessageQueue::RemoveMessages(handler_, context_, this);
    }
    handler_ = handler;
    context_ = context;
}

bool UTransactConn::IsClosing() const { return transport_ && transport_->IsClosing(); }

void UTransactConn::HandleTransportMessage(void*, uint32_t number, const uint8_t* data,
                                           size_t length) {
    if (number == msgDataArrived) {
        mayRead_ = true;
        Pump();
    }
    // The server hears of the event even when the pump failed (the connection is now down).
    if (handler_ != nullptr) {
        UMessageQueue::Post(number, data, length, kPriorityNetwork, handler_, context_, this);
    }
}

SHandshakeState UTransactConn::ReceiveHandshake() {
    SHandshakeState state;
    if (handshakeDone_) {
        state.result = EHandshakeResult::kAccepted;
        state.tag = handshakeTag_;
        state.subVersion = handshakeSubVersion_;
        return state;
    }
    if (handshakeVerdict_ == EHandshakeResult::kNotYet) {
        // Nothing is read until all 12 bytes can be.
        if (handshakeHave_ + transport_->GetReceiveSize() < kHandshakeSize) return state;
        while (handshakeHave_ < kHandshakeSize) {
            const size_t n = transport_->Receive(handshakeBytes_.data() + handshakeHave_,
                                                 kHandshakeSize - handshakeHave_);
            if (n == 0) return state;
            handshakeHave_ += n;
        }
        handshakeVerdict_ = SClientHandshake::Check(handshakeBytes_);
        const SClientHandshake hello = SClientHandshake::Read(handshakeBytes_);
        handshakeTag_ = hello.tag;
        handshakeSubVersion_ = hello.subVersion;
        if (handshakeVerdict_ == EHandshakeResult::kWrongVersion) {
            SendRaw(HandshakeReply(kHandshakeRefused));
        }
    }
    state.result = handshakeVerdict_;
    if (state.result == EHandshakeResult::kAccepted) {
        state.tag = handshakeTag_;
        state.subVersion = handshakeSubVersion_;
    }
    return state;
}

void UTransactConn::AcceptHandshake() {
    if (handshakeDone_) return;
    SendRaw(HandshakeReply(kHandshakeAccepted));
    handshakeDone_ = true;
    handshakeVerdict_ = EHandshakeResult::kAccepted;
    mayRead_ = true;
    // Requests sent right behind the handshake arrived while nothing was read; the transport
    // reported them already, so say so again or they would wait for the client's next bytes.
    if (handler_ != nullptr && transport_->GetReceiveSize() > 0) {
        UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork, handler_, context_, this);
    }
}

void UTransactConn::RefuseHandshake(uint32_t code) {
    if (handshakeDone_) Raise(kErrGeneral, kErrMissing);
    SendRaw(HandshakeReply(code == 0 ? kHandshakeRefused : code));
    // Whatever the 12 bytes said, nothing more is read on this connection.
    if (handshakeVerdict_ == EHandshakeResult::kAccepted) {
        handshakeVerdict_ = EHandshakeResult::kWrongVersion;
    }
}

void UTransactConn::Pump() {
    if (!handshakeDone_ || receiveFailed_ || !transport_) return;
    for (;;) {
        if (!carry_.empty()) {
            const size_t used = assembler_.Feed(carry_);
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
            if (!carry_.empty()) break;  // the backlog is full, or the stream failed
        }
        if (assembler_.Failed()) break;
        if (!mayRead_) break;
        const std::span<uint8_t> space = assembler_.Space();
        if (space.empty()) break;
        // A read that comes back short has emptied the socket: until the transport reports
        // another arrival there is nothing to read, so a pass over idle connections makes no
        // system calls.
        if (space.size() >= kDirectReceive) {
            const size_t n = transport_->Receive(space.data(), space.size());
            if (n < space.size()) mayRead_ = false;
            if (n == 0) break;
            assembler_.Commit(n);
        } else {
            const size_t n = transport_->Receive(gScratch, kScratchSize);
            if (n < kScratchSize) mayRead_ = false;
            if (n == 0) break;
            const size_t used = assembler_.Feed(std::span<const uint8_t>(gScratch, n));
            if (used < n) carry_.assign(gScratch + used, gScratch + n);
        }
    }
    if (assembler_.Failed()) {
        // The client's own fault: its connection ends here. It is not an error of the server
        // (raising it would count toward the server's reset and let clients that never log in
        // drop everybody); the owner sees ReceiveFailed() and logs it for the client.
        receiveFailed_ = true;
        std::vector<uint8_t>().swap(carry_);
        transport_->Abort();
    }
}

std::unique_ptr<SRequest> UTransactConn::NextRequest(uint16_t type, bool completeOnly) {
    Pump();
    if (!handshakeDone_) return nullptr;
    SPendingRequest* entry = assembler_.Take(type, completeOnly);
    if (entry == nullptr) return nullptr;
    std::unique_ptr<SRequest> request(new SRequest());
    request->connection = this;
    request->entry = entry;
    request->type = entry->type;
    request->id = entry->id;
    live_.push_back(request.get());
    return request;
}

void UTransactConn::Detach(SRequest& request) {
    assembler_.Dispose(request.entry);
    request.entry = nullptr;
    request.connection = nullptr;
    auto it = std::find(live_.begin(), live_.end(), &request);
    if (it != live_.end()) {
        *it = live_.back();
        live_.pop_back();
    }
}

void UTransactConn::GetRequestFields(SRequest& request, UFieldData& fields) {
    if (request.connection == nullptr || request.entry == nullptr) {
        fields.Clear();
        return;
    }
    request.connection->Pump();
    std::vector<uint8_t> data = request.connection->assembler_.TakeData(*request.entry);
    if (data.empty()) {
        fields.Clear();
    } else {
        fields.SetBuffer(std::move(data), 0);
    }
}

void UTransactConn::SendFrame(const STransactionHeader& header, std::span<const uint8_t> data) {
    // Header and data go onto the connection's output queue together; the loop sends what a
    // round queued for the connection in one system call.
    uint8_t head[kTransactionHeaderSize];
    header.Store(std::span<uint8_t, kTransactionHeaderSize>(head, kTransactionHeaderSize));
    transport_->Send(std::span<const uint8_t>(head, kTransactionHeaderSize), data);
    // The client waits for its answers; notices to it may wait for the pacer.
    if (header.isReply) transport_->MarkAnswer();
}

void UTransactConn::SendRaw(std::span<const uint8_t> bytes) {
    transport_->Send(bytes.data(), bytes.size());
    transport_->MarkAnswer();  // the handshake's answer
}

void UTransactConn::SendReply(SRequest& request, UFieldData& fields) {
    UTransactConn* conn = request.connection;
    if (conn == nullptr || !conn->transport_) return;
    const std::span<const uint8_t> data = fields.ListBytes();
    STransactionHeader header;
    header.isReply = 1;
    header.type = kReplyType;
    header.id = request.id;
    header.errorCode = request.replyErrorCode;
    header.totalSize = static_cast<uint32_t>(data.size());
    header.dataSize = static_cast<uint32_t>(data.size());
    conn->SendFrame(header, data);
    if (request.replyTotalSize == 0) request.replyTotalSize = header.dataSize;
    request.replyCount += header.dataSize;
}

void UTransactConn::SendReplyFor(uint32_t requestId, uint32_t errorCode, UFieldData& fields) {
    if (!transport_) return;
    const std::span<const uint8_t> data = fields.ListBytes();
    STransactionHeader header;
    header.isReply = 1;
    header.type = kReplyType;
    header.id = requestId;
    header.errorCode = errorCode;
    header.totalSize = static_cast<uint32_t>(data.size());
    header.dataSize = static_cast<uint32_t>(data.size());
    SendFrame(header, data);
}

void UTransactConn::SendEmptyReply(SRequest& request) {
    UFieldData empty;
    SendReply(request, empty);
}

void UTransactConn::SendErrorText(SRequest& request, std::string_view text) {
    UFieldData fields;
    UErrorReply::Fill(fields, text);
    SetReplyError(request, kErrorCodeFailed);
    SendReply(request, fields);
}

void UTransactConn::SendTransaction(uint16_t type, UFieldData& fields) {
    const std::span<const uint8_t> data = fields.ListBytes();
    if (data.size() > UINT32_MAX - kTransactionHeaderSize) Raise(kErrGeneral, kErrFieldTooLarge);
    lastSentId_ = NextId(lastSentId_);
    STransactionHeader header;
    header.type = type;
    header.id = lastSentId_;
    header.totalSize = static_cast<uint32_t>(data.size());
    header.dataSize = static_cast<uint32_t>(data.size());
    SendFrame(header, data);
}

void UTransactConn::Abort() {
    handshakeDone_ = false;
    if (transport_) transport_->Abort();
}

void UTransactConn::CloseWhenSent() {
    if (transport_) transport_->CloseWhenSent();
}
