/*
 * Carries prepared transfers from their first connection to their end. A request leaves a record
 * in one of the lists; its connection arrives separately, waits in pending_ until a whole
 * handshake is there, and is then moved into the record that the reference number names.
 * AfterClients runs the steps of a pass in a fixed order, and each step goes over one kind of
 * record, moves what can be moved without waiting, and erases the records that have ended.
 * Downloads over the limits stay in waiting_ until the last step moves them to the started lists.
 * An error thrown while one file is sent or received ends that transfer, and the others go on.
 */
#include "transfers/CTransfers.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/CFrontEnd.h"
#include "core/CServer.h"
#include "core/UReplies.h"
#include "files/UFlattenedFile.h"
#include "net/SNetAddress.h"
#include "persistence/ULogFiles.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UErrorText.h"
#include "transfers/UTransferHandshake.h"

namespace F = UTransferFormat;

namespace {

// What one upload takes from its connection per read.
constexpr size_t kUploadReadSize = 256 * 1024;

// Searches from the front and returns end() when nothing matches, so callers must test before they
// dereference. It serves the lists of plain record pointers; waiting_ is searched by hand, since
// its entries hold either a file or a folder.
template <class List, class Match>
auto FindRecord(List& list, Match match) -> decltype(list.begin()) {
    return std::find_if(list.begin(), list.end(), match);
}

bool SameRef(const STransferBase& record, const STransferRef& ref) { return record.ref == ref; }

// Without a server folder the log name is relative, so it lands in the current directory.
void LogErrorFile(CServer& server, const SError& error) {
    LogError(
        server.Folder().empty() ? std::string("Error Log.txt") : server.Folder() + "/Error Log.txt",
        error);
}

}  // namespace

CTransfers::CTransfers(BannerSource banner) : banner_(std::move(banner)) {}

CTransfers::~CTransfers() { DropAll(); }

void CTransfers::DropAll() {
    // Records close their files and connections as they go.
    pending_.clear();
    // These counts mirror pending_ and must go with it. A count left behind would hold places for
    // connections that are gone and could shut the address out.
    pendingPerAddress_.clear();
    waiting_.clear();
    fileDownloads_.clear();
    folderDownloads_.clear();
    bannerDownloads_.clear();
    uploads_.clear();
    lingering_.clear();
}

// Copies what is needed after the client has left: the user id for the limits, the address for
// matching connections and for logs. The pointer is the one part that can go stale, and
// ClientEnded clears it. The const_cast is there because SendPosition later sends through it.
STransferOwner CTransfers::OwnerOf(const SMyClient& client) const {
    STransferOwner owner;
    owner.client = const_cast<SMyClient*>(&client);
    owner.userId = client.userId;
    owner.address = client.address;
    owner.login = client.login;
    owner.nickname = client.nickname;
    return owner;
}

// ---- Life ------------------------------------------------------------------------------------

void CTransfers::ClientEnded(CServer&, SMyClient& client) {
    // Transfers outlive the client that asked for them, so its records are kept and just lose the
    // pointer. Left in place, it would dangle in SendPosition and could match a later client at
    // the same address in TransfersOf.
    auto forget = [&client](STransferBase& record) {
        if (record.owner.client == &client) record.owner.client = nullptr;
    };
    for (auto& d : fileDownloads_) forget(*d);
    for (auto& d : folderDownloads_) forget(*d);
    for (auto& w : waiting_) forget(w.Base());
    for (auto& b : bannerDownloads_) forget(*b);
    for (auto& u : uploads_) forget(*u);
}

void CTransfers::Reset(CServer& server) {
    DropAll();
    failures_.clear();
    // Numbering may begin again because DropAll has removed the records that carried older
    // reference numbers; in the other order a new reference could equal a live one.
    refCounter_ = 1;
    server.StatisticsChanged();
}

void CTransfers::Shutdown(CServer&) { DropAll(); }

