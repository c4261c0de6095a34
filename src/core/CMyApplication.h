// The server: one instance for the life of the program. It owns everything that lives longer
// than a request (the client list, the private chats, the ban tables, the listeners, the
// counters, the loaded agreement and banner) and runs the processing pass on every network
// event.
//
// Everything runs on the event loop's thread inside message handlers; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/UBans.h"
#include "core/CFrontEnd.h"
#include "core/SMyClient.h"
#include "support/SError.h"
#include "support/UText.h"

class CClock;
class UFieldData;
class UTimer;
class UTransactConn;
class UTransport;
struct SRequest;
struct SPrivateChat;
class CPrivateChats;

// Where the server lives and what it reports to. Tests pass a temporary folder, a fake clock
// and a recording front end.
struct SServerEnvironment {
    std::string folder;               // the server folder (Prefs, Users/, Files/, News/, logs)
    CClock* clock = nullptr;          // nullptr: the process clock
    CFrontEnd* frontEnd = nullptr;    // required
};

// A transaction handler: called with the request's fields; replies through the request when
// its protocol says so and never disposes the request itself.
using TransactionHandler = void (*)(class CMyApplication& app, SMyClient& client,
                                    SRequest& request, UFieldData& fields);

class CMyApplication {
public:
    explicit CMyApplication(const SServerEnvironment& env);
    ~CMyApplication();
    CMyApplication(const CMyApplication&) = delete;
    CMyApplication& operator=(const CMyApplication&) = delete;

    // ---- Life ----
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
    void RequestPass();
    // Sends a new transaction to every client whose handshake is done and which is logged in.
    void SendToAll(uint16_t type, UFieldData& fields);
    // txUserChanged for the client to every logged-in client.
    void NotifyUserChanged(SMyClient& client);
    uint16_t NextUserId();
    void UpdateStatistics();

    // The first client in the list with the user id, or none.
    SMyClient* FindClient(uint16_t userId);
    // Clients in the order of arrival.
    const std::list<std::unique_ptr<SMyClient>>& Clients() const { return clients_; }
    // The time of the current pass, in whole seconds of uptime.
    uint32_t Now() const { return now_; }
    CClock& Clock() const { return *clock_; }
    const std::string& Folder() const { return folder_; }
    CFrontEnd& FrontEnd() const { return *frontEnd_; }

    // ---- Bans ----
    void AddTemporaryBan(uint32_t address);
    void PurgeTemporaryBans();
    bool IsBanned(uint32_t address);
    // Adds a permanent ban and refreshes the address list.
    void AddPermanentBan(uint32_t address, const std::string& reason);
    // Disconnects every connected client whose address is banned for good.
    void ApplyPermanentBans();
    void SetPermanentBanAddresses(std::vector<uint32_t> addresses);
    UBans::CTempBanTable& TemporaryBans() { return tempBans_; }

    // Closes the client's connection at once and asks for a pass (the pass ends the client).
    void AbortClient(SMyClient& client);

    // ---- Logging (the event log window and its sink) ----
    template <class... Args>
    void LogForClient(const SMyClient* client, const char* format, const Args&... args) {
        const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
        LogLine(client ? ClientSubject(*client) : std::string(), format,
                std::span<const UText::SFormatArg>(list, sizeof...(Args)));
    }
    template <class... Args>
    void LogMessage(const char* format, const Args&... args) {
        const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
        LogLine(std::string(), format, std::span<const UText::SFormatArg>(list, sizeof...(Args)));
    }
    void LogLine(const std::string& subject, const char* format,
                 std::span<const UText::SFormatArg> args);
    static std::string ClientSubject(const SMyClient& client);

    // The log-file rows of a completed login and of an account change (each behind its switch).
    void LogConnect(const SMyClient& client);
    void LogAccountChange(const SMyClient& client, const char* action,
                          const std::string& affectedLogin);

    // The settings in force (read at start-up, saved at quit).
    struct SPreferences& Preferences();

    // ---- Agreement and banner ----
    const std::string* Agreement() const { return hasAgreement_ ? &agreement_ : nullptr; }
    const std::string& BannerType() const { return bannerType_; }  // "" for none
    const std::string& BannerData() const { return bannerData_; }
    const std::string& BannerLink() const { return bannerLink_; }
    void ReadAgreementAndBanner();

    // ---- Private chats ----
    CPrivateChats& PrivateChats() { return *privateChats_; }

    // ---- Sounds ----
    void PlaySound(int16_t id);

    // ---- Statistics ----
    uint32_t connectedCount = 0;
    uint32_t connectionPeak = 0;
    uint32_t connectionCounter = 0;
    uint32_t downloadCounter = 0;
    uint32_t uploadCounter = 0;

    // The port the control listener is bound to (0 before start-up or after a bind failure).
    uint16_t PortInUse() const { return portInUse_; }

private:
    void VisitClient(SMyClient& client);
    // Unlinks the client and frees its connection and record, without any notice.
    void RemoveClient(SMyClient& client);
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

    UBans::CTempBanTable tempBans_;
    std::vector<uint32_t> permanentBanAddresses_;

    bool hasAgreement_ = false;
    std::string agreement_;
    std::string bannerType_;
    std::string bannerData_;
    std::string bannerLink_;

    std::unique_ptr<CPrivateChats> privateChats_;
};
