// The server: one instance for the life of the program. It owns everything that lives longer
// than a request (the clients, the ban tables, the listeners, the counters, and the families'
// modules with their state) and runs the processing pass on every network event. It is the
// CServer that handlers and modules see and the COperator the console sees; nothing outside
// the core, src/app and main.cpp uses this class itself (scripts/check-layers.sh).
//
// The rules it applies live in units of their own: the clients and their indexes
// (CSessionIndex), admission at the door (CAdmission), the bans in force (CBansInForce), the
// session deadlines and away marks (CSessionDeadlines), the error policy (CErrorPolicy) and
// the settings (CPrefsStore). This
// class runs them in order.
//
// Everything runs on the event loop's thread inside message handlers; nothing is locked.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/CAdmission.h"
#include "core/CBansInForce.h"
#include "core/CErrorPolicy.h"
#include "core/CFrontEnd.h"
#include "core/COperator.h"
#include "core/COutputBudget.h"
#include "core/CQuitGrace.h"
#include "core/CSecurePort.h"
#include "core/CServer.h"
#include "core/CServerModule.h"
#include "core/CSessionDeadlines.h"
#include "core/CSessionIndex.h"
#include "core/SFloodLimits.h"
#include "core/SMyClient.h"
#include "persistence/CPrefsStore.h"
#include "support/SError.h"
#include "support/UText.h"

class CClock;
class UFieldData;
class UTransport;

// Where the server lives and what it reports to. Tests pass a temporary folder, a fake clock
// and a recording front end.
struct SServerEnvironment {
    std::string folder;             // the server folder (Prefs, Users/, Files/, News/, logs)
    CClock* clock = nullptr;        // nullptr: the process clock
    CFrontEnd* frontEnd = nullptr;  // required
};

class CMyApplication final : public CServer, public COperator {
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
    // False when start-up could not bind the control or the transfer port (the front end was
    // told: CFrontEnd::BindFailed); the server then runs without listeners.
    bool Listening() const;
    // Runs the event loop until the server quits.
    void Run();
    // Makes the application the handler of messages that name none (errors, signals).
    void InstallAsDefaultHandler();
    // Drops every client and transfer without notice (the error policy's reset).
    void Reset();
    // The next user id (CSessionIndex::NextUserId).
    uint16_t NextUserId() { return sessions_.NextUserId(); }

    // ---- CServer and COperator ----
    CClock& Clock() const override { return *clock_; }
    const std::string& Folder() const override { return folder_; }

    // ---- COperator ----
    SPreferences& EditPreferences() override { return prefs_.Prefs(); }
    void PreferencesChanged(const SPreferences& before) override;
    // CPrefsStore::Save.
    void SavePreferences() override;
    void ReplacePermanentBans(const std::vector<UBans::SPermanentBan>& list) override;
    void ApplyPermanentBans() override;
    void Broadcast(const std::string& text) override;
    void DoCommand(int command) override;

    // ---- CServer ----
    uint32_t Now() const override { return now_; }
    const SPreferences& Preferences() const override { return prefs_.Prefs(); }
    const CServerSettings& Settings() const override { return prefs_.Side(); }
    const SFloodLimits& FloodLimits() const override { return floodLimits_; }

    SMyClient* FindClient(uint16_t userId) override { return sessions_.ByUserId(userId); }
    const std::list<std::unique_ptr<SMyClient>>& Clients() const override {
        return sessions_.Clients();
    }
    void SendToAll(uint16_t type, UFieldData& fields) override;
    void SendToEach(uint16_t type, UFieldData& fields, bool (*wanted)(const SMyClient&)) override;
    void NotifyUserChanged(SMyClient& client) override;
    void AbortClient(SMyClient& client) override;

    void Autoban(uint32_t address) override;
    void BanForGood(uint32_t address, const std::string& reason) override;

    void LogLine(const std::string& subject, const char* format,
                 std::span<const UText::SFormatArg> args) override;
    void LogFileRow(ELogFile file, const SLogClient& who, std::string_view fileName) override;
    using CServer::LogFileRow;
    void LogAccountChange(const SMyClient& client, const char* action,
                          const std::string& affectedLogin) override;
    void PlaySound(int16_t id) override;
    void Alert(const std::string& title, const std::string& text) override;

    void StatisticsChanged() override { UpdateStatistics(); }
    void ResumeRequests(SMyClient& client) override;
    // Asks for a processing pass (message 100 with no object), served after the events that
    // are already waiting.
    void RequestPass() override;
    void WatchForPass(UTransport& transport) override;

    CTransferDirectory* Transfers() override;
    bool AdmitConnection(std::unique_ptr<UTransactConn> connection, uint32_t address) override;
    void AdmitTransferConnection(std::unique_ptr<UTransport> connection,
                                 const SNetAddress& peer) override;
    SStatistics Statistics() const override;
    STransferFigures TransferFigures() const override;
    bool IsBanned(uint32_t address) override;

private:
    class CImpl;

