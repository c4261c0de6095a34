// The flattened stream: the engines on memory (the exact bytes produced, resume data, streams
// cut into pieces, refused headers, a file that shrinks while it is sent), then the operations
// on real files through SFileRef.
#include "files/UFlattenedFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TempFolder.h"
#include "support/UByteStream.h"

namespace F = UFlattenedFormat;
using namespace UFlattenedFile;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a closing zero, so Of("tail") is exactly four bytes and the fork
// lengths built from it are exact.
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A file held in memory, readable as a flatten source and writable as an unflatten sink.
struct SMemoryFile {
    Bytes bytes;
    std::vector<uint64_t> writeOffsets;

    // The function keeps a pointer to this object, so the object must outlive it. It looks at
    // `bytes` at call time, which is how the shrinking test changes the file between two calls of
    // Produce.
    FlattenReadFn Reader() {
        return [this](uint64_t offset, void* dest, size_t count) -> size_t {
            // Reading at or past the end gives 0, and a read that crosses the end gives a short
            // count. This test also keeps the subtraction on the next line from wrapping.
            if (offset >= bytes.size()) return 0;
            size_t n = std::min<size_t>(count, bytes.size() - offset);
            std::memcpy(dest, bytes.data() + offset, n);
            return n;
        };
    }
    UnflattenWriteFn Writer() {
        return [this](uint64_t offset, const uint8_t* data, size_t count) {
            writeOffsets.push_back(offset);
            // Grows the file to reach the end of the write and never shortens it. A gap left
            // before `offset` would be filled with zeros, so a misplaced write shows up when the
            // contents are compared.
            if (bytes.size() < offset + count) bytes.resize(offset + count);
            std::memcpy(bytes.data() + offset, data, count);
        };
    }
};

// The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is 0
// + 1 = 1. Data shifted by a whole 256-byte block therefore doesn't compare equal. The pattern
// repeats only after 65536 bytes.
Bytes PatternOf(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    return b;
}

// The whole stream, taken in pieces of `piece` bytes.
Bytes Drain(SFlattenState& s, SMemoryFile& file, size_t piece) {
    Bytes out;
    Bytes buf(piece);
    for (;;) {
        size_t n = Produce(s, buf.data(), buf.size(), file.Reader());
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        // A short piece marks the end. When the length is a multiple of the piece, as with 138
        // bytes taken 138 at a time, one more call is needed and returns 0.
        if (n < piece) break;
    }
    return out;
}

// Each call gets the next `piece` bytes and the last one whatever is left, so headers and fork
// data are split wherever the piece size happens to fall. `piece` must not be 0, or the loop never
// advances. An error from Consume leaves the loop at once.
void Feed(SUnflattenState& s, SMemoryFile& file, const Bytes& stream, size_t piece) {
    for (size_t at = 0; at < stream.size(); at += piece)
        Consume(s, stream.data() + at, std::min(piece, stream.size() - at), file.Writer());
}

// Writes a 16-byte fork header (type, compression, a zero word, length) and then the data. The
// array parameter accepts just a four-letter literal with its closing zero. The length always
// matches the data, so a test that needs a header promising more than it delivers has to build it
// by hand.
void AppendFork(Bytes& out, const char (&type)[5], const Bytes& data, uint32_t compression = 0) {
    SByteWriter w;
    w.U32(F::FourCC(type));
    w.U32(compression);
    w.U32(0);
    w.U32(static_cast<uint32_t>(data.size()));
    w.Bytes(data.data(), data.size());
    out.insert(out.end(), w.Buffer().begin(), w.Buffer().end());
}

// 4 + 2 + 16 + 2 = 24 bytes. The parameters let a test spoil the version or the magic while the
// rest stays valid.
Bytes StreamHeader(uint16_t version = 1, const char (&magic)[5] = "FILP") {
    SByteWriter w;
    w.U32(F::FourCC(magic));
    w.U16(version);
    w.Zeros(16);
    w.U16(3);  // the count is not relied on
    return w.Take();
}

// Only SError is caught; another exception type escapes and fails the test by itself. A missing
// error is recorded without stopping the caller, so the checks after it still run.
void ExpectError(const std::function<void()>& call, int16_t type, int16_t id) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << type << "/" << id;
    } catch (const SError& e) {
        EXPECT_EQ(e.type, type);
        EXPECT_EQ(e.id, id);
    }
}

}  // namespace

