// CServerModule: what the core asks of a family (login, chat, useradmin, moderation, files,
// news, transfers, tracker, ...).
//
// A family is one module: it owns its state (private rooms, the agreement and banner, the
// transfer lists, the tracker entries), enters its transaction types in the dispatch table and
// is told, through the hooks below, of the moments of the server's life that concern it. The
// core names no family: src/app/UServerModules.cpp makes the modules, main.cpp (and the test
// harness) hands them to CMyApplication::AddModule, and the core calls each hook on every
// module in the order they were added.
//
// Ownership: the application owns its modules from AddModule until it is destroyed, and
// destroys them after every client (so a module's destructor sees no client). The CServer
// passed to a hook is the application: it outlives the module, so a module may keep the
// reference it gets in Startup for its own timer ticks and messages.
//
// Every hook runs on the event loop's thread. An SError raised by a hook goes to the
// application's error hook like one raised by a handler (a raise in Startup ends start-up).
// Every hook has a default that does nothing, so a family overrides only what it needs.
#pragma once

#include <cstdint>
#include <memory>

#include "core/CFrontEnd.h"

class CDispatchTable;
class CServer;
class CTransferDirectory;
class UTransport;
struct SMyClient;
struct SNetAddress;
struct SPreferences;

class CServerModule {
public:
    virtual ~CServerModule() = default;

    // Enters the family's rows (core/UDispatch.h). Called once, by AddModule. A row's handler
    // may refer to the module's state: the table lives no longer than the module.
    // REQUIRES: no other module has entered the same type.
    virtual void Register(CDispatchTable& table) = 0;

    // Start-up, after the preferences and the permanent ban list are read and before the
    // listeners are bound: read what the family serves from (the agreement and banner).
    virtual void Startup(CServer& /*server*/) {}
    // Start-up, once the control and transfer listeners are bound (not called when binding
    // failed: the server then serves no one): start timers (tracker announcements).
    virtual void Started(CServer& /*server*/) {}
    // The program ends (quit now, SIGTERM), before the preferences are saved. Clients are
    // still in the list but get nothing more.
    virtual void Shutdown(CServer& /*server*/) {}

    // A client's connection ended; called by the pass after the client left the list and
    // before txUserLeft about it goes out. The record is valid for the call and freed after:
    // drop every pointer to it (room membership, transfers of the client).
    virtual void ClientEnded(CServer& /*server*/, SMyClient& /*client*/) {}
    // The server dropped every client without notice (too many errors). ClientEnded is not
    // called for them: drop all state that refers to clients.
    virtual void Reset(CServer& /*server*/) {}
    // The operator's reload (command 101, SIGHUP): read again what Startup read.
    virtual void Reload(CServer& /*server*/) {}
    // The settings in force changed as a whole (COperator::PreferencesChanged: the options
    // were saved, or SIGHUP read Prefs again); `before` is what they were. Apply what the family
    // takes from them at once (the tracker starts or stops its schedule).
    virtual void PreferencesChanged(CServer& /*server*/, const SPreferences& /*before*/) {}

    // Every pass, after the client loop (the transfer steps run here). Runs on every network
    // event of any connection or listener, and on RequestPass.
    virtual void AfterClients(CServer& /*server*/) {}
    // A connection accepted on the transfer port (control port + 1), from `peer`, neither
    // banned nor arriving while the server quits (those the core closes). A module that takes
    // it moves it out of `connection` (and makes itself its message handler, or asks the
    // server, CServer::WatchForPass) and returns true; the next module is asked otherwise,
    // and a connection no module takes is closed at once.
    virtual bool AcceptTransferConnection(CServer& /*server*/,
                                          std::unique_ptr<UTransport>& /*connection*/,
                                          const SNetAddress& /*peer*/) {
        return false;
    }

    // Adds the family's numbers to the statistics (SStatistics, core/CFrontEnd.h): the
    // transfers module fills downloads and uploads in progress, waiting downloads and the
    // download and upload counters. The core fills connected clients, peak and connections.
    virtual void AddStatistics(SStatistics& /*statistics*/) const {}
    // Adds the family's transfer figures (STransferFigures, core/CFrontEnd.h): the transfers
    // module's bytes and ends of transfers.
    virtual void AddTransferFigures(STransferFigures& /*figures*/) const {}

    // The module's transfer directory, when it keeps transfers (nullptr otherwise). The
    // first module that has one is the server's CServer::Transfers().
    virtual CTransferDirectory* TransferDirectory() { return nullptr; }
};
