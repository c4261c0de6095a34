/*
 * Runs the server's side of a folder download as a state machine over a transfer channel. The
 * peer's two-byte actions make Run offer the next tree item, or start or resume the offered file,
 * whose stream is then sent in paced chunks. Run returns kWaiting when input or sending room is
 * lacking, and state_, resumeLength_ and stream_ carry the position to the next call. An SError
 * raised on the way is kept in error_ and ends the turn as kFailed.
 */
#include "transfers/CFolderDialogue.h"

#include "files/UFlattenedFile.h"
#include "support/UByteStream.h"

namespace F = UTransferFormat;

std::optional<uint16_t> CFolderDialogue::ReadU16(CTransferChannel& channel) {
    // A lone byte is left in the channel until its partner arrives.
    if (channel.Available() < 2) return std::nullopt;
    uint8_t bytes[2];
    if (channel.Read(bytes, 2) != 2) return std::nullopt;
    return LoadU16(bytes);
}

void CFolderDialogue::Send(CTransferChannel& channel, std::vector<uint8_t> bytes) {
    bytesQueued_ += bytes.size();
    channel.Send(std::move(bytes));
}

void CFolderDialogue::CloseItem() {
    // The stream points at current_, so it is dropped before that reference is closed.
    stream_ = CDownloadStream();
    UFileSys::Close(current_);
    itemSize_ = 0;
}

bool CFolderDialogue::OfferNext(CTransferChannel& channel) {
    for (;;) {
        SFolderTreeItem* item = tree_.Next();
        if (!item) return false;
        // An item whose path does not fit is passed over without telling the peer, and the loop
        // tries the one after it.
        if (!item->pathFits) continue;
        current_ = item->ref;  // a copy of the reference: path only
        std::vector<uint8_t> path = UFolderTree::HeaderPath(item->pathItems);
        std::vector<uint8_t> header(4);
        // The length covers the type field and the path but not itself: a 10-byte path gives 12,
        // in a header of 14 bytes.
        StoreU16(header.data(), static_cast<uint16_t>(2 + path.size()));
        StoreU16(header.data() + 2, item->isFolder ? 1 : 0);
        header.insert(header.end(), path.begin(), path.end());
        Send(channel, std::move(header));
        // A folder has no content to send, so the peer can just ask for the next item; a file
        // needs a decision first.
        state_ = item->isFolder ? F::kStateAwaitNext : F::kStateAwaitFileAction;
        return true;
    }
}

// The flatten state must be set up before the stream is made, since CDownloadStream::Flattened
// raises an error without it. The size goes out ahead of the file's bytes.
void CFolderDialogue::StartFile(CTransferChannel& channel, const std::vector<uint8_t>* resumeData) {
    if (resumeData)
        UFileSys::ResumeFlatten(current_, *resumeData);
    else
        UFileSys::BeginFlatten(current_);
    stream_ = CDownloadStream::Flattened(current_);
    itemSize_ = stream_.Total();
    std::vector<uint8_t> size(4);
    StoreU32(size.data(), static_cast<uint32_t>(itemSize_));
    Send(channel, std::move(size));
    state_ = F::kStateSendingFile;
}

CFolderDialogue::EResult CFolderDialogue::Run(CTransferChannel& channel, uint32_t now) {
    try {
        for (;;) {
            switch (state_) {
                case F::kStateAwaitNext: {
                    std::optional<uint16_t> action = ReadU16(channel);
                    if (!action) return EResult::kWaiting;
                    if (*action != F::kActionNextItem) return EResult::kWaiting;
                    if (!OfferNext(channel)) return EResult::kFinished;
                    return EResult::kWaiting;  // a header ends the turn
                }
                case F::kStateAwaitFileAction: {
                    std::optional<uint16_t> action = ReadU16(channel);
                    if (!action) return EResult::kWaiting;
                    if (*action == F::kActionNextItem) {
                        // The peer skipped this file, so no stream exists and just the reference
                        // needs closing.
                        UFileSys::Close(current_);
                        if (!OfferNext(channel)) return EResult::kFinished;
                        return EResult::kWaiting;
                    }
                    if (*action == F::kActionSendFile) {
                        StartFile(channel, nullptr);
                        // This leaves the switch but not the loop, so the first chunk can go out
                        // in the same call.
                        break;
                    }
                    if (*action == F::kActionResumeFile) {
                        state_ = F::kStateAwaitResumeLength;
                        break;
                    }
                    return EResult::kWaiting;
                }
                case F::kStateAwaitResumeLength: {
                    std::optional<uint16_t> length = ReadU16(channel);
                    if (!length) return EResult::kWaiting;
                    // Kept in a member because the data may arrive in a later call, after these
                    // two bytes are gone from the channel.
                    resumeLength_ = *length;
                    state_ = F::kStateAwaitResumeData;
                    break;
                }
                case F::kStateAwaitResumeData: {
                    // Nothing is read until the whole block is there. A length of 0 passes at once
                    // and resumes with an empty block.
                    if (channel.Available() < resumeLength_) return EResult::kWaiting;
                    std::vector<uint8_t> resume(resumeLength_);
                    if (resumeLength_ != 0 &&
                        channel.Read(resume.data(), resume.size()) != resume.size())
                        return EResult::kWaiting;
                    StartFile(channel, &resume);
                    break;
                }
                case F::kStateSendingFile: {
                    if (!stream_.Done()) {
                        uint64_t left = stream_.Total() - stream_.Queued();
                        uint32_t chunk =
                            UTransferPacing::NextChunk(window_, now, channel.Unsent(),
                                                       channel.IsQueueShort(), left, itemSize_);
                        // Pacing allows nothing now; the state is unchanged, so the next call asks
                        // again.
                        if (chunk == 0) return EResult::kWaiting;
                        stream_.QueueNext(channel, chunk);
                        bytesQueued_ += chunk;
                        channel.NotifyWhenSent();
                        // At most one chunk of a file goes out per call. After the last one,
                        // control falls through to close the item and look for the next action.
                        if (!stream_.Done()) return EResult::kWaiting;
                    }
                    // Chunks may still be unsent here; the channel was given shared ownership of
                    // the source, which has its own descriptor, so closing current_ does not cut
                    // them off.
                    CloseItem();
                    state_ = F::kStateAwaitNext;
                    break;
                }
                default:
                    state_ = F::kStateAwaitNext;
                    break;
            }
        }
    } catch (const SError& e) {
        error_ = e;
        CloseItem();
        return EResult::kFailed;
    }
}
