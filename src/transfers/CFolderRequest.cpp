// txDownloadFolder (210): the folder is resolved and checked on the loop, its tree walked on
// the transfers' worker (or taken from a download that holds it), and the download made when
// the walk is back.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/UAccess.h"
#include "core/CClientJob.h"
#include "core/CServer.h"
#include "core/SMyClient.h"
#include "core/UReplies.h"
#include "files/UFlattenedFile.h"
#include "files/UFolderListing.h"
#include "persistence/CServerSettings.h"
#include "persistence/UPreferences.h"
#include "protocol/UFieldData.h"
#include "protocol/UFieldIds.h"
#include "protocol/UTransactionTypes.h"
#include "support/UErrorText.h"
#include "transfers/CTransfersModule.h"
#include "transfers/UTransferRequests.h"

using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;
using namespace UTransferRequests;

// The walk of a folder for txDownloadFolder, on the transfers' worker: the client's later
// requests wait until it is answered. Run reads only the file system (and the cache of walks,
// under its lock); Finish, on the loop, makes the download and answers.
class CTransfersModule::CFolderWalkJob final : public CClientJob {
public:
    // A job counts as pending for its client from construction, before the worker picks it up,
    // until destruction. The count is keyed by the client's sequence number and not by its
    // address, so giving it back needs no client object.
    CFolderWalkJob(CTransfersModule& module, CServer& server, const SMyClient& client,
                   uint32_t requestId, std::string name, SFileRef folder, bool dropBoxes)
        : CClientJob(server, client),
          module_(module),
          sequence_(client.sequence),
          requestId_(requestId),
          name_(std::move(name)),
          folder_(std::move(folder)),
          dropBoxes_(dropBoxes),
          key_(WalkKey(folder_, dropBoxes)),
          cache_(module.walks_) {
        ++module_.walksInFlight_[sequence_];
    }
    // Pairs with the increment in the constructor and runs however the job ends: answered, failed,
    // or turned away by the pool.
    ~CFolderWalkJob() override {
        auto it = module_.walksInFlight_.find(sequence_);
        // The decrement is part of the test, so it happens only when an entry exists. With two
        // jobs counted, the first destructor leaves 1 and the second reaches 0 and erases the
        // entry, so the map holds only clients with a walk in flight.
        if (it != module_.walksInFlight_.end() && --it->second == 0)
            module_.walksInFlight_.erase(it);
    }

    // Leaves exactly one result for Finish when it returns: items_ from the cache or a fresh walk,
    // or error_ with items_ null.
    void Run() override {
        // One worker walks: a folder asked for again while it is walked waits here and takes
        // the walk that was just made.
        if ((items_ = cache_->Find(key_))) return;
        // A client is answered only on the loop, so the error is carried over to Finish. Nothing
        // is put in the cache on failure, and the next request for the folder walks it again.
        try {
            items_ = SFolderItems::Build(folder_, dropBoxes_);
            cache_->Keep(key_, items_);
        } catch (const SError& error) {
            error_ = error;
        }
    }

private:
    // The job holds no SRequest, so each answer here goes out by the saved request id.
    void Finish(CServer& server, SMyClient& client) override {
        // This test must come first: after a failed walk items_ is null, and StartFolder
        // dereferences it.
        if (error_) {
            UReplies::ReplyErrorLater(
                client, requestId_,
                UReplies::ErrorTextList(
                    *error_, "Cannot download \xD2%#s\xD3:",
                    std::span<const UText::SFormatArg>(std::array{UText::SFormatArg(name_)})));
            return;
        }
        UFieldData reply;
        std::string refusal;
        // Three outcomes: a refusal text, which is sent as an error; false without one, for an
        // empty folder, which still gets its reply but is not logged or counted; and true for a
        // download that was started or queued.
        const bool started = module_.StartFolder(server, client, name_, items_, reply, refusal);
        if (!refusal.empty()) {
            UReplies::ReplyErrorLater(client, requestId_, refusal);
            return;
        }
        UReplies::ReplyLater(client, requestId_, reply);
        if (started) module_.Counted(server, client, name_);
    }

