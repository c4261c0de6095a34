// CTransfersModule: the transfers family. Downloads (files, raw files, folders, the banner) and
// uploads, from the request that prepares them to the end of their transfer connection.
//
//   txDownloadFile (202)    prepare a file download (flattened, or raw with option 2)
//   txUploadFile (203)      prepare an upload into an upload folder (option 1 resumes)
//   txDownloadFolder (210)  prepare a folder download
//   txDownloadBanner (212)  prepare the banner download
//
// A prepared transfer is a record (STransferRecords.h) in one of the lists below with a
// reference number; the client then connects to the transfer port and names that number in the
// "CVXF" handshake (docs/transfer-connection.md). Every pass runs the six transfer steps after
// the clients, in this order: accept and identify connections, banner downloads, file
// downloads, folder downloads, uploads (the four are the records' own steps, in one sweep of
// the lists), the download queue (with its position messages, txDownloadQueueUpdate).
//
// Rules beyond the protocol's, each because a transfer port is open to anyone:
//   - a transfer connection is matched only when it comes from the address of the control
//     connection of the client that asked for the transfer (reference numbers carry about 15
//     random bits and a counter: guessable); a failed handshake counts toward a flood ban of
//     its address (more than 10 within 30 s: banned for 30 minutes);
//   - a connection that has not sent its handshake within 30 s is closed, and at most 8 wait
//     per address (more are closed at once);
//   - a second connection naming a reference that already has one takes the record over: the
//     first is closed and the transfer starts again from its beginning on the new one;
//   - a client has at most transfers.pending-per-client (a setting, 4 by default) transfers
//     waiting for their connection (queued downloads and folder walks under way count too):
//     more are refused, so that requests that never connect cannot pin the server's memory;
//   - a folder download's tree is walked on a worker thread, never on the loop, by one walker
//     at a time, and is shared by the downloads of the same folder while any holds it; a tree
//     of more than SFolderItems::kMaxItems items is refused.
//
// Memory: file bytes go from the page cache to the socket with sendfile (CDownloadStream); a
// download holds its record, its queued ranges and at most one header buffer whatever its
// window. An upload holds the bytes of one read at a time.
//
// The transfer figures (STransferFigures, core/CFrontEnd.h): after each record's step the
// bytes it moved since the last step are added (one addition per record and pass, none per
// byte), and when it ends its outcome; a folder download's connection that lingers adds its
// last bytes when it is dropped.
//
// Single thread: everything runs in the pass or in a handler of the pass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/CServerModule.h"
#include "core/CTransferDirectory.h"
#include "platform/CWorkerPool.h"
#include "transfers/STransferRecords.h"

class CServer;
class UFieldData;
struct SRequest;

class CTransfersModule final : public CServerModule, public CTransferDirectory {
public:
    // The banner data the login family serves (nullptr or empty: no banner to download).
    using BannerSource = std::function<const std::string*()>;

    static constexpr uint32_t kPendingSeconds = 30;
    static constexpr size_t kPendingPerAddress = 8;
    static constexpr uint32_t kFailuresBeforeBan = 10;
    static constexpr uint32_t kFailureWindowSeconds = 30;
    static constexpr const char* kPendingSetting = "transfers.pending-per-client";
    // One walker; at most two walks waiting per address, 64 in all.
    static constexpr CWorkerPool::SLimits kWalkerLimits{1, 64, 2};

    explicit CTransfersModule(BannerSource banner);
    ~CTransfersModule() override;
    CTransfersModule(const CTransfersModule&) = delete;
    CTransfersModule& operator=(const CTransfersModule&) = delete;

    // ---- CServerModule ----
    void Register(CDispatchTable& table) override;
    void ClientEnded(CServer& server, SMyClient& client) override;
    void Reset(CServer& server) override;
    void Shutdown(CServer& server) override;
    void AfterClients(CServer& server) override;
    bool AcceptTransferConnection(CServer& server, std::unique_ptr<UTransport>& connection,
                                  const SNetAddress& peer) override;
    void AddStatistics(SStatistics& statistics) const override;
    void AddTransferFigures(STransferFigures& figures) const override;
    CTransferDirectory* TransferDirectory() override { return this; }

    // ---- CTransferDirectory ----
    SClientTransfers TransfersOf(const SMyClient& client) const override;

