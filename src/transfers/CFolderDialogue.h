// The dialogue of a folder download on its transfer connection: the server offers one item at
// a time with an item header, and the client answers each with an action code (1 send this
// file, 2 resume it with resume data, 3 go on to the next item). A wanted file follows as a
// 4-byte size and its flattened stream, paced by the send window.
//
// Every byte read here comes from the client: codes out of place are read and ignored, a resume
// length of any value is honoured but its data is never held in memory beyond 65535 bytes, and
// the walk ends after the last item, whatever the client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "files/UFileSys.h"
#include "support/SError.h"
#include "transfers/CDownloadStream.h"
#include "transfers/CTransferChannel.h"
#include "transfers/UFolderTree.h"
#include "transfers/UTransferFormat.h"
#include "transfers/UTransferPacing.h"

class CFolderDialogue {
public:
    enum class EResult : uint8_t {
        kWaiting,   // the turn is over for this pass
        kFinished,  // the walk is exhausted: the server closes the connection
        kFailed,    // an item could not be opened, resumed or read: the transfer ends
    };

    // REQUIRES: the walk has been advanced past the downloaded folder itself.
    explicit CFolderDialogue(SFolderTree tree) : tree_(std::move(tree)) {}

    // Runs the dialogue as far as it gets in this pass.
    EResult Run(CTransferChannel& channel, uint32_t now);

    uint16_t State() const { return state_; }
    // The flattened size of the item being sent and the bytes of it handed over so far.
    uint64_t ItemSize() const { return itemSize_; }
    uint64_t ItemQueued() const { return stream_.Queued(); }
    // Every byte handed to the channel (headers, sizes and streams).
    uint64_t BytesQueued() const { return bytesQueued_; }
    // What made the transfer fail (kFailed).
    const SError& Error() const { return error_; }
    // Closes the item being sent, if any.
    void CloseItem();

private:
    // Reads a 16-bit number when 2 bytes can be read.
    static std::optional<uint16_t> ReadU16(CTransferChannel& channel);
    // Offers the next item; false when the walk is exhausted.
    bool OfferNext(CTransferChannel& channel);
    void StartFile(CTransferChannel& channel, const std::vector<uint8_t>* resumeData);
    void Send(CTransferChannel& channel, std::vector<uint8_t> bytes);

    SFolderTree tree_;
    uint16_t state_ = UTransferFormat::kStateAwaitNext;
    SFileRef current_;
    CDownloadStream stream_;
    uint64_t itemSize_ = 0;
    uint16_t resumeLength_ = 0;
    UTransferPacing::SSendWindow window_;
    uint64_t bytesQueued_ = 0;
    SError error_;
};