TEST(FlattenStream, EmptyTextFileIs135BytesLaidOutByteForByte) {
    SFlattenState s;
    Prepare(s, "a.txt", F::FourCC("TEXT"), F::FourCC("ttxt"), 0);
    // 24 bytes of stream header, 16 of INFO fork header, 79 of INFO data and 16 of DATA fork
    // header.
    EXPECT_EQ(StreamSize(s), 135u);
    SMemoryFile file;
    Bytes got = Drain(s, file, 4096);

    SByteWriter w;
    w.Text("FILP");
    w.U16(1);
    w.Zeros(16);
    w.U16(2);
    w.Text("INFO");
    w.U32(0);
    w.U32(0);
    // 74 fixed bytes plus the 5 of the name: 12 for the three codes, 58 zeros, 2 for the name
    // length and 2 for the comment length.
    w.U32(79);
    w.Text("MWIN");
    w.Text("TEXT");
    w.Text("ttxt");
    w.Zeros(4 + 4 + 32 + 8 + 8 + 2);
    w.U16(5);
    w.Text("a.txt");
    w.U16(0);
    // An empty file still gets its DATA fork header, with length 0.
    w.Text("DATA");
    w.U32(0);
    w.U32(0);
    w.U32(0);
    EXPECT_EQ(got, w.Buffer());
    EXPECT_EQ(s.delivered, 135u);
    EXPECT_EQ(s.section, kFlattenDone);
    uint8_t more[4];
    // Asking again after the end is allowed and gives nothing, which Drain relies on when the last
    // piece was full.
    EXPECT_EQ(Produce(s, more, sizeof more, file.Reader()), 0u);
}

TEST(FlattenStream, LongNameIsCutTo63Bytes) {
    std::string name(80, 'n');
    // The digits make the start of the name differ from its end, so keeping the last 63 bytes
    // instead of the first would be noticed.
    name.replace(0, 10, "0123456789");
    SFlattenState s;
    Prepare(s, name, F::FourCC("BINA"), F::FourCC("dosa"), 0);
    // 130 is the size of everything but name and data: 24 + 16 + 74 + 16. The later size checks
    // build on the same number.
    EXPECT_EQ(StreamSize(s), 130u + 63u);
    SMemoryFile file;
    Bytes got = Drain(s, file, 1000);
    SByteReader r(got.data(), got.size());
    // Passes the stream header and the first three words of the INFO fork header, to stop at its
    // length word.
    r.Skip(24 + 12);
    EXPECT_EQ(r.U32(), 74u + 63u);  // INFO fork length
    // The 12 bytes of codes and the 58 zeros that stand before the name length.
    r.Skip(70);
    EXPECT_EQ(r.U16(), 63u);
    auto n = r.Bytes(63);
    EXPECT_EQ(std::string(n.begin(), n.end()), name.substr(0, 63));
    EXPECT_EQ(r.U16(), 0u);  // comment length
}

TEST(FlattenStream, AnyPieceSizeGivesTheSameStream) {
    SMemoryFile file{PatternOf(300000)};
    SFlattenState whole;
    Prepare(whole, "data.bin", 1, 2, file.bytes.size());
    Bytes expected = Drain(whole, file, 1 << 20);
    ASSERT_EQ(expected.size(), StreamSize(whole));
    ASSERT_EQ(expected.size(), 130u + 8 + 300000);
    // The DATA fork comes last, so the file's content is the tail of the stream.
    EXPECT_TRUE(std::equal(file.bytes.begin(), file.bytes.end(), expected.end() - 300000));

    // The sizes fall on and around the joints of this stream: 24 ends the stream header, 40 ends
    // the INFO fork header and 138 is where the data begins. 23 stops one byte short of the first
    // joint, and 1 splits every field.
    for (size_t piece : {1, 7, 23, 24, 40, 138, 4096, 262144}) {
        SFlattenState s;
        Prepare(s, "data.bin", 1, 2, file.bytes.size());
        EXPECT_EQ(Drain(s, file, piece), expected) << "piece " << piece;
        EXPECT_EQ(s.delivered, expected.size());
    }
}

