// The dispatch table: transaction type -> the row a family entered for it.
//
// A row says what the request needs before its handler runs: whether it is served before
// login (txLogin and txAgreed only) and, when the refusal is the plain error reply, the
// privilege it takes and the refusal's text. The dispatcher enforces what the row says, so a
// handler starts with the work; a type no row names gets the unknown-type answer from a
// logged-in client. Requests are counted per type (for the statistics).
//
// Rows come from the modules (CServerModule::Register). A handler is any callable taking the
// server interface; a family's handler reaches its own state through what it captured.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

class CServer;
class UFieldData;
struct SMyClient;
struct SRequest;

// Called with the request's fields (read into the pass's container); replies through the
// request when its protocol says so and never disposes the request itself. An SError that
// escapes ends the pass without a reply (the error hook asks for the next pass).
using TransactionHandler =
    std::function<void(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields)>;

// A row's privilege when the handler decides for itself (or needs none).
inline constexpr int kNoPrivilege = -1;

struct SDispatchRow {
    uint16_t type = 0;
    TransactionHandler handler;
    bool beforeLogin = false;  // txLogin and txAgreed: served at any time
    // The privilege bit (accounts/UAccess.h) the request takes; without it the dispatcher
    // answers the error reply with `refusal` as fldErrorText and the handler is not called.
    int privilege = kNoPrivilege;
    const char* refusal = nullptr;  // REQUIRES: set (static text) when privilege is
};

struct SDispatchEntry {
    SDispatchRow row;
    uint64_t count = 0;  // requests dispatched (refusals included)
};

class CDispatchTable {
public:
    // REQUIRES: the type is not in the table yet; a row with a privilege has a refusal.
    void Add(SDispatchRow row);
    // The entry of the type, or nullptr when the type is unknown.
    SDispatchEntry* Find(uint16_t type);
    const std::unordered_map<uint16_t, SDispatchEntry>& Entries() const { return entries_; }

    // One request of the pass: before login only rows served before login run (other types
    // are dropped without a reply); after login a known type runs its row (refused when the
    // client lacks the row's privilege), an unknown type gets "Unknown transaction type!"
    // and the log line "Received unknown transaction type!".
    void Dispatch(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

private:
    std::unordered_map<uint16_t, SDispatchEntry> entries_;
};

// The handler, with an SError that escapes it written to "Error Log.txt" (and the error sound
// played) and the request dropped without a reply, as the error hook would, but without
// counting toward the server's reset after too many errors: a client's bad names or a damaged
// file it names are no fault of the server, and one client must not be able to drop everyone.
TransactionHandler LoggingErrors(void (*handler)(CServer&, SMyClient&, SRequest&, UFieldData&));
