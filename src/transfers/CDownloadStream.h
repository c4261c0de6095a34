// The bytes of one file download, in the flattened form or raw, cut into chunks that go to a
// transfer channel.
//
// The flattened stream's headers and information fork (130 + name bytes) go out as an
// ordinary buffer; the data fork, and the whole of a raw download, go out as file ranges that
// the transport sends with sendfile(): no file byte is copied into memory of ours, so a
// download holds the same few hundred bytes whatever its window, and what is in flight is
// bounded by the socket's send buffer. The bytes on the wire are those of the flattened form
// exactly (docs/flattened-file.md).
//
// The file must not change under a send: before each chunk the stream checks that the file
// still holds the chunk's bytes, and throws kErrDamaged when it shrank (the transport checks again
// while it sends; see UTransport::SendFile).
#pragma once

#include <cstdint>
#include <memory>

#include "files/UFileSys.h"
#include "transfers/CTransferChannel.h"

class CDownloadStream {
public:
    // REQUIRES: `file` is open for reading; for a flattened stream it carries its flatten state
    // (BeginFlatten or ResumeFlatten). The stream keeps its own descriptor of the file, so
    // the reference may be closed once Done() (and must outlive the stream until then).
    static CDownloadStream Flattened(SFileRef& file);
    static CDownloadStream Raw(SFileRef& file);
    CDownloadStream() = default;

    // Bytes of the whole stream and bytes handed to the channel so far.
    uint64_t Total() const { return prefixSize_ + dataLength_; }
    uint64_t Queued() const { return queued_; }
    bool Done() const { return queued_ == Total(); }

    // Hands the next `count` bytes (at most what remains) to the channel. Throws kErrDamaged when
    // the file no longer holds them and the system error when it cannot be read; nothing of that
    // chunk is queued or counted then.
    void QueueNext(CTransferChannel& channel, uint64_t count);

private:
    SFileRef* file_ = nullptr;
    std::shared_ptr<CSendFileSource> source_;
    uint64_t prefixSize_ = 0;  // the flattened headers and INFO fork, before the data fork
    uint64_t dataOffset_ = 0;  // where the data fork starts in the file
    uint64_t dataLength_ = 0;
    uint64_t queued_ = 0;
};