// The first three are the present list sizes and include records with no connection yet. The last
// two are running counts of accepted requests, so a download that is still waiting is already in
// them. Banners appear in neither.
void CTransfers::AddStatistics(SStatistics& s) const {
    s[kStatDownloading] = static_cast<uint32_t>(fileDownloads_.size() + folderDownloads_.size());
    s[kStatUploading] = static_cast<uint32_t>(uploads_.size());
    s[kStatWaiting] = static_cast<uint32_t>(waiting_.size());
    s[kStatDownloads] = downloadCounter_;
    s[kStatUploads] = uploadCounter_;
}

// Matches by client pointer, so transfers whose client has ended belong to nobody's result.
// Waiting downloads are listed with nothing done.
SClientTransfers CTransfers::TransfersOf(const SMyClient& client) const {
    SClientTransfers result;
    auto add = [&client](std::vector<SClientTransfer>& out, const STransferBase& record,
                         uint64_t size, uint64_t handedOver) {
        if (record.owner.client != &client) return;
        SClientTransfer t;
        t.name = record.name;
        t.size = size;
        t.connected = record.Connected();
        if (record.connection) {
            uint64_t unsent = record.connection->GetUnsentSize();
            // Bytes handed to the connection may still sit in its queue: 1000 handed over with 300
            // unsent gives 700 done. The comparison keeps the unsigned subtraction from wrapping
            // when more is unsent than was counted.
            t.done = handedOver > unsent ? handedOver - unsent : 0;
        }
        out.push_back(std::move(t));
    };
    for (const auto& d : fileDownloads_)
        add(result.downloads, *d, d->transferSize, d->stream.Queued());
    for (const auto& d : folderDownloads_)
        add(result.downloads, *d, d->totalSize, d->dialogue ? d->dialogue->BytesQueued() : 0);
    for (const auto& w : waiting_) {
        if (w.file)
            add(result.downloads, *w.file, w.file->transferSize, 0);
        else
            add(result.downloads, *w.folder, w.folder->totalSize, 0);
    }
    for (const auto& u : uploads_) add(result.uploads, *u, u->expectedSize, u->bytesReceived);
    return result;
}

// The two counts differ on purpose of use: `downloads` takes in every started record, connected or
// not, while `mine` adds 1 for each of the user's records that is live. With five started records,
// two of them the user's and one of those live, the limits are tested with 5 and 1. Waiting
// records are in neither. A result of 0 means one more may start.
uint32_t CTransfers::QueueExcess(CServer& server, uint16_t userId) const {
    uint32_t downloads = static_cast<uint32_t>(fileDownloads_.size() + folderDownloads_.size());
    uint32_t mine = 0;
    for (const auto& d : fileDownloads_) mine += d->owner.userId == userId && d->Live();
    for (const auto& d : folderDownloads_) mine += d->owner.userId == userId && d->Live();
    const SPreferences& prefs = server.Preferences();
    return UTransferPacing::QueueExcess(downloads, mine, prefs.maxDownloads,
                                        prefs.maxDownloadsPerClient);
}

// Expects one of `file` and `folder` and null for the other. Returns 0 when the record was
// started, otherwise its place in the queue. The excess is worked out before the record joins a
// list, so it does not count itself.
uint32_t CTransfers::QueueOrStart(CServer& server, std::unique_ptr<SFileDownload> file,
                                  std::unique_ptr<SFolderDownload> folder, uint16_t userId) {
    uint32_t excess = QueueExcess(server, userId);
    if (excess == 0) {
        if (file) fileDownloads_.push_back(std::move(file));
        if (folder) folderDownloads_.push_back(std::move(folder));
        return 0;
    }
    SWaitingDownload entry;
    // With two downloads waiting and an excess of 1 the new one gets position 3. DownloadQueue
    // uses the same sum with the index in place of the size, so the number stays the same until
    // something moves.
    entry.position = static_cast<uint32_t>(waiting_.size()) + excess;
    entry.file = std::move(file);
    entry.folder = std::move(folder);
    uint32_t position = entry.position;
    waiting_.push_back(std::move(entry));
    return position;
}