TEST(FlattenStream, ResumeFrom1000Of5000SendsTheLast4000) {
    SMemoryFile file{PatternOf(5000)};
    auto rflt = MakeResumeData(1000);
    SResumeRequest resume = ParseResumeData(rflt);
    ASSERT_TRUE(resume.hasDataEntry);
    EXPECT_EQ(resume.dataHeld, 1000u);

    SFlattenState s;
    Prepare(s, "song.mp3", 1, 2, 5000, &resume);
    // Only the DATA fork gets shorter. The INFO fork goes out in full again, 74 bytes plus the 8
    // of the name.
    EXPECT_EQ(StreamSize(s), 24u + 16 + (74 + 8) + 16 + 4000);
    Bytes got = Drain(s, file, 777);
    ASSERT_EQ(got.size(), StreamSize(s));
    // 24 + 16 + 82 is where the DATA fork header starts, and its length word is 12 bytes in. It
    // has to give the bytes still to come, not the size of the file.
    EXPECT_EQ(LoadU32(got.data() + 24 + 16 + 82 + 12), 4000u);  // DATA fork length
    EXPECT_TRUE(std::equal(file.bytes.begin() + 1000, file.bytes.end(), got.end() - 4000));

    // Holding as much as there is, or more, leaves only the header and the INFO fork.
    for (uint32_t held : {5000u, 9999u}) {
        SResumeRequest all{true, held};
        SFlattenState e;
        Prepare(e, "song.mp3", 1, 2, 5000, &all);
        // 138 is 24 + 16 + 82 + 16, so the DATA fork header is still counted, with no data after
        // it. Holding 9999 of 5000 must give a length of 0 and not wrap below it.
        EXPECT_EQ(StreamSize(e), 130u + 8);
        EXPECT_EQ(Drain(e, file, 50).size(), 138u);
    }
}

TEST(ResumeData, TheServersRecordIs58BytesWithOneDataEntry) {
    // Four different bytes, so a wrong byte order in the held count can't go unnoticed.
    auto r = MakeResumeData(0x01020304);
    SByteWriter w;
    w.Text("RFLT");
    w.U16(1);
    w.Zeros(34);
    w.U16(2);
    w.Text("DATA");
    w.U32(0x01020304);
    w.Zeros(8);
    EXPECT_EQ(Bytes(r.begin(), r.end()), w.Buffer());
}

TEST(ResumeData, HostileRecords) {
    // Builds a record of a 42-byte head and 16 bytes for each entry. `count` is given apart from
    // the entries so that the two can disagree, and `cut` drops bytes from the end to leave the
    // last entry incomplete.
    auto record = [](const char(&magic)[5], uint16_t version, uint16_t count,
                     const std::vector<std::pair<std::string, uint32_t>>& entries, size_t cut = 0) {
        SByteWriter w;
        w.Text(std::string_view(magic, 4));
        w.U16(version);
        w.Zeros(34);
        w.U16(count);
        for (auto& [type, held] : entries) {
            w.Text(type);
            w.U32(held);
            w.Zeros(8);
        }
        Bytes b = w.Take();
        b.resize(b.size() - cut);
        return b;
    };
    struct SCase {
        const char* what;
        Bytes bytes;
        int16_t errorId;  // 0: parses
        bool hasData;
        uint32_t held;
    };
    // The head needs 42 bytes, so 41 is refused. After that the parser is lenient: it looks at no
    // more entries than the count says and no more than the bytes hold in full, and takes the
    // first DATA entry it finds. Finding none is not an error, and the caller then sees no entry
    // and 0 bytes held.
    const SCase cases[] = {
        {"41 bytes", Bytes(41, 0), kErrMissing, false, 0},
        {"empty", Bytes(), kErrMissing, false, 0},
        {"wrong magic", record("RFLX", 1, 1, {{"DATA", 5}}), F::kErrWrongFormat, false, 0},
        {"version 2", record("RFLT", 2, 1, {{"DATA", 5}}), F::kErrWrongVersion, false, 0},
        {"no entries", record("RFLT", 1, 0, {}), 0, false, 0},
        {"count 0 ignores entries", record("RFLT", 1, 0, {{"DATA", 5}}), 0, false, 0},
        {"count beyond entries", record("RFLT", 1, 9, {{"DATA", 5}}), 0, true, 5},
        {"other type first", record("RFLT", 1, 2, {{"MACR", 7}, {"DATA", 9}}), 0, true, 9},
        {"first DATA entry", record("RFLT", 1, 2, {{"DATA", 3}, {"DATA", 9}}), 0, true, 3},
        {"count stops early", record("RFLT", 1, 1, {{"INFO", 3}, {"DATA", 9}}), 0, false, 0},
        {"partial entry ignored", record("RFLT", 1, 1, {{"DATA", 9}}, 1), 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.errorId) {
            ExpectError([&] { ParseResumeData(c.bytes); }, kErrGeneral, c.errorId);
            continue;
        }
        SResumeRequest r = ParseResumeData(c.bytes);
        EXPECT_EQ(r.hasDataEntry, c.hasData);
        EXPECT_EQ(r.dataHeld, c.held);
    }
}

