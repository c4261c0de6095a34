#include "transfers/CTransfersModule.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/CFrontEnd.h"
#include "core/CServer.h"
#include "core/SFloodLimits.h"
#include "core/UReplies.h"
#include "net/CTlsStreamFilter.h"
#include "net/SNetAddress.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "transfers/UTransferHandshake.h"

namespace F = UTransferFormat;

CTransfersModule::CTransfersModule(BannerSource banner) : banner_(std::move(banner)) {}

CTransfersModule::~CTransfersModule() { DropAll(); }

void CTransfersModule::DropAll() {
    // Records close their files and connections as they go.
    pending_.clear();
    pendingPerAddress_.clear();
    waiting_.clear();
    for (RecordList& list : lists_) list.clear();
    lingering_.clear();
}

void CTransfersModule::ForEachRecord(
    const std::function<void(const STransferRecord&)>& visit) const {
    for (const RecordList& list : lists_)
        for (const auto& record : list) visit(*record);
    for (const SQueued& w : waiting_) visit(*w.entry.download);
}

void CTransfersModule::ForEachRecord(const std::function<void(STransferRecord&)>& visit) {
    for (RecordList& list : lists_)
        for (auto& record : list) visit(*record);
    for (SQueued& w : waiting_) visit(*w.entry.download);
}

void CTransfersModule::Prepare(CServer& server, STransferRecord& record, const SMyClient& client,
                               ETransferDirection direction) {
    record.ref = UTransferRef::New(refCounter_, direction);
    record.requested = server.Now();
    STransferOwner& owner = record.owner;
    owner.client = const_cast<SMyClient*>(&client);
    owner.userId = client.userId;
    owner.address = client.address;
    owner.login = client.login;
    owner.nickname = client.nickname;
}

// ---- Life ------------------------------------------------------------------------------------

void CTransfersModule::ClientEnded(CServer&, SMyClient& client) {
    ForEachRecord([&client](STransferRecord& record) {
        if (record.owner.client == &client) record.owner.client = nullptr;
    });
}

void CTransfersModule::Reset(CServer& server) {
    // What was under way ends here: counted as it stands.
    for (RecordList& list : lists_)
        for (auto& record : list) Tally(*record);
    for (SQueued& w : waiting_) Tally(*w.entry.download);
    for (SLingering& l : lingering_) EndLingering(l);
    DropAll();
    failures_.clear();
    refCounter_ = 1;
    server.StatisticsChanged();
}

void CTransfersModule::Shutdown(CServer&) { DropAll(); }

void CTransfersModule::AddStatistics(SStatistics& s) const {
    s[kStatDownloading] = static_cast<uint32_t>(DownloadsInProgress());
    s[kStatUploading] = static_cast<uint32_t>(lists_[kUploads].size());
    s[kStatWaiting] = static_cast<uint32_t>(waiting_.size());
    s[kStatDownloads] = downloadCounter_;
    s[kStatUploads] = uploadCounter_;
}

void CTransfersModule::AddTransferFigures(STransferFigures& figures) const {
    figures.bytesSent += figures_.bytesSent;
    figures.bytesReceived += figures_.bytesReceived;
    figures.downloadsCompleted += figures_.downloadsCompleted;
    figures.downloadsFailed += figures_.downloadsFailed;
    figures.uploadsCompleted += figures_.uploadsCompleted;
    figures.uploadsFailed += figures_.uploadsFailed;
}

void CTransfersModule::Account(STransferRecord& record) {
    const uint64_t moved = record.BytesMoved();
    // A record's count only grows while its connection stays; the check keeps the figures
    // monotonic whatever a kind reports.
    if (moved <= record.counted) return;
    const uint64_t added = moved - record.counted;
    record.counted = moved;
    if (UTransferRef::IsDownload(record.ref))
        figures_.bytesSent += added;
    else
        figures_.bytesReceived += added;
}

void CTransfersModule::Tally(STransferRecord& record) {
    Account(record);
    if (!record.Tallied()) return;
    const bool succeeded = record.Succeeded();
    if (UTransferRef::IsDownload(record.ref))
        ++(succeeded ? figures_.downloadsCompleted : figures_.downloadsFailed);
    else
        ++(succeeded ? figures_.uploadsCompleted : figures_.uploadsFailed);
}

void CTransfersModule::EndLingering(SLingering& lingering) {
    const uint64_t taken = lingering.connection ? lingering.connection->OutputTaken() : 0;
    if (taken > lingering.counted) figures_.bytesSent += taken - lingering.counted;
    lingering.counted = taken;
}

SClientTransfers CTransfersModule::TransfersOf(const SMyClient& client) const {
    SClientTransfers result;
    ForEachRecord([&](const STransferRecord& record) {
        if (record.owner.client == &client) record.Describe(result);
    });
    return result;
}

