/*
 * Keeps the web listener, its HTTP connections and a one-second timer in step with the server's
 * settings. Started and Reload both run Apply, which reads the settings, loads the certificate
 * pair and reopens the listener when needed. From then on messages drive it: one on the listener
 * leads to AcceptAll, one on a transport to that connection's Serve or Closed, and a tick to the
 * time limits and pings. connections_ and perAddress_ describe the same set, so AcceptAll, Drop
 * and Close change both. WebSockets can outlast Close, and the timer then stays for their pings.
 */
#include "webdoor/CWebDoor.h"

#include <arpa/inet.h>

#include "core/CServer.h"
#include "net/CTlsContext.h"
#include "net/CTlsStreamFilter.h"
#include "net/SNetAddress.h"
#include "net/UTransport.h"
#include "support/SError.h"
#include "support/UClock.h"
#include "support/UTimer.h"
#include "web/CMetricsText.h"
#include "web/CWebSocketFilter.h"
#include "web/UWebFolder.h"

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (0x41) | 0x20 gives 'a' (0x61). The range
// test comes first because the same bit would alter other characters too, such as '@' into '`'.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

// Builds a fresh value and touches no door state, so Apply can compare it with the settings in
// force before replacing them.
SWebDoorSettings SWebDoorSettings::From(const CServerSettings& settings,
                                        const std::string& serverFolder) {
    SWebDoorSettings s;
    s.on = settings.Flag("web");
    s.port = static_cast<uint16_t>(settings.Number("web.port"));
    uint32_t bind = 0;
    // Text that does not parse leaves bind at 0, which means every address.
    if (UNetAddress::ParseDotted(settings.Text("web.bind"), bind)) s.bind = bind;
    s.folder = UWebFolder::Choose(settings.Text("web.folder"), serverFolder);
    s.trustedProxies = settings.Networks("web.trusted-proxy");
    s.allowedOrigins = settings.List("web.allowed-origin");
    s.metricsFrom = settings.Networks("web.metrics-from");
    // An empty path must stay empty: joined to the folder it would become "folder/" and pass the
    // test for a named file below. "cert.pem" in "/srv/door" becomes "/srv/door/cert.pem"; an
    // absolute path is kept.
    auto inFolder = [&](const std::string& path) {
        return path.empty() || path.front() == '/' || serverFolder.empty()
                   ? path
                   : serverFolder + "/" + path;
    };
    s.cert = inFolder(settings.Text("tls.cert"));
    s.key = inFolder(settings.Text("tls.key"));
    s.secure = settings.Flag("tls") && !s.cert.empty() && !s.key.empty();
    return s;
}

CWebDoor::CWebDoor() = default;

CWebDoor::~CWebDoor() {
    // The reporter holds a pointer to this door, so it is unhooked before anything else goes.
    CWebSocketFilter::SetFaultReporter(nullptr, nullptr);
    // The connections first: their transports post to the door.
    connections_.clear();
    listener_.reset();
    timer_.reset();
}

uint16_t CWebDoor::Port() const { return listener_ ? listener_->GetLocalPort() : 0; }

uint32_t CWebDoor::NowSeconds() const { return server_->Clock().UptimeSeconds(); }

// Apply also sets server_, which NowSeconds, the log calls and MetricsText dereference without a
// check.
void CWebDoor::Started(CServer& server) {
    CWebSocketFilter::SetFaultReporter(&CWebDoor::ReportFault, this);
    Apply(server);
}

// Static because the filter calls it through a plain function pointer; context is the door given
// in Started. The address stays 0 when the filter has no transport or the transport throws on
// being asked, so the fault is logged either way.
void CWebDoor::ReportFault(void* context, const CWebSocketFilter& filter, uint16_t code,
                           const char* why) {
    auto* door = static_cast<CWebDoor*>(context);
    uint32_t address = 0;
    if (filter.Transport() != nullptr) {
        try {
            UNetAddress::ParseDotted(filter.Transport()->GetRemoteAddress(), address);
        } catch (const SError&) {
        }
    }
    // ParseDotted yields network order, while the log takes host order, as AcceptAll stores it.
    door->server_->LogForConnection(ntohl(address), "WebSocket closed (%s): %s",
                                    std::to_string(code), why);
}

void CWebDoor::LogRefusal(uint32_t address, const char* why) {
    server_->LogForConnection(address, "Web request refused: %s", why);
}

void CWebDoor::Reload(CServer& server) { Apply(server); }

void CWebDoor::Shutdown(CServer&) {
    // 1001 is WebSocket's "going away". It is set on each live filter, including those whose
    // transport already belongs to the core.
    for (CWebSocketFilter* filter : CWebSocketFilter::Live()) filter->SetCloseCode(1001);
    // Lets HandleTick stop the timer once the last WebSocket is gone, if Close had to leave it
    // running.
    settings_.on = false;
    Close();
}