TEST(FlattenStream, FileThatShrankEndsTheStreamWithAnError) {
    SMemoryFile file{PatternOf(10000)};
    SFlattenState s;
    // With a one-letter name the data starts at byte 131, so the first 4096 bytes carry 3965 bytes
    // of the file. The next call would need the file up to 8061, and it now ends at 5000.
    Prepare(s, "x", 1, 2, file.bytes.size());
    Bytes buf(4096);
    ASSERT_EQ(Produce(s, buf.data(), buf.size(), file.Reader()), 4096u);
    file.bytes.resize(5000);  // changed on disk during the send
    ExpectError([&] { Produce(s, buf.data(), buf.size(), file.Reader()); }, kErrGeneral,
                kErrDamaged);
    EXPECT_EQ(s.delivered, 4096u);  // the failed call's bytes are not counted
    // It stays failed, even if the file grows back: the stream cannot be completed.
    file.bytes = PatternOf(10000);
    ExpectError([&] { Produce(s, buf.data(), buf.size(), file.Reader()); }, kErrGeneral,
                kErrDamaged);
    EXPECT_EQ(s.delivered, 4096u);
}

TEST(FlattenStream, SizesOf4GiBAreRefused) {
    SFlattenState s;
    // The size alone doesn't fit in 32 bits.
    ExpectError([&] { Prepare(s, "big", 1, 2, 0x100000000ull); }, kErrFileSystem, kErrNotSupported);
    // A file just below 4 GiB has a stream above it, unless a resume shortens it.
    ExpectError([&] { Prepare(s, "big", 1, 2, 0xFFFFFFFFull); }, kErrFileSystem, kErrNotSupported);
    SResumeRequest resume{true, 1000};
    // The same state is prepared again after two refusals, and the 1000 bytes held bring the
    // stream back under the limit.
    Prepare(s, "big", 1, 2, 0xFFFFFFFFull, &resume);
    // 133 is 130 plus the three letters of the name. The 32-bit sum wraps past zero on the way (to
    // 132) and back again on the subtraction, ending at the right value, 4294966428.
    EXPECT_EQ(StreamSize(s), 133u + 0xFFFFFFFFu - 1000u);
    // The largest file that can be sent whole under this name: its stream is exactly 0xFFFFFFFF
    // bytes, and one byte more would be refused.
    Prepare(s, "big", 1, 2, 0xFFFFFFFFull - 133);
    EXPECT_EQ(StreamSize(s), 0xFFFFFFFFu);
}

TEST(UnflattenStream, OneByteAtATimeGivesTheSameFileAsWhole) {
    SMemoryFile source{PatternOf(70000)};
    SFlattenState f;
    Prepare(f, "photo.jpg", 1, 2, source.bytes.size());
    Bytes stream = Drain(f, source, 65536);

    // 16 is the length of a fork header and 1 splits every field. 4097 is no multiple of the
    // header sizes, so its cuts land at shifting places in the data.
    for (size_t piece : {stream.size(), size_t{1}, size_t{3}, size_t{16}, size_t{4097}}) {
        SMemoryFile out;
        SUnflattenState u;
        PrepareUnflatten(u, 0);
        Feed(u, out, stream, piece);
        EXPECT_EQ(out.bytes, source.bytes) << "piece " << piece;
        // Nothing in the stream marks its end, so after the last fork the engine simply waits for
        // another fork header. This is the state of a complete transfer.
        EXPECT_EQ(u.section, kUnflattenBetweenForks);
        EXPECT_EQ(u.infoKept, 74u + 9);
        // The name starts 72 bytes into the INFO data, after 12 bytes of codes, 58 of zeros and
        // the 2-byte name length; nine letters bring it to 81.
        EXPECT_EQ(std::string(u.info.begin() + 72, u.info.begin() + 81), "photo.jpg");
    }
}

TEST(UnflattenStream, OnlyTheDataForkIsWrittenAndInfoKeepsItsFirst592Bytes) {
    // Longer than the 592 bytes that are kept. The other 408 still have to be counted and skipped,
    // or the engine would look for the next fork header inside them.
    Bytes info = PatternOf(1000);
    Bytes stream = StreamHeader();
    AppendFork(stream, "INFO", info);
    AppendFork(stream, "MACR", Of("resource fork bytes"));
    // A fork without data must lead straight to the next header. It also makes four forks under a
    // header that announces three.
    AppendFork(stream, "NONE", {});
    AppendFork(stream, "DATA", Of("hello world"));
    for (size_t piece : {stream.size(), size_t{1}, size_t{5}}) {
        SMemoryFile out;
        SUnflattenState u;
        PrepareUnflatten(u, 0);
        Feed(u, out, stream, piece);
        EXPECT_EQ(out.bytes, Of("hello world"));
        EXPECT_EQ(u.infoKept, 592u);
        EXPECT_TRUE(std::equal(u.info.begin(), u.info.end(), info.begin()));
    }
}