uint32_t CTransfersModule::QueueExcess(CServer& server, uint16_t userId) const {
    uint32_t downloads = static_cast<uint32_t>(DownloadsInProgress());
    uint32_t mine = 0;
    for (EList list : {kFiles, kFolders})
        for (const auto& d : lists_[list]) mine += d->owner.userId == userId && d->Live();
    const SPreferences& prefs = server.Preferences();
    return UTransferPacing::QueueExcess(downloads, mine, prefs.maxDownloads,
                                        prefs.maxDownloadsPerClient);
}

uint32_t CTransfersModule::QueueOrStart(CServer& server, std::unique_ptr<STransferRecord> download,
                                        EList list, uint16_t userId) {
    uint32_t excess = QueueExcess(server, userId);
    if (excess == 0) {
        lists_[list].push_back(std::move(download));
        return 0;
    }
    SQueued queued;
    queued.entry.position = static_cast<uint32_t>(waiting_.size()) + excess;
    queued.entry.download = std::move(download);
    queued.startsIn = list;
    uint32_t position = queued.entry.position;
    waiting_.push_back(std::move(queued));
    return position;
}

void CTransfersModule::Linger(STransferRecord& record, uint32_t now) {
    if (!record.connection) return;
    Account(record);
    std::unique_ptr<UTransport> connection = std::move(record.connection);
    const uint64_t counted = record.outputBase + record.counted;
    connection->CloseWhenSent();
    SLingering lingering{std::move(connection), now, counted};
    if (lingering.connection->IsConnected())
        lingering_.push_back(std::move(lingering));
    else
        EndLingering(lingering);
}

void CTransfersModule::SendPosition(STransferRecord& download, uint32_t position) {
    SMyClient* client = download.owner.client;
    if (!client) return;
    UFieldData fields;
    fields.AddBytes(fldReferenceNumber, download.ref);
    fields.AddInteger(fldWaitingCount, position);
    UReplies::Send(*client, txDownloadQueueUpdate, fields);
}

// ---- The pass --------------------------------------------------------------------------------

void CTransfersModule::AfterClients(CServer& server) {
    AcceptAndIdentify(server);
    Sweep(server);
    DownloadQueue(server);
}

bool CTransfersModule::AcceptTransferConnection(CServer& server,
                                                std::unique_ptr<UTransport>& connection,
                                                const SNetAddress& peer) {
    uint32_t address = ntohl(peer.address);
    auto count = pendingPerAddress_.find(address);
    if (count != pendingPerAddress_.end() && count->second >= kPendingPerAddress) {
        connection.reset();  // closed at once, without a word
        return true;
    }
    ++pendingPerAddress_[address];
    server.WatchForPass(*connection);
    pending_.push_back(SPending{std::move(connection), address, server.Now()});
    return true;
}

void CTransfersModule::CountFailure(CServer& server, uint32_t address) {
    SFailures& f = failures_[address];
    uint32_t now = server.Now();
    if (f.count == 0 || now - f.windowStart >= kFailureWindowSeconds) {
        f.windowStart = now;
        f.count = 0;
    }
    if (++f.count > kFailuresBeforeBan && !server.FloodLimits().Exempt(address)) {
        server.Autoban(address);
        server.LogForConnection(address, "Autobanned for flooding");
        failures_.erase(address);
        // Its other waiting connections go too.
        // (the step that identifies them drops their entries).
        for (SPending& p : pending_)
            if (p.address == address) p.connection.reset();
    }
    // The table stays small: entries whose window has passed are dropped now and then.
    if (failures_.size() > 4096) {
        for (auto it = failures_.begin(); it != failures_.end();)
            it = now - it->second.windowStart >= kFailureWindowSeconds ? failures_.erase(it)
                                                                       : std::next(it);
    }
}

void CTransfersModule::AcceptAndIdentify(CServer& server) {
    uint32_t now = server.Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        SPending& p = *it;
        bool done = false;
        if (!p.connection) {
            done = true;  // closed by a flood ban above
        } else if (p.connection->GetReceiveSize() >= F::kHandshakeSize) {
            // Even when the peer has closed already: what it sent before is still read (an
            // upload that sent all its bytes and closed).
            Identify(server, p);
            done = true;
        } else if (!p.connection->IsConnected() || now - p.accepted > kPendingSeconds) {
            // On the secure transfer port: bytes that were not TLS, or a handshake that
            // failed, said once and counted like a failed transfer handshake.
            if (const CTlsStreamFilter* tls = UTlsTransport::Of(*p.connection);
                tls && !tls->Failure().empty()) {
                server.LogForConnection(p.address, "Transfer connection closed: %s",
                                        tls->Failure());
                p.connection.reset();
                CountFailure(server, p.address);
            }
            p.connection.reset();
            done = true;
        }
        if (!done) {
            ++it;
            continue;
        }
        if (p.connection) p.connection.reset();
        auto count = pendingPerAddress_.find(p.address);
        if (count != pendingPerAddress_.end() && count->second > 0 && --count->second == 0)
            pendingPerAddress_.erase(count);
        it = pending_.erase(it);
    }
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        if (!it->connection->IsConnected() || now - it->since > kPendingSeconds) {
            EndLingering(*it);
            it = lingering_.erase(it);
        } else {
            ++it;
        }
    }
}