// Takes the connection out of a record that is about to be erased, so that the queued bytes can
// still leave. A connection that is already closed is destroyed on return; the others are held in
// lingering_ until they close or AcceptAndIdentify runs out of patience. Null is accepted and
// ignored.
void CTransfers::Linger(std::unique_ptr<UTransport> connection, uint32_t now) {
    if (!connection) return;
    connection->CloseWhenSent();
    if (connection->IsConnected()) lingering_.emplace_back(std::move(connection), now);
}

// Position 0 tells the client that its download starts. When the client has ended there is nobody
// to tell, and the transfer itself goes on.
void CTransfers::SendPosition(CServer&, STransferBase& download, uint32_t position) {
    SMyClient* client = download.owner.client;
    if (!client) return;
    UFieldData fields;
    fields.AddBytes(fldReferenceNumber, download.ref);
    fields.AddInteger(fldWaitingCount, position);
    UReplies::Send(*client, txDownloadQueueUpdate, fields);
}

// ---- The pass --------------------------------------------------------------------------------

void CTransfers::AfterClients(CServer& server) {
    // Identifying comes first so that a connection attached now can move bytes in this same pass.
    // The queue comes last because ended downloads have left their lists by then, and QueueExcess
    // sees the places they freed.
    AcceptAndIdentify(server);
    BannerDownloads(server);
    FileDownloads(server);
    FolderDownloads(server);
    Uploads(server);
    DownloadQueue(server);
}

// Returns true in both cases, since the connection has been dealt with either way. The address is
// turned to host order once and used in that form for the counts, bans and owner checks.
bool CTransfers::AcceptTransferConnection(CServer& server, std::unique_ptr<UTransport>& connection,
                                          const SNetAddress& peer) {
    uint32_t address = ntohl(peer.address);
    auto count = pendingPerAddress_.find(address);
    if (count != pendingPerAddress_.end() && count->second >= kPendingPerAddress) {
        connection.reset();  // closed at once, without a word
        return true;
    }
    // Each entry added to pending_ adds 1 here, and AcceptAndIdentify takes it off when the entry
    // leaves. The connection must be registered for passes before it is moved into the entry.
    ++pendingPerAddress_[address];
    server.WatchForPass(*connection);
    pending_.push_back(SPending{std::move(connection), address, server.Now()});
    return true;
}

// Counts failed handshakes of an address in a window that opens with the first one and is not
// extended by later ones. The ban comes when the count exceeds the limit: with a limit of 3, the
// fourth failure within the window bans.
void CTransfers::CountFailure(CServer& server, uint32_t address) {
    SFailures& f = failures_[address];
    uint32_t now = server.Now();
    if (f.count == 0 || now - f.windowStart >= kFailureWindowSeconds) {
        f.windowStart = now;
        f.count = 0;
    }
    if (++f.count > kFailuresBeforeBan) {
        server.Autoban(address);
        server.LogForConnection(address, "Autobanned for flooding");
        // `f` refers into this entry and must not be used from here on. The connections below are
        // reset but their entries stay, because AcceptAndIdentify is walking pending_ while this
        // runs and an erase here could invalidate its iterator.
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

// An entry leaves pending_ when it was identified, refused, closed or too slow. One with an
// incomplete handshake stays for a later pass, and its bytes stay unread in the connection.
void CTransfers::AcceptAndIdentify(CServer& server) {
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
            p.connection.reset();
            done = true;
        }
        if (!done) {
            ++it;
            continue;
        }
        // After a successful Identify the connection belongs to the record and this pointer is
        // null. What is still here was refused and is closed.
        if (p.connection) p.connection.reset();
        // Takes off what AcceptTransferConnection added. An address with nothing pending is
        // removed, so the map does not grow with every address ever seen.
        auto count = pendingPerAddress_.find(p.address);
        if (count != pendingPerAddress_.end() && count->second > 0 && --count->second == 0)
            pendingPerAddress_.erase(count);
        it = pending_.erase(it);
    }
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        if (!it->first->IsConnected() || now - it->second > kPendingSeconds)
            it = lingering_.erase(it);
        else
            ++it;
    }
}