    CTransfersModule& module_;
    const uint64_t sequence_;
    const uint32_t requestId_;
    const std::string name_;
    const SFileRef folder_;
    const bool dropBoxes_;
    // Must stay declared after folder_: it is computed from that member, and the constructor's own
    // parameter has been moved from by then.
    const std::string key_;
    // Shared with the module, so that Run works on the cache without reaching through module_ from
    // the worker's thread.
    std::shared_ptr<CWalkCache> cache_;
    // Run's results.
    std::shared_ptr<const SFolderItems> items_;
    std::optional<SError> error_;
};

// The drop-box right belongs in the key because the walk is built with it. A folder at /srv/Music
// gives "/srv/Music\n+" with the right and "/srv/Music\n-" without, so a client lacking the right
// is never handed a walk made for one who has it.
std::string CTransfersModule::WalkKey(const SFileRef& folder, bool dropBoxes) {
    return RealPathOf(folder.path) + (dropBoxes ? "\n+" : "\n-");
}

// Null means either that the folder was never walked or that the last holder of its walk has let
// go. The lock() returns shared ownership, so a walk that was found cannot vanish while the caller
// uses it.
std::shared_ptr<const SFolderItems> CTransfersModule::CWalkCache::Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = walks_.find(key);
    return it == walks_.end() ? nullptr : it->second.lock();
}

// The cache holds walks weakly: an entry is usable only while a job or a download still owns the
// items. Expired entries are swept at each store, which keeps the map from growing with every
// folder ever asked for.
void CTransfersModule::CWalkCache::Keep(const std::string& key,
                                        const std::shared_ptr<const SFolderItems>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(walks_, [](const auto& entry) { return entry.second.expired(); });
    walks_[key] = items;
}

// Counts the client's records of every kind, listed or waiting, whose connection has not arrived,
// plus its folder walks, which have no record yet. One connected download, one waiting without a
// connection and one walk make 2.
size_t CTransfersModule::PendingOf(const SMyClient& client) const {
    size_t pending = 0;
    ForEachRecord([&](const STransferRecord& record) {
        pending += record.owner.client == &client && !record.Connected();
    });
    auto walks = walksInFlight_.find(client.sequence);
    return pending + (walks == walksInFlight_.end() ? 0 : walks->second);
}

// Serves both the finished job and a request answered from the cache. When `refusal` is set the
// caller must send that and not `reply`; otherwise `reply` is complete, whatever the return value.
bool CTransfersModule::StartFolder(CServer& server, const SMyClient& client,
                                   const std::string& name,
                                   const std::shared_ptr<const SFolderItems>& items,
                                   UFieldData& reply, std::string& refusal) {
    if (items->tooLarge) {
        refusal = UText::FormatString(UReplies::kErrorTextMax,
                                      "Cannot download \xD2%#s\xD3 because it holds too many "
                                      "items to send as one folder.",
                                      name);
        return false;
    }
    SFolderTree tree(items);
    // Sizes are 32-bit on the wire; the total is only shown, each item is sized on its own.
    const uint32_t total = static_cast<uint32_t>(
        std::min<uint64_t>(tree.TotalSize(), UFlattenedFormat::kTransferLimit));
    const uint32_t count = tree.ItemCount();
    // A tree larger than kTransferLimit is announced as exactly that limit, since a plain cast
    // would wrap to a small number. The record below keeps the full 64-bit total.
    reply.AddInteger(fldTransferSize, total);
    reply.AddInteger(fldFolderItemCount, count);
    // An empty folder is answered with its size and a count of 0 but no reference number, and no
    // record is made that would wait for a connection.
    if (count == 0) return false;
    tree.Next();  // the downloaded folder itself is not offered
    auto download = std::make_unique<SFolderDownload>();
    // The record's share of the items keeps the weak cache entry alive, so later requests for this
    // folder skip the walk as long as this download exists.
    download->items = items;
    // The total has to be read before the tree is moved into the dialogue.
    download->totalSize = tree.TotalSize();
    download->itemCount = count;
    download->dialogue = std::make_unique<CFolderDialogue>(std::move(tree));
    Prepare(server, *download, client, ETransferDirection::kDownload);
    download->name = RecordName(name);
    // Copied now, after Prepare has assigned it, because QueueOrStart takes the record away.
    const STransferRef ref = download->ref;
    // 0 means the download went straight into its list. Otherwise it waits: with 3 already waiting
    // and an excess of 1 over the limits, the position is 4.
    uint32_t position = QueueOrStart(server, std::move(download), kFolders, client.userId);
    reply.AddBytes(fldReferenceNumber, ref);
    if (position != 0) reply.AddInteger(fldWaitingCount, position);
    return true;
}