    // The message handler of the application (network events run a pass).
    void HandleMessage(void* object, uint32_t number, const uint8_t* data, size_t length);
    void QuitRequested();
    // Saves the preferences and ends the event loop.
    void QuitNow();
    // SIGTERM: logs "Quitting (SIGTERM)", tells the logged-in clients (txShutdownMessage, the
    // quit-message setting) and quits when they have gone or after CQuitGrace::kGraceMs,
    // whichever comes first; with nobody logged in, at once.
    void QuitOnSignal();
    // SIGHUP: reads Banned again (what corvane-admin's ban commands wrote) and ends the
    // clients at addresses banned now; logs what changed.
    void ReloadBans();
    // The error hook for every SError that reaches the application.
    void ErrorOccurred(const SError& error);
    // SIGHUP: reads Prefs again and takes what the operator's tool wrote (CPrefsStore::
    // Reload), then tells the modules. A new port is kept for the next start; the listeners
    // stay where they are.
    void ReloadPreferences();
    // Reads Settings.conf into the settings in force, logging each line it could not use; on a
    // reload it also logs which settings changed.
    void LoadSettings(bool reload);
    void UpdateStatistics();
    // Banned for good, or banned temporarily within the last 30 minutes (CBansInForce).

    // ---- The pass, in the order it runs ----
    void ProcessClients();
    // New connections on the control port: the door (quitting, bans, CAdmission), then a
    // client record for each one admitted.
    // A log line whose message is the text as it is (no format characters read in it).
    void LogText(const std::string& subject, const std::string& text);
    void AcceptClients(UTransactConn* listener);
    // The control port's admission for a connection from the address; admitted, a client.
    bool ConsiderClient(std::unique_ptr<UTransactConn> conn, uint32_t address);
    void AdmitClient(std::unique_ptr<UTransactConn> conn, uint32_t address);
    void OfferTransferConnection(std::unique_ptr<UTransport> conn, const SNetAddress& peer);
    // New connections on the transfer port, handed to the modules.
    void AcceptTransferConnections(UTransport* listener);
    // Opens, reloads or closes the secure port as the side settings say.
    void ApplySecurePort();
    // Logs when the listener runs out of descriptors and when they are free again.
    void ReportDescriptorLimit();
    // Closes the connections past their handshake or login deadline.
    void ExpireDeadlines();
    // Marks the clients whose away notice is due (at most the pass's share).
    void MarkAwayDue();
    // Visits every marked client in arrival order.
    void VisitMarkedClients();
    // Drops the clients that hold more unsent output than the budget allows (the largest
    // first when every client's together is over the bound, and those that stopped reading
    // over their lower cap), and gives the freed memory back to the system.
    void EnforceOutputBudget();
    // Whether the output queued for all clients is over 1 / kNoticeBacklogShare of its bound:
    // then notices to everybody that can wait (away marks, returns) wait, and a pass comes
    // again after kNoticeRetryMilliseconds.
    bool NoticeBacklogHigh();
    static constexpr size_t kNoticeBacklogShare = 4;
    static constexpr uint32_t kNoticeRetryMilliseconds = 20;
    // The return notices that waited for the backlog, a pass's share at a time.
    void SendPendingReturns();
    // Gives the heap's free memory back once the server has sent nothing for a while.
    void TrimHeapWhenQuiet();
    static constexpr uint32_t kQuietSecondsBeforeTrim = 2;
    // Free memory the output pool keeps while the server is busy (as the heap keeps its top),
    // beyond what the rounds of the last kPoolWindowSeconds used.
    static constexpr size_t kPoolSlackBytes = size_t{32} << 20;
    static constexpr uint32_t kPoolWindowSeconds = 5;
    void VisitClient(SMyClient& client);
    // The handshake of a client that has not shaken hands; false when the visit ends here.
    bool ServeHandshake(SMyClient& client);
    // The client's waiting requests, in order, until none is left or one holds the rest.
    void ServeRequests(SMyClient& client);
    // A request counts toward the flood limit and the away clock; false when the client was
    // banned for flooding.
    bool CountRequest(SMyClient& client);
    void SendUserChanged(SMyClient& client, uint16_t flags);

    // The one-second timer of the time-outs and away marks, while there is a client.
    void StartHousekeeping();
    // Takes the client out of every index and frees its connection; the record is the
    // caller's (nullptr when the client was not listed).
    std::unique_ptr<SMyClient> Unlink(SMyClient& client);
    // Unlinks the client and frees its connection and record, without any notice.
    void RemoveClient(SMyClient& client);
    // Ends the client: removes it, tells the modules and every client (txUserLeft).
    void EndClient(SMyClient& client);
    // Asserts that the pass's indexes agree with the client list (a no-op without asserts).
    void CheckClientIndex() const;

    std::unique_ptr<CImpl> impl_;

    std::string folder_;
    CClock* clock_;
    CFrontEnd* frontEnd_;
    uint32_t now_ = 0;
    bool ended_ = false;
    bool quitting_ = false;
    // More than 100 errors without an accepted connection reset the server; more than 10
    // resets without one end it.
    CErrorPolicy errors_;
    bool resetting_ = false;  // the modules drop their state in a reset
    // Statistics of the core (the connected count is the client list's size).
    uint32_t connectionPeak_ = 0;
    uint32_t connectionCounter_ = 0;
    uint32_t secureConnected_ = 0;  // clients on the secure port now
    uint32_t secureCounter_ = 0;    // ... and since start

    CPrefsStore prefs_;
    CSessionIndex sessions_;
    CAdmission admission_;
    SFloodLimits floodLimits_;
    CQuitGrace quitGrace_;  // a SIGTERM's wait for the clients  // from the side settings, at
                            // start-up and every reload
    CSessionDeadlines deadlines_;
    COutputBudget outputBudget_;
    CBansInForce bans_;

    // The families, in the order they were added; every hook runs in this order.
    std::vector<std::unique_ptr<CServerModule>> modules_;
};
