#include "core/UDispatch.h"

#include "accounts/UAccountHandlers.h"
#include "accounts/UChatHandlers.h"
#include "accounts/ULoginHandlers.h"
#include "accounts/UModerationHandlers.h"
#include "protocol/UTransactionTypes.h"

void CDispatchTable::Add(uint16_t type, TransactionHandler handler, bool beforeLogin) {
    SDispatchEntry& entry = entries_[type];
    entry.handler = handler;
    entry.beforeLogin = beforeLogin;
}

SDispatchEntry* CDispatchTable::Find(uint16_t type) {
    auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : &it->second;
}

void RegisterLoginHandlers(CDispatchTable& table) {
    table.Add(txLogin, &ULoginHandlers::HandleLogin, true);
    table.Add(txAgreed, &ULoginHandlers::HandleAgreed, true);
    table.Add(txGetUserNameList, &ULoginHandlers::HandleGetUserNameList);
}

CDispatchTable CDispatchTable::Standard() {
    CDispatchTable table;
    RegisterLoginHandlers(table);
    RegisterChatHandlers(table);
    RegisterAccountHandlers(table);
    RegisterModerationHandlers(table);
    return table;
}
