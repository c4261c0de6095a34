// The flattened (transfer) form of a file: producing it from a file that is sent, and
// rebuilding a file from one that is received. docs/flattened-file.md describes the bytes;
// files/UFlattenedFormat.h holds their sizes, offsets and magics.
//
// The stream engines here know nothing of the disk: the flatten engine pulls DATA bytes through
// a read function and the unflatten engine pushes them through a write function. The UFileSys
// operations at the end of this header attach the engines' states to an SFileRef and feed them
// from its open file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "files/UFileSys.h"
#include "files/UFlattenedFormat.h"
#include "support/SError.h"

// Reads at most `count` bytes of the file at `offset` into `dest` and returns how many it read:
// 0 only at the end of the file. Throws SError on a failure.
using FlattenReadFn = std::function<size_t(uint64_t offset, void* dest, size_t count)>;

// Writes all `count` bytes at `offset` of the file, or throws SError.
using UnflattenWriteFn = std::function<void(uint64_t offset, const uint8_t* data, size_t count)>;

// Sections of the stream being produced, in the order they go out.
enum : uint8_t {
    kFlattenHeader = 0,
    kFlattenInfoForkHeader = 1,
    kFlattenInfoData = 2,
    kFlattenDataForkHeader = 3,
    kFlattenData = 4,
    kFlattenDone = 5,
};

// Sections of the stream being consumed.
enum : uint8_t {
    kUnflattenCollectHeader = 0,
    kUnflattenCheckHeader = 1,
    kUnflattenCollectForkHeader = 2,
    kUnflattenCheckForkHeader = 3,
    kUnflattenForkData = 4,
    kUnflattenBetweenForks = 5,
};

// What is kept while a file is sent in flattened form. The header records are built in full
// when the send is prepared; the stream is then cut from them and from the file.
struct SFlattenState {
    uint8_t section = kFlattenHeader;
    uint32_t produced = 0;      // bytes already produced of the current section
    uint32_t resumeOffset = 0;  // where the DATA fork starts in the file
    std::array<uint8_t, UFlattenedFormat::kHeaderSize> header{};
    std::array<uint8_t, UFlattenedFormat::kForkHeaderSize> dataForkHeader{};
    std::array<uint8_t, UFlattenedFormat::kForkHeaderSize> infoForkHeader{};
    std::array<uint8_t, UFlattenedFormat::kInfoMaxWritten> info{};
    uint32_t infoSize = 0;    // bytes of `info` in use: 74 + name length
    uint32_t dataLength = 0;  // the DATA fork's length, as its header says
    uint64_t delivered = 0;   // stream bytes handed out by calls that succeeded
    bool failed = false;      // a call failed; every later call throws `error` again
    SError error;
};

// What is kept while an incoming flattened stream is written into a file.
struct SUnflattenState {
    uint8_t section = kUnflattenCollectHeader;
    uint32_t consumed = 0;    // bytes already consumed of the current section
    uint64_t baseOffset = 0;  // where DATA fork byte 0 goes in the file
    uint32_t infoKept = 0;    // bytes of the INFO fork kept in `info`
    std::array<uint8_t, UFlattenedFormat::kHeaderSize> header{};
    std::array<uint8_t, UFlattenedFormat::kForkHeaderSize> forkHeader{};
    std::array<uint8_t, UFlattenedFormat::kInfoKeptMax> info{};
    uint32_t forkType = 0;  // of the fork being consumed, from `forkHeader`
    uint32_t forkLength = 0;
    bool failed = false;  // the stream was refused or a write failed; later calls rethrow
    SError error;
};

// Resume data as the receiving side sent it, reduced to what the server uses.
struct SResumeRequest {
    bool hasDataEntry = false;
    uint32_t dataHeld = 0;  // bytes of the DATA fork the receiver already holds
};

