/*
 * Turns an open file into one flat byte stream for sending, and writes such a stream back into a
 * file as its pieces arrive. Each direction is a state machine whose section number and byte
 * counter outlive a call, so a piece may begin or end at any byte. The inner functions work on a
 * state and a callback; the UFileSys functions at the end attach that state to an SFileRef and
 * supply ReadAt or WriteAt as the callback. Opening for either direction must come before the
 * transfer calls, and Close frees the state. An SError during transfer is stored and thrown again
 * by later calls.
 */
#include "files/UFlattenedFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "files/UFolderListing.h"
#include "support/UByteStream.h"

namespace F = UFlattenedFormat;

namespace {

// A macro, so that __FILE__ and __LINE__ name the place that raises the error.
#define RAISE_HERE(type, id) RaiseAt(type, id, __FILE__, __LINE__)

// Writes a fork header: type, compression none, reserved zero, length.
void FillForkHeader(std::array<uint8_t, F::kForkHeaderSize>& out, uint32_t type, uint32_t length) {
    out.fill(0);
    StoreU32(out.data() + F::kForkTypeOffset, type);
    StoreU32(out.data() + F::kForkCompressionOffset, F::kCompressionNone);
    StoreU32(out.data() + F::kForkLengthOffset, length);
}

// Summed in 64 bits so that Prepare can compare the true total with the limit before StreamSize
// narrows it. On a resumed send, dataLength covers just the part still to go.
uint64_t StreamSize64(const SFlattenState& s) {
    return F::kHeaderSize + F::kForkHeaderSize + uint64_t{s.infoSize} + F::kForkHeaderSize +
           s.dataLength;
}

// Copies as much of `section` as fits from where the previous call stopped.
size_t CopySection(SFlattenState& s, std::span<const uint8_t> section, uint8_t* out, size_t room) {
    // The position within the section is s.produced, which must not exceed the section's size.
    // With a 24-byte section and 10 bytes of room per call, three calls copy 10, 10 and 4 bytes,
    // and the third moves on to the next section.
    size_t n = std::min<size_t>(section.size() - s.produced, room);
    std::memcpy(out, section.data() + s.produced, n);
    s.produced += static_cast<uint32_t>(n);
    if (s.produced == section.size()) {
        // Relies on the section constants being consecutive and in stream order. The counter
        // restarts at 0 because the next section measures its own position with it.
        ++s.section;
        s.produced = 0;
    }
    return n;
}

}  // namespace

