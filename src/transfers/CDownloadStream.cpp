/*
 * Presents a download as one run of bytes, an in-memory prefix followed by a range of the file,
 * and hands it to a channel piece by piece. Flattened and Raw set the boundaries, and QueueNext
 * splits each request at the end of the prefix, with queued_ as the position in the whole stream.
 */
#include "transfers/CDownloadStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "files/UFlattenedFile.h"
#include "support/SError.h"

namespace {

std::shared_ptr<CSendFileSource> SourceOf(const SFileRef& file) {
    if (!file.IsOpen()) RaiseAt(kErrGeneral, kErrBadState, __FILE__, __LINE__);
    // The duplicate stays usable after the caller closes its own descriptor, and is not inherited
    // across exec.
    int fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) RAISE_SYSTEM();
    return std::make_shared<CSendFileSource>(fd);
}

}  // namespace

CDownloadStream CDownloadStream::Flattened(SFileRef& file) {
    const SFlattenState* state = UFileSys::FlattenStateOf(file);
    if (!state) RaiseAt(kErrGeneral, kErrBadState, __FILE__, __LINE__);
    CDownloadStream s;
    s.file_ = &file;
    s.source_ = SourceOf(file);
    s.dataLength_ = state->dataLength;
    s.prefixSize_ = UFileSys::FlattenedSize(file) - uint64_t{state->dataLength};
    s.dataOffset_ = state->resumeOffset;
    return s;
}

CDownloadStream CDownloadStream::Raw(SFileRef& file) {
    CDownloadStream s;
    s.file_ = &file;
    s.source_ = SourceOf(file);
    // The prefix size and data offset stay 0, so the whole stream is one file range.
    s.dataLength_ = UFileSys::Size64(file);
    return s;
}

void CDownloadStream::QueueNext(CTransferChannel& channel, uint64_t count) {
    count = std::min(count, Total() - queued_);
    if (count == 0) return;
    uint64_t prefixPart = queued_ < prefixSize_ ? std::min(count, prefixSize_ - queued_) : 0;
    uint64_t dataPart = count - prefixPart;
    // With a prefix of 150, data at 1000 and 100 queued, a count of 200 gives 50 prefix bytes and
    // 150 data bytes from 1000. A chunk that ends inside the prefix makes this value meaningless,
    // but it is then unused.
    uint64_t dataStart = dataOffset_ + (queued_ + prefixPart - prefixSize_);
    if (dataPart > 0) {
        // The file must still hold every byte of the range: a transfer announced its size.
        struct stat st {};
        // Checked before the prefix is sent, so a short file fails with nothing of the chunk
        // queued.
        if (fstat(source_->Fd(), &st) != 0) RAISE_SYSTEM();
        if (static_cast<uint64_t>(st.st_size) < dataStart + dataPart)
            RaiseAt(kErrGeneral, kErrDamaged, __FILE__, __LINE__);
    }
    if (prefixPart > 0) {
        // Sections before the data fork come from the flatten state; they never read the file.
        std::vector<uint8_t> bytes(prefixPart);
        size_t n = UFileSys::ReadFlattened(*file_, bytes.data(), bytes.size());
        if (n != bytes.size()) RaiseAt(kErrGeneral, kErrDamaged, __FILE__, __LINE__);
        channel.Send(std::move(bytes));
    }
    if (dataPart > 0) channel.SendFile(source_, dataStart, dataPart);
    queued_ += count;
}