    // ---- The requests (CTransferRequests.cpp, CFolderRequest.cpp, CUploadRequest.cpp) ----
    void DownloadFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
    void UploadFile(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
    void DownloadFolder(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);
    void DownloadBanner(CServer& server, SMyClient& client, SRequest& request, UFieldData& fields);

    // How many downloads a new one of the client is over the limits; 0: it may start at once.
    uint32_t QueueExcess(CServer& server, uint16_t userId) const;

private:
    using RecordList = std::list<std::unique_ptr<STransferRecord>>;
    // The lists of records in progress, in the order of their steps in a pass.
    enum EList : size_t { kBanners, kFiles, kFolders, kUploads, kListCount };

    struct SPending {
        std::unique_ptr<UTransport> connection;
        uint32_t address = 0;
        uint32_t accepted = 0;
    };
    struct SFailures {
        uint32_t windowStart = 0;
        uint32_t count = 0;
    };
    // A download waiting for its turn, and the list it goes to then.
    struct SQueued {
        SWaitingDownload entry;
        EList startsIn = kFiles;
    };

    class CFolderWalkJob;
    // The walks that downloads hold, by folder and privilege: shared between the loop and the
    // walker, under its lock.
    class CWalkCache {
    public:
        std::shared_ptr<const SFolderItems> Find(const std::string& key);
        void Keep(const std::string& key, const std::shared_ptr<const SFolderItems>& items);

    private:
        std::mutex mutex_;
        std::map<std::string, std::weak_ptr<const SFolderItems>> walks_;
    };
    static std::string WalkKey(const SFileRef& folder, bool dropBoxes);

    // Transfers of the client still waiting for their connection, walks under way included.
    size_t PendingOf(const SMyClient& client) const;
    // Answers the request with the refusal (formatted with the name) when the client has too
    // many pending transfers.
    bool RefusedAsPending(CServer& server, const SMyClient& client, SRequest& request,
                          const char* format, const std::string& name) const;
    // Makes the download of a walked folder and fills its reply; false when nothing was made
    // (an empty folder: the reply says so; too large: `refusal` says why).
    bool StartFolder(CServer& server, const SMyClient& client, const std::string& name,
                     const std::shared_ptr<const SFolderItems>& items, UFieldData& reply,
                     std::string& refusal);
    // The log lines, counter and statistics of an accepted download.
    void Counted(CServer& server, SMyClient& client, const std::string& name);

    // The six steps: accept and identify, the records' own steps (banners, files, folders,
    // uploads: one sweep), the queue.
    void AcceptAndIdentify(CServer& server);
    void Sweep(CServer& server);
    void DownloadQueue(CServer& server);

    // Step 1's parts.
    bool Identify(CServer& server, SPending& pending);
    STransferRecord* FindRecord(const STransferHandshake& handshake);
    void CountFailure(CServer& server, uint32_t address);
    // Gives the record the connection; a record that has one already starts over on the new
    // one. False when the transfer could not start over (it was ended).
    bool Attach(STransferRecord& record, SPending& pending);
    // Makes the pending connection the record's, its transfer figures counted from now.
    void Connect(STransferRecord& record, SPending& pending);
    // Every record, in progress then waiting, in the order the client information lists them.
    void ForEachRecord(const std::function<void(const STransferRecord&)>& visit) const;
    void ForEachRecord(const std::function<void(STransferRecord&)>& visit);
    // Queues or starts a new download (the queue decision); returns the position, 0 started.
    uint32_t QueueOrStart(CServer& server, std::unique_ptr<STransferRecord> download, EList list,
                          uint16_t userId);
    // Makes a record's reference, request time and owner.
    void Prepare(CServer& server, STransferRecord& record, const SMyClient& client,
                 ETransferDirection direction);
    // Lets the record's connection drain, then closes it (at once when nothing is left).
    void Linger(STransferRecord& record, uint32_t now);
    // Adds what the record moved since the last call to the transfer figures.
    void Account(STransferRecord& record);
    // The record ends: its last bytes and its outcome go to the figures.
    void Tally(STransferRecord& record);
    void SendPosition(STransferRecord& download, uint32_t position);
    size_t DownloadsInProgress() const { return lists_[kFiles].size() + lists_[kFolders].size(); }
    void DropAll();

    BannerSource banner_;
    uint16_t refCounter_ = 0;
    uint32_t downloadCounter_ = 0;
    uint32_t uploadCounter_ = 0;

    std::list<SPending> pending_;
    std::map<uint32_t, size_t> pendingPerAddress_;
    std::map<uint32_t, SFailures> failures_;
    std::array<RecordList, kListCount> lists_;
    std::list<SQueued> waiting_;
    // Connections the server closed gracefully, kept until their last bytes are out.
    struct SLingering {
        std::unique_ptr<UTransport> connection;
        uint32_t since = 0;
        uint64_t counted = 0;  // of its OutputTaken, what the figures hold
    };
    std::list<SLingering> lingering_;
    // Dropping a lingering connection counts what it sent since it began to linger.
    void EndLingering(SLingering& lingering);
    STransferFigures figures_;
    // A read buffer shared by every upload of the pass.
    std::vector<uint8_t> readBuffer_;
    std::shared_ptr<CWalkCache> walks_ = std::make_shared<CWalkCache>();
    std::map<uint64_t, uint32_t> walksInFlight_;  // by client sequence
    // Last: its jobs refer to the members above (made at the first folder download).
    std::unique_ptr<CWorkerPool> walker_;
};
