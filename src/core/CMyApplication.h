// The server: one instance for the life of the program. It owns everything that lives longer
// than a request (the client list, the ban tables, the listeners, the counters, and the
// families' modules with their state) and runs the processing pass on every network event.
// It is the CServer that handlers and modules see; nothing outside the core and main.cpp uses
// this class itself.
//
// Everything runs on the event loop's thread inside message handlers; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/UBans.h"
#include "core/CFrontEnd.h"
#include "core/CServer.h"
#include "core/CServerModule.h"
#include "core/SMyClient.h"
#include "support/SError.h"
#include "support/UText.h"

class CClock;
class UFieldData;
class UTimer;
class UTransactConn;
class UTransport;
struct SRequest;

// Where the server lives and what it reports to. Tests pass a temporary folder, a fake clock
// and a recording front end.
struct SServerEnvironment {
    std::string folder;             // the server folder (Prefs, Users/, Files/, News/, logs)
    CClock* clock = nullptr;        // nullptr: the process clock
    CFrontEnd* frontEnd = nullptr;  // required
};

class CMyApplication final : public CServer {
public:
    explicit CMyApplication(const SServerEnvironment& env);
    ~CMyApplication() override;
    CMyApplication(const CMyApplication&) = delete;
    CMyApplication& operator=(const CMyApplication&) = delete;

    // ---- Life ----
    // Takes a family: enters its rows in the dispatch table and calls its hooks from now on.
    // REQUIRES: before Startup.
    void AddModule(std::unique_ptr<CServerModule> module);
    // The start-up sequence: folders, preferences, bans, agreement and banner, listeners.
    void Startup();
    // Runs the event loop until QuitNow.
    void Run();
    // Makes the application the handler of messages that name none (errors, signals).
    void InstallAsDefaultHandler();
    void QuitRequested();
    // Saves the preferences and ends the event loop.
    void QuitNow();
    bool Ended() const { return ended_; }
    // Operator commands: 101 reload, 104 quit requested, 106 quit now, 107 cancel polite quit.
    void DoCommand(int command);
    // The error hook for every SError that reaches the application.
    void ErrorOccurred(const SError& error);
    // Drops every client and transfer without notice.
    void Reset();
    // The message handler of the application (network events run a pass).
    void HandleMessage(void* object, uint32_t number, const uint8_t* data, size_t length);

    // ---- The pass and client sessions ----
    void ProcessClients();
    // Asks for a processing pass (message 100 with no object), served after the events that
    // are already waiting.
    void RequestPass() override;
    void ResumeRequests(SMyClient& client) override;
    void WatchForPass(UTransport& transport) override;
    bool Quitting() const override { return quitting_; }
    void SendToAll(uint16_t type, UFieldData& fields) override;
    void SendToEach(uint16_t type, UFieldData& fields, bool (*wanted)(const SMyClient&)) override;
    void NotifyUserChanged(SMyClient& client) override;
    uint16_t NextUserId();
    void UpdateStatistics();
    void StatisticsChanged() override { UpdateStatistics(); }

    SMyClient* FindClient(uint16_t userId) override;
    const std::list<std::unique_ptr<SMyClient>>& Clients() const override { return clients_; }
    uint32_t Now() const override { return now_; }
    CClock& Clock() const override { return *clock_; }
    const std::string& Folder() const override { return folder_; }
    CFrontEnd& FrontEnd() const { return *frontEnd_; }
    CTransferDirectory* Transfers() override;

    // ---- Bans ----
    void Autoban(uint32_t address) override;
    void PurgeTemporaryBans();
    bool IsBanned(uint32_t address) override;
    void BanForGood(uint32_t address, const std::string& reason) override;
    void ReplacePermanentBans(const std::vector<UBans::SPermanentBan>& list) override;
    void ApplyPermanentBans() override;
    UBans::CTempBanTable& TemporaryBans() { return tempBans_; }

    void AbortClient(SMyClient& client) override;

    // ---- Logging (the event log window and its sink), sounds, the operator ----
    void LogLine(const std::string& subject, const char* format,
                 std::span<const UText::SFormatArg> args) override;
    void LogFileRow(ELogFile file, const SLogClient& who, std::string_view fileName) override;
    using CServer::LogFileRow;
    void LogAccountChange(const SMyClient& client, const char* action,
                          const std::string& affectedLogin) override;
    SPreferences& Preferences() override;
    void PreferencesChanged(const SPreferences& before) override;
    const CServerSettings& Settings() const override;
    // SIGHUP: reads Prefs again and takes what the operator's tool wrote (every setting the
    // server has not changed itself since it last read or wrote the file), then tells the
    // modules. A new port is kept for the next start; the listeners stay where they are.
    void ReloadPreferences();
    // Writes the settings to Prefs, merged with what another writer put there meanwhile
    // (persistence/UPrefsMerge.h). Raises SError when the file cannot be written.
    void SavePreferences();
    void PlaySound(int16_t id) override;
    void Alert(const std::string& title, const std::string& text) override;

    // ---- Statistics ----
    uint32_t connectedCount = 0;
    uint32_t connectionPeak = 0;
    uint32_t connectionCounter = 0;

    // The port the control listener is bound to (0 before start-up or after a bind failure).
    uint16_t PortInUse() const { return portInUse_; }

private:
    // Reads Settings.conf into the settings in force, logging each line it could not use; on a
    // reload it also logs which settings changed.
    void LoadSettings(bool reload);
    void VisitClient(SMyClient& client);
    // The one-second timer of the time-outs and away marks, while there is a client.
    void StartHousekeeping();
    // Unlinks the client and frees its connection and record, without any notice.
    void RemoveClient(SMyClient& client);
    // Asserts that the pass's indexes agree with the client list (a no-op without asserts).
    void CheckClientIndex() const;
    void EndClient(SMyClient& client);

    class CImpl;
    std::unique_ptr<CImpl> impl_;
    friend class CImpl;

    std::string folder_;
    CClock* clock_;
    CFrontEnd* frontEnd_;
    uint32_t now_ = 0;
    bool ended_ = false;
    bool quitting_ = false;
    uint16_t errorCount_ = 0;
    uint16_t resetCount_ = 0;
    uint16_t lastUserId_ = 0;
    uint16_t portInUse_ = 0;
    uint64_t nextSequence_ = 1;

    std::list<std::unique_ptr<SMyClient>> clients_;
    // The same clients in a vector, for the walks of SendToEach; rebuilt when stale.
    std::vector<SMyClient*> clientVector_;
    bool clientVectorStale_ = true;

    UBans::CTempBanTable tempBans_;
    std::vector<uint32_t> permanentBanAddresses_;

    // The families, in the order they were added; every hook runs in this order.
    std::vector<std::unique_ptr<CServerModule>> modules_;
};
