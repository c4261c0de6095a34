// The four requests that prepare transfers: txDownloadFile (202), txUploadFile (203),
// txDownloadFolder (210) and txDownloadBanner (212).
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
#include "accounts/UFileRoots.h"
#include "core/CClientJob.h"
#include "core/CServer.h"
#include "core/SMyClient.h"
#include "core/UDispatch.h"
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
#include "transfers/UUploadRules.h"

using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kPathMax = 2048;
constexpr size_t kResumeDataMax = 512;
constexpr size_t kRecordNameMax = 31;
constexpr uint32_t kOptionRaw = 2;     // download: the file's own bytes, not flattened
constexpr uint32_t kOptionResume = 1;  // upload: continue a partial file
constexpr uint64_t kFreeSpaceMargin = 512000;
constexpr const char* kTooManyPendingDownloads =
    "Cannot download \xD2%#s\xD3 because you have too many pending transfers.";
constexpr const char* kTooManyPendingUploads =
    "Cannot accept upload of the file \xD2%#s\xD3 because you have too many pending transfers.";

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool Contains(std::string_view text, std::string_view what) {
    return Lower(text).find(what) != std::string::npos;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           Lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::span<const uint8_t> Capped(std::span<const uint8_t> bytes, size_t max) {
    return bytes.first(std::min(bytes.size(), max));
}

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string RealPathOf(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Whether a folder between the client's root and the item (the item itself too when asked) is
// a drop box. Where an item really lies decides, not the path that named it: an alias or a
// link into a drop box, or into a folder inside one, leads into the drop box. An item outside
// the root has every folder of its path counted.
bool LiesInDropBox(const SFileRef& root, const SFileRef& item, bool itemItself) {
    std::string path = RealPathOf(item.path);
    if (!itemItself)
        path = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    const std::string base = RealPathOf(root.path);
    std::string_view below = path;
    if (below == base)
        below = {};
    else if (below.size() > base.size() && below.substr(0, base.size()) == base &&
             below[base.size()] == '/')
        below.remove_prefix(base.size() + 1);
    // "drop box" holds no "/": the text below the root holds it when one of its folders does.
    return Contains(below, "drop box");
}

// The root of the client's shared tree, resolved afresh for every request.
SFileRef RootOf(CServer& server, const SMyClient& client) {
    return UFileRoots::FilesRoot(server.Folder(), client.accountLogin);
}

std::string RecordName(std::string_view name) {
    return std::string(name.substr(0, std::min(name.size(), kRecordNameMax)));
}

// Sizes travel as 32-bit numbers: a file of 4 GiB or more cannot be sent as it is.
void RequireTransferable(uint64_t size) {
    if (size > UFlattenedFormat::kTransferLimit)
        RaiseAt(kErrFileSystem, kErrNotSupported, __FILE__, __LINE__);
}

}  // namespace

void CTransfersModule::Register(CDispatchTable& table) {
    auto row = [this](uint16_t type, auto member, int privilege, const char* refusal) {
        SDispatchRow r;
        r.type = type;
        r.handler = [this, member](CServer& server, SMyClient& client, SRequest& request,
                                   UFieldData& fields) {
            (this->*member)(server, client, request, fields);
        };
        r.privilege = privilege;
        r.refusal = refusal;
        return r;
    };
    table.Add(row(txDownloadFile, &CTransfersModule::DownloadFile, accDownloadFiles,
                  "You are not allowed to download files."));
    table.Add(row(txDownloadFolder, &CTransfersModule::DownloadFolder, accDownloadFiles,
                  "You are not allowed to download files."));
    table.Add(row(txUploadFile, &CTransfersModule::UploadFile, accUploadFiles,
                  "You are not allowed to upload files."));
    table.Add(row(txDownloadBanner, &CTransfersModule::DownloadBanner, kNoPrivilege, nullptr));
}

void CTransfersModule::DownloadFile(CServer& server, SMyClient& client, SRequest& request,
                                    UFieldData& fields) {
    const std::string name = fields.GetText(fldFileName, kNameMax);
    const std::span<const uint8_t> path = Capped(fields.FieldBytes(fldFilePath), kPathMax);
    const uint32_t options = fields.GetInteger(fldFileTransferOptions);
    const std::span<const uint8_t> resume =
        Capped(fields.FieldBytes(fldFileResumeData), kResumeDataMax);

    auto download = std::make_unique<SFileDownload>();
    try {
        SFileRef root = RootOf(server, client);
        std::unique_ptr<SFileRef> file = UFileSys::ResolvePath(
            root, path, name,
            UFileSys::kFailIfMissing | UFileSys::kFailUnlessFile | UFileSys::kFollowAliases);
        if (!file) {
            ReplyErrorFormat(request, "Cannot download because there is no file named \xD2%#s\xD3.",
                             name);
            return;
        }
        if (!HasPrivilege(client.access, accAccessDropBoxes) &&
            (Contains(UFileSys::EnclosingFolderName(*file), "drop box") ||
             Contains(AsText(path), "drop box") || LiesInDropBox(root, *file, false))) {
            ReplyErrorFormat(request, "Cannot download \xD2%#s\xD3 because it is in a drop box.",
                             name);
            return;
        }
        if (RefusedAsPending(server, client, request, kTooManyPendingDownloads, name)) return;
        download->file = std::move(*file);
        download->raw = options == kOptionRaw;
        if (download->raw) {
            UFileSys::Open(download->file, UFileSys::kAccessRead | UFileSys::kShareRead);
            RequireTransferable(UFileSys::Size64(download->file));
            download->stream = CDownloadStream::Raw(download->file);
        } else {
            download->resumeData.assign(resume.begin(), resume.end());
            if (resume.empty())
                UFileSys::BeginFlatten(download->file);
            else
                UFileSys::ResumeFlatten(download->file, resume);
            download->stream = CDownloadStream::Flattened(download->file);
        }
    } catch (const SError& error) {
        // Nothing is kept of a download that could not be prepared.
        UReplies::ReplyCaughtError(request, error, "Cannot download \xD2%#s\xD3:", name);
        return;
    }
    download->transferSize = download->stream.Total();
    Prepare(server, *download, client, ETransferDirection::kDownload);
    download->name = RecordName(name);
    const STransferRef ref = download->ref;
    const uint64_t size = download->transferSize;
    const bool raw = download->raw;
    uint32_t position = QueueOrStart(server, std::move(download), kFiles, client.userId);

    UFieldData reply;
    reply.AddInteger(fldTransferSize, static_cast<uint32_t>(size));
    reply.AddBytes(fldReferenceNumber, ref);
    if (position != 0) reply.AddInteger(fldWaitingCount, position);
    UReplies::Reply(request, reply);

    server.LogForClient(&client, raw ? "View \xD2%#s\xD3" : "Download \xD2%#s\xD3", name);
    ++downloadCounter_;
    server.StatisticsChanged();
    server.LogFileRow(ELogFile::kDownload, client, name);
}

// The walk of a folder for txDownloadFolder, on the transfers' worker: the client's later
// requests wait until it is answered. Run reads only the file system (and the cache of walks,
// under its lock); Finish, on the loop, makes the download and answers.
class CTransfersModule::CFolderWalkJob final : public CClientJob {
public:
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
    ~CFolderWalkJob() override {
        auto it = module_.walksInFlight_.find(sequence_);
        if (it != module_.walksInFlight_.end() && --it->second == 0)
            module_.walksInFlight_.erase(it);
    }

    void Run() override {
        // One worker walks: a folder asked for again while it is walked waits here and takes
        // the walk that was just made.
        if ((items_ = cache_->Find(key_))) return;
        try {
            items_ = SFolderItems::Build(folder_, dropBoxes_);
            cache_->Keep(key_, items_);
        } catch (const SError& error) {
            error_ = error;
        }
    }

private:
    void Finish(CServer& server, SMyClient& client) override {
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
    const std::string key_;
    std::shared_ptr<CWalkCache> cache_;
    // Run's results.
    std::shared_ptr<const SFolderItems> items_;
    std::optional<SError> error_;
};

std::string CTransfersModule::WalkKey(const SFileRef& folder, bool dropBoxes) {
    return RealPathOf(folder.path) + (dropBoxes ? "\n+" : "\n-");
}

std::shared_ptr<const SFolderItems> CTransfersModule::CWalkCache::Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = walks_.find(key);
    return it == walks_.end() ? nullptr : it->second.lock();
}

void CTransfersModule::CWalkCache::Keep(const std::string& key,
                                        const std::shared_ptr<const SFolderItems>& items) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(walks_, [](const auto& entry) { return entry.second.expired(); });
    walks_[key] = items;
}