bool CTransfers::Identify(CServer& server, SPending& p) {
    uint8_t bytes[F::kHandshakeSize];
    // Takes exactly the handshake: an upload's first data may already follow it, and must remain
    // for Uploads to read.
    size_t n = p.connection->Receive(bytes, sizeof bytes);
    std::optional<STransferHandshake> h = UTransferHandshake::Parse({bytes, n});
    STransferBase* record = nullptr;
    // The reference number tells the direction and the type picks the list, so a folder's
    // reference presented as a file finds nothing. A type that is neither banner nor folder is
    // treated as a file.
    if (h && UTransferRef::IsDownload(h->ref)) {
        auto match = [&](const auto& r) { return SameRef(*r, h->ref); };
        if (h->type == F::kWantBanner) {
            auto it = FindRecord(bannerDownloads_, match);
            if (it != bannerDownloads_.end()) record = it->get();
        } else if (h->type == F::kWantFolder) {
            auto it = FindRecord(folderDownloads_, match);
            if (it != folderDownloads_.end()) record = it->get();
            // A client may connect before its turn. The connection is then attached to the waiting
            // record and goes along when DownloadQueue starts it.
            for (auto& w : waiting_)
                if (!record && w.folder && SameRef(*w.folder, h->ref)) record = w.folder.get();
        } else {
            auto it = FindRecord(fileDownloads_, match);
            if (it != fileDownloads_.end()) record = it->get();
            for (auto& w : waiting_)
                if (!record && w.file && SameRef(*w.file, h->ref)) record = w.file.get();
        }
    } else if (h) {
        auto it = FindRecord(uploads_, [&](const auto& r) { return SameRef(*r, h->ref); });
        if (it != uploads_.end()) record = it->get();
    }
    // Only the client that asked may connect: a reference number can be guessed.
    if (record && record->owner.address != p.address) record = nullptr;
    if (!record) {
        server.LogForConnection(p.address, "Transfer connection establish failed!");
        CountFailure(server, p.address);
        return false;
    }
    bool upload = !UTransferRef::IsDownload(h->ref);
    // The cast holds because a reference that is not a download's was looked up in uploads_ alone.
    // The size replaces the one announced in the request and decides when the upload is complete.
    if (upload) static_cast<SUpload*>(record)->expectedSize = h->size;
    if (!Attach(server, *record, p)) return false;
    server.LogForConnection(
        p.address, upload ? "Upload connection established" : "Download connection established");
    server.RequestPass();  // the steps below may already have bytes to move
    return true;
}

// A first connection is simply moved in. When StartOver throws, the record gets the new connection
// in aborted state, so that the next step finds it no longer live and erases it, which also keeps
// the list intact while it is being searched.
bool CTransfers::Attach(CServer&, STransferBase& record, SPending& p) {
    if (record.connection) {
        // A second connection for the reference: it takes the record over, and the transfer
        // starts again from its beginning on it. The first connection is closed.
        record.connection.reset();
        try {
            if (auto* d = dynamic_cast<SFileDownload*>(&record)) StartOver(*d);
            if (auto* d = dynamic_cast<SFolderDownload*>(&record)) StartOver(*d);
            if (auto* u = dynamic_cast<SUpload*>(&record)) StartOver(*u);
            if (auto* b = dynamic_cast<SBannerDownload*>(&record)) b->bytesSent = 0;
        } catch (const SError&) {
            // The record cannot start over (its file went away): the steps end it as closed.
            record.connection = std::move(p.connection);
            record.connection->Abort();
            return false;
        }
    }
    record.connection = std::move(p.connection);
    return true;
}