void CWebDoor::Apply(CServer& server) {
    server_ = &server;
    SWebDoorSettings next = SWebDoorSettings::From(server.Settings(), server.Folder());
    if (!files_ || files_->Folder() != next.folder)
        files_ = std::make_unique<CStaticFiles>(next.folder);
    // Must be worked out before settings_ is overwritten. A missing listener also counts, so a
    // reload tries again after a failed bind. A new certificate alone needs no rebind, as the
    // accept filter looks up tls_ for each connection.
    const bool rebind = !listener_ || next.port != settings_.port || next.bind != settings_.bind ||
                        next.secure != settings_.secure;
    settings_ = std::move(next);
    if (!settings_.on) {
        Close();
        return;
    }
    if (!LoadPair()) {
        Close();
        return;
    }
    if (rebind) {
        // The old listener goes first, since the new one may want the same port, as when only
        // HTTPS was switched. Accepted connections are not touched.
        listener_.reset();
        Open();
    }
    if (!timer_) {
        timer_ = UTimer::NewStarted(UMessageQueue::MemberHandler<&CWebDoor::HandleTick>(), this,
                                    1000, true);
        // Starts the ping interval now, so that the first round comes kPingSeconds later and not
        // on the first tick.
        lastPingRound_ = NowSeconds();
    }
}

// Loads into a local first, so tls_ changes only on success. A true result with an empty tls_
// means plain HTTP was asked for; false makes Apply close the door.
bool CWebDoor::LoadPair() {
    if (!settings_.secure) {
        tls_.reset();
        return true;
    }
    std::string reason;
    std::shared_ptr<CTlsContext> loaded =
        CTlsContext::LoadServer(settings_.cert, settings_.key, reason);
    if (loaded) {
        tls_ = std::move(loaded);
        return true;
    }
    // A pair that does not load keeps the one in force; with none, no HTTPS and no plain
    // HTTP in its place either.
    server_->LogMessage(tls_
                            ? "Web door: the new certificate is refused, the one in force stays: %s"
                            : "Web door: the certificate is refused: %s",
                        reason);
    return tls_ != nullptr;
}

// The new listener stays local until Listen has succeeded. If a step throws SError, listener_
// remains null, Port gives 0 and the next Apply tries again.
void CWebDoor::Open() {
    const std::string where =
        UNetAddress::FormatAddress(settings_.bind) + ":" + std::to_string(settings_.port);
    try {
        auto listener = UTransport::New(UTransport::kStream);
        listener->SetMessageHandler(UMessageQueue::MemberHandler<&CWebDoor::HandleMessage>(), this);
        if (settings_.secure) {
            // Each connection gets a session of the pair in force when it comes.
            listener->SetAcceptFilter([this]() -> std::unique_ptr<CStreamFilter> {
                std::unique_ptr<CTlsSession> session = tls_ ? tls_->NewServerSession() : nullptr;
                if (!session) return nullptr;
                return std::make_unique<CTlsStreamFilter>(std::move(session));
            });
        }
        SNetAddress address = SNetAddress::Make(settings_.port);
        address.address = settings_.bind;
        listener->Listen(address);
        listener_ = std::move(listener);
        server_->LogMessage(
            settings_.secure ? "Web door listening on %s (HTTPS)" : "Web door listening on %s",
            where);
        if (!files_->IsOpen())
            server_->LogMessage("Web door: no web client files at \"%s\"", files_->Folder());
    } catch (const SError&) {
        server_->LogMessage("Web door: cannot listen on %s", where);
    }
}

// Both maps are emptied together, or addresses would keep counts for connections that no longer
// exist. The timer survives while any WebSocket lives, because its ticks send the pings.
void CWebDoor::Close() {
    if (listener_) server_->LogMessage("Web door closed");
    listener_.reset();
    connections_.clear();
    perAddress_.clear();
    if (CWebSocketFilter::Live().empty()) timer_.reset();
}

void CWebDoor::AcceptAll() {
    const uint32_t now = NowSeconds();
    // One message may stand for several waiting peers, so it accepts until none is left.
    for (;;) {
        SNetAddress peer;
        std::unique_ptr<UTransport> transport = listener_->Accept(&peer);
        if (!transport) break;
        const uint32_t address = ntohl(peer.address);
        auto count = perAddress_.find(address);
        // The counts are those before this peer: with 16 connections from an address the 17th is
        // refused. Leaving the loop body destroys the transport, and nothing has been counted yet.
        if (server_->IsBanned(address) || connections_.size() >= kMaxConnections ||
            (count != perAddress_.end() && count->second >= kConnectionsPerAddress))
            continue;  // closed at once
        // Taken before the move empties transport; the raw pointer then serves as the map key.
        UTransport* key = transport.get();
        auto connection =
            std::make_unique<CWebConnection>(*this, std::move(transport), address, peer.port, now);
        ++perAddress_[address];
        connections_[key] = std::move(connection);
        // Set once the connection is in the map, because HandleMessage ignores an object it cannot
        // find there.
        key->SetMessageHandler(UMessageQueue::MemberHandler<&CWebDoor::HandleMessage>(), this);
    }
}