size_t CTransfersModule::PendingOf(const SMyClient& client) const {
    size_t pending = 0;
    ForEachRecord([&](const STransferRecord& record) {
        pending += record.owner.client == &client && !record.Connected();
    });
    auto walks = walksInFlight_.find(client.sequence);
    return pending + (walks == walksInFlight_.end() ? 0 : walks->second);
}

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
    reply.AddInteger(fldTransferSize, total);
    reply.AddInteger(fldFolderItemCount, count);
    if (count == 0) return false;
    tree.Next();  // the downloaded folder itself is not offered
    auto download = std::make_unique<SFolderDownload>();
    download->items = items;
    download->totalSize = tree.TotalSize();
    download->itemCount = count;
    download->dialogue = std::make_unique<CFolderDialogue>(std::move(tree));
    Prepare(server, *download, client, ETransferDirection::kDownload);
    download->name = RecordName(name);
    const STransferRef ref = download->ref;
    uint32_t position = QueueOrStart(server, std::move(download), kFolders, client.userId);
    reply.AddBytes(fldReferenceNumber, ref);
    if (position != 0) reply.AddInteger(fldWaitingCount, position);
    return true;
}

void CTransfersModule::Counted(CServer& server, SMyClient& client, const std::string& name) {
    server.LogForClient(&client, "Download \xD2%#s\xD3", name);
    ++downloadCounter_;
    server.StatisticsChanged();
    server.LogFileRow(ELogFile::kDownload, client, name);
}

