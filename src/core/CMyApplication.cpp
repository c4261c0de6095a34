#include "core/CMyApplication.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "accounts/UAccess.h"
#include "core/UDispatch.h"
#include "core/UListenTexts.h"
#include "core/UReplies.h"
#include "core/UUserFields.h"
#include "files/UFileSys.h"
#include "net/CTlsStreamFilter.h"
#include "net/SNetAddress.h"
#include "net/UOutputPool.h"
#include "net/UTransport.h"
#include "persistence/ULog.h"
#include "persistence/ULogFiles.h"
#include "persistence/UPreferences.h"
#include "persistence/UPrefsSettings.h"
#include "platform/UEventLoop.h"
#include "platform/UFileIO.h"
#include "protocol/STransaction.h"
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
#include "support/UVersion.h"

namespace {

constexpr const char* kVersionLine = "CV Serv v1.5.5 0616";
constexpr uint32_t kFloodWindowSeconds = 60;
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

// The location of an error whose text went to a client (UErrorText::ReportClientError) goes
// to the error log of the running server; its line says so, apart from the errors that
// escaped a handler.
constexpr const char* kAnsweredNote = " - answered to a client without the location";
void WriteClientErrorToLog(const std::string& errorLog, const SError& error) {
    std::string line = ErrorLogLine(error);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += kAnsweredNote;
    line += '\n';
    try {
        UFileIO::AppendToRegularFile(errorLog, line);
    } catch (...) {
        // An error that cannot be logged stays unlogged.
    }
}

}  // namespace

// The state that the header does not need to show.
class CMyApplication::CImpl {
public:
    CDispatchTable dispatch;
    std::unique_ptr<UTransactConn> listener;
    std::unique_ptr<UTransport> transferListener;
    CSecurePort secure;
    bool passPosted = false;
    // Wakes the pass once a second while there is a client, so that the time-outs and the
    // away marks hold on a server with no other traffic.
    std::unique_ptr<UTimer> housekeepingTimer;
    // One shot: a pass soon, for away marks and return notices held back by the backlog.
    std::unique_ptr<UTimer> noticeTimer;
    // Clients back from away whose notice waits for the backlog to shrink (arrival numbers).
    std::vector<uint64_t> returnsPending;
    // Looks at the SIGTERM grace often, while it runs.
    std::unique_ptr<UTimer> graceTimer;
    // Sends seen by the last pass, when they last changed, and whether the heap was trimmed
    // since (TrimHeapWhenQuiet).
    uint64_t sendCallsSeen = 0;
    uint32_t quietSince = 0;
    bool heapTrimmed = false;
    // The least the output pool had idle since poolWindowStart.
    size_t poolIdleLow = SIZE_MAX;
    uint32_t poolWindowStart = 0;
    uint32_t poolCheckedAt = 0;  // the second of the last trim of a burst's blocks
    UFieldData passFields;
};

CMyApplication::CMyApplication(const SServerEnvironment& env)
    : impl_(std::make_unique<CImpl>()),
      folder_(env.folder),
      clock_(env.clock ? env.clock : &::Clock()),
      frontEnd_(env.frontEnd),
      prefs_(env.folder) {}

CMyApplication::~CMyApplication() {
    SetClientErrorReport(nullptr);
    // Modules may refer to clients (room members, transfers): the clients go first, and the
    // modules see none when they are destroyed.
    sessions_.Clear();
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
    SetClientErrorReport([errorLog = PathIn(folder_, "Error Log.txt")](const SError& error) {
        WriteClientErrorToLog(errorLog, error);
    });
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
    if (prefs_.Load() == UPreferences::EPrefsSource::kDamaged)
        LogMessage("Prefs is damaged; using defaults; the damaged file is kept as Prefs.damaged");
    LoadSettings(false);
    bans_.Load(folder_, clock_->UptimeSeconds(), clock_->UnixTime());
    for (auto& module : modules_) module->Startup(*this);
    frontEnd_->BeforeListening();

    const uint16_t port = prefs_.Prefs().serverPort;
    // The listen address ("bind"): every address unless the operator named one of the host's.
    uint32_t bindAddress = 0;
    if (UNetAddress::ParseDotted(Settings().Text("bind"), bindAddress))
        bindAddress = ntohl(bindAddress);
    MessageHandler handler = UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>();
    SBindFailure failure{bindAddress, port, false, 0};
    try {
        auto listener = UTransactConn::New();
        listener->SetMessageHandler(handler, this);
        listener->Listen(SNetAddress::Make(port, bindAddress));
        failure = SBindFailure{bindAddress, static_cast<uint16_t>(port + 1), true, 0};
        auto transfer = UTransport::New(UTransport::kStream);
        transfer->SetMessageHandler(handler, this);
        transfer->Listen(SNetAddress::Make(static_cast<uint16_t>(port + 1), bindAddress));
        impl_->listener = std::move(listener);
        impl_->transferListener = std::move(transfer);
    } catch (const SError& error) {
        failure.error = error.subcode != 0 ? error.subcode : EADDRINUSE;
        LogText("Server Error", UListenTexts::BindFailureLine(failure));
        LogLine("Server Error",
                "Please change the \"Server port number\" from \"Options/General\" "
                "(or: corvane-admin prefs set port N) and restart the server",
                {});
        frontEnd_->BindFailed(failure);
        return;
    }

    LogText(UVersion::kProgramLine, UListenTexts::ListeningLine(bindAddress, port));
    std::string subject = impl_->listener->GetTransport()->GetLocalAddress();
    if (port != 5500) subject += UText::FormatString(16, ":%u", port);
    LogLine(subject, "Corvane Server started", {});
    ApplySecurePort();

    for (auto& module : modules_) module->Started(*this);
}