STransferRecord* CTransfersModule::FindRecord(const STransferHandshake& h) {
    STransferRecord* found = nullptr;
    auto match = [&](STransferRecord& record) {
        if (!found && record.ref == h.ref && record.Wants(h)) found = &record;
    };
    // In progress first, then waiting: a waiting download connects to keep its place.
    ForEachRecord(match);
    return found;
}

bool CTransfersModule::Identify(CServer& server, SPending& p) {
    uint8_t bytes[F::kHandshakeSize];
    size_t n = p.connection->Receive(bytes, sizeof bytes);
    std::optional<STransferHandshake> h = UTransferHandshake::Parse({bytes, n});
    STransferRecord* record = h ? FindRecord(*h) : nullptr;
    // Only the client that asked may connect: a reference number can be guessed.
    if (record && record->owner.address != p.address) record = nullptr;
    if (!record) {
        server.LogForConnection(p.address, "Transfer connection establish failed!");
        CountFailure(server, p.address);
        return false;
    }
    const bool upload = !UTransferRef::IsDownload(h->ref);
    const bool fits = record->TakeHandshake(*h);
    if (!Attach(*record, p)) return false;
    if (!fits) {
        // Ended by its step, as any transfer whose connection went.
        record->connection->Abort();
        server.RequestPass();
        return false;
    }
    server.LogForConnection(
        p.address, upload ? "Upload connection established" : "Download connection established");
    server.RequestPass();  // the steps below may already have bytes to move
    return true;
}

bool CTransfersModule::Attach(STransferRecord& record, SPending& p) {
    if (record.connection) {
        // A second connection for the reference: it takes the record over, and the transfer
        // starts again from its beginning on it. The first connection is closed, what it
        // moved counted.
        Account(record);
        record.connection.reset();
        try {
            record.StartOver();
        } catch (const SError&) {
            // The record cannot start over (its file went away): the steps end it as closed.
            Connect(record, p);
            record.connection->Abort();
            return false;
        }
    }
    Connect(record, p);
    return true;
}

void CTransfersModule::Connect(STransferRecord& record, SPending& p) {
    record.connection = std::move(p.connection);
    // What the connection carried before (a web door's answer to the upgrade) is not the
    // transfer's, and what the record had moved before is counted already.
    record.outputBase = record.connection->OutputTaken();
    record.counted = record.BytesMoved();
}

// Steps 2 to 5: each record's own, banners, then file downloads, folder downloads, uploads.
void CTransfersModule::Sweep(CServer& server) {
    STransferPass pass{server, server.Now(),
                       [this, &server](STransferRecord& record) { Linger(record, server.Now()); },
                       readBuffer_, banner_ ? banner_() : nullptr};
    size_t ended = 0;
    for (RecordList& list : lists_)
        ended += std::erase_if(list, [this, &pass](const std::unique_ptr<STransferRecord>& record) {
            const bool ends = record->Step(pass);
            if (ends)
                Tally(*record);
            else
                Account(*record);
            return ends;
        });
    if (ended != 0) server.StatisticsChanged();
}

// Step 6.
void CTransfersModule::DownloadQueue(CServer& server) {
    STransferPass pass{server, server.Now(), nullptr, readBuffer_};
    bool started = false;
    bool changed = false;
    uint32_t index = 0;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        STransferRecord& d = *it->entry.download;
        if (d.EndsBeforeSending(pass)) {
            Tally(d);
            it = waiting_.erase(it);
            changed = true;
            continue;
        }
        if (d.Live()) {
            uint32_t excess = QueueExcess(server, d.owner.userId);
            if (excess == 0) {
                SendPosition(d, 0);
                lists_[it->startsIn].push_back(std::move(it->entry.download));
                it = waiting_.erase(it);
                started = changed = true;
                continue;
            }
            // The position among those still waiting, plus how far over the limits it is.
            uint32_t position = index + excess;
            if (position != it->entry.position) {
                it->entry.position = position;
                SendPosition(d, position);
            }
        }
        ++index;
        ++it;
    }
    if (changed) server.StatisticsChanged();
    if (started) server.RequestPass();
}
