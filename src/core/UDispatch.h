// The dispatch table: transaction type -> handler, and whether the type is served before
// login. The pass enforces what the table says; every type not in it gets the unknown-type
// answer from a logged-in client. Requests are counted per type for the statistics.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/CMyApplication.h"

struct SDispatchEntry {
    TransactionHandler handler = nullptr;
    bool beforeLogin = false;  // txLogin and txAgreed: served at any time
    uint64_t count = 0;
};

class CDispatchTable {
public:
    // Every handler family's types.
    static CDispatchTable Standard();

    void Add(uint16_t type, TransactionHandler handler, bool beforeLogin = false);
    // The entry of the type, or nullptr when the type is unknown.
    SDispatchEntry* Find(uint16_t type);
    const std::unordered_map<uint16_t, SDispatchEntry>& Entries() const { return entries_; }

private:
    std::unordered_map<uint16_t, SDispatchEntry> entries_;
};

// Registration of each handler family.
void RegisterLoginHandlers(CDispatchTable& table);
