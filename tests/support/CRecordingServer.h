// CRecordingServer: a CServer for running a family's handlers in the test process itself, with
// no forked server, no listener of the server's and no pass.
//
// The test makes the clients (logged in, with the privileges it names) and the fake keeps them
// as the server would. Every call a handler makes to the server is recorded as one line of
// text, in order ("abort victim", "autoban 127.0.0.7", "log mod: Disconnect ..."), so a table
// row can say exactly what a request must do; nothing of the real server's work (bans on disk,
// ending clients, the event log) happens.
//
// A client made with a wire has a real control connection: a CTestClient on one end of a
// loopback connection, the server's UTransactConn on the other. Call sends a request from the
// test client, takes it from the connection as the pass would, runs it through the dispatch
// table of the modules added, and reads the reply back: replies are the real bytes, read with
// the test client's own codec. Everything runs on the test's thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/CServer.h"
#include "core/CServerModule.h"
#include "core/UDispatch.h"
#include "persistence/CServerSettings.h"
#include "persistence/UPreferences.h"
#include "support/TempFolder.h"
#include "support/TestClient.h"
#include "support/UClock.h"

class UTransactConn;

class CRecordingServer final : public CServer {
public:
    CRecordingServer();
    ~CRecordingServer() override;
    CRecordingServer(const CRecordingServer&) = delete;
    CRecordingServer& operator=(const CRecordingServer&) = delete;

    // Enters the module's rows in the fake's dispatch table (the module lives as long as the
    // fake).
    void AddModule(std::unique_ptr<CServerModule> module);

    // A logged-in client with the nickname, the address ("a.b.c.d") and the privileges.
    // With `wire`, it has a control connection whose handshake is done (see Call).
    SMyClient& AddClient(const std::string& nickname, const char* address,
                         std::initializer_list<int> privileges, bool wire = false);
    // The request from the client (made with a wire) through the dispatch table, and its
    // reply; nullopt when none came within `replyMs`.
    std::optional<STestTransaction> Call(SMyClient& from, uint16_t type,
                                         const STestFields& fields = {}, int replyMs = 5000);

    // The calls recorded since the last Take, in order; Take empties the record.
    std::vector<std::string> Take();
    // BanForGood raises SError (as when the list cannot be written) while this is set.
    bool failBanForGood = false;
    SPreferences prefs;
    CServerSettings settings;
    mutable CFakeClock clock;
    CTempFolder folder;
    CTransferDirectory* transfers = nullptr;

    // ---- CServer ----
    uint32_t Now() const override { return clock.UptimeSeconds(); }
    CClock& Clock() const override { return clock; }
    const std::string& Folder() const override { return folder.Path(); }
    const SPreferences& Preferences() const override { return prefs; }
    const CServerSettings& Settings() const override { return settings; }
    SMyClient* FindClient(uint16_t userId) override;
    const std::list<std::unique_ptr<SMyClient>>& Clients() const override { return clients_; }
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
    void StatisticsChanged() override;
    void ResumeRequests(SMyClient& client) override;
    void RequestPass() override;
    void WatchForPass(UTransport& transport) override;
    CTransferDirectory* Transfers() override { return transfers; }
    // Other doors: recorded; a connection is never admitted here.
    bool AdmitConnection(std::unique_ptr<UTransactConn> connection, uint32_t address) override;
    void AdmitTransferConnection(std::unique_ptr<UTransport> connection,
                                 const SNetAddress& peer) override;
    bool IsBanned(uint32_t) override { return false; }
    SStatistics Statistics() const override { return {}; }
    STransferFigures TransferFigures() const override { return {}; }

private:
    void HandleMessage(void* object, uint32_t number, const uint8_t* data, size_t length);
    static std::string Named(const SMyClient& client);
    void Record(std::string line) { calls_.push_back(std::move(line)); }

    std::vector<std::unique_ptr<CServerModule>> modules_;
    CDispatchTable dispatch_;
    std::unique_ptr<UTransactConn> listener_;
    std::list<std::unique_ptr<SMyClient>> clients_;
    std::map<const SMyClient*, std::unique_ptr<CTestClient>> wires_;
    std::vector<std::string> calls_;
    uint16_t lastUserId_ = 0;
};
