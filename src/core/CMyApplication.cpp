#include "core/CMyApplication.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "accounts/UAccess.h"
#include "core/CConnectRate.h"
#include "core/UDispatch.h"
#include "core/UReplies.h"
#include "core/UUserFields.h"
#include "files/UFileSys.h"
#include "net/UTransport.h"
#include "persistence/CServerSettings.h"
#include "persistence/ULog.h"
#include "persistence/ULogFiles.h"
#include "persistence/UPreferences.h"
#include "persistence/UPrefsMerge.h"
#include "platform/UEventLoop.h"
#include "platform/UFileIO.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactConn.h"
#include "protocol/UTransactionTypes.h"
#include "support/UClock.h"
#include "support/UErrorText.h"
#include "support/UMacRoman.h"
#include "support/UMessageQueue.h"
#include "support/UMessages.h"
#include "support/UTimer.h"

namespace {

constexpr const char* kVersionLine = "CV Serv v1.5.5 0616";
constexpr uint32_t kAwaySeconds = 600;
// Away notices one pass may send (notices times receivers).
constexpr size_t kAwayDeliveriesPerPass = 200'000;
constexpr uint32_t kFloodWindowSeconds = 60;
constexpr uint16_t kRequestsPerWindow = 120;  // the 122nd request in a window aborts
constexpr int kConnectionsPerAddress = 5;
constexpr uint32_t kConnectFloodCount = 10;
constexpr uint32_t kConnectFloodSeconds = 30;
constexpr uint16_t kErrorsBeforeReset = 100;
constexpr uint32_t kHandshakeSeconds = 10;
constexpr uint32_t kLoginSeconds = 60;
constexpr uint16_t kResetsBeforeExit = 10;
// What one connection may have queued for sending before the server gives up on it: a client
// that never reads must not make the server's memory grow without bound.
// 2 MiB holds many times the largest answer (a user list of thousands, an agreement with a
// banner) while keeping thousands of stuck readers within a few gigabytes at worst.
constexpr size_t kSendQueueCap = 2 * 1024 * 1024;

// Before login a client may only log in and agree: its requests are small, and so is what it
// may make the server hold.
SReceiveLimits PreLoginLimits() {
    SReceiveLimits limits;
    limits.maxRequestBytes = 64 * 1024;
    limits.maxIncompleteBytes = 256 * 1024;
    limits.maxIncompleteRequests = 16;
    limits.readyBacklogBytes = 256 * 1024;
    return limits;
}

std::string PathIn(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

void MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) return;
    if (errno != EEXIST) RAISE_SYSTEM();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        RaiseAt(kErrFileSystem, kErrNotAFolder, __FILE__, __LINE__);  // a file in its place
}

// The error log of the running server, for the location of errors whose text went to a
// client (UErrorText::ReportClientError).
std::string gClientErrorLog;
// Its line says so, apart from the errors that escaped a handler.
constexpr const char* kAnsweredNote = " - answered to a client without the location";
void WriteClientErrorToLog(const SError& error) {
    if (gClientErrorLog.empty()) return;
    std::string line = ErrorLogLine(error);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += kAnsweredNote;
    line += '\n';
    try {
        UFileIO::AppendToRegularFile(gClientErrorLog, line);
    } catch (...) {
        // An error that cannot be logged stays unlogged.
    }
}

}  // namespace

