// The requests that prepare transfers: txDownloadFile (202) and txDownloadBanner (212) here;
// txDownloadFolder (210) in CFolderRequest.cpp, txUploadFile (203) in CUploadRequest.cpp.
#include <algorithm>
#include <string>
#include <string_view>

#include "accounts/UAccess.h"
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
#include "transfers/UTransferRequests.h"

using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;
using namespace UTransferRequests;

namespace {

constexpr size_t kResumeDataMax = 512;
constexpr uint32_t kOptionRaw = 2;  // download: the file's own bytes, not flattened

// Sizes travel as 32-bit numbers: a file of 4 GiB or more cannot be sent as it is.
void RequireTransferable(uint64_t size) {
    // A size equal to the limit still passes. The error is raised inside DownloadFile's try block,
    // so the client gets it as an ordinary error reply.
    if (size > UFlattenedFormat::kTransferLimit)
        RaiseAt(kErrFileSystem, kErrNotSupported, __FILE__, __LINE__);
}

}  // namespace

// The privilege and the refusal text travel with each row, and the handlers do not test the upload
// or download privilege themselves. The handlers capture `this`, so the module must live as long
// as the table can call them.
void CTransfersModule::Register(CDispatchTable& table) {
    auto row = [this](uint16_t type, auto member, int privilege, const char* refusal) {
        SDispatchRow r;
        r.type = type;
        // `member` is captured by value because the handler runs long after this call of row() has
        // returned.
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

// Everything that can fail on the file happens before the record gets a reference number or enters
// a list, so a refused or failed request leaves no trace in the module.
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
        // The first two tests look at the enclosing folder's name and at the path the client sent,
        // not at the file's own name; LiesInDropBox is asked last, only when both miss.
        if (!HasPrivilege(client.access, accAccessDropBoxes) &&
            (Contains(UFileSys::EnclosingFolderName(*file), "drop box") ||
             Contains(AsText(path), "drop box") || LiesInDropBox(root, *file, false))) {
            ReplyErrorFormat(request, "Cannot download \xD2%#s\xD3 because it is in a drop box.",
                             name);
            return;
        }
        // Checked before the file is opened, so a client over its limit costs no open file.
        if (RefusedAsPending(server, client, request, kTooManyPendingDownloads, name)) return;
        // The file must reach its final place before the stream is made, because the stream keeps
        // a pointer to it. Later moves pass on only the unique_ptr, so the record and the file
        // inside it stay at the same address.
        download->file = std::move(*file);
        // The whole number is compared, not a bit: 2 is raw, while 3 or 0 is flattened.
        download->raw = options == kOptionRaw;
        if (download->raw) {
            UFileSys::Open(download->file, UFileSys::kAccessRead | UFileSys::kShareRead);
            RequireTransferable(UFileSys::Size64(download->file));
            download->stream = CDownloadStream::Raw(download->file);
        } else {
            // `resume` is only a view of the request's field, and the record outlives the request,
            // so the bytes are copied.
            download->resumeData.assign(resume.begin(), resume.end());
            if (resume.empty())
                UFileSys::BeginFlatten(download->file);
            else
                UFileSys::ResumeFlatten(download->file, resume);
            // The stream reads the flatten state, so BeginFlatten or ResumeFlatten has to come
            // first.
            download->stream = CDownloadStream::Flattened(download->file);
        }
    } catch (const SError& error) {
        // Nothing is kept of a download that could not be prepared.
        UReplies::ReplyCaughtError(request, error, "Cannot download \xD2%#s\xD3:", name);
        return;
    }
    download->transferSize = download->stream.Total();
    // The reference number is drawn only now, after the last step that reports a file error, so a
    // failed preparation uses none up.
    Prepare(server, *download, client, ETransferDirection::kDownload);
    download->name = RecordName(name);
    // The reference, size and kind are copied out because the record is moved into a list or the
    // queue, and the reply and log still need them.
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

// Returns true when it has sent the refusal. The limit is the number of pending transfers allowed:
// with a setting of 3, a client with 2 pending may ask for another, and one with 3 is refused.
bool CTransfersModule::RefusedAsPending(CServer& server, const SMyClient& client, SRequest& request,
                                        const char* format, const std::string& name) const {
    if (PendingOf(client) < server.Settings().Number(kPendingSetting)) return false;
    ReplyErrorFormat(request, format, name);
    return true;
}

void CTransfersModule::DownloadBanner(CServer& server, SMyClient& client, SRequest& request,
                                      UFieldData&) {
    // The banner source is optional, and it may also return null; both end in the same refusal as
    // empty data.
    const std::string* data = banner_ ? banner_() : nullptr;
    if (!data || data->empty()) {
        // A remote banner, or none: there are no bytes to send, and no record is kept.
        ReplyError(request, "There is no banner to download.");
        return;
    }
    auto banner = std::make_unique<SBannerDownload>();
    Prepare(server, *banner, client, ETransferDirection::kDownload);
    const STransferRef ref = banner->ref;
    // Banners skip QueueOrStart, so the download limits never make them wait. The record is given
    // no copy of the bytes here: Sweep asks the banner source again on each pass and hands the
    // data to the record's step.
    lists_[kBanners].push_back(std::move(banner));

    UFieldData reply;
    reply.AddInteger(fldTransferSize, static_cast<uint32_t>(data->size()));
    reply.AddBytes(fldReferenceNumber, ref);
    UReplies::Reply(request, reply);
}
