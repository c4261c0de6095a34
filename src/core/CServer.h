// CServer: what a handler family may ask of the server during a pass, and nothing more.
//
// CMyApplication implements it. A family (src/handlers/<family>, src/transfers, src/tracker)
// reaches the core only through this interface and core/CServerModule.h, so the core can grow
// without the families seeing its insides, and a handler test can drive a handler against a
// recording fake (tests/support/CRecordingServer.h). The operator's console has a door of its
// own beside this one (core/COperator.h): changing and saving the settings, replacing the ban
// list and the tools' commands are the console's alone.
//
// Every call runs on the event loop's thread, inside a message handler (a pass, a timer tick,
// a module's own message); nothing is locked and nothing may be called from another thread.
//
// Ownership: the server owns every SMyClient. A client reference handed to a handler or a
// module hook is valid until the pass that ends the client (the end is always done by the
// pass, never inside a handler: AbortClient only marks). A module that keeps a client pointer
// past the call must drop it in CServerModule::ClientEnded, which runs while the record is
// still alive. Field containers passed to SendToAll stay the caller's.
//
// What is deliberately not here:
//   - Timers and posted messages. A module makes its own (support/UTimer.h UTimer::New,
//     support/UMessageQueue.h MemberHandler) with itself as the context; the ticks and
//     messages reach it directly. Work finished outside a pass (a tick, a hashing result
//     posted back through the queue) that has something for clients calls RequestPass().
//   - Sockets. The tracker makes its own datagram UTransport (net/UTransport.h); connections
//     accepted on the transfer port are handed over by CServerModule::AcceptTransferConnection.
//   - The loop, the listeners, start-up and quitting: the application's alone; the door
//     refuses banned addresses and connections that come while the server quits before any
//     family sees them.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/CFrontEnd.h"
#include "core/SMyClient.h"
#include "persistence/ULog.h"
#include "support/UText.h"

class CClock;
class CTransferDirectory;
class UFieldData;
class UTransactConn;
class UTransport;
struct SNetAddress;
struct SRequest;
struct SPreferences;
class CServerSettings;
struct SFloodLimits;

// The optional tab-separated log files a family writes rows to (each behind its switch in
// the preferences; nothing is written while the switch is off).
enum class ELogFile {
    kDownload,  // "Download Log.txt": a finished download, with the file's name
    kUpload,    // "Upload Log.txt": a finished upload, with the file's name
    kConnect,   // "Connect Log.txt": a completed login (no file name)
};

class CServer {
public:
    virtual ~CServer() = default;

    // ---- Time and place ----
    // The time of the current pass, whole seconds of uptime, read once at the pass's start.
    // Every time rule of a pass (flood windows, bans, time-outs) compares with this one value.
    virtual uint32_t Now() const = 0;
    // The clock the server runs on (a CFakeClock in tests): for dates in files and for work
    // done outside a pass.
    virtual CClock& Clock() const = 0;
    // The server folder (Prefs, Banned, Users/, Files/, News/, the logs). Every path a family
    // opens is made from this; never from the process's working directory.
    virtual const std::string& Folder() const = 0;
    // The settings in force. Read at start-up, saved at quit; only the operator changes them
    // (COperator), and every module is told then (CServerModule::PreferencesChanged).
    virtual const SPreferences& Preferences() const = 0;
    // The side settings in force (Settings.conf: persistence/USettingsTable.h). Read at
    // start-up and again on SIGHUP; CServerModule::Reload runs after a new read.
    virtual const CServerSettings& Settings() const = 0;
    // The flood and throttle limits in force (core/SFloodLimits.h), from the side settings.
    // The default is the server's own numbers (a fake server's).
    virtual const SFloodLimits& FloodLimits() const;

    // ---- Clients ----
    // The first client in the list with the id, or nullptr (ids are never 0).
    virtual SMyClient* FindClient(uint16_t userId) = 0;
    // Every client in the order of arrival, logged in or not, handshake done or not. The list
    // does not change during a handler: clients are only removed by the pass itself.
    virtual const std::list<std::unique_ptr<SMyClient>>& Clients() const = 0;
    // A new transaction (ids 1, 2, ... per connection) to every client whose handshake is
    // done and which is logged in, in list order.
    virtual void SendToAll(uint16_t type, UFieldData& fields) = 0;
    // The same to every client whose handshake is done and that `wanted` takes (logged in or
    // not: the test is the caller's), in list order. The way to send one thing to many: it
    // walks the clients faster than a loop over Clients().
    virtual void SendToEach(uint16_t type, UFieldData& fields,
                            bool (*wanted)(const SMyClient&)) = 0;
    // txUserChanged (id, icon, the four user flags, nickname) about the client to every
    // logged-in client: after a login or a change of name, icon or options.
    virtual void NotifyUserChanged(SMyClient& client) = 0;
    // Closes the client's connection at once and asks for a pass; the pass ends the client
    // (ClientEnded, txUserLeft). The record stays valid until then.
    virtual void AbortClient(SMyClient& client) = 0;

