/*
 * Routes each request by its transaction type to one registered row. Add fills the table before
 * requests arrive; Dispatch then tests login, counts the request, tests the privilege and calls
 * the handler, in that order. LoggingErrors wraps a handler so that its SError ends there.
 */
#include "core/UDispatch.h"

#include <cassert>
#include <utility>

#include "accounts/UAccess.h"
#include "core/CServer.h"
#include "core/SMyClient.h"
#include "core/UReplies.h"
#include "persistence/ULogFiles.h"
#include "protocol/UTransactConn.h"
#include "support/SError.h"

void CDispatchTable::Add(SDispatchRow row) {
    assert(row.handler);
    assert(row.privilege == kNoPrivilege || row.refusal != nullptr);
    const uint16_t type = row.type;
    // An existing entry is left as it was: the first row for a type stands.
    const bool added = entries_.try_emplace(type, SDispatchEntry{std::move(row), 0}).second;
    assert(added && "two rows for one transaction type");
    (void)added;
}

SDispatchEntry* CDispatchTable::Find(uint16_t type) {
    auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : &it->second;
}

void CDispatchTable::Dispatch(CServer& server, SMyClient& client, SRequest& request,
                              UFieldData& fields) {
    SDispatchEntry* entry = Find(request.type);
    if (!entry) {
        // Before login an unknown type gets neither reply nor log line.
        if (!client.loggedIn) return;
        UReplies::ReplyError(request, "Unknown transaction type!");
        server.LogForClient(&client, "Received unknown transaction type!");
        return;
    }
    const SDispatchRow& row = entry->row;
    if (!row.beforeLogin && !client.loggedIn) return;
    // Counts requests refused below for lack of privilege, but not those dropped before login.
    ++entry->count;
    if (row.privilege != kNoPrivilege && !HasPrivilege(client.access, row.privilege)) {
        UReplies::ReplyError(request, row.refusal);
        return;
    }
    row.handler(server, client, request, fields);
}

// Catches SError only; other exceptions pass through, and the client gets no error reply from
// here.
TransactionHandler LoggingErrors(void (*handler)(CServer&, SMyClient&, SRequest&, UFieldData&)) {
    return [handler](CServer& server, SMyClient& client, SRequest& request, UFieldData& fields) {
        try {
            handler(server, client, request, fields);
        } catch (const SError& error) {
            ULogFiles::LogError(server.Folder() + "/Error Log.txt", error);
            server.PlaySound(130);
        }
    };
}