TEST(UnflattenStream, DataGoesAtTheBaseOffset) {
    Bytes stream = StreamHeader();
    AppendFork(stream, "DATA", Of("tail"));
    // The file already holds the five bytes before the base, and they must survive the write.
    SMemoryFile out{Of("head-")};
    SUnflattenState u;
    PrepareUnflatten(u, 5);
    Feed(u, out, stream, 2);
    EXPECT_EQ(out.bytes, Of("head-tail"));
    EXPECT_EQ(out.writeOffsets.front(), 5u);
}

TEST(UnflattenStream, RefusedHeadersWriteNothing) {
    Bytes data = PatternOf(100);
    struct SCase {
        const char* what;
        Bytes stream;
        int16_t type, id;
    };
    Bytes v2 = StreamHeader(2);
    AppendFork(v2, "DATA", data);
    Bytes magic = StreamHeader(1, "FILQ");
    AppendFork(magic, "DATA", data);
    Bytes compressed = StreamHeader();
    AppendFork(compressed, "DATA", data, 1);
    Bytes compressedInfo = StreamHeader();
    // Only the top bit is set, so a check for the value 1 alone would miss it. The refusal applies
    // to the INFO fork too, even though its data is never written to the file.
    AppendFork(compressedInfo, "INFO", data, 0x80000000u);
    AppendFork(compressedInfo, "DATA", data);
    const SCase cases[] = {
        {"version 2", v2, kErrGeneral, F::kErrWrongVersion},
        {"wrong magic", magic, kErrGeneral, F::kErrWrongFormat},
        {"compressed data fork", compressed, kErrGeneral, F::kErrWrongFormat},
        {"compressed info fork", compressedInfo, kErrGeneral, F::kErrWrongFormat},
    };
    for (const auto& c : cases) {
        // Fed whole, the bad header and the data arrive in one call, so the header has to be
        // judged before the data that follows it is written. Fed byte by byte, the header must
        // first be put together across calls.
        for (size_t piece : {c.stream.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece));
            SMemoryFile out;
            SUnflattenState u;
            PrepareUnflatten(u, 0);
            ExpectError([&] { Feed(u, out, c.stream, piece); }, c.type, c.id);
            EXPECT_TRUE(out.writeOffsets.empty());
            // Later bytes are refused the same way; an empty call still does nothing.
            ExpectError([&] { Consume(u, data.data(), 1, out.Writer()); }, c.type, c.id);
            Consume(u, data.data(), 0, out.Writer());
            EXPECT_TRUE(out.writeOffsets.empty());
        }
    }
}

TEST(UnflattenStream, DataForkReaching4GiBIsRefused) {
    Bytes stream = StreamHeader();
    SByteWriter w;
    w.Text("DATA");
    w.U32(0);
    w.U32(0);
    w.U32(1001);
    stream.insert(stream.end(), w.Buffer().begin(), w.Buffer().end());
    stream.push_back('x');
    std::vector<uint64_t> offsets;
    // Notes offsets only. SMemoryFile would try to grow to almost 4 GiB for a write this far out.
    UnflattenWriteFn record = [&](uint64_t offset, const uint8_t*, size_t) {
        offsets.push_back(offset);
    };
    SUnflattenState u;
    // The fork would end at 0xFFFFFFFF - 1000 + 1001 = 0x100000000, one past the limit. A single
    // data byte is supplied, so the refusal has to come from the length in the header and not from
    // the bytes received.
    PrepareUnflatten(u, 0xFFFFFFFFull - 1000);
    ExpectError([&] { Consume(u, stream.data(), stream.size(), record); }, kErrFileSystem,
                kErrNotSupported);
    EXPECT_TRUE(offsets.empty());

    SUnflattenState fits;
    // One byte lower, the fork ends at exactly 0xFFFFFFFF and is accepted. The stream stops after
    // one of its 1001 bytes, and Consume raises no error for that: it can't tell a pause from an
    // end.
    PrepareUnflatten(fits, 0xFFFFFFFFull - 1001);
    Consume(fits, stream.data(), stream.size(), record);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], 0xFFFFFFFFull - 1001);
}

TEST(UnflattenStream, FailedWriteIsSticky) {
    Bytes stream = StreamHeader();
    AppendFork(stream, "DATA", PatternOf(64));
    SUnflattenState u;
    PrepareUnflatten(u, 0);
    int calls = 0;
    UnflattenWriteFn failing = [&](uint64_t, const uint8_t*, size_t) {
        ++calls;
        Raise(kErrFileSystem, kErrDiskFull);
    };
    ExpectError([&] { Consume(u, stream.data(), stream.size(), failing); }, kErrFileSystem,
                kErrDiskFull);
    ExpectError([&] { Consume(u, stream.data(), 1, failing); }, kErrFileSystem, kErrDiskFull);
    // The second call repeated the error without trying the sink again.
    EXPECT_EQ(calls, 1);
}