    // ---- Bans ----
    // Bans the address for 30 minutes (the temporary ban table: 32 entries at most, the
    // oldest pushed out). Does not disconnect anyone.
    virtual void Autoban(uint32_t address) = 0;
    // Adds the address to the permanent ban list ("Banned", its previous state kept as
    // "Banned.bak") with the reason (at most 63 bytes) and today's date. Does not disconnect
    // anyone (the caller ends the connections it means to). Raises SError when the list cannot
    // be written; the address is then not banned.
    virtual void BanForGood(uint32_t address, const std::string& reason) = 0;
    // A client past one of the flood or spam limits: its connection ends (AbortClient), its
    // address is banned for 30 minutes (Autoban; flood.ban-length) and the reason is logged
    // for it ("Autobanned for flooding", "Autobanned for Chat Spam", ...). An address exempt
    // from flood bans (flood.exempt) loses only the connection; the log says so.
    void AutobanClient(SMyClient& client, const char* reason);
    // ---- The event log, log files, sounds, the operator ----
    // One line of the log window: the subject column and a UText::Format message (cut to 255
    // characters). The templates below build the argument list.
    virtual void LogLine(const std::string& subject, const char* format,
                         std::span<const UText::SFormatArg> args) = 0;
    template <class... Args>
    void LogForClient(const SMyClient* client, const char* format, const Args&... args) {
        const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
        LogLine(client ? ClientSubject(*client) : std::string(), format,
                std::span<const UText::SFormatArg>(list, sizeof...(Args)));
    }
    // A connection that has no client record (a refused connection, a transfer connection):
    // the subject is its address.
    template <class... Args>
    void LogForConnection(uint32_t address, const char* format, const Args&... args) {
        const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
        LogLine(ULog::AddressText(address), format,
                std::span<const UText::SFormatArg>(list, sizeof...(Args)));
    }
    template <class... Args>
    void LogMessage(const char* format, const Args&... args) {
        const UText::SFormatArg list[] = {UText::SFormatArg(args)..., UText::SFormatArg()};
        LogLine(std::string(), format, std::span<const UText::SFormatArg>(list, sizeof...(Args)));
    }
    // The subject column for a client: its nickname, or its address when it has none.
    static std::string ClientSubject(const SMyClient& client);
    // A client as the log files see it. The views point into the record: use it at once.
    static SLogClient LogClientOf(const SMyClient& client);

    // A row of one of the optional log files. `who` is copied at once, so a transfer may log
    // after its client ended from the copy it kept. Raises SError when the file cannot be
    // written.
    virtual void LogFileRow(ELogFile file, const SLogClient& who,
                            std::string_view fileName = {}) = 0;
    void LogFileRow(ELogFile file, const SMyClient& client, std::string_view fileName = {}) {
        LogFileRow(file, LogClientOf(client), fileName);
    }
    // A row of "Account Log.txt" (behind its switch): the acting client, the action
    // ("Create", "Delete", "Modify") and the login it was done to.
    virtual void LogAccountChange(const SMyClient& client, const char* action,
                                  const std::string& affectedLogin) = 0;
    // A numbered sound from the data file (128 connection, 129 end, 130 error), when the
    // "Play Sounds" option is on and the front end can play.
    virtual void PlaySound(int16_t id) = 0;
    // A modal alert to the operator (Mac OS Roman texts); headless, a line on stderr.
    virtual void Alert(const std::string& title, const std::string& text) = 0;

    // ---- The pass ----
    // Something a statistics number counts changed (a transfer list, a counter): the front
    // end gets the numbers again, with every module's CServerModule::AddStatistics.
    virtual void StatisticsChanged() = 0;
    // The client's requests may be taken again after work that held them (SMyClient::
    // requestsHeld) is done; the client gets a pass soon.
    virtual void ResumeRequests(SMyClient& client) {
        client.requestsHeld = false;
        RequestPass();
    }
    // Asks for a processing pass, served after the events already waiting. At most one such
    // request waits however often this is called.
    virtual void RequestPass() = 0;
    // Makes the server the message handler of a transport a module keeps (a transfer
    // connection): every event on it then runs a pass, whose AfterClients hook serves it.
    // The module still owns the transport and disposes it.
    virtual void WatchForPass(UTransport& transport) = 0;

    // ---- Other doors ----
    // A control connection that came through another door (the web door's WebSocket
    // sessions) from `address` (host order: the peer's, or the address a trusted proxy
    // forwarded): the control port's admission (refused while quitting or when banned, the
    // per-address cap, the connection flood), then a client like any other. False when it was
    // refused; the connection is then closed.
    virtual bool AdmitConnection(std::unique_ptr<UTransactConn> connection, uint32_t address) = 0;
    // A transfer connection through another door: as one accepted on the transfer port
    // (closed while quitting or when `peer` is banned, else offered to the modules'
    // AcceptTransferConnection). `peer` is the address its transfer is matched by.
    virtual void AdmitTransferConnection(std::unique_ptr<UTransport> connection,
                                         const SNetAddress& peer) = 0;
    // True when a connection from the address is refused (banned for good, or temporarily
    // within the last 30 minutes): another door checks it before it answers at all.
    virtual bool IsBanned(uint32_t address) = 0;
    // The statistics window's numbers now (core/CFrontEnd.h).
    virtual SStatistics Statistics() const = 0;
    // The transfer figures now (core/CFrontEnd.h): bytes moved and transfers ended.
    virtual STransferFigures TransferFigures() const = 0;

    // ---- Between families ----
    // The running and waiting transfers of clients, when a transfers module runs; nullptr
    // when none does (every client then has no transfers).
    virtual CTransferDirectory* Transfers() = 0;
};