// Drops the old stream, then closes and reopens the file the way DownloadFile did, from the saved
// resume data if there was any. The size is taken again because the file may have changed.
// `window` is renewed since its pacing belonged to the old connection, and `complete` must be
// cleared or FileDownloads would skip the record.
void CTransfers::StartOver(SFileDownload& d) {
    d.stream = CDownloadStream();
    UFileSys::Close(d.file);
    if (d.raw) {
        UFileSys::Open(d.file, UFileSys::kAccessRead | UFileSys::kShareRead);
        d.stream = CDownloadStream::Raw(d.file);
    } else {
        if (d.resumeData.empty())
            UFileSys::BeginFlatten(d.file);
        else
            UFileSys::ResumeFlatten(d.file, d.resumeData);
        d.stream = CDownloadStream::Flattened(d.file);
    }
    d.transferSize = d.stream.Total();
    d.window = UTransferPacing::SSendWindow{};
    d.complete = false;
}

// Walks the folder on disk again, so changes since the request show up. The new dialogue begins at
// the first item, and the old one is replaced only after the tree was built.
void CTransfers::StartOver(SFolderDownload& d) {
    SFolderTree tree = SFolderTree::Build(d.folder, d.mayAccessDropBoxes);
    tree.Next();  // the downloaded folder itself
    d.dialogue = std::make_unique<CFolderDialogue>(std::move(tree));
}

// Cuts off what the first connection delivered and keeps what was there before: with 1000 bytes
// held at the request and 500 received since, the file goes back to 1000. It is then opened again
// as UploadFile did, for a new file or for a resume.
void CTransfers::StartOver(SUpload& u) {
    UFileSys::Close(u.file);
    UFileSys::OpenOrCreate(u.file, UFileSys::kOpenExisting,
                           UFileSys::kAccessReadWrite | UFileSys::kShareRead);
    UFileSys::SetSize(u.file, u.baseOffset);
    UFileSys::Close(u.file);
    if (u.baseOffset == 0)
        UFileSys::OpenForUnflatten(u.file);
    else
        UFileSys::OpenForResume(u.file);
    // Counts the bytes of the current connection, like `expectedSize`, and does not include
    // `baseOffset`.
    u.bytesReceived = 0;
}

// True means the record has ended and the caller must erase it. Without a connection the time runs
// from the request. With one, the record lives as long as the connection does, which is also how a
// completely sent download ends: the client closes.
bool CTransfers::EndsBeforeSending(CServer& server, STransferBase& d, uint32_t now,
                                   const char* noResponse) {
    if (!d.Connected()) {
        if (now - d.requested <= F::kNoConnectionSeconds) return false;
        server.LogMessage(noResponse);
        return true;
    }
    if (d.Live()) return false;
    // A file that could not be sent to its end ends the transfer as aborted.
    server.LogForConnection(d.owner.address, d.connection->HasSendFailed()
                                                 ? "Download aborted"
                                                 : "Download connection closed");
    return true;
}

// Step 2.
void CTransfers::BannerDownloads(CServer& server) {
    uint32_t now = server.Now();
    const std::string* data = banner_ ? banner_() : nullptr;
    bool changed = false;
    for (auto it = bannerDownloads_.begin(); it != bannerDownloads_.end();) {
        SBannerDownload& b = **it;
        if (EndsBeforeSending(server, b, now, "Download banner aborted (no response)")) {
            it = bannerDownloads_.erase(it);
            changed = true;
            continue;
        }
        // `bytesSent` doubles as the mark that the banner went out: it becomes the nonzero size
        // here, so a later pass does not send it again, and Attach sets it back to 0 for a new
        // connection. The banner is sent whole, without the send window.
        if (b.Live() && b.bytesSent == 0 && data && !data->empty()) {
            b.connection->Send(data->data(), data->size());
            b.bytesSent = data->size();
            b.connection->NotifyWhenSent();
            server.LogForConnection(b.owner.address, "Download banner complete");
        }
        ++it;
    }
    if (changed) server.StatisticsChanged();
}