namespace UFlattenedFile {

// Reads what the receiver already holds. Data too short for its fixed part, or with the wrong
// magic or version, throws; a list of entries that is cut short is accepted as far as it goes.
SResumeRequest ParseResumeData(std::span<const uint8_t> bytes) {
    if (bytes.size() < F::kResumeEntriesOffset) RAISE_HERE(kErrGeneral, kErrMissing);
    SByteReader in(bytes);
    uint32_t magic = in.U32();
    uint16_t version = in.U16();
    in.Skip(F::kResumeReservedSize);
    uint16_t count = in.U16();
    if (!in.Ok()) RAISE_HERE(kErrGeneral, kErrMissing);
    if (magic != F::kResumeMagic) RAISE_HERE(kErrGeneral, F::kErrWrongFormat);
    if (version != F::kResumeVersion) RAISE_HERE(kErrGeneral, F::kErrWrongVersion);

    SResumeRequest result;
    // Bounded by the bytes present as well as by the count, so a count of 5 with two whole entries
    // behind it reads two.
    for (uint32_t i = 0; i < count && in.Remaining() >= F::kResumeEntrySize; ++i) {
        uint32_t type = in.U32();
        uint32_t held = in.U32();
        in.Skip(8);
        // The first data entry wins; later ones and entries of other types are passed over.
        if (type == F::kForkData && !result.hasDataEntry) {
            result.hasDataEntry = true;
            result.dataHeld = held;
        }
    }
    return result;
}

// Builds the record that ParseResumeData reads, with one data entry saying that `held` bytes are
// already there. Whatever is not stored here stays zero.
std::array<uint8_t, F::kResumeDataSize> MakeResumeData(uint32_t held) {
    std::array<uint8_t, F::kResumeDataSize> out{};
    StoreU32(out.data() + F::kResumeMagicOffset, F::kResumeMagic);
    StoreU16(out.data() + F::kResumeVersionOffset, F::kResumeVersion);
    StoreU16(out.data() + F::kResumeForkCountOffset, F::kResumeForkCountWritten);
    StoreU32(out.data() + F::kResumeEntriesOffset, F::kForkData);
    StoreU32(out.data() + F::kResumeEntriesOffset + 4, held);
    return out;
}

// Fixes the whole layout before the first byte goes out: headers and info are built in memory,
// while the file's data is read later by Produce. The info fork is as long as its fixed part plus
// the name, cut to kInfoNameMax bytes.
void Prepare(SFlattenState& s, std::string_view wireName, uint32_t type, uint32_t creator,
             uint64_t fileSize, const SResumeRequest* resume) {
    // Clears the counters and any stored failure, so a state can be prepared again.
    s = SFlattenState{};
    // Must come before the size is narrowed to 32 bits below, or a huge file would pass as a small
    // one.
    if (fileSize > F::kTransferLimit) RAISE_HERE(kErrFileSystem, kErrNotSupported);

    StoreU32(s.header.data() + F::kHeaderMagicOffset, F::kMagic);
    StoreU16(s.header.data() + F::kHeaderVersionOffset, F::kVersion);
    StoreU16(s.header.data() + F::kHeaderForkCountOffset, F::kForkCountWritten);

    size_t nameLength = std::min(wireName.size(), F::kInfoNameMax);
    uint8_t* info = s.info.data();
    StoreU32(info + F::kInfoPlatformOffset, F::kPlatformWritten);
    StoreU32(info + F::kInfoTypeOffset, type);
    StoreU32(info + F::kInfoCreatorOffset, creator);
    // Flags, platform flags, reserved bytes, both dates and the script stay zero.
    StoreU16(info + F::kInfoNameLengthOffset, static_cast<uint16_t>(nameLength));
    std::memcpy(info + F::kInfoNameOffset, wireName.data(), nameLength);
    // The comment length after the name stays zero: no comment follows.
    s.infoSize = static_cast<uint32_t>(F::kInfoFixedSize + nameLength);
    FillForkHeader(s.infoForkHeader, F::kForkInfo, s.infoSize);

    uint32_t size = static_cast<uint32_t>(fileSize);
    if (resume && resume->hasDataEntry) s.resumeOffset = resume->dataHeld;
    // For a file of 1000 bytes, a receiver holding 400 gets 600 bytes starting at offset 400. One
    // claiming 1200 gets a data fork of length 0, where a plain subtraction would wrap round.
    s.dataLength = s.resumeOffset < size ? size - s.resumeOffset : 0;
    FillForkHeader(s.dataForkHeader, F::kForkData, s.dataLength);

    // A second check, because headers and info add to the data: a file just under the limit can
    // still give a stream over it.
    if (StreamSize64(s) > F::kTransferLimit) RAISE_HERE(kErrFileSystem, kErrNotSupported);
}

uint32_t StreamSize(const SFlattenState& s) { return static_cast<uint32_t>(StreamSize64(s)); }

// Fills `dest` with the next bytes of the stream, crossing sections as needed, and returns fewer
// than `count` once the stream ends. A finished stream gives 0.
size_t Produce(SFlattenState& s, void* dest, size_t count, const FlattenReadFn& read) {
    if (s.failed) throw s.error;
    auto* out = static_cast<uint8_t*>(dest);
    size_t filled = 0;
    try {
        while (filled < count && s.section != kFlattenDone) {
            uint8_t* at = out + filled;
            size_t room = count - filled;
            switch (s.section) {
                case kFlattenHeader:
                    filled += CopySection(s, s.header, at, room);
                    break;
                case kFlattenInfoForkHeader:
                    filled += CopySection(s, s.infoForkHeader, at, room);
                    break;
                case kFlattenInfoData:
                    // Sends infoSize bytes, which end with the name, and not the whole array.
                    filled += CopySection(s, {s.info.data(), s.infoSize}, at, room);
                    break;
                case kFlattenDataForkHeader:
                    filled += CopySection(s, s.dataForkHeader, at, room);
                    break;
                case kFlattenData: {
                    size_t want = std::min<size_t>(s.dataLength - s.produced, room);
                    if (want > 0) {
                        // The reader may return less than was asked; the loop then asks again for
                        // the rest. Offsets count from the resume point: with resumeOffset 400 and
                        // 100 bytes produced, the read starts at 500.
                        size_t got = read(uint64_t{s.resumeOffset} + s.produced, at, want);
                        // The file is shorter than when the send was prepared: the stream
                        // can never reach the length already announced.
                        if (got == 0) RAISE_HERE(kErrGeneral, kErrDamaged);
                        // Keeps the counters within the buffer and the announced length even if
                        // the reader reports more than it was asked for.
                        got = std::min(got, want);
                        s.produced += static_cast<uint32_t>(got);
                        filled += got;
                    }
                    // A data length of 0 comes straight here, so an empty or fully held file ends
                    // without calling the reader.
                    if (s.produced == s.dataLength) {
                        s.section = kFlattenDone;
                        s.produced = 0;
                    }
                    break;
                }
                default:
                    s.section = kFlattenDone;
                    break;
            }
        }
    } catch (const SError& e) {
        // Earlier passes of this call may have moved the counters although the caller gets no
        // count of those bytes. Storing the error stops a later call from going on with a gap in
        // the stream.
        s.failed = true;
        s.error = e;
        throw;
    }
    s.delivered += filled;
    return filled;
}

// Data bytes will be written from baseOffset on: 0 for a fresh upload, the present file size for a
// resumed one.
void PrepareUnflatten(SUnflattenState& s, uint64_t baseOffset) {
    s = SUnflattenState{};
    s.baseOffset = baseOffset;
}

namespace {

// Moves bytes from `in` into `record` until it holds all its bytes; true when it does.
template <size_t N>
bool Collect(SUnflattenState& s, SByteReader& in, std::array<uint8_t, N>& record) {
    // s.consumed says how much of the record is filled, and the caller resets it once the record
    // is whole. With a 24-byte record, pieces of 10 and 20 bytes give 10 and then 14, leaving 6 in
    // the reader for the next step.
    size_t have = s.consumed;
    if (have >= N) return true;
    std::span<const uint8_t> piece = in.Bytes(std::min(N - have, in.Remaining()));
    // An empty piece may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!piece.empty()) std::memcpy(record.data() + have, piece.data(), piece.size());
    s.consumed = static_cast<uint32_t>(have + piece.size());
    return s.consumed == N;
}

void CheckHeader(const SUnflattenState& s) {
    SByteReader in(s.header.data(), s.header.size());
    uint32_t magic = in.U32();
    uint16_t version = in.U16();
    // The reserved bytes and the fork count are not used.
    if (magic != F::kMagic) RAISE_HERE(kErrGeneral, F::kErrWrongFormat);
    if (version != F::kVersion) RAISE_HERE(kErrGeneral, F::kErrWrongVersion);
}

// Stores type and length in the state, since the fork's content may arrive over many calls.
// Compression is refused for every fork type, even those whose content would be dropped. The size
// check adds in 64 bits, because baseOffset is 64-bit, so the sum cannot wrap round.
void CheckForkHeader(SUnflattenState& s) {
    SByteReader in(s.forkHeader.data(), s.forkHeader.size());
    s.forkType = in.U32();
    uint32_t compression = in.U32();
    in.Skip(4);
    s.forkLength = in.U32();
    if (compression != F::kCompressionNone) RAISE_HERE(kErrGeneral, F::kErrWrongFormat);
    // Sizes are 32-bit: a file may not grow to 4 GiB or more through an upload.
    if (s.forkType == F::kForkData && s.baseOffset + s.forkLength > F::kTransferLimit)
        RAISE_HERE(kErrFileSystem, kErrNotSupported);
}

// Takes what this piece holds of the current fork and no more, so the next fork's header stays in
// the reader. Data goes to the writer, the start of an info fork is kept in memory, and forks of
// other types are counted and dropped.
void ConsumeForkData(SUnflattenState& s, SByteReader& in, const UnflattenWriteFn& write) {
    size_t n = std::min<size_t>(s.forkLength - s.consumed, in.Remaining());
    std::span<const uint8_t> piece = in.Bytes(n);
    if (s.forkType == F::kForkData) {
        // With baseOffset 400 and 100 bytes consumed, the piece is written at 500. The counter
        // moves after the write, so it does not count bytes whose write threw.
        if (n > 0) write(s.baseOffset + s.consumed, piece.data(), n);
    } else if (s.forkType == F::kForkInfo && s.consumed < F::kInfoKeptMax) {
        // Keeps the first kInfoKeptMax bytes; a longer info fork is still read to its end, so that
        // the stream stays in step.
        size_t keep = std::min<size_t>(F::kInfoKeptMax - s.consumed, n);
        if (keep > 0) std::memcpy(s.info.data() + s.consumed, piece.data(), keep);
        s.infoKept = static_cast<uint32_t>(s.consumed + keep);
    }
    s.consumed += static_cast<uint32_t>(n);
}

}  // namespace

// Feeds one piece through the machine and returns when it needs more bytes. The two check steps
// take no input, so a bad header is reported by the same call that completes it.
void Consume(SUnflattenState& s, const uint8_t* bytes, size_t length,
             const UnflattenWriteFn& write) {
    // Comes before the failure test, so an empty piece is quiet even after an error.
    if (length == 0) return;
    if (s.failed) throw s.error;
    SByteReader in(bytes, length);
    try {
        for (;;) {
            switch (s.section) {
                case kUnflattenCollectHeader:
                    if (!Collect(s, in, s.header)) return;
                    s.section = kUnflattenCheckHeader;
                    // The counter is shared by records and fork content, so it must be 0 before
                    // the next one starts.
                    s.consumed = 0;
                    break;
                case kUnflattenCheckHeader:
                    CheckHeader(s);
                    s.section = kUnflattenCollectForkHeader;
                    break;
                case kUnflattenCollectForkHeader:
                    if (!Collect(s, in, s.forkHeader)) return;
                    s.section = kUnflattenCheckForkHeader;
                    s.consumed = 0;
                    break;
                case kUnflattenCheckForkHeader:
                    CheckForkHeader(s);
                    // A later info fork replaces what was kept of an earlier one.
                    if (s.forkType == F::kForkInfo) s.infoKept = 0;
                    s.section = kUnflattenForkData;
                    break;
                case kUnflattenForkData:
                    ConsumeForkData(s, in, write);
                    // A fork of length 0 passes this test at once and goes on to the next fork.
                    if (s.consumed < s.forkLength) return;  // the piece is used up
                    s.section = kUnflattenBetweenForks;
                    s.consumed = 0;
                    break;
                case kUnflattenBetweenForks:
                default:
                    // The stream has no end mark here and the header's fork count is not used:
                    // input may simply stop between forks, and any further byte starts another
                    // fork header.
                    if (in.AtEnd()) return;
                    s.section = kUnflattenCollectForkHeader;
                    break;
            }
        }
    } catch (const SError& e) {
        // Covers errors thrown by the writer as well as bad headers. Later pieces then fail with
        // the same error and are not read from the wrong place in the stream.
        s.failed = true;
        s.error = e;
        throw;
    }
}

}  // namespace UFlattenedFile