// ---- On files through SFileRef --------------------------------------------------------------

namespace {

// Each test gets its own object, and with it its own folder, so the same file names can be used
// from test to test.
class FlattenedFile : public ::testing::Test {
protected:
    CTempFolder dir;

    SFileRef Ref(const std::string& name) const { return SFileRef(dir / name); }

    // The whole stream of the reference, in pieces of `piece` bytes.
    static Bytes ReadAll(SFileRef& ref, size_t piece) {
        // The counterpart of Drain for an open reference: it stops at the first short piece, and
        // `piece` must not be 0. The reference stays open, so its size and state can still be
        // checked afterwards.
        Bytes out;
        Bytes buf(piece);
        for (;;) {
            size_t n = UFileSys::ReadFlattened(ref, buf.data(), buf.size());
            out.insert(out.end(), buf.begin(), buf.begin() + n);
            if (n < piece) return out;
        }
    }

    // The counterpart of Feed. The reference must already be open through OpenForUnflatten or
    // OpenForResume.
    static void FeedFile(SFileRef& ref, const Bytes& stream, size_t piece) {
        for (size_t at = 0; at < stream.size(); at += piece)
            UFileSys::ProcessUnflatten(ref, stream.data() + at,
                                       std::min(piece, stream.size() - at));
    }
};

// Keeps zero bytes, since the length comes from the iterators; positions in the string are
// positions in the stream.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST_F(FlattenedFile, EmptyTextFileIs135BytesNamedAndTypedFromDisk) {
    dir.WriteFile("a.txt", "");
    SFileRef ref = Ref("a.txt");
    UFileSys::BeginFlatten(ref);
    EXPECT_TRUE(ref.IsOpen());
    EXPECT_EQ(UFileSys::FlattenedSize(ref), 135u);
    Bytes got = ReadAll(ref, 1000);
    // Stops the test here if the stream is short, because substr throws when it starts past the
    // end.
    ASSERT_EQ(got.size(), 135u);
    // 40 is the start of the INFO data, 24 + 16. The name follows at 112, after 70 fixed bytes and
    // its 2-byte length.
    EXPECT_EQ(Text(got).substr(40, 12), "MWINTEXTttxt");
    EXPECT_EQ(Text(got).substr(112, 5), "a.txt");
    UFileSys::Close(ref);
    EXPECT_FALSE(ref.IsOpen());
    // Close also drops the stream state, so a pointer taken from FlattenStateOf must not be used
    // after it.
    EXPECT_EQ(UFileSys::FlattenStateOf(ref), nullptr);
}

TEST_F(FlattenedFile, NameGoesOutInMacOSRomanCutTo63Bytes) {
    dir.WriteFile("caf\xC3\xA9.mp3", "xyz");  // "café.mp3" on disk
    SFileRef ref = Ref("caf\xC3\xA9.mp3");
    UFileSys::BeginFlatten(ref);
    Bytes got = ReadAll(ref, 7);
    // The é takes two bytes on disk but one (0x8E) in the stream, so the name counts as 8 bytes
    // and not 9.
    ASSERT_EQ(got.size(), 130u + 8 + 3);
    EXPECT_EQ(Text(got).substr(44, 8), "MP3 MAmp");
    // The 2-byte name length and the name itself. The explicit count of 2 is needed because the
    // literal begins with a zero byte, which would otherwise end it at once.
    EXPECT_EQ(Text(got).substr(110, 10), std::string("\x00\x08", 2) + "caf\x8E.mp3");
    EXPECT_EQ(Text(got).substr(got.size() - 3), "xyz");

    // 80 letters, of which the stream keeps the first 63, so the extension is lost from the name
    // that is sent.
    std::string longName = std::string(76, 'L') + ".txt";
    dir.WriteFile(longName, "");
    SFileRef big = Ref(longName);
    UFileSys::BeginFlatten(big);
    EXPECT_EQ(UFileSys::FlattenedSize(big), 130u + 63);
    EXPECT_EQ(Text(ReadAll(big, 4096)).substr(112, 63), longName.substr(0, 63));
}

TEST_F(FlattenedFile, ResumeFrom1000Of5000) {
    Bytes content = PatternOf(5000);
    dir.WriteFile("f.bin", content);
    SFileRef ref = Ref("f.bin");
    auto rflt = MakeResumeData(1000);
    // Takes the place of BeginFlatten: it parses the record, opens the file and prepares the
    // shortened stream.
    UFileSys::ResumeFlatten(ref, rflt);
    EXPECT_EQ(UFileSys::FlattenedSize(ref), 24u + 16 + (74 + 5) + 16 + 4000);
    Bytes got = ReadAll(ref, 1500);
    ASSERT_EQ(got.size(), UFileSys::FlattenedSize(ref));
    EXPECT_TRUE(std::equal(content.begin() + 1000, content.end(), got.end() - 4000));
}