// Step 3.
void CTransfers::FileDownloads(CServer& server) {
    uint32_t now = server.Now();
    bool changed = false;
    for (auto it = fileDownloads_.begin(); it != fileDownloads_.end();) {
        SFileDownload& d = **it;
        bool end = EndsBeforeSending(server, d, now, "Download aborted (no response)");
        // A complete download is kept, not erased, so its connection stays open while the queued
        // bytes go out.
        if (!end && d.Live() && !d.complete) {
            try {
                SendWithWindow(server, d);
            } catch (const SError&) {
                server.LogForConnection(d.owner.address, "Download aborted");
                d.connection->Abort();
                end = true;
            }
        }
        if (end) {
            it = fileDownloads_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) server.StatisticsChanged();
}

// Queues at most one chunk per pass. A chunk of 0 means the window or the queue has no room now.
// NotifyWhenSent then asks for the pass that queues the next one. An empty stream skips the
// sending and is completed straight away.
void CTransfers::SendWithWindow(CServer& server, SFileDownload& d) {
    UTransport& t = *d.connection;
    uint64_t left = d.stream.Total() - d.stream.Queued();
    if (left > 0) {
        uint32_t chunk = UTransferPacing::NextChunk(d.window, server.Now(), t.GetUnsentSize(),
                                                    t.IsSendQueueShort(), left);
        if (chunk == 0) return;
        CTransportChannel channel(t);
        d.stream.QueueNext(channel, chunk);
        t.NotifyWhenSent();
    }
    // Done means the last bytes were handed over, not that they have arrived.
    if (d.stream.Done()) {
        UFileSys::Close(d.file);  // the queued ranges keep their own descriptor
        d.complete = true;
        server.LogForConnection(d.owner.address, "Download complete");
    }
}

// Step 4.
void CTransfers::FolderDownloads(CServer& server) {
    uint32_t now = server.Now();
    bool changed = false;
    for (auto it = folderDownloads_.begin(); it != folderDownloads_.end();) {
        SFolderDownload& d = **it;
        bool end = EndsBeforeSending(server, d, now, "Download aborted (no response)");
        if (!end && d.Live()) {
            CTransportChannel channel(*d.connection);
            // Run takes the dialogue as far as the client's answers and the send window allow, so
            // kWaiting just leaves the record for a later pass.
            switch (d.dialogue->Run(channel, now)) {
                case CFolderDialogue::EResult::kWaiting:
                    break;
                case CFolderDialogue::EResult::kFinished:
                    // Nothing is logged; the last bytes still go out before the close.
                    Linger(std::move(d.connection), now);
                    // The record's connection has been moved to lingering_, so the record must be
                    // erased in this pass.
                    end = true;
                    break;
                case CFolderDialogue::EResult::kFailed:
                    server.LogForConnection(d.owner.address, "Download aborted");
                    d.connection->Abort();
                    end = true;
                    break;
            }
        }
        if (end) {
            it = folderDownloads_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) server.StatisticsChanged();
}

// Step 5.
void CTransfers::Uploads(CServer& server) {
    uint32_t now = server.Now();
    bool changed = false;
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        SUpload& u = **it;
        bool end = false;
        // Before a connection exists the request time counts; afterwards the time of the last data
        // does, so a slow upload lives on as long as bytes keep coming.
        if (!u.Connected()) {
            if (now - u.requested > F::kNoConnectionSeconds) {
                server.LogMessage("Upload aborted (no response)");
                end = true;
            }
        } else if (now - u.lastActivity > F::kUploadSilenceSeconds) {
            // Silent too long, counted from the request until the first data.
            server.LogForConnection(u.owner.address, "Upload aborted");
            end = true;
        } else {
            try {
                // Bytes that arrived before the peer closed are still read.
                if (readBuffer_.size() < kUploadReadSize) readBuffer_.resize(kUploadReadSize);
                // Reads until the connection has nothing more or the announced size is reached.
                // With the buffer at 256 KiB and 600 KiB announced, all of it already received,
                // the reads are 262144, 262144 and 90112 bytes. The buffer is shared between
                // uploads, which works because each read is processed before the next.
                while (u.bytesReceived < u.expectedSize) {
                    // Never more than the announced stream: what follows it is not the file's.
                    size_t want = static_cast<size_t>(
                        std::min<uint64_t>(readBuffer_.size(), u.expectedSize - u.bytesReceived));
                    size_t n = u.connection->Receive(readBuffer_.data(), want);
                    if (n == 0) break;
                    UFileSys::ProcessUnflatten(u.file, readBuffer_.data(), n);
                    u.bytesReceived += n;
                    u.lastActivity = now;
                }
                // Completion is tested before the connection's state: a client that sent
                // everything and closed has a finished upload, not an aborted one.
                if (u.bytesReceived >= u.expectedSize) {
                    CompleteUpload(server, u);
                    end = true;
                } else if (!u.Live()) {
                    server.LogForConnection(u.owner.address, "Upload aborted");
                    end = true;
                }
            } catch (const SError& error) {
                // A bad stream or a full disk: this upload ends, its partial file stays for a
                // later resume, and everyone else goes on.
                LogErrorFile(server, error);
                server.LogForConnection(u.owner.address, "Upload aborted");
                u.connection->Abort();
                end = true;
            }
        }
        if (end) {
            it = uploads_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) server.StatisticsChanged();
}

// Closes the file before renaming it. A failed rename is logged and the upload still counts as
// complete. The caller erases the record afterwards.
void CTransfers::CompleteUpload(CServer& server, SUpload& u) {
    server.LogForConnection(u.owner.address, "Upload complete");
    std::string name = UFileSys::Name(u.file);
    UFileSys::Close(u.file);
    // "notes.txt.cpf" becomes "notes.txt". The length test keeps `size() - 4` from wrapping for
    // shorter names.
    if (name.size() > 3 && name.compare(name.size() - 4, 4, ".cpf") == 0) {
        try {
            // Never over an item of the final name that appeared meanwhile: the file then
            // keeps its partial name.
            UFileSys::RenameItem(u.file, name.substr(0, name.size() - 4));
        } catch (const SError& error) {
            LogErrorFile(server, error);
        }
    }
    u.connection->Abort();
}

// Step 6.
void CTransfers::DownloadQueue(CServer& server) {
    // Goes from the oldest entry to the newest, but a later one can start first: the excess
    // depends on the user, so an entry held back by its own client's limit does not block the
    // others.
    uint32_t now = server.Now();
    bool started = false;
    bool changed = false;
    uint32_t index = 0;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        SWaitingDownload& w = *it;
        STransferBase& d = w.Base();
        if (EndsBeforeSending(server, d, now, "Download aborted (no response)")) {
            it = waiting_.erase(it);
            changed = true;
            continue;
        }
        // An entry without a connection keeps its place and is counted in `index`, but it is
        // neither started nor told a new position until its client connects.
        if (d.Live()) {
            // Worked out anew for each entry, because a download started earlier in this loop
            // already takes a place.
            uint32_t excess = QueueExcess(server, d.owner.userId);
            if (excess == 0) {
                // `d` refers to the record itself, which the moves below just hand to another
                // list. `w` is gone after the erase, so the loop continues at once.
                SendPosition(server, d, 0);
                if (w.file) fileDownloads_.push_back(std::move(w.file));
                if (w.folder) folderDownloads_.push_back(std::move(w.folder));
                it = waiting_.erase(it);
                started = changed = true;
                continue;
            }
            // The position among those still waiting, plus how far over the limits it is.
            uint32_t position = index + excess;
            // The client hears of changes only. With three waiting at 1, 2 and 3 and an excess of
            // 1, the start of the first that fills the free place again moves the others to 1 and
            // 2.
            if (position != w.position) {
                w.position = position;
                SendPosition(server, d, position);
            }
        }
        ++index;
        ++it;
    }
    if (changed) server.StatisticsChanged();
    // The sending steps of this pass are over, so the downloads just started need another one to
    // send their first bytes.
    if (started) server.RequestPass();
}