// ---- The states on a reference --------------------------------------------------------------

namespace {

class CFlattenAttachment final : public CFileState {
public:
    SFlattenState state;
};

class CUnflattenAttachment final : public CFileState {
public:
    SUnflattenState state;
};

// A reference with no state attached gives a null cast, so calling the transfer functions before
// the file was begun throws kErrBadState.
SFlattenState& FlattenState(const SFileRef& ref) {
    auto* a = dynamic_cast<CFlattenAttachment*>(ref.flatten.get());
    if (!a) RAISE_HERE(kErrGeneral, kErrBadState);
    return a->state;
}

SUnflattenState& UnflattenState(const SFileRef& ref) {
    auto* a = dynamic_cast<CUnflattenAttachment*>(ref.unflatten.get());
    if (!a) RAISE_HERE(kErrGeneral, kErrBadState);
    return a->state;
}

// Looks at the states as well as the descriptor, so that starting one transfer cannot replace the
// state of another.
void RequireClosed(const SFileRef& ref) {
    if (ref.IsOpen() || ref.flatten || ref.unflatten) RAISE_HERE(kErrGeneral, kErrBadState);
}

// Opens the file to be sent and builds its state; the reference is closed again on any throw.
void StartFlatten(SFileRef& ref, std::span<const uint8_t>* resumeData) {
    RequireClosed(ref);
    // Codes and name are fetched before the open, so a throw from either leaves nothing to close.
    UFileSys::STypeAndCreator codes = UFileSys::TypeAndCreatorOf(ref);
    std::string name = UFileSys::Name(ref);
    UFileSys::Open(ref, UFileSys::kAccessRead | UFileSys::kShareRead);
    try {
        // The stream reads the file from front to back.
        ::posix_fadvise(ref.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        SResumeRequest resume;
        // Parsed inside the try block: malformed resume data closes the file again before the
        // error reaches the caller.
        if (resumeData) resume = UFlattenedFile::ParseResumeData(*resumeData);
        auto attachment = std::make_unique<CFlattenAttachment>();
        UFlattenedFile::Prepare(attachment->state, name, codes.type, codes.creator,
                                UFileSys::Size64(ref), resumeData ? &resume : nullptr);
        // Attached last, so the reference carries a state only when Prepare has succeeded.
        ref.flatten = std::move(attachment);
    } catch (...) {
        UFileSys::Close(ref);
        throw;
    }
}

// Opens an existing file for writing and returns the offset where its data will start. On a throw
// after the open, the reference is closed again.
uint64_t StartUnflatten(SFileRef& ref, bool resume) {
    RequireClosed(ref);
    UFileSys::Open(ref, UFileSys::kAccessReadWrite | UFileSys::kShareRead);
    try {
        uint64_t base = resume ? UFileSys::Size64(ref) : 0;
        // Also lets OpenForResume narrow the returned offset to 32 bits.
        if (base > F::kTransferLimit) RAISE_HERE(kErrFileSystem, kErrNotSupported);
        auto attachment = std::make_unique<CUnflattenAttachment>();
        UFlattenedFile::PrepareUnflatten(attachment->state, base);
        ref.unflatten = std::move(attachment);
        return base;
    } catch (...) {
        UFileSys::Close(ref);
        throw;
    }
}

}  // namespace

namespace UFileSys {

void BeginFlatten(SFileRef& ref) { StartFlatten(ref, nullptr); }

void ResumeFlatten(SFileRef& ref, std::span<const uint8_t> resumeData) {
    StartFlatten(ref, &resumeData);
}

// Computed from the lengths fixed at the start, so the answer stays the same while the file is
// being sent.
uint32_t FlattenedSize(const SFileRef& ref) {
    return UFlattenedFile::StreamSize(FlattenState(ref));
}

// ReadAt comes up short only at the end of the file, so a 0 from it tells Produce that the file
// has shrunk.
size_t ReadFlattened(SFileRef& ref, void* buffer, size_t count) {
    SFlattenState& state = FlattenState(ref);
    return UFlattenedFile::Produce(
        state, buffer, count,
        [&ref](uint64_t offset, void* dest, size_t n) { return ReadAt(ref, offset, dest, n); });
}

void OpenForUnflatten(SFileRef& ref) { StartUnflatten(ref, false); }

// The returned record is for the sender. If 400 bytes are on disk, it says 400, and the data that
// then arrives is written from 400 on, so both ends must use the same number.
std::array<uint8_t, F::kResumeDataSize> OpenForResume(SFileRef& ref) {
    uint64_t held = StartUnflatten(ref, true);
    return UFlattenedFile::MakeResumeData(static_cast<uint32_t>(held));
}

void ProcessUnflatten(SFileRef& ref, const void* bytes, size_t length) {
    // An empty piece returns before the state is looked up, so it is accepted even when no upload
    // has been started.
    if (length == 0) return;
    SUnflattenState& state = UnflattenState(ref);
    UFlattenedFile::Consume(state, static_cast<const uint8_t*>(bytes), length,
                            [&ref](uint64_t offset, const uint8_t* data, size_t n) {
                                // WriteAt throws the system error; a short count without one
                                // means the disk took no more.
                                if (WriteAt(ref, offset, data, n) != n)
                                    RAISE_HERE(kErrFileSystem, kErrDiskFull);
                            });
}

// Gives null where FlattenState would throw, for callers that just want to look. The state belongs
// to the reference, so the pointer is good until the reference is closed or destroyed.
const SFlattenState* FlattenStateOf(const SFileRef& ref) {
    auto* a = dynamic_cast<const CFlattenAttachment*>(ref.flatten.get());
    return a ? &a->state : nullptr;
}

const SUnflattenState* UnflattenStateOf(const SFileRef& ref) {
    auto* a = dynamic_cast<const CUnflattenAttachment*>(ref.unflatten.get());
    return a ? &a->state : nullptr;
}

}  // namespace UFileSys
