// The upload's part of the pass: what arrives on its connection goes through the unflattener
// into the partial file, and the file takes its final name once the announced bytes are in.
#include <algorithm>

#include "core/CServer.h"
#include "files/UFlattenedFile.h"
#include "persistence/ULogFiles.h"
#include "support/UErrorText.h"
#include "transfers/STransferRecords.h"
#include "transfers/UTransferFormat.h"

namespace F = UTransferFormat;

namespace {

// What one upload takes from its connection per read.
constexpr size_t kUploadReadSize = 256 * 1024;

void LogErrorFile(CServer& server, const SError& error) {
    LogError(
        server.Folder().empty() ? std::string("Error Log.txt") : server.Folder() + "/Error Log.txt",
        error);
}

}  // namespace

bool SUpload::Wants(const STransferHandshake& h) const { return !UTransferRef::IsDownload(h.ref); }

bool SUpload::TakeHandshake(const STransferHandshake& h) {
    if (!resumed && h.size != expectedSize) {
        refused = true;
        return false;
    }
    expectedSize = h.size;
    return true;
}

bool SUpload::StreamEnded() const {
    const SUnflattenState* state = UFileSys::UnflattenStateOf(file);
    return state && state->section == kUnflattenBetweenForks;
}

void SUpload::Describe(SClientTransfers& out) const {
    out.uploads.push_back(Entry(expectedSize, bytesReceived));
}

bool SUpload::Step(STransferPass& pass) {
    if (!Connected()) {
        if (pass.now - requested <= F::kNoConnectionSeconds) return false;
        pass.server.LogMessage("Upload aborted (no response)");
        return true;
    }
    if (refused) {
        // Not a byte of a stream of another size than announced is taken.
        pass.server.LogForConnection(owner.address, "Upload aborted");
        return true;
    }
    if (pass.now - lastActivity > F::kUploadSilenceSeconds) {
        // Silent too long, counted from the request until the first data.
        pass.server.LogForConnection(owner.address, "Upload aborted");
        return true;
    }
    try {
        return Receive(pass);
    } catch (const SError& error) {
        // A bad stream or a full disk: this upload ends, its partial file stays for a later
        // resume, and everyone else goes on.
        LogErrorFile(pass.server, error);
        pass.server.LogForConnection(owner.address, "Upload aborted");
        connection->Abort();
        return true;
    }
}

bool SUpload::Receive(STransferPass& pass) {
    // Bytes that arrived before the peer closed are still read.
    std::vector<uint8_t>& buffer = pass.readBuffer;
    if (buffer.size() < kUploadReadSize) buffer.resize(kUploadReadSize);
    while (bytesReceived < expectedSize) {
        // Never more than the announced stream: what follows it is not the file's.
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), expectedSize - bytesReceived));
        size_t n = connection->Receive(buffer.data(), want);
        if (n == 0) break;
        UFileSys::ProcessUnflatten(file, buffer.data(), n);
        bytesReceived += n;
        lastActivity = pass.now;
    }
    if (bytesReceived >= expectedSize) {
        // Every byte the handshake named came; only a whole stream gets the final name (a
        // handshake that names too few bytes must not complete a partial file).
        if (StreamEnded()) {
            Complete(pass);
        } else {
            pass.server.LogForConnection(owner.address, "Upload aborted");
            connection->Abort();
        }
        return true;
    }
    if (!Live()) {
        pass.server.LogForConnection(owner.address, "Upload aborted");
        return true;
    }
    return false;
}

void SUpload::Complete(STransferPass& pass) {
    std::string partial = UFileSys::Name(file);
    UFileSys::Close(file);
    if (partial.size() > 3 && partial.compare(partial.size() - 4, 4, ".cpf") == 0) {
        try {
            // Never over an item of the final name that appeared meanwhile: the file then
            // keeps its partial name.
            UFileSys::RenameItem(file, partial.substr(0, partial.size() - 4));
        } catch (const SError& error) {
            LogErrorFile(pass.server, error);
        }
    }
    // Said once the file is closed and named: whoever reads the line finds the file whole.
    completed = true;
    pass.server.LogForConnection(owner.address, "Upload complete");
    connection->Abort();
}

void SUpload::StartOver() {
    UFileSys::Close(file);
    UFileSys::OpenOrCreate(file, UFileSys::kOpenExisting,
                           UFileSys::kAccessReadWrite | UFileSys::kShareRead);
    UFileSys::SetSize(file, baseOffset);
    UFileSys::Close(file);
    if (baseOffset == 0)
        UFileSys::OpenForUnflatten(file);
    else
        UFileSys::OpenForResume(file);
    bytesReceived = 0;
}
