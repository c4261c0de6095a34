// CTransferDirectory: what one family may learn about another's transfers without knowing it.
//
// The transfers module implements it and hands it out through CServerModule::TransferDirectory;
// CServer::Transfers() returns it (nullptr when no transfers module runs). The moderation
// family's client information text lists a client's transfers through it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SMyClient;

// One transfer of a client, as the client information text shows it.
struct SClientTransfer {
    std::string name;        // the file's name (Mac OS Roman)
    uint64_t size = 0;       // the file's size in bytes
    uint64_t done = 0;       // bytes sent (download) or received (upload) so far
    bool connected = false;  // false while it has no transfer connection yet: shows "0%"
};

// A client's transfers, each list in the order of the server's transfer lists (running ones
// first, then waiting ones).
struct SClientTransfers {
    std::vector<SClientTransfer> downloads;
    std::vector<SClientTransfer> uploads;
};

class CTransferDirectory {
public:
    virtual ~CTransferDirectory() = default;
    // The client's downloads and uploads, running or waiting; empty lists when it has none.
    virtual SClientTransfers TransfersOf(const SMyClient& client) const = 0;
};