// Serves the listener and the connections alike, told apart by object. A message for a transport
// that has already been dropped finds no entry and is ignored.
void CWebDoor::HandleMessage(void* object, uint32_t number, const uint8_t*, size_t) {
    if (listener_ && object == listener_.get()) {
        if (number == msgConnectionRequest) AcceptAll();
        return;
    }
    auto it = connections_.find(static_cast<UTransport*>(object));
    if (it == connections_.end()) return;
    CWebConnection& connection = *it->second;
    if (number == msgDataArrived || number == msgDataSent) connection.Serve(NowSeconds());
    if (number == msgConnectionClosed) connection.Closed();
    // Checked after Serve and Closed have returned, since Drop destroys the connection they run
    // in.
    if (connection.Done()) Drop(connection);
}

// Lowers the address's count before the erase, which destroys connection; the reference must not
// be used afterwards. An address at zero is removed, so the map does not grow with each past
// visitor.
void CWebDoor::Drop(CWebConnection& connection) {
    auto count = perAddress_.find(connection.Address());
    if (count != perAddress_.end() && --count->second <= 0) perAddress_.erase(count);
    connections_.erase(connection.Key());
}

void CWebDoor::HandleTick(void*, uint32_t, const uint8_t*, size_t) {
    const uint32_t now = NowSeconds();
    // Collected first, because Drop erases from the map being walked.
    std::vector<CWebConnection*> expired;
    for (auto& [key, connection] : connections_)
        if (connection->Expired(now)) expired.push_back(connection.get());
    for (CWebConnection* connection : expired) Drop(*connection);
    // Unsigned subtraction, so the interval also holds if the seconds counter wraps.
    if (now - lastPingRound_ >= CWebSocketFilter::kPingSeconds) {
        lastPingRound_ = now;
        // A tick may end a stream (which only posts): the list does not change under the walk.
        const std::vector<CWebSocketFilter*> live = CWebSocketFilter::Live();
        for (CWebSocketFilter* filter : live) filter->Tick();
    }
    if (!settings_.on && connections_.empty() && CWebSocketFilter::Live().empty()) timer_.reset();
}

bool CWebDoor::OriginAllowed(std::string_view origin, const std::string* host) const {
    for (const std::string& allowed : settings_.allowedOrigins)
        if (EqualNoCase(origin, allowed)) return true;
    if (host == nullptr || host->empty()) return false;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.size() == scheme.size() + host->size() &&
            EqualNoCase(origin.substr(0, scheme.size()), scheme) &&
            EqualNoCase(origin.substr(scheme.size()), *host))
            return true;
    return false;
}

// Gathers server statistics, transfer figures and the door's own counts at the time of the call.
// An upgraded connection has left connections_ and is counted among the live WebSocket filters
// instead, whoever owns its transport.
std::string CWebDoor::MetricsText() const {
    const SStatistics s = server_->Statistics();
    CMetricsText m;
    m.Gauge("corvane_clients_connected", "clients connected now", s[kStatConnected]);
    m.Gauge("corvane_clients_peak", "the most clients connected at once since start", s[kStatPeak]);
    m.Counter("corvane_connections_total", "connections accepted since start", s[kStatConnections]);
    m.Gauge("corvane_downloads_active", "downloads in progress", s[kStatDownloading]);
    m.Gauge("corvane_uploads_active", "uploads in progress", s[kStatUploading]);
    m.Gauge("corvane_downloads_waiting", "downloads waiting in the queue", s[kStatWaiting]);
    m.Counter("corvane_downloads_total", "downloads since start", s[kStatDownloads]);
    m.Counter("corvane_uploads_total", "uploads since start", s[kStatUploads]);
    const STransferFigures t = server_->TransferFigures();
    m.Counter("corvane_transfer_bytes_sent_total",
              "bytes of download streams sent on transfer connections", t.bytesSent);
    m.Counter("corvane_transfer_bytes_received_total",
              "bytes of upload streams received on transfer connections", t.bytesReceived);
    m.Counter("corvane_downloads_completed_total", "downloads that sent every byte",
              t.downloadsCompleted);
    m.Counter("corvane_downloads_failed_total", "downloads that ended before their last byte",
              t.downloadsFailed);
    m.Counter("corvane_uploads_completed_total", "uploads received whole", t.uploadsCompleted);
    m.Counter("corvane_uploads_failed_total", "uploads that ended before they were whole",
              t.uploadsFailed);
    m.Gauge("corvane_web_connections", "HTTP connections of the web door not upgraded",
            connections_.size());
    m.Gauge("corvane_web_sockets", "WebSocket connections open (sessions and transfers)",
            CWebSocketFilter::Live().size());
    m.Counter("corvane_web_requests_total", "HTTP requests answered by the web door", requests_);
    return m.Text();
}