TEST_F(FlattenedFile, RefusedResumeDataLeavesTheReferenceClosed) {
    dir.WriteFile("f.bin", "abc");
    SFileRef ref = Ref("f.bin");
    auto rflt = MakeResumeData(1);
    // The version is stored at bytes 4 and 5, high byte first.
    rflt[5] = 2;  // version 2
    ExpectError([&] { UFileSys::ResumeFlatten(ref, rflt); }, kErrGeneral, F::kErrWrongVersion);
    // This record is also version 2, yet the error is the one for missing bytes: the length is
    // judged before the fields.
    ExpectError([&] { UFileSys::ResumeFlatten(ref, std::span(rflt).first(41)); }, kErrGeneral,
                kErrMissing);
    EXPECT_FALSE(ref.IsOpen());
    EXPECT_EQ(UFileSys::FlattenStateOf(ref), nullptr);
    UFileSys::BeginFlatten(ref);  // and usable again
    EXPECT_EQ(UFileSys::FlattenedSize(ref), 130u + 5 + 3);
}

TEST_F(FlattenedFile, OperationsNeedTheRightState) {
    dir.WriteFile("f.bin", "abc");
    SFileRef ref = Ref("f.bin");
    uint8_t buf[8];
    ExpectError([&] { UFileSys::FlattenedSize(ref); }, kErrGeneral, kErrBadState);
    ExpectError([&] { UFileSys::ReadFlattened(ref, buf, 8); }, kErrGeneral, kErrBadState);
    ExpectError([&] { UFileSys::ProcessUnflatten(ref, buf, 8); }, kErrGeneral, kErrBadState);
    // From here on the reference is open for sending, and neither a second opening nor a received
    // piece is accepted until Close.
    UFileSys::BeginFlatten(ref);
    ExpectError([&] { UFileSys::BeginFlatten(ref); }, kErrGeneral, kErrBadState);
    ExpectError([&] { UFileSys::OpenForUnflatten(ref); }, kErrGeneral, kErrBadState);
    ExpectError([&] { UFileSys::ProcessUnflatten(ref, buf, 8); }, kErrGeneral, kErrBadState);
    UFileSys::Close(ref);
    // Close makes the reference usable again, in the other direction too.
    UFileSys::OpenForUnflatten(ref);
    ExpectError([&] { UFileSys::ReadFlattened(ref, buf, 8); }, kErrGeneral, kErrBadState);
    ExpectError([&] { UFileSys::OpenForResume(ref); }, kErrGeneral, kErrBadState);

    SFileRef missing = Ref("missing");
    // Only the kind of exception is checked, not its id. What matters is that the failed opening
    // leaves the reference closed.
    EXPECT_THROW(UFileSys::BeginFlatten(missing), SError);
    EXPECT_FALSE(missing.IsOpen());
}

TEST_F(FlattenedFile, RoundTripInAnyPiecesGivesTheSameFile) {
    const struct {
        size_t size;
        size_t sendPiece;
        size_t receivePiece;
    } cases[] = {{0, 1, 1}, {1, 3, 1}, {4999, 1, 1}, {300000, 262144, 4096}, {300000, 777, 65536}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes content = PatternOf(c.size);
        dir.WriteFile("source.dat", content);
        // Emptied for every case. The patterns all begin alike and the last two cases are
        // identical, so leftovers from an earlier round could pass for a correct result.
        dir.WriteFile("upload.cpf", "");
        SFileRef source = Ref("source.dat");
        UFileSys::BeginFlatten(source);
        Bytes stream = ReadAll(source, c.sendPiece);
        // The size is still the full length of the stream after everything has been read, not what
        // remains.
        ASSERT_EQ(stream.size(), UFileSys::FlattenedSize(source));

        SFileRef partial = Ref("upload.cpf");
        UFileSys::OpenForUnflatten(partial);
        FeedFile(partial, stream, c.receivePiece);
        const SUnflattenState* u = UFileSys::UnflattenStateOf(partial);
        ASSERT_NE(u, nullptr);
        // The INFO fork carries the sender's name, source.dat with 10 letters, whatever the
        // receiving file is called.
        EXPECT_EQ(u->infoKept, 74u + 10);
        UFileSys::Close(partial);
        EXPECT_EQ(dir.ReadFile("upload.cpf"), Text(content));
    }
}