bool CMyApplication::Listening() const { return impl_->listener != nullptr; }

void CMyApplication::LogText(const std::string& subject, const std::string& text) {
    const UText::SFormatArg args[] = {UText::SFormatArg(text)};
    LogLine(subject, "%s", args);
}

void CMyApplication::Run() {
    while (!ended_) UEventLoop::Run();
}

void CMyApplication::QuitRequested() {
    if (sessions_.Empty() || !(prefs_.Prefs().options & kOptionConfirmQuit)) {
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
    if (sessions_.Empty() || message.empty()) {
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

void CMyApplication::QuitOnSignal() {
    LogMessage("Quitting (SIGTERM)");
    bool anyone = false;
    for (const auto& client : sessions_.Clients()) anyone = anyone || client->loggedIn;
    if (!anyone) {
        QuitNow();
        return;
    }
    // No new connections from now on; the pass quits as soon as the last client has gone.
    quitting_ = true;
    std::string text = Utf8ToMacRoman(Settings().Text("quit-message"));
    if (text.size() > 255) text.resize(255);
    UFieldData fields;
    fields.AddText(fldData, text);
    SendToAll(txShutdownMessage, fields);
    quitGrace_.Begin(clock_->UptimeMilliseconds());
    impl_->graceTimer =
        UTimer::New(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this);
    impl_->graceTimer->Start(100, true);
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
    if (errors_.Error()) {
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
    if (!errors_.Reset()) {
        UText::DebugTrace("Too many resets! Terminating...");
        std::_Exit(EXIT_FAILURE);
    }
    // The modules drop their state first (the clients are still alive for them), but what
    // they report counts the clients as gone already.
    resetting_ = true;
    for (auto& module : modules_) module->Reset(*this);
    resetting_ = false;
    sessions_.Clear();
    admission_.ForgetClients();
    deadlines_.Clear();
    errors_.ResetDone();
    LogMessage("SERVER RESET - too many errors");
    UpdateStatistics();
}

void CMyApplication::HandleMessage(void* object, uint32_t number, const uint8_t* data,
                                   size_t length) {
    if (number >= msgDataArrived && number <= 106) {
        if (object) sessions_.MarkConnection(object);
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
            // Notices waiting for the output backlog to shrink.
            if (impl_->noticeTimer && object == impl_->noticeTimer.get()) {
                impl_->noticeTimer.reset();
                RequestPass();
            }
            // The grace of a SIGTERM: quit once it has passed.
            if (impl_->graceTimer && object == impl_->graceTimer.get() &&
                quitGrace_.Due(clock_->UptimeMilliseconds()))
                QuitNow();
            break;
        case msgQuit:
            QuitRequested();
            break;
        case msgSignal: {
            int32_t signal = 0;
            if (length == sizeof signal) std::memcpy(&signal, data, sizeof signal);
            if (signal == SIGHUP) {
                ReloadPreferences();
                ReloadBans();
                DoCommand(101);
            } else if (signal == SIGUSR1) {
                // logrotate's "reopen the logs": every log file is opened for each line it
                // gets and closed again, so a rotated file is never held; nothing to do, and
                // the signal must not end the server.
            } else if (signal == SIGTERM && !quitGrace_.Waiting()) {
                QuitOnSignal();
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
// Services of the pass

void CMyApplication::RequestPass() {
    if (impl_->passPosted) return;
    impl_->passPosted = true;
    UMessageQueue::Post(msgDataArrived, nullptr, 0, 0,
                        UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this,
                        nullptr);
}

void CMyApplication::UpdateStatistics() {
    const uint32_t connected = resetting_ ? 0 : static_cast<uint32_t>(sessions_.Size());
    if (connectionPeak_ < connected) connectionPeak_ = connected;
    frontEnd_->UpdateStatistics(Statistics());
}

SStatistics CMyApplication::Statistics() const {
    SStatistics statistics{};
    statistics[kStatConnected] = static_cast<uint32_t>(sessions_.Size());
    statistics[kStatPeak] = connectionPeak_;
    statistics[kStatConnections] = connectionCounter_;
    statistics[kStatSecureConnected] = secureConnected_;
    statistics[kStatSecureConnections] = secureCounter_;
    for (const auto& module : modules_) module->AddStatistics(statistics);
    return statistics;
}

STransferFigures CMyApplication::TransferFigures() const {
    STransferFigures figures;
    for (const auto& module : modules_) module->AddTransferFigures(figures);
    return figures;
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

void CMyApplication::SendToAll(uint16_t type, UFieldData& fields) {
    SendToEach(type, fields, [](const SMyClient& client) { return client.loggedIn; });
}

void CMyApplication::SendToEach(uint16_t type, UFieldData& fields,
                                bool (*wanted)(const SMyClient&)) {
    // One notice to thousands of clients is a walk through thousands of records (the client,
    // its connection, its transport, the end of its output) that are seldom in the cache: each
    // is fetched a few steps ahead of its turn, so that the walk does not wait for memory at
    // every step.
    const std::span<SMyClient* const> clients = sessions_.Vector();
    const size_t count = clients.size();
    SMyClient* const* all = clients.data();
    for (size_t i = 0; i < count; ++i) {
        if (i + 8 < count) __builtin_prefetch(all[i + 8]);
        if (i + 6 < count && all[i + 6]->connection)
            __builtin_prefetch(all[i + 6]->connection.get());
        if (i + 4 < count && all[i + 4]->connection)
            __builtin_prefetch(all[i + 4]->connection->GetTransport());
        if (i + 2 < count && all[i + 2]->connection)
            all[i + 2]->connection->GetTransport()->PrefetchOutput();
        SMyClient& client = *all[i];
        if (client.HasHandshake() && wanted(client)) UReplies::Send(client, type, fields);
    }
}

void CMyApplication::NotifyUserChanged(SMyClient& client) {
    SendUserChanged(client, client.UserFlags());
}

void CMyApplication::Broadcast(const std::string& text) {
    UFieldData message;
    message.AddText(fldData, std::string_view(text).substr(0, kMaxFieldSize));
    SendToAll(txServerMessage, message);
}

void CMyApplication::SendUserChanged(SMyClient& client, uint16_t flags) {
    UFieldData fields;
    UUserFields::AddUserFields(fields, client, flags);
    UTransport::CNoticeScope notices;
    SendToAll(txUserChanged, fields);
}

void CMyApplication::ResumeRequests(SMyClient& client) {
    client.requestsHeld = false;
    // A login that completed off the pass: the client may send what logged-in clients may.
    if (client.loggedIn && client.connection &&
        client.connection->ReceiveLimits().maxRequestBytes < SReceiveLimits{}.maxRequestBytes)
        client.connection->SetReceiveLimits(SReceiveLimits{});
    sessions_.Mark(client.sequence);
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
    sessions_.Mark(client.sequence);
    RequestPass();
}

// ---------------------------------------------------------------------------------------------
// The pass

void CMyApplication::ProcessClients() {
    now_ = clock_->UptimeSeconds();
    AcceptClients(impl_->listener.get());
    AcceptClients(impl_->secure.Listener());
    AcceptTransferConnections(impl_->transferListener.get());
    AcceptTransferConnections(impl_->secure.TransferListener());
    ReportDescriptorLimit();
    ExpireDeadlines();
    MarkAwayDue();
    VisitMarkedClients();
    SendPendingReturns();
    EnforceOutputBudget();
    TrimHeapWhenQuiet();
    for (auto& module : modules_) module->AfterClients(*this);
    CheckClientIndex();
    if (quitting_ && sessions_.Empty()) QuitNow();
}

void CMyApplication::AcceptClients(UTransactConn* listener) {
    if (!listener) return;
    for (;;) {
        SNetAddress peer;
        std::unique_ptr<UTransactConn> conn = listener->Accept(&peer);
        if (!conn) break;
        ConsiderClient(std::move(conn), ntohl(peer.address));
    }
}

bool CMyApplication::ConsiderClient(std::unique_ptr<UTransactConn> conn, uint32_t address) {
    if (quitting_ || IsBanned(address)) return false;
    switch (admission_.Consider(address, now_)) {
        case CAdmission::EVerdict::kOverCap:
            return false;
        case CAdmission::EVerdict::kFlood:
            Autoban(address);
            ULog::LogForConnection(address, "Autobanned for flooding");
            return false;
        case CAdmission::EVerdict::kAdmit:
            break;
    }
    AdmitClient(std::move(conn), address);
    return true;
}

bool CMyApplication::AdmitConnection(std::unique_ptr<UTransactConn> connection, uint32_t address) {
    // Outside a pass: the pass's time is the last pass's, which may be long ago on a quiet
    // server; the new client's deadlines count from now.
    now_ = clock_->UptimeSeconds();
    const bool admitted = ConsiderClient(std::move(connection), address);
    RequestPass();
    return admitted;
}

void CMyApplication::AdmitTransferConnection(std::unique_ptr<UTransport> connection,
                                             const SNetAddress& peer) {
    now_ = clock_->UptimeSeconds();
    OfferTransferConnection(std::move(connection), peer);
    RequestPass();
}

void CMyApplication::OfferTransferConnection(std::unique_ptr<UTransport> conn,
                                             const SNetAddress& peer) {
    if (quitting_ || IsBanned(ntohl(peer.address))) return;
    conn->SetBulk();
    for (auto& module : modules_)
        if (module->AcceptTransferConnection(*this, conn, peer)) break;
}

void CMyApplication::AdmitClient(std::unique_ptr<UTransactConn> conn, uint32_t address) {
    auto client = std::make_unique<SMyClient>();
    conn->SetMessageHandler(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this);
    conn->SetReceiveLimits(PreLoginLimits());
    conn->GetTransport()->SetSendLimit(kSendQueueCap);
    client->connection = std::move(conn);
    client->lastActivity = client->messages.start = now_;
    client->userId = sessions_.NextUserId();
    client->address = address;
    client->secure = UTlsTransport::Of(*client->connection->GetTransport()) != nullptr;
    SMyClient& added = sessions_.Add(std::move(client));  // marked for this pass
    deadlines_.Accepted(added.sequence, now_);
    StartHousekeeping();
    ++connectionCounter_;
    if (added.secure) {
        ++secureConnected_;
        ++secureCounter_;
    }
    PlaySound(128);
    UpdateStatistics();
    errors_.Accepted();
}

void CMyApplication::AcceptTransferConnections(UTransport* listener) {
    // Transfer connections belong to the module that keeps transfers; one that no module
    // takes (or that comes while quitting, or from a banned address) is closed at once.
    if (!listener) return;
    for (;;) {
        SNetAddress peer;
        std::unique_ptr<UTransport> conn = listener->Accept(&peer);
        if (!conn) break;
        OfferTransferConnection(std::move(conn), peer);
    }
}

void CMyApplication::ReportDescriptorLimit() {
    if (!impl_->listener) return;
    switch (admission_.DescriptorState(impl_->listener->GetTransport()->IsAcceptStalled())) {
        case CAdmission::EDescriptorNews::kRanOut:
            LogMessage("No descriptor left: new connections are closed at once");
            break;
        case CAdmission::EDescriptorNews::kFreeAgain:
            LogMessage("Descriptors are free again: new connections are taken");
            break;
        case CAdmission::EDescriptorNews::kNone:
            break;
    }
}

void CMyApplication::ExpireDeadlines() {
    // Connections that did not shake hands within 10 s or log in within 60 s of their accept.
    auto expire = [&](const std::vector<uint64_t>& due, bool handshake) {
        for (uint64_t sequence : due) {
            SMyClient* client = sessions_.BySequence(sequence);
            if (!client) continue;
            if (client->loggedIn || (handshake && client->HasHandshake())) continue;
            if (!client->connection || !client->connection->IsConnected()) continue;
            LogForClient(client, handshake ? "Disconnected: no handshake within 10 seconds"
                                           : "Disconnected: no login within 60 seconds");
            AbortClient(*client);
        }
    };
    expire(deadlines_.HandshakesDue(now_), true);
    expire(deadlines_.LoginsDue(now_), false);
    if (impl_->housekeepingTimer && deadlines_.Idle()) impl_->housekeepingTimer.reset();
}

bool CMyApplication::NoticeBacklogHigh() {
    const size_t limit = static_cast<size_t>(Settings().Number("output.limit-mib")) << 20;
    if (UTransport::TotalQueuedInMemory() <= limit / kNoticeBacklogShare) return false;
    // A pass again soon, when some of it went out.
    CImpl& s = *impl_;
    if (!s.noticeTimer) {
        s.noticeTimer =
            UTimer::New(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this);
        s.noticeTimer->Start(kNoticeRetryMilliseconds, false);
    }
    return true;
}

void CMyApplication::SendPendingReturns() {
    // Each return is a notice to everybody: while the output queued for all clients is large,
    // more would only pile up (and the bound on it drops the clients holding most), so they
    // go a pass's share at a time as the backlog drains; the clients' answers never wait.
    std::vector<uint64_t>& pending = impl_->returnsPending;
    if (pending.empty()) return;
    const size_t share = CSessionDeadlines::AwayShare(sessions_.Size());
    size_t sent = 0, i = 0;
    for (; i < pending.size() && sent < share; ++i) {
        if (NoticeBacklogHigh()) break;
        SMyClient* client = sessions_.BySequence(pending[i]);
        if (!client || !client->loggedIn || client->away) continue;
        SendUserChanged(*client, client->PublicFlags());
        ++sent;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
    if (!pending.empty() && !NoticeBacklogHigh()) RequestPass();
}

void CMyApplication::MarkAwayDue() {
    // Clients idle long enough get their away notice in this pass (their visit sends it), as
    // many as the pass's share; the others follow in the next passes, and none while the
    // output queued for all clients is large (NoticeBacklogHigh).
    if (NoticeBacklogHigh()) return;
    bool more = false;
    for (uint64_t sequence : deadlines_.AwayDue(now_, sessions_.Size(), more))
        sessions_.Mark(sequence);
    if (more) RequestPass();
}

void CMyApplication::VisitMarkedClients() {
    // In arrival order. A client marked during the pass with an earlier arrival than the one
    // being visited waits for the pass that its mark asked for.
    uint64_t cursor = 0;
    while (SMyClient* client = sessions_.TakeMarked(cursor)) {
        cursor = client->sequence;
        VisitClient(*client);
    }
}

void CMyApplication::EnforceOutputBudget() {
    const CServerSettings& settings = Settings();
    COutputBudget::SLimits limits;
    limits.total = static_cast<size_t>(settings.Number("output.limit-mib")) << 20;
    limits.stalledCap = static_cast<size_t>(settings.Number("output.stalled-kib")) << 10;
    limits.stalledSeconds = static_cast<uint32_t>(settings.Number("output.stalled-for"));
    // What queued output holds in memory: the file ranges of downloads are not, however long.
    const size_t total = UTransport::TotalQueuedInMemory();
    if (!outputBudget_.ReviewDue(total, now_, limits)) return;
    std::vector<COutputBudget::SHolder> holders;
    for (SMyClient* client : sessions_.Vector()) {
        UTransport* transport = client->connection ? client->connection->GetTransport() : nullptr;
        if (!transport || transport->GetUnsentSize() == 0) continue;
        holders.push_back({client->sequence, transport->GetUnsentSize(), transport->BytesTaken()});
    }
    size_t freed = 0;
    for (uint64_t sequence : outputBudget_.Review(holders, total, now_, limits)) {
        SMyClient* client = sessions_.BySequence(sequence);
        if (!client || !client->connection) continue;
        freed += client->connection->GetTransport()->GetUnsentSize();
        LogForClient(client, "Disconnected: too much unsent data");
        AbortClient(*client);
    }
    // Large queues freed at once leave the heap's pages with the process unless it is told to
    // give them back.
    if (freed >= (size_t{8} << 20)) {
        UOutputPool::Trim();
        malloc_trim(0);
    }
}

void CMyApplication::TrimHeapWhenQuiet() {
    // Busy rounds keep the memory their output buffers came and went in (see KeepHeapTop in
    // main); once nothing has been sent for kQuietSecondsBeforeTrim, what they left free
    // goes back to the system, once per quiet spell, with the storage of empty output queues.
    CImpl& s = *impl_;
    // A burst (the notices of thousands of logins) can leave the output pool far more free
    // blocks than the rounds after it use, and a chat that goes on never lets the server be
    // quiet: what stayed idle all through the last kPoolWindowSeconds, past kPoolSlackBytes,
    // goes back (as far as whole slabs of it are free). What the rounds keep using stays, so
    // that they touch no new pages. And once a second, when the pool holds idle more than
    // four times what is in use and that slack together (a burst's blocks came back: 5,000
    // logins at once left some 200 MB of it), it keeps twice that.
    const size_t reserve = UOutputPool::BytesInUse() + kPoolSlackBytes;
    if (now_ != s.poolCheckedAt && UOutputPool::IdleBytes() > 4 * reserve) {
        s.poolCheckedAt = now_;
        UOutputPool::Trim(2 * reserve);
    }
    s.poolIdleLow = std::min(s.poolIdleLow, UOutputPool::IdleBytes());
    if (now_ - s.poolWindowStart >= kPoolWindowSeconds) {
        if (s.poolIdleLow > kPoolSlackBytes)
            UOutputPool::Trim(UOutputPool::IdleBytes() -
                              std::min(UOutputPool::IdleBytes(), s.poolIdleLow - kPoolSlackBytes));
        s.poolWindowStart = now_;
        s.poolIdleLow = UOutputPool::IdleBytes();
    }
    const uint64_t calls = UTransport::SendCallCount();
    if (calls != s.sendCallsSeen) {
        s.sendCallsSeen = calls;
        s.quietSince = now_;
        s.heapTrimmed = false;
        return;
    }
    if (s.heapTrimmed || now_ - s.quietSince < kQuietSecondsBeforeTrim) return;
    s.heapTrimmed = true;
    for (SMyClient* client : sessions_.Vector())
        if (client->connection) client->connection->GetTransport()->ReleaseIdleMemory();
    UOutputPool::Trim();
    malloc_trim(0);
}

void CMyApplication::VisitClient(SMyClient& client) {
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
        const CTlsStreamFilter* tls = UTlsTransport::Of(*conn.GetTransport());
        if (tls && !tls->Failure().empty()) {
            // Not TLS, or a handshake that failed: said once, and counted toward the flood
            // ban of its address (each one cost a handshake's CPU).
            LogForClient(&client, "Connection closed: %s", tls->Failure());
            if (admission_.FailedHandshake(client.address, now_)) {
                Autoban(client.address);
                ULog::LogForConnection(client.address, "Autobanned for flooding");
            }
        } else if (tls && !tls->IsEstablished()) {
            LogForClient(&client, "Connection closed during the TLS handshake");
        } else {
            LogForClient(&client, "Connection closed");
        }
        EndClient(client);
        return;
    }
    if (conn.IsClosing()) return;
    if (!conn.HandshakeDone() && !ServeHandshake(client)) return;
    ServeRequests(client);
}

bool CMyApplication::ServeHandshake(SMyClient& client) {
    UTransactConn& conn = *client.connection;
    SHandshakeState hs = conn.ReceiveHandshake();
    switch (hs.result) {
        case EHandshakeResult::kNotYet:
            return false;
        case EHandshakeResult::kAccepted:
            if (hs.tag == kServerProtocolTag && hs.subVersion == kServerSubVersion) {
                conn.AcceptHandshake();
                if (const std::string security = SecurityText(client); !security.empty())
                    LogForClient(&client, "Connection established (%s; secure %s of %s)", security,
                                 std::to_string(secureConnected_),
                                 std::to_string(sessions_.Size()));
                else
                    LogForClient(&client, "Connection established");
                return true;  // requests may already wait behind the handshake
            }
            conn.RefuseHandshake(1);
            conn.CloseWhenSent();
            LogForClient(&client, "Incompatible version (%4.4s%hu)",
                         std::string_view(reinterpret_cast<const char*>(hs.tag.data()), 4),
                         hs.subVersion);
            PlaySound(130);
            return false;
        default:
            LogForClient(&client, "Killed unknown protocol!");
            RemoveClient(client);
            PlaySound(130);
            UpdateStatistics();
            return false;
    }
}

void CMyApplication::ServeRequests(SMyClient& client) {
    UTransactConn& conn = *client.connection;
    for (;;) {
        // Work for an earlier request runs off the loop: the later ones wait their turn.
        if (client.requestsHeld) return;
        std::unique_ptr<SRequest> request = conn.NextRequest();
        if (!request && conn.ReceiveFailed()) {
            // The pump found the framing broken just now: end the client in the next pass.
            sessions_.Mark(client.sequence);
            RequestPass();
            return;
        }
        if (!request) {
            if (now_ - client.lastActivity > CSessionDeadlines::kAwaySeconds && !client.away) {
                client.away = true;
                deadlines_.WentAway(client.sequence, client.lastActivity);
                SendUserChanged(client, client.PublicFlags());
            }
            return;
        }
        if (!CountRequest(client)) {
            UTransactConn::DisposeRequest(request);
            sessions_.Mark(client.sequence);
            RequestPass();
            return;
        }

        UFieldData& fields = impl_->passFields;
        UTransactConn::GetRequestFields(*request, fields);
        try {
            impl_->dispatch.Dispatch(*this, client, *request, fields);
        } catch (...) {
            // The error ends the pass; the hook asks for a new one.
            UTransactConn::DisposeRequest(request);
            sessions_.Mark(client.sequence);
            throw;
        }
        UTransactConn::DisposeRequest(request);
        if (client.loggedIn &&
            conn.ReceiveLimits().maxRequestBytes < SReceiveLimits{}.maxRequestBytes)
            conn.SetReceiveLimits(SReceiveLimits{});
        if (!client.connection->IsConnected()) {
            // A handler aborted this client (a flood or spam ban): end it in this pass.
            sessions_.Mark(client.sequence);
            RequestPass();
            return;
        }
    }
}

bool CMyApplication::CountRequest(SMyClient& client) {
    client.requests.Update(now_, kFloodWindowSeconds);
    // CountRefused(n) lets n + 1 requests pass in a window: requestsPerMinute pass.
    if (client.requests.CountRefused(floodLimits_.requestsPerMinute - 1) &&
        !floodLimits_.Exempt(client.address)) {
        client.connection->Abort();
        Autoban(client.address);
        LogForClient(&client, "Autobanned for flooding");
        return false;
    }
    if (client.away) {
        client.away = false;
        if (impl_->returnsPending.empty() && !NoticeBacklogHigh())
            SendUserChanged(client, client.PublicFlags());
        else
            impl_->returnsPending.push_back(client.sequence);
        deadlines_.Returned(client.sequence, now_);
    } else {
        deadlines_.Active(client.sequence, client.lastActivity, now_);
    }
    client.lastActivity = now_;
    StartHousekeeping();
    return true;
}

void CMyApplication::CheckClientIndex() const {
    // The indexes of the pass name exactly the clients of the list.
    assert(sessions_.Consistent());
}

std::unique_ptr<SMyClient> CMyApplication::Unlink(SMyClient& client) {
    std::unique_ptr<SMyClient> record = sessions_.Remove(client);
    if (!record) return nullptr;
    outputBudget_.Forget(record->sequence);
    admission_.Left(record->address);
    if (record->secure) --secureConnected_;
    deadlines_.Ended(record->sequence, record->lastActivity);
    record->connection.reset();
    CheckClientIndex();
    // A descriptor is free again: connections that could not be accepted for want of one are
    // taken by the next pass (no new arrival would report them).
    if ((impl_->listener && impl_->listener->GetTransport()->IsAcceptStalled()) ||
        (impl_->transferListener && impl_->transferListener->IsAcceptStalled()) ||
        (impl_->secure.Listener() && impl_->secure.Listener()->GetTransport()->IsAcceptStalled()) ||
        (impl_->secure.TransferListener() && impl_->secure.TransferListener()->IsAcceptStalled()))
        RequestPass();
    return record;
}

void CMyApplication::RemoveClient(SMyClient& client) { Unlink(client); }

void CMyApplication::EndClient(SMyClient& client) {
    // The record stays alive until the notices below no longer need it.
    std::unique_ptr<SMyClient> record = Unlink(client);
    if (!record) return;
    for (auto& module : modules_) module->ClientEnded(*this, *record);
    UFieldData fields;
    fields.AddInteger(fldUserId, record->userId);
    {
        UTransport::CNoticeScope notices;
        SendToAll(txUserLeft, fields);
    }
    PlaySound(129);
    UpdateStatistics();
}

// ---------------------------------------------------------------------------------------------
// Bans

void CMyApplication::Autoban(uint32_t address) {
    bans_.Autoban(address, clock_->UptimeSeconds(), floodLimits_.banSeconds);
}

bool CMyApplication::IsBanned(uint32_t address) {
    return bans_.IsBanned(address, clock_->UptimeSeconds());
}

void CMyApplication::BanForGood(uint32_t address, const std::string& reason) {
    bans_.BanForGood(folder_, address, ULog::DateTimeText(*clock_), reason);
}

void CMyApplication::ReplacePermanentBans(const std::vector<UBans::SPermanentBan>& list) {
    bans_.ReplacePermanent(folder_, list);
}

void CMyApplication::ApplyPermanentBans() {
    for (auto& client : sessions_.Clients()) {
        if (!client->connection || !client->connection->IsConnected()) continue;
        if (!bans_.IsBannedForGood(client->address)) continue;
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
    const uint32_t options = prefs_.Prefs().options;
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
    ULogFiles::LogAccountChange(folder_, prefs_.Prefs().options, LogClientOf(client), action,
                                affectedLogin);
}

void CMyApplication::PreferencesChanged(const SPreferences& before) {
    for (auto& module : modules_) module->PreferencesChanged(*this, before);
}

void CMyApplication::ReloadPreferences() {
    SPreferences before;
    if (!prefs_.Reload(before)) {
        LogMessage("Prefs could not be read; the settings stay as they were");
        return;
    }
    // One line per file read again, saying what changed.
    const std::vector<std::string> changed = UPrefsSettings::ChangedNames(before, prefs_.Prefs());
    std::string names;
    for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
    LogText("", "Prefs reloaded: " + (names.empty() ? std::string("no change") : names));
    LoadSettings(true);
    if (prefs_.Prefs().serverPort != before.serverPort)
        LogMessage("The server port %u takes effect at the next start", prefs_.Prefs().serverPort);
    PreferencesChanged(before);
}

void CMyApplication::ReloadBans() {
    // Every change the server makes to the list is written to Banned at once, so the file
    // holds the server's own bans and the ones corvane-admin added or removed: reading it is
    // the merge. The temporary bans live in memory only and stay.
    const std::vector<uint32_t> before = bans_.ListedInForce();
    try {
        bans_.Load(folder_, clock_->UptimeSeconds(), clock_->UnixTime());
    } catch (const SError&) {
        LogMessage("Banned could not be read; the bans stay as they were");
        return;
    }
    const std::vector<uint32_t> now = bans_.ListedInForce();
    auto missingFrom = [](const std::vector<uint32_t>& from, const std::vector<uint32_t>& of) {
        size_t n = 0;
        for (uint32_t address : of) n += std::find(from.begin(), from.end(), address) == from.end();
        return n;
    };
    const size_t added = missingFrom(before, now);
    const size_t removed = missingFrom(now, before);
    LogText("", added == 0 && removed == 0
                    ? "Banned reloaded: " + std::to_string(now.size()) + " in force, no change"
                    : "Banned reloaded: " + std::to_string(now.size()) + " in force, " +
                          std::to_string(added) + " added, " + std::to_string(removed) +
                          " removed");
    // Clients already connected from an address banned now go, as after the options' Save.
    if (added > 0) ApplyPermanentBans();
}

void CMyApplication::SavePreferences() { prefs_.Save(); }

void CMyApplication::LoadSettings(bool reload) {
    std::vector<std::string> problems;
    const std::vector<std::string> changed = prefs_.LoadSide(problems);
    for (const std::string& problem : problems) LogMessage("%s", Utf8ToMacRoman(problem));
    if (reload && !changed.empty()) {
        std::string names;
        for (const std::string& key : changed) names += (names.empty() ? "" : ", ") + key;
        LogMessage("Settings.conf reloaded: %s", Utf8ToMacRoman(names));
        if (std::find(changed.begin(), changed.end(), "bind") != changed.end())
            LogText("", "The listen address " + Settings().Text("bind") +
                            " takes effect at the next start");
    }
    floodLimits_ = SFloodLimits::From(Settings());
    admission_.SetLimits(floodLimits_);
    // The pair is read again on every reload: a renewed certificate keeps its file names.
    if (reload) ApplySecurePort();
}

void CMyApplication::ApplySecurePort() {
    if (!impl_->listener) return;  // no plain listener: the server runs without ports
    impl_->secure.Apply(Settings(), folder_, prefs_.Prefs().serverPort,
                        static_cast<int64_t>(std::time(nullptr)),
                        UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(), this,
                        [this](const std::string& line) { LogMessage("%s", line); });
}

void CMyApplication::Alert(const std::string& title, const std::string& text) {
    frontEnd_->Alert(title, text);
}

void CMyApplication::PlaySound(int16_t id) {
    if ((prefs_.Prefs().options & kOptionPlaySounds) && frontEnd_->CanPlaySound())
        frontEnd_->PlaySound(id);
}

void CMyApplication::InstallAsDefaultHandler() {
    UMessageQueue::SetDefaultHandler(UMessageQueue::MemberHandler<&CMyApplication::HandleMessage>(),
                                     this);
}