bool CTransfersModule::RefusedAsPending(CServer& server, const SMyClient& client, SRequest& request,
                                        const char* format, const std::string& name) const {
    if (PendingOf(client) < server.Settings().Number(kPendingSetting)) return false;
    ReplyErrorFormat(request, format, name);
    return true;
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
    auto job = std::make_unique<CFolderWalkJob>(*this, server, client, request.id, name,
                                                std::move(*folder), dropBoxes);
    if (!UClientJobs::SubmitHolding(*walker_, client, std::move(job)))
        ReplyErrorFormat(request,
                         "Cannot download \xD2%#s\xD3 because the server is busy. Try again "
                         "later.",
                         name);
}

void CTransfersModule::DownloadBanner(CServer& server, SMyClient& client, SRequest& request,
                                      UFieldData&) {
    const std::string* data = banner_ ? banner_() : nullptr;
    if (!data || data->empty()) {
        // A remote banner, or none: there are no bytes to send, and no record is kept.
        ReplyError(request, "There is no banner to download.");
        return;
    }
    auto banner = std::make_unique<SBannerDownload>();
    Prepare(server, *banner, client, ETransferDirection::kDownload);
    const STransferRef ref = banner->ref;
    lists_[kBanners].push_back(std::move(banner));

    UFieldData reply;
    reply.AddInteger(fldTransferSize, static_cast<uint32_t>(data->size()));
    reply.AddBytes(fldReferenceNumber, ref);
    UReplies::Reply(request, reply);
}

