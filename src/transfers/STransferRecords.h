// The records of the transfers the server keeps: one per file download, folder download,
// banner download and upload, from the request that prepared it until it ends. Each is owned
// by the list that holds it (CTransfersModule) and freed when it leaves the lists; freeing a
// record closes its file and its transfer connection.
//
// Every kind answers the same few questions (STransferRecord): its step in a pass, how it
// starts over on a second connection, what a handshake must say to reach it, and how it shows
// in the client information. The module keeps the lists, walks them and knows no kind.
//
// A record remembers the client that asked (cleared when that client's connection ends: a
// transfer outlives its control connection) and the client's address, the only address a
// transfer connection for it is accepted from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CTransferDirectory.h"
#include "files/UFileSys.h"
#include "net/UTransport.h"
#include "persistence/ULog.h"
#include "transfers/CDownloadStream.h"
#include "transfers/CFolderDialogue.h"
#include "transfers/UTransferHandshake.h"
#include "transfers/UTransferPacing.h"
#include "transfers/UTransferRef.h"

class CServer;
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

// What a record's step may use of the pass.
struct STransferRecord;
struct STransferPass {
    CServer& server;
    uint32_t now;
    // The record's connection, which the server closes once its last bytes are out (they
    // still count in the transfer figures).
    std::function<void(STransferRecord&)> linger;
    // A read buffer shared by every upload of the pass.
    std::vector<uint8_t>& readBuffer;
    // The banner's bytes (nullptr or empty: none to send).
    const std::string* banner = nullptr;
};

struct STransferRecord {
    virtual ~STransferRecord() = default;

    // The kind's part of the pass; true when the record ends now (its step logged why).
    virtual bool Step(STransferPass& pass) = 0;
    // A second connection took the record over: the transfer starts again from its beginning.
    // Throws when it cannot (its file went away).
    virtual void StartOver() = 0;
    // Whether a handshake of this reference asks for this kind of transfer (the direction bit
    // and the type word).
    virtual bool Wants(const STransferHandshake& handshake) const = 0;
    // The handshake's other fields, before the connection becomes the record's. False when
    // they do not fit the transfer: the connection is then aborted and the step ends the
    // record.
    virtual bool TakeHandshake(const STransferHandshake&) { return true; }
    // Adds the transfer to the client's information (a banner shows nowhere).
    virtual void Describe(SClientTransfers&) const {}
    // Bytes of the transfer's stream moved over its connection since it was attached (taken
    // by the connection for a download, read from it for an upload).
    virtual uint64_t BytesMoved() const {
        const uint64_t taken = connection ? connection->OutputTaken() : 0;
        return taken > outputBase ? taken - outputBase : 0;
    }
    // Asked when the record ends: whether every byte of its stream moved (and, for an
    // upload, the file is whole). A banner download is no transfer of the figures: it
    // tallies nothing.
    virtual bool Succeeded() const { return false; }
    virtual bool Tallied() const { return true; }

    std::unique_ptr<UTransport> connection;  // none until the transfer connection arrives
    STransferRef ref{};
    uint32_t requested = 0;  // time of the request
    STransferOwner owner;
    std::string name;  // the first 31 bytes of the name, as the information text shows it
    // The connection's OutputTaken when it was attached (a web door's connection answered
    // the upgrade before), and how much of BytesMoved the transfer figures hold already.
    uint64_t outputBase = 0;
    uint64_t counted = 0;
    bool Connected() const { return connection != nullptr; }
    bool Live() const { return connection && connection->IsConnected(); }

    // The first checks of a download's step, and all of a waiting download's: no connection
    // 500 s after the request (logged with `noResponse`), or a connection that closed. True
    // when the record ends now.
    bool EndsBeforeSending(STransferPass& pass,
                           const char* noResponse = "Download aborted (no response)");

protected:
    // The entry of the client information: `handedOver` bytes given to the connection.
    SClientTransfer Entry(uint64_t size, uint64_t handedOver) const;
};

struct SFileDownload final : STransferRecord {
    bool Step(STransferPass& pass) override;
    void StartOver() override;
    bool Wants(const STransferHandshake& h) const override;
    void Describe(SClientTransfers& out) const override;
    bool Succeeded() const override { return complete && BytesMoved() >= transferSize; }

    SFileRef file;  // open for reading (others may read) until the last byte is queued
    bool raw = false;
    std::vector<uint8_t> resumeData;  // as the client sent it (kept to restart on a takeover)
    CDownloadStream stream;
    uint64_t transferSize = 0;
    UTransferPacing::SSendWindow window;
    bool complete = false;  // every byte queued, the file closed

private:
    // Sends one chunk when the window allows; closes the file after the last.
    void SendWithWindow(STransferPass& pass);
};

struct SFolderDownload final : STransferRecord {
    bool Step(STransferPass& pass) override;
    void StartOver() override;
    bool Wants(const STransferHandshake& h) const override;
    void Describe(SClientTransfers& out) const override;
    bool Succeeded() const override { return finished; }

    // The walked items, shared with other downloads of the folder (kept to restart on a
    // takeover).
    std::shared_ptr<const SFolderItems> items;
    std::unique_ptr<CFolderDialogue> dialogue;
    uint64_t totalSize = 0;
    uint32_t itemCount = 0;
    bool finished = false;  // the dialogue came to its end (its last bytes may still linger)
};

struct SBannerDownload final : STransferRecord {
    bool Step(STransferPass& pass) override;
    void StartOver() override { bytesSent = 0; }
    bool Wants(const STransferHandshake& h) const override;
    bool Tallied() const override { return false; }

    uint64_t bytesSent = 0;
};

struct SUpload final : STransferRecord {
    bool Step(STransferPass& pass) override;
    void StartOver() override;
    bool Wants(const STransferHandshake& h) const override;
    bool TakeHandshake(const STransferHandshake& h) override;
    void Describe(SClientTransfers& out) const override;
    uint64_t BytesMoved() const override { return bytesReceived; }
    bool Succeeded() const override { return completed; }

    SFileRef file;            // the partial file with its unflatten state
    uint64_t baseOffset = 0;  // the partial file's size when the upload was accepted
    bool resumed = false;
    uint32_t lastActivity = 0;
    uint64_t bytesReceived = 0;
    // The size the request announced. A new upload's handshake must name the same size (the
    // free-space check was made for it); a resumed one's stands as the handshake says, since
    // the client learns what is left only from the reply.
    uint32_t expectedSize = 0;
    bool refused = false;    // its handshake named another size: it ends without a byte read
    bool completed = false;  // every byte came and the stream was whole

private:
    // Takes what arrived; true when the record ends now.
    bool Receive(STransferPass& pass);
    // The stream that arrived ended where a fork ends: nothing of it is missing.
    bool StreamEnded() const;
    // Completes an upload whose bytes have all arrived.
    void Complete(STransferPass& pass);
};

// An entry of the download queue: a file or folder download that waits for its turn.
struct SWaitingDownload {
    uint32_t position = 0;  // the position last told to the client
    std::unique_ptr<STransferRecord> download;
};
