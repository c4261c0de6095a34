/*
 * Drives the three kinds of download record from their handshake to their end. A record's Wants
 * matches the handshake, then Step runs in each pass and returns true once the record is over.
 * Each Step first calls EndsBeforeSending, which deals with a missing or dead connection, so the
 * sending code works on a live one. StartOver rebuilds the sending state so that the transfer can
 * begin again, and Describe reports progress through Entry.
 */
#include "transfers/STransferRecords.h"

#include "core/CServer.h"
#include "files/UFlattenedFile.h"
#include "transfers/CTransferChannel.h"
#include "transfers/UTransferFormat.h"

namespace F = UTransferFormat;

// ---- Every kind ------------------------------------------------------------------------------

bool STransferRecord::EndsBeforeSending(STransferPass& pass, const char* noResponse) {
    if (!Connected()) {
        // The wait is measured from the request, and a record exactly at the limit is still kept.
        if (pass.now - requested <= F::kNoConnectionSeconds) return false;
        pass.server.LogMessage(noResponse);
        return true;
    }
    if (Live()) return false;
    // A file that could not be sent to its end ends the transfer as aborted.
    pass.server.LogForConnection(owner.address, connection->HasSendFailed()
                                                    ? "Download aborted"
                                                    : "Download connection closed");
    return true;
}

// Progress counts what has left the send queue: 100,000 bytes handed over with 30,000 unsent gives
// 70,000 done. When the queue holds more than was handed over, the result is 0 instead of a
// wrapped unsigned number.
SClientTransfer STransferRecord::Entry(uint64_t size, uint64_t handedOver) const {
    SClientTransfer t;
    t.name = name;
    t.size = size;
    t.connected = Connected();
    if (connection) {
        uint64_t unsent = connection->GetUnsentSize();
        t.done = handedOver > unsent ? handedOver - unsent : 0;
    }
    return t;
}

// ---- Banner downloads ------------------------------------------------------------------------

bool SBannerDownload::Wants(const STransferHandshake& h) const {
    return UTransferRef::IsDownload(h.ref) && h.type == F::kWantBanner;
}

bool SBannerDownload::Step(STransferPass& pass) {
    if (EndsBeforeSending(pass, "Download banner aborted (no response)")) return true;
    const std::string* data = pass.banner;
    // A byte count of zero means nothing was sent yet, so the banner goes out once. While there is
    // no banner data, the record stays and tries again in the next pass.
    if (Live() && bytesSent == 0 && data && !data->empty()) {
        connection->Send(data->data(), data->size());
        bytesSent = data->size();
        connection->NotifyWhenSent();
        pass.server.LogForConnection(owner.address, "Download banner complete");
    }
    // The record stays until the client closes the connection.
    return false;
}

// ---- File downloads --------------------------------------------------------------------------

bool SFileDownload::Wants(const STransferHandshake& h) const {
    // Takes every download type the banner and folder records do not claim, so a handshake with an
    // unknown type is treated as a file download.
    return UTransferRef::IsDownload(h.ref) && h.type != F::kWantBanner && h.type != F::kWantFolder;
}

void SFileDownload::Describe(SClientTransfers& out) const {
    out.downloads.push_back(Entry(transferSize, stream.Queued()));
}

bool SFileDownload::Step(STransferPass& pass) {
    if (EndsBeforeSending(pass)) return true;
    if (!Live() || complete) return false;
    try {
        SendWithWindow(pass);
    } catch (const SError&) {
        pass.server.LogForConnection(owner.address, "Download aborted");
        connection->Abort();
        return true;
    }
    // Complete, the record stays (counting towards the limits) until the client closes.
    return false;
}

// Queues at most one chunk per call, sized by the pacing window. With 100,000 bytes in total and
// 60,000 queued, 40,000 are left to offer; a chunk of 0 means wait for a later pass.
void SFileDownload::SendWithWindow(STransferPass& pass) {
    UTransport& t = *connection;
    uint64_t left = stream.Total() - stream.Queued();
    if (left > 0) {
        uint32_t chunk = UTransferPacing::NextChunk(window, pass.now, t.GetUnsentSize(),
                                                    t.IsSendQueueShort(), left);
        if (chunk == 0) return;
        CTransportChannel channel(t);
        stream.QueueNext(channel, chunk);
        t.NotifyWhenSent();
    }
    // Tested after queueing, so the last chunk completes the download in the same call, and an
    // empty stream completes without sending. Complete means all queued, not yet all received.
    if (stream.Done()) {
        UFileSys::Close(file);  // the queued ranges keep their own descriptor
        complete = true;
        pass.server.LogForConnection(owner.address, "Download complete");
    }
}

void SFileDownload::StartOver() {
    // The old stream is dropped before its file is closed and reopened.
    stream = CDownloadStream();
    UFileSys::Close(file);
    if (raw) {
        UFileSys::Open(file, UFileSys::kAccessRead | UFileSys::kShareRead);
        stream = CDownloadStream::Raw(file);
    } else {
        // A resumed download restarts from its resume point, not from the start of the file.
        if (resumeData.empty())
            UFileSys::BeginFlatten(file);
        else
            UFileSys::ResumeFlatten(file, resumeData);
        stream = CDownloadStream::Flattened(file);
    }
    transferSize = stream.Total();
    // The old window reflects the previous connection's pace, so the new one begins with a fresh
    // window.
    window = UTransferPacing::SSendWindow{};
    complete = false;
}

// ---- Folder downloads ------------------------------------------------------------------------

bool SFolderDownload::Wants(const STransferHandshake& h) const {
    return UTransferRef::IsDownload(h.ref) && h.type == F::kWantFolder;
}

void SFolderDownload::Describe(SClientTransfers& out) const {
    out.downloads.push_back(Entry(totalSize, dialogue ? dialogue->BytesQueued() : 0));
}

bool SFolderDownload::Step(STransferPass& pass) {
    if (EndsBeforeSending(pass)) return true;
    if (!Live()) return false;
    CTransportChannel channel(*connection);
    switch (dialogue->Run(channel, pass.now)) {
        case CFolderDialogue::EResult::kWaiting:
            return false;
        case CFolderDialogue::EResult::kFinished:
            // Nothing is logged; the last bytes still go out before the close.
            finished = true;
            // Linger lets the connection drain apart from the record, which is why the record can
            // end now without cutting off the last bytes.
            pass.linger(*this);
            return true;
        case CFolderDialogue::EResult::kFailed:
            pass.server.LogForConnection(owner.address, "Download aborted");
            // Unlike the finished case, nothing is left to drain: the connection is dropped at
            // once.
            connection->Abort();
            return true;
    }
    return false;
}

void SFolderDownload::StartOver() {
    SFolderTree tree(items);
    // Skipped so that the dialogue begins with the folder's contents. The tree runs over the items
    // already walked, so starting over does not walk the disk again.
    tree.Next();  // the downloaded folder itself
    dialogue = std::make_unique<CFolderDialogue>(std::move(tree));
    finished = false;
}