TEST_F(FlattenedFile, ResumedUploadContinuesThePartialFile) {
    Bytes content = PatternOf(5000);
    dir.WriteFile("song.mp3", content);
    dir.WriteFile("song.mp3.cpf", Bytes(content.begin(), content.begin() + 1000));

    SFileRef partial = Ref("song.mp3.cpf");
    auto rflt = UFileSys::OpenForResume(partial);
    // The held count comes from the present length of the partial file, here 1000.
    EXPECT_EQ(rflt, MakeResumeData(1000));
    SFileRef source = Ref("song.mp3");
    UFileSys::ResumeFlatten(source, rflt);
    Bytes stream = ReadAll(source, 333);
    // `partial` has been open since OpenForResume, which also set where the data goes: the 4000
    // bytes sent follow the 1000 already there.
    FeedFile(partial, stream, 1);
    UFileSys::Close(partial);
    EXPECT_EQ(dir.ReadFile("song.mp3.cpf"), Text(content));
}

TEST_F(FlattenedFile, Version2IsRefusedBeforeAnyDataByte) {
    dir.WriteFile("up.cpf", "");
    Bytes stream = StreamHeader(2);
    AppendFork(stream, "DATA", PatternOf(500));
    SFileRef ref = Ref("up.cpf");
    UFileSys::OpenForUnflatten(ref);
    // FeedFile ends at the first byte that is refused, so the 500 data bytes are never offered.
    ExpectError([&] { FeedFile(ref, stream, 1); }, kErrGeneral, F::kErrWrongVersion);
    UFileSys::Close(ref);
    EXPECT_EQ(dir.ReadFile("up.cpf"), "");
}

TEST_F(FlattenedFile, FileThatShrinksDuringTheSendFailsTheStream) {
    Bytes content = PatternOf(10000);
    dir.WriteFile("f.bin", content);
    SFileRef ref = Ref("f.bin");
    UFileSys::BeginFlatten(ref);
    uint32_t total = UFileSys::FlattenedSize(ref);
    Bytes buf(4096);
    ASSERT_EQ(UFileSys::ReadFlattened(ref, buf.data(), buf.size()), 4096u);
    // Shortened through its path while the reference has it open. The first 4096 bytes held 135 of
    // headers and 3961 of data, so the next call needs the file up to 8057 and finds it ending at
    // 5000.
    ASSERT_EQ(::truncate((dir / "f.bin").c_str(), 5000), 0);
    ExpectError([&] { UFileSys::ReadFlattened(ref, buf.data(), buf.size()); }, kErrGeneral,
                kErrDamaged);
    ExpectError([&] { UFileSys::ReadFlattened(ref, buf.data(), buf.size()); }, kErrGeneral,
                kErrDamaged);
    // The state outlives the failure until Close, so a caller can still see how much was
    // delivered.
    const SFlattenState* s = UFileSys::FlattenStateOf(ref);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->failed);
    EXPECT_EQ(s->delivered, 4096u);
    EXPECT_LT(s->delivered, total);
    UFileSys::Close(ref);

    // A file that grows is sent with the length it had.
    dir.WriteFile("g.bin", content);
    SFileRef grow = Ref("g.bin");
    UFileSys::BeginFlatten(grow);
    dir.WriteFile("g.bin", PatternOf(20000));
    // The length was fixed by BeginFlatten: 130 + 5 + 10000, though the file has 20000 bytes by
    // now.
    EXPECT_EQ(ReadAll(grow, 65536).size(), 130u + 5 + 10000);
}

TEST_F(FlattenedFile, PartialFileHasOneWriterAndSentFilesManyReaders) {
    dir.WriteFile("up.cpf", "");
    SFileRef first = Ref("up.cpf");
    SFileRef second = Ref("up.cpf");
    UFileSys::OpenForUnflatten(first);
    ExpectError([&] { UFileSys::OpenForUnflatten(second); }, kErrFileSystem, kErrItemInUse);
    ExpectError([&] { UFileSys::OpenForResume(second); }, kErrFileSystem, kErrItemInUse);
    // A refused opening leaves the reference closed, so it can be tried again, as happens below
    // once the first writer is gone.
    EXPECT_FALSE(second.IsOpen());
    UFileSys::Close(first);
    UFileSys::OpenForResume(second);

    dir.WriteFile("f.bin", "abc");
    SFileRef a = Ref("f.bin");
    SFileRef b = Ref("f.bin");
    UFileSys::BeginFlatten(a);
    UFileSys::BeginFlatten(b);  // two downloads of one file
    SFileRef writer = Ref("f.bin");
    // `a` and `b` are still open here, and open readers keep a writer out just as another writer
    // does.
    ExpectError([&] { UFileSys::OpenForUnflatten(writer); }, kErrFileSystem, kErrItemInUse);
}