// The state that the header does not need to show.
class CMyApplication::CImpl {
public:
    SPreferences prefs;
    // Prefs as the server last read or wrote it, for merging with another writer.
    SPreferences prefsBase;
    CServerSettings settings;
    CDispatchTable dispatch;
    std::unique_ptr<UTransactConn> listener;
    std::unique_ptr<UTransport> transferListener;
    bool passPosted = false;
    // Clients by arrival number, for the pass's visits in list order.
    std::map<uint64_t, std::list<std::unique_ptr<SMyClient>>::iterator> bySequence;
    std::unordered_map<const void*, uint64_t> byConnection;
    std::unordered_map<uint32_t, int> perAddress;
    // Clients with something for the pass (data, a close, a new connection), by arrival.
    std::set<uint64_t> dirty;
    // Clients that are not away, by the time of their last request: the first ones are the
    // next to be marked away.
    std::set<std::pair<uint32_t, uint64_t>> activity;
    // Clients by the time they were accepted, until they shake hands (10 s) and log in (60 s):
    // a connection that does neither in time is closed, so idle connections cannot hold every
    // descriptor and lock newcomers out.
    std::set<std::pair<uint32_t, uint64_t>> handshakeDue;
    std::set<std::pair<uint32_t, uint64_t>> loginDue;
    // The listener ran out of descriptors (logged once, and once when it clears).
    bool atDescriptorLimit = false;
    // Wakes the pass once a second while there is a client, so that the time-outs and the
    // away marks hold on a server with no other traffic.
    std::unique_ptr<UTimer> housekeepingTimer;
    // Connection-flood state.
    uint32_t lastConnectAddress = 0;
    uint32_t firstConnectTime = 0;
    uint32_t connectCount = 0;
    // The same limit per address, whatever came in between: alternating addresses does not
    // hide a flood. Bounded: 8192 addresses, 12 times each.
    CConnectRate connectRate{kConnectFloodSeconds, kConnectFloodCount + 2, 8192};
    UFieldData passFields;
};

CMyApplication::CMyApplication(const SServerEnvironment& env)
    : impl_(std::make_unique<CImpl>()),
      folder_(env.folder),
      clock_(env.clock ? env.clock : &::Clock()),
      frontEnd_(env.frontEnd) {}

CMyApplication::~CMyApplication() {
    SetClientErrorReport(nullptr);
    gClientErrorLog.clear();
    // Modules may refer to clients (room members, transfers): the clients go first, and the
    // modules see none when they are destroyed.
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    modules_.clear();
    UMessageQueue::RemoveMessages(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(),
                                  this);
}

// ---------------------------------------------------------------------------------------------
// Life

void CMyApplication::AddModule(std::unique_ptr<CServerModule> module) {
    assert(module);
    module->Register(impl_->dispatch);
    modules_.push_back(std::move(module));
}

void CMyApplication::Startup() {
    gClientErrorLog = PathIn(folder_, "Error Log.txt");
    SetClientErrorReport(&WriteClientErrorToLog);
    LogLine(kVersionLine, "", {});
    // The file layer resolves the shared tree and account folders against this one folder,
    // never against the working directory the process happens to have.
    UFileSys::SetServerFolder(folder_);
    for (const char* name : {"Users", "Files", "News"}) {
        const std::string path = PathIn(folder_, name);
        try {
            MakeFolder(path);
        } catch (const SError&) {
            // The error box that ends the start-up tells what failed, not where: say it first.
            LogMessage("Cannot create the folder \xD2%#s\xD3", Utf8ToMacRoman(path));
            frontEnd_->Alert("Server Error",
                             UText::FormatString(255,
                                                 "The folder \xD2%#s\xD3 is missing and cannot "
                                                 "be created.",
                                                 Utf8ToMacRoman(path)));
            throw;
        }
    }
    UPreferences::EPrefsSource prefsSource = UPreferences::EPrefsSource::kFile;
    UPreferences::ReadPreferences(folder_, impl_->prefs, &prefsSource);
    if (prefsSource == UPreferences::EPrefsSource::kDamaged)
        LogMessage("Prefs is damaged; using defaults; the damaged file is kept as Prefs.damaged");
    UPrefsMerge::ReadStored(folder_, impl_->prefsBase);
    LoadSettings(false);
    permanentBanAddresses_ = UBans::LoadBanAddresses(folder_);
    for (auto& module : modules_) module->Startup(*this);
    frontEnd_->BeforeListening();

    uint16_t port = impl_->prefs.serverPort;
    MessageHandler handler = UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>();
    try {
        auto listener = UTransactConn::New();
        listener->SetMessageHandler(handler, this);
        listener->Listen(SNetAddress::Make(port));
        auto transfer = UTransport::New(UTransport::kStream);
        transfer->SetMessageHandler(handler, this);
        transfer->Listen(SNetAddress::Make(static_cast<uint16_t>(port + 1)));
        impl_->listener = std::move(listener);
        impl_->transferListener = std::move(transfer);
        portInUse_ = port;
    } catch (const SError&) {
        LogLine("Server Error",
                "Please change the \"Server port number\" from \"Options/General\" "
                "and restart the server",
                {});
        frontEnd_->Alert("Server Error",
                         "Cannot bind to the specified address because it is already in use. "
                         "Please change the \"Server port number\" from \"Options/General\" and "
                         "restart the server.");
        return;
    }

    std::string subject = impl_->listener->GetTransport()->GetLocalAddress();
    if (port != 5500) subject += UText::FormatString(16, ":%u", port);
    LogLine(subject, "Corvane Server started", {});

    for (auto& module : modules_) module->Started(*this);
}

