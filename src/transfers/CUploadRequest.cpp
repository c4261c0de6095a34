// txUploadFile (203): the destination folder's rules, the partial file to resume or to make,
// and the upload record that waits for its transfer connection.
#include <array>
#include <string>

#include "accounts/UAccess.h"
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
#include "transfers/UUploadRules.h"

using UReplies::ReplyError;
using UReplies::ReplyErrorFormat;
using namespace UTransferRequests;

namespace {

constexpr uint32_t kOptionResume = 1;  // upload: continue a partial file
// Free space that must remain beyond the announced size. An upload announced at 1,000,000 bytes is
// refused below 1,512,000 free bytes and accepted at exactly that figure.
constexpr uint64_t kFreeSpaceMargin = 512000;

}  // namespace

namespace {

// The destination folder of an upload, or none when the request was refused (answered here).
// Errors thrown before the partial file is looked at (a bad folder name in the path) are not
// answered: the request is dropped and the error goes to the error hook.
std::unique_ptr<SFileRef> UploadFolder(CServer& server, const SMyClient& client, SRequest& request,
                                       std::span<const uint8_t> path, const std::string& name) {
    // Tested on the name alone, before the path is resolved, so a shortcut gets this answer even
    // when the folder does not exist.
    if (EndsWithNoCase(name, ".lnk")) {
        ReplyError(request,
                   "No no, you can't upload shortcuts, that would be bad for security now "
                   "wouldn't it? :)");
        return nullptr;
    }
    SFileRef root = RootOf(server, client);
    // The path names the folder itself, so no separate file name is passed. A missing item and one
    // that is not a folder both come back as null and share the answer below.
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
    // Without the privilege, the name of the resolved folder alone decides and its parents do not
    // count: a folder "Music" inside "Uploads" is refused, while one with "drop box" in its name
    // is accepted.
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
    // The lookup uses the partial name, while the answers show the client the name it asked for.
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
    // The partial name alone is not enough: the type and creator codes must also mark the file as
    // one of ours, or it is taken for a finished file and never opened for writing here.
    if (!UUploadRules::IsOurPartialFile(UFileSys::TypeAndCreatorOf(*partial))) {
        ReplyErrorFormat(request,
                         "Cannot resume upload of the file \xD2%#s\xD3 because it is already "
                         "fully transfered.",
                         name);
        return false;
    }
    // The record takes the file reference before the file is opened, so the open state belongs to
    // the record that will receive the bytes.
    upload.file = std::move(*partial);
    resumeData = UFileSys::OpenForResume(upload.file);
    // The offset is parsed from the same resume data that the reply carries, so both sides
    // continue from one point: a partial file holding 300,000 data bytes gives a base offset of
    // 300,000.
    upload.baseOffset = UFlattenedFile::ParseResumeData(resumeData).dataHeld;
    return true;
}

// A new partial file, created empty (never over anything) and opened for unflattening; `created`
// tells the caller whether there is one to delete again. False when refused (answered here).
bool CreatePartial(CServer& server, SMyClient& client, SRequest& request, const SFileRef& folder,
                   const std::string& name, const std::string& partialName, uint32_t announced,
                   SUpload& upload, bool& created) {
    // This looks for the final name, not the partial one. A finished file of that name refuses the
    // upload before anything is created on disk.
    std::unique_ptr<SFileRef> target =
        UFileSys::ResolvePath(folder, {}, name, UFileSys::kFailIfExists);
    if (!target) {
        ReplyErrorFormat(request,
                         "Cannot accept upload because there is already a file named "
                         "\xD2%#s\xD3. Try choosing a different name.",
                         name);
        return false;
    }
    // The sum is made in 64 bits, so an announced size near the 32-bit limit cannot wrap to a
    // small number and pass the test.
    if (UFileSys::FreeSpaceOf(folder) < uint64_t{announced} + kFreeSpaceMargin) {
        server.LogForClient(&client, "Not enough free disk space for upload");
        ReplyErrorFormat(request,
                         "Cannot accept upload of the file \xD2%#s\xD3 because there is not "
                         "enough free disk space.",
                         name);
        return false;
    }
    // The target was resolved under its final name; from here the reference points at the partial
    // name in the same folder, and that is the file created.
    UFileSys::SetNameOnly(*target, partialName);
    upload.file = std::move(*target);
    UFileSys::CreateFile(upload.file);
    // Set between the creation and the opening. If the creation throws, the flag stays false and
    // the caller deletes nothing, so a file already there survives; if the opening throws, the new
    // empty file is removed.
    created = true;
    UFileSys::OpenForUnflatten(upload.file);
    return true;
}

// Answers an error thrown while the partial file was being prepared. A resume that finds the file
// in use gets its own wording; any other error is sent as a description and an identifier.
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
    // The limit of 31 leaves one byte of the 32-byte buffer spare, and the returned length bounds
    // the string.
    std::string id(idText, IdentifyErrorForClient(error, idText, 31));
    ReportClientError(error);  // the location goes to the error log, not the client
    if (description.size() > 255) description.resize(255);
    ReplyErrorFormat(request, "Cannot accept upload of \xD2%#s\xD3:\r%#s\r%#s", name, description,
                     id);
}

}  // namespace

// Refusals come before side effects: the folder rules and the pending limit are checked first,
// then the partial file is opened or made, and only then does the record join the list. Each
// helper that refuses has already answered the request, so this method just returns.
void CTransfersModule::UploadFile(CServer& server, SMyClient& client, SRequest& request,
                                  UFieldData& fields) {
    const std::span<const uint8_t> path = Capped(fields.FieldBytes(fldFilePath), kPathMax);
    const std::string name = UFileSys::SanitizeName(fields.GetText(fldFileName, kNameMax));
    const uint32_t options = fields.GetInteger(fldFileTransferOptions);
    const uint32_t announced = fields.GetInteger(fldTransferSize);

    std::unique_ptr<SFileRef> folder = UploadFolder(server, client, request, path, name);
    if (!folder) return;
    // Must come before the partial file is made, or a refused request would leave an empty file
    // behind.
    if (RefusedAsPending(server, client, request, kTooManyPendingUploads, name)) return;
    const std::string partialName = UUploadRules::PartialName(name);
    // An exact comparison, not a bit test: an option value of 3 starts a new upload.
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
        // Only a file made by this request is deleted. A partial file being resumed keeps the
        // bytes it already holds.
        if (created) {
            UFileSys::Close(upload->file);
            // A failed deletion is swallowed so that the client still gets the error that stopped
            // the upload.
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
    // Prepare sets the request time, which the next line copies as the first activity, so the two
    // cannot be swapped.
    Prepare(server, *upload, client, ETransferDirection::kUpload);
    upload->lastActivity = upload->requested;
    upload->name = RecordName(name);
    // Copied now because the move into the list leaves the local pointer null, and the reply still
    // needs the reference.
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