namespace {

// The destination folder of an upload, or none when the request was refused (answered here).
// Errors thrown before the partial file is looked at (a bad folder name in the path) are not
// answered: the request is dropped and the error goes to the error hook.
std::unique_ptr<SFileRef> UploadFolder(CServer& server, const SMyClient& client, SRequest& request,
                                       std::span<const uint8_t> path, const std::string& name) {
    if (EndsWithNoCase(name, ".lnk")) {
        ReplyError(request,
                   "No no, you can't upload shortcuts, that would be bad for security now "
                   "wouldn't it? :)");
        return nullptr;
    }
    SFileRef root = RootOf(server, client);
    std::unique_ptr<SFileRef> folder = UFileSys::ResolvePath(
        root, path, std::nullopt,
        UFileSys::kFailIfMissing | UFileSys::kFailUnlessFolder | UFileSys::kFollowAliases);
    if (!folder) {
        ReplyErrorFormat(request,
                         "Cannot accept upload of the file \xD2%#s\xD3 because the specified "
                         "folder could not be found.",
                         name);
        return nullptr;
    }
    if (!HasPrivilege(client.access, accUploadAnywhere)) {
        std::string folderName = UFileSys::Name(*folder);
        if (!Contains(folderName, "upload") && !Contains(folderName, "drop box")) {
            ReplyErrorFormat(request,
                             "Cannot accept upload of the file \xD2%#s\xD3 because you are only "
                             "allowed to upload to the \xD2Uploads\xD3 folder.",
                             name);
            return nullptr;
        }
    }
    return folder;
}

// The partial file of a resumed upload, opened for resuming, with its resume data. False when
// refused (answered here). Throws what opening it throws.
bool OpenPartialToResume(SRequest& request, const SFileRef& folder, const std::string& name,
                         const std::string& partialName, SUpload& upload,
                         std::array<uint8_t, UFlattenedFormat::kResumeDataSize>& resumeData) {
    std::unique_ptr<SFileRef> partial = UFileSys::ResolvePath(
        folder, {}, partialName,
        UFileSys::kFailIfMissing | UFileSys::kFailUnlessFile | UFileSys::kFollowAliases);
    if (!partial) {
        ReplyErrorFormat(request,
                         "Cannot resume upload of the file \xD2%#s\xD3 because it does not "
                         "exist.",
                         name);
        return false;
    }
    if (!UUploadRules::IsOurPartialFile(UFileSys::TypeAndCreatorOf(*partial))) {
        ReplyErrorFormat(request,
                         "Cannot resume upload of the file \xD2%#s\xD3 because it is already "
                         "fully transfered.",
                         name);
        return false;
    }
    upload.file = std::move(*partial);
    resumeData = UFileSys::OpenForResume(upload.file);
    upload.baseOffset = UFlattenedFile::ParseResumeData(resumeData).dataHeld;
    return true;
}

// A new partial file, created empty (never over anything) and opened for unflattening; `created`
// tells the caller whether there is one to delete again. False when refused (answered here).
bool CreatePartial(CServer& server, SMyClient& client, SRequest& request, const SFileRef& folder,
                   const std::string& name, const std::string& partialName, uint32_t announced,
                   SUpload& upload, bool& created) {
    std::unique_ptr<SFileRef> target =
        UFileSys::ResolvePath(folder, {}, name, UFileSys::kFailIfExists);
    if (!target) {
        ReplyErrorFormat(request,
                         "Cannot accept upload because there is already a file named "
                         "\xD2%#s\xD3. Try choosing a different name.",
                         name);
        return false;
    }
    if (UFileSys::FreeSpaceOf(folder) < uint64_t{announced} + kFreeSpaceMargin) {
        server.LogForClient(&client, "Not enough free disk space for upload");
        ReplyErrorFormat(request,
                         "Cannot accept upload of the file \xD2%#s\xD3 because there is not "
                         "enough free disk space.",
                         name);
        return false;
    }
    UFileSys::SetNameOnly(*target, partialName);
    upload.file = std::move(*target);
    UFileSys::CreateFile(upload.file);
    created = true;
    UFileSys::OpenForUnflatten(upload.file);
    return true;
}

void ReplyUploadError(SRequest& request, const SError& error, const std::string& name,
                      bool resume) {
    if (resume && error.type == kErrFileSystem && error.id == kErrItemInUse) {
        ReplyErrorFormat(request,
                         "Cannot resume upload of the file \xD2%#s\xD3 because it is already in "
                         "use.",
                         name);
        return;
    }
    std::string description = DescribeError(error);
    char idText[32];
    std::string id(idText, IdentifyErrorForClient(error, idText, 31));
    ReportClientError(error);  // the location goes to the error log, not the client
    if (description.size() > 255) description.resize(255);
    ReplyErrorFormat(request, "Cannot accept upload of \xD2%#s\xD3:\r%#s\r%#s", name, description,
                     id);
}

}  // namespace

void CTransfersModule::UploadFile(CServer& server, SMyClient& client, SRequest& request,
                                  UFieldData& fields) {
    const std::span<const uint8_t> path = Capped(fields.FieldBytes(fldFilePath), kPathMax);
    const std::string name = UFileSys::SanitizeName(fields.GetText(fldFileName, kNameMax));
    const uint32_t options = fields.GetInteger(fldFileTransferOptions);
    const uint32_t announced = fields.GetInteger(fldTransferSize);

    std::unique_ptr<SFileRef> folder = UploadFolder(server, client, request, path, name);
    if (!folder) return;
    if (RefusedAsPending(server, client, request, kTooManyPendingUploads, name)) return;
    const std::string partialName = UUploadRules::PartialName(name);
    const bool resume = options == kOptionResume;

    auto upload = std::make_unique<SUpload>();
    std::array<uint8_t, UFlattenedFormat::kResumeDataSize> resumeData{};
    bool created = false;
    try {
        const bool ready =
            resume ? OpenPartialToResume(request, *folder, name, partialName, *upload, resumeData)
                   : CreatePartial(server, client, request, *folder, name, partialName, announced,
                                   *upload, created);
        if (!ready) return;
    } catch (const SError& error) {
        if (created) {
            UFileSys::Close(upload->file);
            try {
                UFileSys::DeleteFile(upload->file);
            } catch (const SError&) {
            }
        }
        ReplyUploadError(request, error, name, resume);
        return;
    }
    upload->expectedSize = announced;
    upload->resumed = resume;
    Prepare(server, *upload, client, ETransferDirection::kUpload);
    upload->lastActivity = upload->requested;
    upload->name = RecordName(name);
    const STransferRef ref = upload->ref;
    lists_[kUploads].push_back(std::move(upload));

    UFieldData reply;
    reply.AddBytes(fldReferenceNumber, ref);
    if (resume) reply.AddBytes(fldFileResumeData, resumeData);
    UReplies::Reply(request, reply);

    server.LogForClient(&client, "Upload \xD2%#s\xD3", name);
    ++uploadCounter_;
    server.StatisticsChanged();
    server.LogFileRow(ELogFile::kUpload, client, name);
}
