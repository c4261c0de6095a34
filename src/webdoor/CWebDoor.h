// CWebDoor: the web listener, a module of the server (docs/web.md).
//
// It listens on web.port (web.bind) while the setting `web` is on, reads HTTP requests on the
// event loop, serves the web client's files and /metrics, and upgrades /session and /transfer
// to WebSocket. An upgraded connection leaves the door: its transport gets a WebSocket filter
// (web/CWebSocketFilter.h) and is handed to the core (CServer::AdmitConnection,
// AdmitTransferConnection), which treats it as a connection of the control or transfer port.
// The door keeps pinging every live WebSocket (its timer) whoever owns it by then.
//
// Settings are read at start (Started) and on every reload; a change of port or address
// rebinds, `web off` closes the listener and the HTTP connections. A bind failure is logged
// and leaves the door closed until the next reload.
//
// Ownership: the door owns its listener, its HTTP connections and its timer; it is the
// message handler of all of them. Connections are destroyed by the door's own message
// handling, never inside a transport's call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/CServerModule.h"
#include "persistence/CServerSettings.h"
#include "web/CStaticFiles.h"
#include "webdoor/CWebConnection.h"

class CTlsContext;
class CWebSocketFilter;
class UTimer;
class UTransport;

// The door's settings, as read from Settings.conf.
struct SWebDoorSettings {
    bool on = false;
    uint16_t port = 5580;
    uint32_t bind = 0;  // network order; 0: every address
    std::string folder;
    std::vector<SNetworkRange> trustedProxies;
    std::vector<std::string> allowedOrigins;
    std::vector<SNetworkRange> metricsFrom;
    // HTTPS with the secure port's pair when `tls` is on and both files are named (paths
    // from the server folder).
    bool secure = false;
    std::string cert;
    std::string key;

    static SWebDoorSettings From(const CServerSettings& settings, const std::string& serverFolder);
};

class CWebDoor final : public CServerModule {
public:
    static constexpr int kConnectionsPerAddress = 16;
    static constexpr size_t kMaxConnections = 1024;

    CWebDoor();
    ~CWebDoor() override;

    void Register(CDispatchTable&) override {}
    void Started(CServer& server) override;
    void Reload(CServer& server) override;
    void Shutdown(CServer& server) override;

    // For tests and the statistics: the bound port (0 when closed) and the counts.
    uint16_t Port() const;
    size_t HttpConnections() const { return connections_.size(); }
    uint64_t Requests() const { return requests_; }

private:
    friend class CWebConnection;

    void Apply(CServer& server);
    // Loads the pair when HTTPS is asked for; false when none can be had.
    bool LoadPair();
    void Open();
    void Close();
    void HandleMessage(void* object, uint32_t number, const uint8_t*, size_t);
    void HandleTick(void*, uint32_t, const uint8_t*, size_t);
    static void ReportFault(void* context, const CWebSocketFilter& filter, uint16_t code,
                            const char* why);
    // A head refused or cut off, on the connection's line of the log.
    void LogRefusal(uint32_t address, const char* why);
    void AcceptAll();
    void Drop(CWebConnection& connection);
    void DropMarked();
    uint32_t NowSeconds() const;
    std::string MetricsText() const;
    // An upgrade's Origin may open a socket: the listener's own ("http://" or "https://" and
    // the request's Host) or one the operator listed.
    bool OriginAllowed(std::string_view origin, const std::string* host) const;

    CServer* server_ = nullptr;
    SWebDoorSettings settings_;
    std::unique_ptr<CStaticFiles> files_;
    std::unique_ptr<UTransport> listener_;
    std::shared_ptr<CTlsContext> tls_;  // the pair in force while HTTPS is served
    std::unique_ptr<UTimer> timer_;
    std::unordered_map<UTransport*, std::unique_ptr<CWebConnection>> connections_;
    std::unordered_map<uint32_t, int> perAddress_;
    std::vector<UTransport*> toDrop_;
    uint64_t requests_ = 0;
    uint32_t lastPingRound_ = 0;
    bool bindFailureLogged_ = false;
};
