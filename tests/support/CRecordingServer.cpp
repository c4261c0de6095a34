/*
 * Drives request handlers over real loopback connections and turns the calls they make on the
 * server into lines of text. A test adds modules, which fill the dispatch table, then clients, and
 * then uses Call, which takes a request from the test client's socket through the table and brings
 * the reply back. Most overrides only append to the list that Take empties, while SendToAll and
 * SendToEach also send real transactions to clients whose handshake is done. Both ends of a
 * connection live on one thread, so waiting for the server's end means running the event loop.
 */
#include "support/CRecordingServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "accounts/UAccess.h"
#include "core/UReplies.h"
#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "persistence/ULog.h"
#include "platform/UEventLoop.h"
#include "protocol/UFieldData.h"
#include "protocol/UTransactConn.h"
#include "support/UMessageQueue.h"
#include "support/UText.h"

namespace {

// What the pass would wait at most for a request the test client sent a moment ago.
constexpr auto kRequestWait = std::chrono::seconds(5);

std::string AddressOf(uint32_t address) { return ULog::AddressText(address); }

}  // namespace

CRecordingServer::CRecordingServer() {
    listener_ = UTransactConn::New();
    listener_->Listen(SNetAddress::Make(0, 0x7F000001));
    listener_->SetMessageHandler(UMessageQueue::MemberHandler<&CRecordingServer::HandleMessage>(),
                                 this);
}

CRecordingServer::~CRecordingServer() {
    // The modules go after the clients, as in the server.
    wires_.clear();
    // Every connection ends while all the client records still exist.
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    listener_.reset();
    modules_.clear();
    // Comes after the connections and the listener are gone, so no message they queued is left to
    // be delivered to a destroyed object.
    UMessageQueue::RemoveMessages(UMessageQueue::MemberHandler<&CRecordingServer::HandleMessage>(),
                                  this);
}

void CRecordingServer::AddModule(std::unique_ptr<CServerModule> module) {
    // Registering comes before the move, which leaves `module` empty. modules_ then keeps the
    // module alive for as long as the table may call it.
    module->Register(dispatch_);
    modules_.push_back(std::move(module));
}

SMyClient& CRecordingServer::AddClient(const std::string& nickname, const char* address,
                                       std::initializer_list<int> privileges, bool wire) {
    auto client = std::make_unique<SMyClient>();
    client->nickname = nickname;
    client->login = nickname;
    client->accountLogin = nickname;
    client->accountName = nickname;
    client->address = ntohl(inet_addr(address));
    // Ids count up from 1, so the first client added is user 1, the second user 2.
    client->userId = ++lastUserId_;
    client->sequence = lastUserId_;
    client->loggedIn = true;
    for (int privilege : privileges) SetPrivilege(client->access, privilege, true);
    // The list holds pointers, so the record stays at this address when the pointer moves in and
    // when later clients are added. The returned reference and the key in wires_ depend on that.
    SMyClient& record = *client;
    clients_.push_back(std::move(client));
    if (!wire) return record;

    auto test = std::make_unique<CTestClient>(listener_->GetTransport()->GetLocalPort());
    std::unique_ptr<UTransactConn> conn;
    const auto until = std::chrono::steady_clock::now() + kRequestWait;
    // The deadline is shared with the handshake loop below: accepting and shaking hands together
    // get five seconds.
    while (!(conn = listener_->Accept()) && std::chrono::steady_clock::now() < until)
        UEventLoop::RunOnce(10);
    EXPECT_TRUE(conn) << "the wire of " << nickname << " was not accepted";
    // EXPECT_TRUE does not leave the function, so a failed accept returns a client without a wire,
    // and a later Call on it reports that.
    if (!conn) return record;
    conn->SetMessageHandler(UMessageQueue::MemberHandler<&CRecordingServer::HandleMessage>(), this);
    // The handshake, as the pass answers it: the bytes the test client sends, the server's
    // answer back.
    test->SendBytes(std::string("TRTPCRVN\x00\x01\x00\x02", 12));
    while (conn->ReceiveHandshake().result == EHandshakeResult::kNotYet &&
           std::chrono::steady_clock::now() < until)
        UEventLoop::RunOnce(10);
    conn->AcceptHandshake();
    UTransport::FlushAll();
    // The length is given because the text holds zero bytes; without it the string would end after
    // "TRTP".
    EXPECT_EQ(test->ReadBytes(8), std::string("TRTP\x00\x00\x00\x00", 8));
    record.connection = std::move(conn);
    wires_[&record] = std::move(test);
    return record;
}