void CMyApplication::Run() {
    while (!ended_) UEventLoop::Run();
}

void CMyApplication::QuitRequested() {
    if (clients_.empty() || !(impl_->prefs.options & kOptionConfirmQuit)) {
        QuitNow();
        return;
    }
    frontEnd_->Beep();
    std::string message;
    switch (frontEnd_->AskQuit(message)) {
        case EQuitChoice::kCancel:
            return;
        case EQuitChoice::kQuitNow:
            QuitNow();
            return;
        case EQuitChoice::kPoliteQuit:
            break;
    }
    if (clients_.empty() || message.empty()) {
        QuitNow();
        return;
    }
    quitting_ = true;
    if (message.size() > 255) message.resize(255);
    UFieldData fields;
    fields.AddText(fldData, message);
    SendToAll(txShutdownMessage, fields);
    frontEnd_->ShowQuitting(true);
}

void CMyApplication::QuitNow() {
    if (ended_) return;
    ended_ = true;
    for (auto& module : modules_) module->Shutdown(*this);
    try {
        SavePreferences();
    } catch (const SError& error) {
        LogError(PathIn(folder_, "Error Log.txt"), error);
    }
    UEventLoop::Stop();
}

void CMyApplication::DoCommand(int command) {
    switch (command) {
        case 101:
            for (auto& module : modules_) module->Reload(*this);
            LogMessage("Reloaded news");
            break;
        case 104:
            QuitRequested();
            break;
        case 106:
            QuitNow();
            break;
        case 107:
            quitting_ = false;
            frontEnd_->ShowQuitting(false);
            break;
        default:
            break;
    }
}

void CMyApplication::ErrorOccurred(const SError& error) {
    ++errorCount_;
    if (errorCount_ > kErrorsBeforeReset) {
        UText::DebugTrace("Too many errors! Resetting...");
        try {
            Reset();
        } catch (...) {
            UText::DebugTrace("Reset failed! Terminating...");
            std::_Exit(EXIT_FAILURE);
        }
    }
    LogError(PathIn(folder_, "Error Log.txt"), error);
    PlaySound(130);
    RequestPass();
}

void CMyApplication::Reset() {
    ++resetCount_;
    if (resetCount_ > kResetsBeforeExit) {
        UText::DebugTrace("Too many resets! Terminating...");
        std::_Exit(EXIT_FAILURE);
    }
    connectedCount = 0;
    for (auto& module : modules_) module->Reset(*this);
    for (auto& client : clients_) client->connection.reset();
    clients_.clear();
    clientVectorStale_ = true;
    impl_->bySequence.clear();
    impl_->byConnection.clear();
    impl_->perAddress.clear();
    impl_->dirty.clear();
    impl_->activity.clear();
    impl_->handshakeDue.clear();
    impl_->loginDue.clear();
    errorCount_ = 0;
    LogMessage("SERVER RESET - too many errors");
    UpdateStatistics();
}

