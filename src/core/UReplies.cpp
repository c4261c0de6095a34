#include "core/UReplies.h"

#include <arpa/inet.h>

#include "core/SMyClient.h"
#include "net/UTransport.h"
#include "persistence/ULog.h"
#include "protocol/UErrorReply.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactConn.h"
#include "protocol/UTransactionTypes.h"

namespace UReplies {

namespace {

// The peer's address for the log line, 0 when the socket no longer knows it (a connection the
// peer has reset has no peer address; that must not turn a lost reply into an error).
uint32_t AddressOf(const UTransactConn* conn) {
    if (!conn || !conn->GetTransport()) return 0;
    uint32_t address = 0;
    try {
        UNetAddress::ParseDotted(conn->GetTransport()->GetRemoteAddress(), address);
    } catch (const SError&) {
        return 0;
    }
    return ntohl(address);
}

// A client that does not read what it is sent is dropped before its queue can grow without
// bound; the pass ends it when the transport reports the close. The address is looked up only
// for the log line of a drop.
void DropIfOverLimit(UTransactConn* conn, const uint32_t* address) {
    if (!conn || !conn->GetTransport() || !conn->GetTransport()->IsOverSendLimit()) return;
    ULog::LogForConnection(address ? *address : AddressOf(conn),
                           "Disconnected: too much unsent data");
    conn->Abort();
}

// An answer may be larger than the send limit (a big folder's listing): what it adds is
// allowed beyond the limit until the queue is empty again, so a client that reads gets it and
// one that does not is still dropped once anything more piles up behind it.
void AllowAnswer(UTransactConn* conn, size_t unsentBefore) {
    UTransport* transport = conn ? conn->GetTransport() : nullptr;
    if (transport && transport->GetUnsentSize() > unsentBefore)
        transport->AllowOverLimit(transport->GetUnsentSize() - unsentBefore);
}

size_t UnsentOf(const UTransactConn* conn) {
    return conn && conn->GetTransport() ? conn->GetTransport()->GetUnsentSize() : 0;
}

}  // namespace

void Reply(SRequest& request, UFieldData& fields) {
    const size_t before = UnsentOf(request.connection);
    UTransactConn::SendReply(request, fields);
    AllowAnswer(request.connection, before);
    DropIfOverLimit(request.connection, nullptr);
}

void ReplyEmpty(SRequest& request) { UTransactConn::SendEmptyReply(request); }

void ReplyError(SRequest& request, std::string_view text) {
    UTransactConn::SendErrorText(request, text);
}

void ReplyErrorList(SRequest& request, const char* format,
                    std::span<const UText::SFormatArg> args) {
    ReplyError(request, UText::FormatStringList(kErrorTextMax, format, args));
}

std::string ErrorTextList(const SError& error, const char* format,
                          std::span<const UText::SFormatArg> args) {
    return UErrorReply::AppendError(UText::FormatStringList(kErrorWithDetailMax, format, args),
                                    error);
}

void ReplyLater(SMyClient& client, uint32_t requestId, UFieldData& fields) {
    UTransactConn* conn = client.connection.get();
    if (!conn || !conn->IsConnected()) return;
    const size_t before = UnsentOf(conn);
    conn->SendReplyFor(requestId, 0, fields);
    AllowAnswer(conn, before);
    DropIfOverLimit(conn, &client.address);
}

void ReplyErrorLater(SMyClient& client, uint32_t requestId, std::string_view text) {
    UTransactConn* conn = client.connection.get();
    if (!conn || !conn->IsConnected()) return;
    UFieldData fields;
    UErrorReply::Fill(fields, text);
    conn->SendReplyFor(requestId, kErrorCodeFailed, fields);
}

void Send(SMyClient& client, uint16_t type, UFieldData& fields) {
    UTransactConn* conn = client.connection.get();
    if (!conn || !conn->IsConnected()) return;
    conn->SendTransaction(type, fields);
    DropIfOverLimit(conn, &client.address);
}

void SendUserAccess(SMyClient& client) {
    UFieldData notice;
    notice.AddField(fldUserAccess, client.access.data(), client.access.size());
    Send(client, txUserAccess, notice);
}

}  // namespace UReplies