std::optional<STestTransaction> CRecordingServer::Call(SMyClient& from, uint16_t type,
                                                       const STestFields& fields, int replyMs) {
    // Each way to fail is reported as a test failure and gives nullopt, except a missing reply:
    // that is nullopt alone, so a test can expect silence.
    auto wire = wires_.find(&from);
    EXPECT_TRUE(wire != wires_.end() && from.connection) << Named(from) << " has no wire";
    if (wire == wires_.end() || !from.connection) return std::nullopt;
    const uint32_t id = wire->second->Send(type, fields);
    std::unique_ptr<SRequest> request;
    const auto until = std::chrono::steady_clock::now() + kRequestWait;
    while (!(request = from.connection->NextRequest()) && std::chrono::steady_clock::now() < until)
        UEventLoop::RunOnce(10);
    EXPECT_TRUE(request) << "the request of " << Named(from) << " did not arrive";
    if (!request) return std::nullopt;
    UFieldData data;
    UTransactConn::GetRequestFields(*request, data);
    // The handler runs to its end here, so its recorded calls are complete before the reply is
    // read.
    dispatch_.Dispatch(*this, from, *request, data);
    UTransactConn::DisposeRequest(request);
    // Pushes out what the handler queued, since the event loop does not run again before the reply
    // is awaited.
    UTransport::FlushAll();
    return wire->second->ReplyTo(id, replyMs);
}

std::vector<std::string> CRecordingServer::Take() {
    std::vector<std::string> taken;
    // Swapping with an empty list hands over the lines and starts a new record in one step.
    taken.swap(calls_);
    return taken;
}

std::string CRecordingServer::Named(const SMyClient& client) {
    return client.nickname.empty() ? client.AddressText() : client.nickname;
}

void CRecordingServer::HandleMessage(void*, uint32_t, const uint8_t*, size_t) {
    // The fake runs no pass: the test takes requests itself (Call).
}

// The pointer is borrowed from clients_; an unknown id gives null.
SMyClient* CRecordingServer::FindClient(uint16_t userId) {
    for (auto& client : clients_)
        if (client->userId == userId) return client.get();
    return nullptr;
}

void CRecordingServer::SendToAll(uint16_t type, UFieldData& fields) {
    // One line for each call, however many clients it reaches, even none. Clients made without a
    // wire are passed over below.
    Record("send-to-all " + std::to_string(type));
    for (auto& client : clients_)
        if (client->loggedIn && client->HasHandshake()) UReplies::Send(*client, type, fields);
}

void CRecordingServer::SendToEach(uint16_t type, UFieldData& fields,
                                  bool (*wanted)(const SMyClient&)) {
    Record("send-to-each " + std::to_string(type));
    // Unlike SendToAll, this leaves the login check to `wanted`, which is asked only about clients
    // with a finished handshake.
    for (auto& client : clients_)
        if (client->HasHandshake() && wanted(*client)) UReplies::Send(*client, type, fields);
}

void CRecordingServer::NotifyUserChanged(SMyClient& client) {
    Record("user-changed " + Named(client));
}

// Only recorded: the client stays in the list with its connection, so a test can go on using it.
void CRecordingServer::AbortClient(SMyClient& client) { Record("abort " + Named(client)); }

void CRecordingServer::Autoban(uint32_t address) { Record("autoban " + AddressOf(address)); }

// The unnamed parameter owns the connection, which is therefore destroyed when the call ends.
bool CRecordingServer::AdmitConnection(std::unique_ptr<UTransactConn>, uint32_t address) {
    Record("admit " + AddressOf(address));
    return false;
}

void CRecordingServer::AdmitTransferConnection(std::unique_ptr<UTransport>,
                                               const SNetAddress& peer) {
    // The peer's address is in network order, unlike the plain addresses the other calls receive.
    Record("admit transfer " + AddressOf(ntohl(peer.address)));
}

void CRecordingServer::BanForGood(uint32_t address, const std::string& reason) {
    // Raised before recording, so a failed ban leaves no "ban-for-good" line.
    if (failBanForGood) Raise(kErrFileSystem, kErrAccessDenied);
    Record("ban-for-good " + AddressOf(address) + " " + reason);
}

void CRecordingServer::LogLine(const std::string& subject, const char* format,
                               std::span<const UText::SFormatArg> args) {
    Record("log " + subject + ": " + UText::FormatStringList(ULog::kMessageMax, format, args));
}

void CRecordingServer::LogFileRow(ELogFile file, const SLogClient& who, std::string_view fileName) {
    // The file appears as its enumerator's number, so reordering ELogFile changes the expected
    // text in tests.
    Record("log-file " + std::to_string(static_cast<int>(file)) + " " + std::string(who.nickname) +
           " " + std::string(fileName));
}

void CRecordingServer::LogAccountChange(const SMyClient& client, const char* action,
                                        const std::string& affectedLogin) {
    Record("account-log " + Named(client) + " " + action + " " + affectedLogin);
}

void CRecordingServer::PlaySound(int16_t id) { Record("sound " + std::to_string(id)); }

void CRecordingServer::Alert(const std::string& title, const std::string& text) {
    Record("alert " + title + ": " + text);
}

void CRecordingServer::StatisticsChanged() { Record("statistics"); }

void CRecordingServer::ResumeRequests(SMyClient& client) {
    // The hold is really lifted, as handlers and tests may look at the flag afterwards.
    client.requestsHeld = false;
    Record("resume " + Named(client));
}

void CRecordingServer::RequestPass() { Record("request-pass"); }

void CRecordingServer::WatchForPass(UTransport&) { Record("watch-for-pass"); }