void CMyApplication::HandleMessage(void* object, uint32_t number, const uint8_t* data,
                                   size_t length) {
    if (number >= msgDataArrived && number <= 106) {
        if (object) {
            auto it = impl_->byConnection.find(object);
            if (it != impl_->byConnection.end()) impl_->dirty.insert(it->second);
        }
        if (object == nullptr && number == msgDataArrived) {
            impl_->passPosted = false;
            ProcessClients();
        } else {
            RequestPass();
        }
        return;
    }
    switch (number) {
        case msgError: {
            SError error;
            if (UMessageQueue::ErrorFromMessage(data, length, error)) ErrorOccurred(error);
            break;
        }
        case msgTimer:
            // The housekeeping timer: a pass checks the time-outs and the away marks.
            if (impl_->housekeepingTimer && object == impl_->housekeepingTimer.get()) RequestPass();
            break;
        case msgQuit:
            QuitRequested();
            break;
        case msgSignal: {
            int32_t signal = 0;
            if (length == sizeof signal) std::memcpy(&signal, data, sizeof signal);
            if (signal == SIGHUP) {
                ReloadPreferences();
                DoCommand(101);
            } else {
                QuitNow();
            }
            break;
        }
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The pass

void CMyApplication::RequestPass() {
    if (impl_->passPosted) return;
    impl_->passPosted = true;
    UMessageQueue::Post(msgDataArrived, nullptr, 0, 0,
                        UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this,
                        nullptr);
}

uint16_t CMyApplication::NextUserId() {
    // Once the counter has wrapped, an id may still belong to a connected client: requests name
    // users by id, so that one is passed over (at most one step per client in the list).
    for (uint32_t step = 0; step < 65535; ++step) {
        lastUserId_ = static_cast<uint16_t>(lastUserId_ == 65535 ? 1 : lastUserId_ + 1);
        if (!FindClient(lastUserId_)) break;
    }
    assert(lastUserId_ != 0 && "user ids are never 0: requests use 0 for none");
    return lastUserId_;
}

void CMyApplication::UpdateStatistics() {
    if (connectionPeak < connectedCount) connectionPeak = connectedCount;
    SStatistics statistics{};
    statistics[kStatConnected] = connectedCount;
    statistics[kStatPeak] = connectionPeak;
    statistics[kStatConnections] = connectionCounter;
    for (const auto& module : modules_) module->AddStatistics(statistics);
    frontEnd_->UpdateStatistics(statistics);
}

CTransferDirectory* CMyApplication::Transfers() {
    for (auto& module : modules_)
        if (CTransferDirectory* directory = module->TransferDirectory()) return directory;
    return nullptr;
}

void CMyApplication::WatchForPass(UTransport& transport) {
    transport.SetMessageHandler(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(),
                                this);
}

SMyClient* CMyApplication::FindClient(uint16_t userId) {
    for (auto& client : clients_)
        if (client->userId == userId) return client.get();
    return nullptr;
}

void CMyApplication::SendToAll(uint16_t type, UFieldData& fields) {
    SendToEach(type, fields, [](const SMyClient& client) { return client.loggedIn; });
}

void CMyApplication::SendToEach(uint16_t type, UFieldData& fields,
                                bool (*wanted)(const SMyClient&)) {
    if (clientVectorStale_) {
        clientVector_.clear();
        clientVector_.reserve(clients_.size());
        for (auto& client : clients_) clientVector_.push_back(client.get());
        clientVectorStale_ = false;
    }
    // One notice to thousands of clients is a walk through thousands of records (the client,
    // its connection, its transport) that are seldom in the cache: each is fetched a few steps
    // ahead of its turn, so that the walk does not wait for memory at every step.
    const size_t count = clientVector_.size();
    SMyClient* const* all = clientVector_.data();
    for (size_t i = 0; i < count; ++i) {
        if (i + 4 < count) __builtin_prefetch(all[i + 4]);
        if (i + 2 < count && all[i + 2]->connection)
            __builtin_prefetch(all[i + 2]->connection.get());
        if (i + 1 < count && all[i + 1]->connection)
            __builtin_prefetch(all[i + 1]->connection->GetTransport());
        SMyClient& client = *all[i];
        if (client.HasHandshake() && wanted(client)) UReplies::Send(client, type, fields);
    }
}

void CMyApplication::NotifyUserChanged(SMyClient& client) {
    UFieldData fields;
    UUserFields::AddUserFields(fields, client, client.UserFlags());
    SendToAll(txUserChanged, fields);
}

void CMyApplication::ResumeRequests(SMyClient& client) {
    client.requestsHeld = false;
    // A login that completed off the pass: the client may send what logged-in clients may.
    if (client.loggedIn && client.connection &&
        client.connection->ReceiveLimits().maxRequestBytes < SReceiveLimits{}.maxRequestBytes)
        client.connection->SetReceiveLimits(SReceiveLimits{});
    impl_->dirty.insert(client.sequence);
    RequestPass();
}

void CMyApplication::StartHousekeeping() {
    CImpl& s = *impl_;
    if (s.housekeepingTimer) return;
    s.housekeepingTimer =
        UTimer::New(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this);
    s.housekeepingTimer->Start(1000, true);
}

void CMyApplication::AbortClient(SMyClient& client) {
    if (client.connection) client.connection->Abort();
    impl_->dirty.insert(client.sequence);
    RequestPass();
}

void CMyApplication::ProcessClients() {
    now_ = clock_->UptimeSeconds();
    CImpl& s = *impl_;

    // Accept loop.
    if (s.listener) {
        for (;;) {
            SNetAddress peer;
            std::unique_ptr<UTransactConn> conn = s.listener->Accept(&peer);
            if (!conn) break;
            uint32_t address = ntohl(peer.address);
            if (quitting_ || IsBanned(address)) continue;
            auto count = s.perAddress.find(address);
            if (count != s.perAddress.end() && count->second >= kConnectionsPerAddress) continue;
            // The twelfth connection within 30 seconds from one address is a flood, in a row
            // (the designed rule) or interleaved with others (the per-address window).
            const bool rateFlood = s.connectRate.Count(address, now_) > kConnectFloodCount + 1;
            if (address == s.lastConnectAddress || rateFlood) {
                if (address == s.lastConnectAddress) ++s.connectCount;
                if (rateFlood || (s.connectCount > kConnectFloodCount &&
                                  now_ - s.firstConnectTime < kConnectFloodSeconds)) {
                    Autoban(address);
                    s.connectRate.Forget(address);
                    ULog::LogForConnection(address, "Autobanned for flooding");
                    continue;
                }
            } else {
                s.lastConnectAddress = address;
                s.firstConnectTime = now_;
                s.connectCount = 0;
            }
            auto client = std::make_unique<SMyClient>();
            conn->SetMessageHandler(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(),
                                    this);
            conn->SetReceiveLimits(PreLoginLimits());
            client->connection = std::move(conn);
            client->lastActivity = client->messages.start = now_;
            client->userId = NextUserId();
            client->address = address;
            client->sequence = nextSequence_++;
            client->connection->GetTransport()->SetSendLimit(kSendQueueCap);
            SMyClient* raw = client.get();
            clients_.push_back(std::move(client));
            clientVectorStale_ = true;
            s.bySequence[raw->sequence] = std::prev(clients_.end());
            s.byConnection[raw->connection.get()] = raw->sequence;
            ++s.perAddress[address];
            s.activity.insert({raw->lastActivity, raw->sequence});
            s.handshakeDue.insert({now_, raw->sequence});
            s.loginDue.insert({now_, raw->sequence});
            StartHousekeeping();
            s.dirty.insert(raw->sequence);
            ++connectedCount;
            ++connectionCounter;
            PlaySound(128);
            UpdateStatistics();
            errorCount_ = resetCount_ = 0;
        }
    }
    if (s.transferListener) {
        // Transfer connections belong to the module that keeps transfers; one that no module
        // takes (or that comes while quitting, or from a banned address) is closed at once.
        for (;;) {
            SNetAddress peer;
            std::unique_ptr<UTransport> conn = s.transferListener->Accept(&peer);
            if (!conn) break;
            if (quitting_ || IsBanned(ntohl(peer.address))) continue;
            conn->SetBulk();
            for (auto& module : modules_)
                if (module->AcceptTransferConnection(*this, conn, peer)) break;
        }
    }

    if (s.listener) {
        const bool atLimit = s.listener->GetTransport()->IsAcceptStalled();
        if (atLimit && !s.atDescriptorLimit)
            LogMessage("No descriptor left: new connections are closed at once");
        else if (!atLimit && s.atDescriptorLimit)
            LogMessage("Descriptors are free again: new connections are taken");
        s.atDescriptorLimit = atLimit;
    }

    // Connections that did not shake hands within 10 s or log in within 60 s of their accept.
    auto expire = [&](std::set<std::pair<uint32_t, uint64_t>>& due, uint32_t seconds,
                      bool handshake) {
        while (!due.empty() && now_ - due.begin()->first >= seconds) {
            const uint64_t sequence = due.begin()->second;
            due.erase(due.begin());
            auto found = s.bySequence.find(sequence);
            if (found == s.bySequence.end()) continue;
            SMyClient& client = **found->second;
            if (client.loggedIn || (handshake && client.HasHandshake())) continue;
            if (!client.connection || !client.connection->IsConnected()) continue;
            LogForClient(&client, handshake ? "Disconnected: no handshake within 10 seconds"
                                            : "Disconnected: no login within 60 seconds");
            AbortClient(client);
        }
    };
    expire(s.handshakeDue, kHandshakeSeconds, true);
    expire(s.loginDue, kLoginSeconds, false);
    if (s.housekeepingTimer && s.handshakeDue.empty() && s.loginDue.empty() && s.activity.empty())
        s.housekeepingTimer.reset();

    // Clients that have been idle long enough get their away notice in this pass. Each notice
    // goes to everybody, so a pass marks only as many as keep its notices near
    // kAwayDeliveriesPerPass; the others follow in the next passes, with the other clients'
    // requests served in between. (Clients that logged in together go away together.)
    const size_t awayLimit =
        std::max<size_t>(16, kAwayDeliveriesPerPass / std::max<size_t>(1, clients_.size()));
    size_t marked = 0;
    while (!s.activity.empty() && now_ - s.activity.begin()->first > kAwaySeconds) {
        if (marked++ == awayLimit) {
            RequestPass();
            break;
        }
        s.dirty.insert(s.activity.begin()->second);
        s.activity.erase(s.activity.begin());
    }

    // Client loop, in arrival order. A client marked during the pass with an earlier arrival
    // than the one being visited waits for the pass that its mark asked for.
    uint64_t cursor = 0;
    for (auto next = s.dirty.begin(); next != s.dirty.end(); next = s.dirty.upper_bound(cursor)) {
        cursor = *next;
        s.dirty.erase(next);
        auto found = s.bySequence.find(cursor);
        if (found == s.bySequence.end()) continue;
        VisitClient(*found->second->get());
    }

    for (auto& module : modules_) module->AfterClients(*this);

    CheckClientIndex();
    if (quitting_ && clients_.empty()) QuitNow();
}

void CMyApplication::VisitClient(SMyClient& client) {
    CImpl& s = *impl_;
    UTransactConn& conn = *client.connection;
    if (conn.ReceiveFailed()) {
        // The client broke the transaction framing (a part larger than it may send, more
        // than it may keep waiting): its connection is already aborted. That is the client's
        // end, logged on its line, and no error of the server (no step toward a reset).
        LogForClient(&client, "Disconnected: malformed transactions");
        EndClient(client);
        return;
    }
    if (!conn.IsConnected()) {
        LogForClient(&client, "Connection closed");
        EndClient(client);
        return;
    }
    if (conn.IsClosing()) return;
    if (!conn.HandshakeDone()) {
        SHandshakeState hs = conn.ReceiveHandshake();
        switch (hs.result) {
            case EHandshakeResult::kNotYet:
                return;
            case EHandshakeResult::kAccepted:
                if (hs.tag == kServerProtocolTag && hs.subVersion == kServerSubVersion) {
                    conn.AcceptHandshake();
                    LogForClient(&client, "Connection established");
                    break;  // requests may already wait behind the handshake
                }
                conn.RefuseHandshake(1);
                conn.CloseWhenSent();
                LogForClient(&client, "Incompatible version (%4.4s%hu)",
                             std::string_view(reinterpret_cast<const char*>(hs.tag.data()), 4),
                             hs.subVersion);
                PlaySound(130);
                return;
            default:
                LogForClient(&client, "Killed unknown protocol!");
                RemoveClient(client);
                PlaySound(130);
                UpdateStatistics();
                return;
        }
    }

    // Request loop.
    for (;;) {
        // Work for an earlier request runs off the loop: the later ones wait their turn.
        if (client.requestsHeld) return;
        std::unique_ptr<SRequest> request = conn.NextRequest();
        if (!request && conn.ReceiveFailed()) {
            // The pump found the framing broken just now: end the client in the next pass.
            s.dirty.insert(client.sequence);
            RequestPass();
            return;
        }
        if (!request) {
            if (now_ - client.lastActivity > kAwaySeconds && !client.away) {
                client.away = true;
                s.activity.erase({client.lastActivity, client.sequence});
                UFieldData fields;
                UUserFields::AddUserFields(fields, client, client.PublicFlags());
                SendToAll(txUserChanged, fields);
            }
            return;
        }
        client.requests.Update(now_, kFloodWindowSeconds);
        if (client.requests.CountRefused(kRequestsPerWindow)) {
            conn.Abort();
            Autoban(client.address);
            LogForClient(&client, "Autobanned for flooding");
            UTransactConn::DisposeRequest(request);
            s.dirty.insert(client.sequence);
            RequestPass();
            return;
        }
        if (client.away) {
            client.away = false;
            UFieldData fields;
            UUserFields::AddUserFields(fields, client, client.PublicFlags());
            SendToAll(txUserChanged, fields);
        } else {
            s.activity.erase({client.lastActivity, client.sequence});
        }
        client.lastActivity = now_;
        s.activity.insert({client.lastActivity, client.sequence});
        StartHousekeeping();

        UFieldData& fields = s.passFields;
        UTransactConn::GetRequestFields(*request, fields);
        try {
            s.dispatch.Dispatch(*this, client, *request, fields);
        } catch (...) {
            // The error ends the pass; the hook asks for a new one.
            UTransactConn::DisposeRequest(request);
            s.dirty.insert(client.sequence);
            throw;
        }
        UTransactConn::DisposeRequest(request);
        if (client.loggedIn &&
            conn.ReceiveLimits().maxRequestBytes < SReceiveLimits{}.maxRequestBytes)
            conn.SetReceiveLimits(SReceiveLimits{});
        if (!client.connection->IsConnected()) {
            // A handler aborted this client (a flood or spam ban): end it in this pass.
            s.dirty.insert(client.sequence);
            RequestPass();
            return;
        }
    }
}

void CMyApplication::CheckClientIndex() const {
    // The indexes of the pass name exactly the clients of the list, and the count is theirs.
    [[maybe_unused]] const CImpl& s = *impl_;
    assert(s.bySequence.size() == clients_.size());
    assert(s.byConnection.size() == clients_.size());
    assert(connectedCount == clients_.size());
}

void CMyApplication::RemoveClient(SMyClient& client) {
    CImpl& s = *impl_;
    auto found = s.bySequence.find(client.sequence);
    if (found == s.bySequence.end()) return;
    auto it = found->second;
    s.bySequence.erase(found);
    s.byConnection.erase(client.connection.get());
    if (--s.perAddress[client.address] <= 0) s.perAddress.erase(client.address);
    s.dirty.erase(client.sequence);
    s.activity.erase({client.lastActivity, client.sequence});
    client.connection.reset();
    --connectedCount;
    clients_.erase(it);
    clientVectorStale_ = true;
    CheckClientIndex();
    // A descriptor is free again: connections that could not be accepted for want of one are
    // taken by the next pass (no new arrival would report them).
    if ((s.listener && s.listener->GetTransport()->IsAcceptStalled()) ||
        (s.transferListener && s.transferListener->IsAcceptStalled()))
        RequestPass();
}

void CMyApplication::EndClient(SMyClient& client) {
    // The record stays alive until the notices below no longer need it.
    CImpl& s = *impl_;
    auto found = s.bySequence.find(client.sequence);
    if (found == s.bySequence.end()) return;
    std::unique_ptr<SMyClient> record = std::move(*found->second);
    uint16_t userId = record->userId;
    RemoveClient(*record);
    for (auto& module : modules_) module->ClientEnded(*this, *record);
    UFieldData fields;
    fields.AddInteger(fldUserId, userId);
    SendToAll(txUserLeft, fields);
    PlaySound(129);
    UpdateStatistics();
}

// ---------------------------------------------------------------------------------------------
// Bans

void CMyApplication::Autoban(uint32_t address) { tempBans_.Add(address, clock_->UptimeSeconds()); }

void CMyApplication::PurgeTemporaryBans() { tempBans_.Purge(clock_->UptimeSeconds()); }

bool CMyApplication::IsBanned(uint32_t address) {
    if (std::find(permanentBanAddresses_.begin(), permanentBanAddresses_.end(), address) !=
        permanentBanAddresses_.end())
        return true;
    PurgeTemporaryBans();
    return tempBans_.Contains(address);
}

void CMyApplication::BanForGood(uint32_t address, const std::string& reason) {
    permanentBanAddresses_ =
        UBans::AddPermanentBan(folder_, address, ULog::DateTimeText(*clock_), reason);
}

void CMyApplication::ReplacePermanentBans(const std::vector<UBans::SPermanentBan>& list) {
    permanentBanAddresses_ = UBans::WriteBanList(folder_, list);
}

void CMyApplication::ApplyPermanentBans() {
    for (auto& client : clients_) {
        if (!client->connection || !client->connection->IsConnected()) continue;
        if (std::find(permanentBanAddresses_.begin(), permanentBanAddresses_.end(),
                      client->address) == permanentBanAddresses_.end())
            continue;
        AbortClient(*client);
        std::string who = client->nickname.empty() ? client->AddressText() : client->nickname;
        LogForClient(client.get(), "Disconnect & permanent ban \xD2%#s\xD3", who);
    }
}

// ---------------------------------------------------------------------------------------------
// Logging, agreement, sounds

void CMyApplication::LogLine(const std::string& subject, const char* format,
                             std::span<const UText::SFormatArg> args) {
    ULog::LogLine(subject, UText::FormatStringList(ULog::kMessageMax, format, args));
}

void CMyApplication::LogFileRow(ELogFile file, const SLogClient& who, std::string_view fileName) {
    const uint32_t options = impl_->prefs.options;
    switch (file) {
        case ELogFile::kDownload:
            ULogFiles::LogDownload(folder_, options, who, fileName);
            break;
        case ELogFile::kUpload:
            ULogFiles::LogUpload(folder_, options, who, fileName);
            break;
        case ELogFile::kConnect:
            ULogFiles::LogConnect(folder_, options, who);
            break;
    }
}

void CMyApplication::LogAccountChange(const SMyClient& client, const char* action,
                                      const std::string& affectedLogin) {
    ULogFiles::LogAccountChange(folder_, impl_->prefs.options, LogClientOf(client), action,
                                affectedLogin);
}

SPreferences& CMyApplication::Preferences() { return impl_->prefs; }

const CServerSettings& CMyApplication::Settings() const { return impl_->settings; }

void CMyApplication::LoadSettings(bool reload) {
    std::vector<std::string> problems;
    CServerSettings loaded = CServerSettings::Load(folder_, &problems);
    for (const std::string& problem : problems) LogMessage("%s", Utf8ToMacRoman(problem));
    if (reload) {
        std::vector<std::string> changed = loaded.Changed(impl_->settings);
        if (!changed.empty()) {
            std::string names;
            for (const std::string& key : changed) names += (names.empty() ? "" : ", ") + key;
            LogMessage("Settings.conf reloaded: %s", Utf8ToMacRoman(names));
        }
    }
    impl_->settings = std::move(loaded);
}

void CMyApplication::PreferencesChanged(const SPreferences& before) {
    for (auto& module : modules_) module->PreferencesChanged(*this, before);
}

void CMyApplication::ReloadPreferences() {
    SPreferences stored;
    if (!UPrefsMerge::ReadStored(folder_, stored)) {
        LogMessage("Prefs could not be read; the settings stay as they were");
        return;
    }
    SPreferences before = impl_->prefs;
    impl_->prefs = UPrefsMerge::Merge(impl_->prefsBase, impl_->prefs, stored);
    impl_->prefsBase = stored;
    UPreferences::FinishLoaded(impl_->prefs);
    LoadSettings(true);
    if (impl_->prefs.serverPort != before.serverPort)
        LogMessage("The server port %u takes effect at the next start", impl_->prefs.serverPort);
    PreferencesChanged(before);
}

void CMyApplication::SavePreferences() {
    // What the tool wrote since the last read stays; what the server changed goes over it.
    SPreferences stored;
    SPreferences merged = UPrefsMerge::ReadStored(folder_, stored)
                              ? UPrefsMerge::Merge(impl_->prefsBase, impl_->prefs, stored)
                              : impl_->prefs;
    UPreferences::WritePreferences(folder_, merged);
    impl_->prefs = merged;
    impl_->prefsBase = merged;
}

void CMyApplication::Alert(const std::string& title, const std::string& text) {
    frontEnd_->Alert(title, text);
}

void CMyApplication::PlaySound(int16_t id) {
    if ((impl_->prefs.options & kOptionPlaySounds) && frontEnd_->CanPlaySound())
        frontEnd_->PlaySound(id);
}

void CMyApplication::InstallAsDefaultHandler() {
    UMessageQueue::SetDefaultHandler(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(),
                                     this);
}
