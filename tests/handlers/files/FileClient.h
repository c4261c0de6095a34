// A test client for the file requests: an independent decoder of file-list entries and the
// answers read the way a client reads them (path items are encoded by support/WireBytes.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ProtocolNumbers.h"
#include "support/TestClient.h"
#include "support/WireBytes.h"

// One kFldFileNameWithInfo entry, read back.
struct SListEntry {
    std::string type;     // 4 bytes
    std::string creator;  // 4 bytes
    uint32_t size = 0;
    uint32_t reserved = 0;
    uint16_t script = 0;
    std::string name;
};

struct SList {
    bool ok = false;    // a reply without the error flag
    std::string error;  // kFldErrorText of an error reply
    std::optional<STestTransaction> reply;
    std::vector<SListEntry> entries;
    bool wellFormed = true;  // every entry's length agrees with its field

    std::set<std::string> Names() const;
    const SListEntry* Find(const std::string& name) const;
};

// A reply without the error flag and without fields.
bool IsEmptyReply(const std::optional<STestTransaction>& reply);

class CFileClient : public CTestClient {
public:
    // Connects as CTestClient does, with Nagle's algorithm off: a request the server drops
    // would otherwise hold the next one back until the delayed acknowledgement.
    explicit CFileClient(uint16_t port, const char* sourceAddress = nullptr);
    // kTxGetFileList with the path field (none when empty).
    SList List(const std::string& path);
    // True when the request gets no reply: a second request sent after it is answered first.
    bool Unanswered(uint32_t requestId);
};