// Counts a download when it is granted, not when it completes; completed and failed transfers are
// tallied separately when their records end.
void CTransfersModule::Counted(CServer& server, SMyClient& client, const std::string& name) {
    server.LogForClient(&client, "Download \xD2%#s\xD3", name);
    ++downloadCounter_;
    server.StatisticsChanged();
    server.LogFileRow(ELogFile::kDownload, client, name);
}

void CTransfersModule::DownloadFolder(CServer& server, SMyClient& client, SRequest& request,
                                      UFieldData& fields) {
    const std::string name = fields.GetText(fldFileName, kNameMax);
    const std::span<const uint8_t> path = Capped(fields.FieldBytes(fldFilePath), kPathMax);
    const bool dropBoxes = HasPrivilege(client.access, accAccessDropBoxes);

    std::unique_ptr<SFileRef> folder;
    try {
        SFileRef root = RootOf(server, client);
        folder = UFileSys::ResolvePath(
            root, path, name,
            UFileSys::kFailIfMissing | UFileSys::kFailUnlessFolder | UFileSys::kFollowAliases);
        if (!folder) {
            ReplyErrorFormat(request,
                             "Cannot download because there is no folder named \xD2%#s\xD3.", name);
            return;
        }
        // The text tests on the name and the path come first, and LiesInDropBox is asked only when
        // neither matches.
        if (!dropBoxes && (Contains(name, "drop box") || Contains(AsText(path), "drop box") ||
                           LiesInDropBox(root, *folder, true))) {
            ReplyErrorFormat(request,
                             "Cannot download \xD2%#s\xD3 because you are not permitted to access "
                             "drop boxes.",
                             name);
            return;
        }
    } catch (const SError& error) {
        UReplies::ReplyCaughtError(request, error, "Cannot download \xD2%#s\xD3:", name);
        return;
    }
    // On true the refusal has already been sent, so the only thing left is to return.
    if (RefusedAsPending(server, client, request, kTooManyPendingDownloads, name)) return;

    // A folder whose walk a download still holds is not walked again.
    if (std::shared_ptr<const SFolderItems> items = walks_->Find(WalkKey(*folder, dropBoxes))) {
        UFieldData reply;
        std::string refusal;
        const bool started = StartFolder(server, client, name, items, reply, refusal);
        if (!refusal.empty()) {
            ReplyError(request, refusal);
            return;
        }
        UReplies::Reply(request, reply);
        if (started) Counted(server, client, name);
        return;
    }
    // Otherwise the walk goes to the worker, so that the loop never waits for a large tree.
    if (!walker_) walker_ = std::make_unique<CWorkerPool>(kWalkerLimits);
    // Constructing the job already counts it as pending; if the pool turns it away, its
    // destruction takes the count back. `folder` is moved from here and must not be used
    // afterwards.
    auto job = std::make_unique<CFolderWalkJob>(*this, server, client, request.id, name,
                                                std::move(*folder), dropBoxes);
    if (!UClientJobs::SubmitHolding(*walker_, client, std::move(job)))
        ReplyErrorFormat(request,
                         "Cannot download \xD2%#s\xD3 because the server is busy. Try again "
                         "later.",
                         name);
}
