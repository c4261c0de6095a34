// The records of the transfers the server keeps: one per file download, folder download,
// banner download and upload, from the request that prepared it until it ends. Each is owned
// by the list that holds it (CTransfers) and freed when it leaves the lists; freeing a record
// closes its file and its transfer connection.
//
// A record remembers the client that asked (cleared when that client's connection ends: a
// transfer outlives its control connection) and the client's address, the only address a
// transfer connection for it is accepted from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/UFileSys.h"
#include "net/UTransport.h"
#include "persistence/ULog.h"
#include "transfers/CDownloadStream.h"
#include "transfers/CFolderDialogue.h"
#include "transfers/UTransferPacing.h"
#include "transfers/UTransferRef.h"

struct SMyClient;

// What every record knows of its client.
struct STransferOwner {
    SMyClient* client = nullptr;  // none once the client's connection ended
    uint16_t userId = 0;
    uint32_t address = 0;  // the control connection's IPv4 address (a << 24 | ...)
    std::string login;     // for the log files
    std::string nickname;
    SLogClient LogClient() const {
        SLogClient c;
        c.address = address;
        c.nickname = nickname;
        c.login = login;
        return c;
    }
};

struct STransferBase {
    virtual ~STransferBase() = default;
    std::unique_ptr<UTransport> connection;  // none until the transfer connection arrives
    STransferRef ref{};
    uint32_t requested = 0;  // time of the request
    STransferOwner owner;
    std::string name;  // the first 31 bytes of the name, as the information text shows it
    bool Connected() const { return connection != nullptr; }
    bool Live() const { return connection && connection->IsConnected(); }
};

struct SFileDownload : STransferBase {
    SFileRef file;  // open for reading (others may read) until the last byte is queued
    bool raw = false;
    std::vector<uint8_t> resumeData;  // as the client sent it (kept to restart on a takeover)
    CDownloadStream stream;
    uint64_t transferSize = 0;
    UTransferPacing::SSendWindow window;
    bool complete = false;  // every byte queued, the file closed
};

struct SFolderDownload : STransferBase {
    SFileRef folder;  // the downloaded folder (kept to restart on a takeover)
    bool mayAccessDropBoxes = false;
    std::unique_ptr<CFolderDialogue> dialogue;
    uint64_t totalSize = 0;
    uint32_t itemCount = 0;
};

struct SBannerDownload : STransferBase {
    uint64_t bytesSent = 0;
};

struct SUpload : STransferBase {
    SFileRef file;            // the partial file with its unflatten state
    uint64_t baseOffset = 0;  // the partial file's size when the upload was accepted
    uint32_t lastActivity = 0;
    uint64_t bytesReceived = 0;
    uint32_t expectedSize = 0;  // announced, then the handshake's size
};

// An entry of the download queue: a file or folder download that waits for its turn.
struct SWaitingDownload {
    uint32_t position = 0;                // the position last told to the client
    std::unique_ptr<SFileDownload> file;  // one of the two is set
    std::unique_ptr<SFolderDownload> folder;
    STransferBase& Base() { return file ? static_cast<STransferBase&>(*file) : *folder; }
};