namespace UFlattenedFile {

// Reads resume data (hostile bytes from a client). Throws kErrMissing for fewer than 42 bytes,
// UFlattenedFormat::kErrWrongFormat for a wrong magic, UFlattenedFormat::kErrWrongVersion for a
// version other than 1. Entries are read while a whole one remains, up to the count; the first DATA
// entry is the one used, other types are ignored.
SResumeRequest ParseResumeData(std::span<const uint8_t> bytes);

// The 58 bytes of resume data saying that `held` bytes of the DATA fork are already here.
std::array<uint8_t, UFlattenedFormat::kResumeDataSize> MakeResumeData(uint32_t held);

// Builds the state for sending a file of `fileSize` bytes whose wire name (Mac OS Roman, cut to
// 63 bytes here) and codes are given, from the start of its DATA fork or, with `resume`, from the
// held count of its DATA entry (an offset at or past the end gives an empty DATA fork).
// Throws kErrNotSupported when the file or the stream would not fit the 32-bit sizes of a transfer.
void Prepare(SFlattenState& state, std::string_view wireName, uint32_t type, uint32_t creator,
             uint64_t fileSize, const SResumeRequest* resume = nullptr);

// Total bytes of the stream: headers, INFO data and the DATA bytes still to send.
uint32_t StreamSize(const SFlattenState& state);

// The next bytes of the stream, crossing sections as needed: exactly `count` unless the stream
// ends first. DATA bytes come from `read` at resumeOffset + produced.
// When the file ends before the DATA fork's recorded length (it shrank on disk during the send)
// this throws kErrDamaged instead of returning a short count, and so does every later call: the
// stream cannot be completed, so the caller must end the transfer (closing the connection, so that
// the receiver does not wait for bytes that will never come) and not send the bytes of the failed
// call. `delivered` counts only bytes of calls that returned.
size_t Produce(SFlattenState& state, void* dest, size_t count, const FlattenReadFn& read);

// A fresh unflatten state whose DATA fork goes to the file from `baseOffset` on.
void PrepareUnflatten(SUnflattenState& state, uint64_t baseOffset);

// Consumes the next `length` bytes of an incoming stream (hostile, in pieces of any size),
// writing DATA fork bytes through `write` at baseOffset + bytes consumed of that fork, keeping
// the first 592 bytes of an INFO fork and dropping every other fork. Throws
// UFlattenedFormat::kErrWrongFormat for a wrong magic or a compressed fork,
// UFlattenedFormat::kErrWrongVersion for a version other than 1, kErrNotSupported for a DATA fork
// that would take the file to 4 GiB or more, and what `write` throws; after a throw every later
// call with bytes throws the same error. A call with length 0 does nothing.
void Consume(SUnflattenState& state, const uint8_t* bytes, size_t length,
             const UnflattenWriteFn& write);

}  // namespace UFlattenedFile

// The operations on a reference. A reference carries at most one of the two states; it lives
// until Close (UFileSys::Close, or the reference's destruction), which also closes the file.
namespace UFileSys {

// Prepares the whole file for sending: builds the flatten state from the file's name (its first
// 63 wire bytes) and the codes its name gives, and opens the file for reading, others may read.
// Throws kErrBadState when the reference is open, the system error when the file cannot be opened,
// kErrNotSupported for a file of 4 GiB or more; on a throw the reference is left closed.
void BeginFlatten(SFileRef& ref);

// As BeginFlatten, then applies resume data that came from the receiver: kErrMissing for fewer than
// 42 bytes, UFlattenedFormat::kErrWrongFormat for a wrong magic, UFlattenedFormat::kErrWrongVersion
// for a version other than 1 (the reference is then closed).
void ResumeFlatten(SFileRef& ref, std::span<const uint8_t> resumeData);

// Total bytes the stream delivers. Throws kErrBadState without a flatten state.
uint32_t FlattenedSize(const SFileRef& ref);

// The next bytes of the stream into `buffer`: exactly `count` unless the stream ends first.
// Throws kErrBadState without a flatten state, the system error when the file cannot be read, and
// kErrDamaged when the file turned out shorter than when the send was prepared; after a throw the
// transfer must be ended (see UFlattenedFile::Produce): the bytes of that call are not part of the
// stream.
size_t ReadFlattened(SFileRef& ref, void* buffer, size_t count);

// Opens an existing (just created) partial file for reading and writing, others may read, and
// attaches a fresh unflatten state whose DATA fork starts at offset 0. Throws kErrBadState when the
// reference is open and the system error when the file cannot be opened.
void OpenForUnflatten(SFileRef& ref);

// Opens an existing partial file as OpenForUnflatten, with the DATA fork continuing at the
// file's current size, and returns the resume data saying so. A partial file of 4 GiB or more
// throws kErrNotSupported (the reference is then closed).
std::array<uint8_t, UFlattenedFormat::kResumeDataSize> OpenForResume(SFileRef& ref);

// Consumes the next bytes of an incoming stream (see UFlattenedFile::Consume), writing DATA
// fork bytes into the file. Throws kErrBadState without an unflatten state. Length 0 does nothing.
void ProcessUnflatten(SFileRef& ref, const void* bytes, size_t length);

// The attached states, or none (for the transfer code's bookkeeping and for tests).
const SFlattenState* FlattenStateOf(const SFileRef& ref);
const SUnflattenState* UnflattenStateOf(const SFileRef& ref);

}  // namespace UFileSys
