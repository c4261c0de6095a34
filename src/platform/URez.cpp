/*
 * Loads a container of typed items into memory, finds items by binary search and decodes error
 * texts, sounds and pictures from their raw bytes. Opening goes from locating the file through
 * reading and parsing to storing the result in gFile, which the Get functions query: Find gives a
 * span into the held bytes, and a decoder copies its result out. Damage to the container raises,
 * while a missing or malformed item gives nothing. Lookups find something only between a
 * successful open and Close.
 */
#include "platform/URez.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "platform/URezFormat.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UErrorText.h"

namespace {

// The directory check in Parse and the search in Find share this order and must agree on it. Ids
// compare as signed, so -1 sorts before 0 within one type.
bool EntryLess(uint32_t typeA, int16_t idA, uint32_t typeB, int16_t idB) {
    return typeA != typeB ? typeA < typeB : idA < idB;
}

}  // namespace

// Checks the header first, then each directory entry, and raises at the first mismatch. Offset and
// length are added in 64 bits: in 32 bits, 0xFFFFFFF0 + 0x20 would wrap to 0x10 and pass the
// bounds check.
SRezFile SRezFile::Parse(std::vector<uint8_t> bytes) {
    using namespace URezFormat;
    SRezFile file;
    if (bytes.size() > kMaxFileSize) Raise(kErrResource, kErrRezDamaged);
    SByteReader in(bytes);
    const uint32_t magic = in.U32();
    const uint16_t version = in.U16();
    const uint16_t count = in.U16();
    const uint32_t fileLength = in.U32();
    in.Skip(4);  // reserved
    if (!in.Ok() || magic != kMagic) Raise(kErrResource, kErrRezDamaged);
    if (version != kVersion) Raise(kErrResource, kErrRezVersion);
    if (fileLength != bytes.size() || count > kMaxItems) Raise(kErrResource, kErrRezDamaged);
    // The end of the directory is the lowest offset an item may have: with 3 items, 16 + 3 * 16 =
    // 64.
    const uint64_t dataStart = kHeaderSize + uint64_t{count} * kEntrySize;
    if (dataStart > bytes.size()) Raise(kErrResource, kErrRezDamaged);

    file.entries_.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        SRezEntry e;
        e.type = in.U32();
        e.id = in.I16();
        in.Skip(2);  // reserved
        e.offset = in.U32();
        e.length = in.U32();
        if (!in.Ok()) Raise(kErrResource, kErrRezDamaged);
        // Items lie after the directory and inside the file.
        if (e.offset < dataStart || uint64_t{e.offset} + e.length > bytes.size())
            Raise(kErrResource, kErrRezDamaged);
        // Strict order also rules out two entries with the same type and id, and the binary search
        // in Find depends on it.
        if (!file.entries_.empty()) {
            const SRezEntry& prev = file.entries_.back();
            if (!EntryLess(prev.type, prev.id, e.type, e.id)) Raise(kErrResource, kErrRezDamaged);
        }
        file.entries_.push_back(e);
    }
    // Moved last, because the checks in the loop still need bytes.size().
    file.bytes_ = std::move(bytes);
    return file;
}

std::optional<std::span<const uint8_t>> SRezFile::Find(uint32_t type, int16_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair{type, id},
                               [](const SRezEntry& e, const std::pair<uint32_t, int16_t>& key) {
                                   return EntryLess(e.type, e.id, key.first, key.second);
                               });
    // lower_bound gives the first entry not below the key, which may be another item: with ids 1
    // and 5 of one type, a search for 3 lands on 5.
    if (it == entries_.end() || it->type != type || it->id != id) return std::nullopt;
    // Parse checked offset + length against the size of bytes_.
    return std::span<const uint8_t>(bytes_).subspan(it->offset, it->length);
}

namespace URez {

// Walks the entries from the start, as their lengths vary: one with 5 text bytes takes 2 + 1 + 5 =
// 8. The order of the numbers is not relied on, and the first match wins.
std::optional<std::string> FindText(std::span<const uint8_t> list, int16_t number) {
    SByteReader in(list);
    const uint16_t count = in.U16();
    for (uint16_t i = 0; i < count && in.Ok(); ++i) {
        const int16_t entry = in.I16();
        const uint8_t length = in.U8();
        auto text = in.Bytes(length);
        // Checked before the comparison, so an entry cut off by the end of the list is never
        // returned.
        if (!in.Ok()) break;
        if (entry == number)
            return std::string(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return std::nullopt;
}

namespace {

// RIFF is little-endian; the reader gives big-endian values, so swap.
uint16_t LittleU16(SByteReader& in) {
    const uint16_t v = in.U16();
    // File bytes 10 27 are read as 0x1027 and become 0x2710, which is 10000.
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}
// The low half comes first in the file: bytes 44 AC 00 00 give lo = 0xAC44 and hi = 0, so 44100.
uint32_t LittleU32(SByteReader& in) {
    const uint32_t lo = LittleU16(in);
    const uint32_t hi = LittleU16(in);
    return lo | (hi << 16);
}

}  // namespace

// Walks the chunks, keeps the format from "fmt " and returns at the first "data" chunk; other
// kinds are stepped over. "data" before "fmt " is refused, since the frame size is not known yet.
std::optional<SSound> DecodeSound(std::span<const uint8_t> item) {
    using namespace URezFormat;
    SByteReader in(item);
    if (in.U32() != TypeCode("RIFF")) return std::nullopt;
    const uint32_t riffSize = LittleU32(in);
    if (in.U32() != TypeCode("WAVE") || !in.Ok()) return std::nullopt;
    // Chunks after "WAVE" up to the RIFF size (or the item's end, whichever comes first).
    const size_t end = std::min<uint64_t>(uint64_t{riffSize} + 8, item.size());
    SSound sound;
    bool haveFormat = false;
    while (in.Ok() && in.Position() + 8 <= end) {
        const uint32_t chunk = in.U32();
        const uint32_t size = LittleU32(in);
        // The loop condition left room for the 8 header bytes just read, so the subtraction cannot
        // go below zero.
        if (size > end - in.Position()) return std::nullopt;
        // A reader of its own keeps the fields of a short chunk from running into the next one.
        SByteReader body(in.Bytes(size));
        if (size & 1) in.Skip(1);  // chunks are padded to even sizes
        if (chunk == TypeCode("fmt ")) {
            const uint16_t format = LittleU16(body);
            const uint16_t channels = LittleU16(body);
            const uint32_t rate = LittleU32(body);
            LittleU32(body);  // bytes per second
            const uint16_t blockAlign = LittleU16(body);
            const uint16_t bits = LittleU16(body);
            if (!body.Ok() || format != kWaveFormatPcm || bits != kWaveBitsPerSample ||
                channels < 1 || channels > 2 || rate < kWaveMinRate || rate > kWaveMaxRate ||
                blockAlign != channels * 2)
                return std::nullopt;
            sound.rate = rate;
            sound.channels = channels;
            haveFormat = true;
        } else if (chunk == TypeCode("data")) {
            if (!haveFormat || size > kWaveMaxDataBytes) return std::nullopt;
            const size_t frame = size_t{sound.channels} * 2;
            // Drops a trailing partial frame: 4099 bytes of stereo, at 4 bytes a frame, keep 4096.
            // Less than one frame leaves nothing and is refused below.
            auto samples = body.Bytes(size - size % frame);
            sound.pcm.assign(samples.begin(), samples.end());
            if (sound.pcm.empty()) return std::nullopt;
            return sound;
        }
    }
    return std::nullopt;
}

namespace {

bool IsPpmSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips white space and "#" comments to the end of their line.
void SkipPpmSpace(SByteReader& in) {
    while (in.Ok() && !in.AtEnd()) {
        // Looks at the byte without consuming it, so the first digit stays for PpmNumber.
        const uint8_t c = in.Rest()[0];
        if (IsPpmSpace(c)) {
            in.Skip(1);
        } else if (c == '#') {
            while (!in.AtEnd() && in.U8() != '\n') {
            }
        } else {
            break;
        }
    }
}

// A decimal header number, at most `limit`; nothing for no digits or a larger value.
std::optional<uint32_t> PpmNumber(SByteReader& in, uint32_t limit) {
    SkipPpmSpace(in);
    uint32_t value = 0;
    bool digits = false;
    while (in.Ok() && !in.AtEnd() && in.Rest()[0] >= '0' && in.Rest()[0] <= '9') {
        value = value * 10 + (in.U8() - '0');
        // Tested after each digit, so a long run of digits cannot overflow: with a limit of 256,
        // value reaches at most 2569 before it is refused.
        if (value > limit) return std::nullopt;
        digits = true;
    }
    if (!digits) return std::nullopt;
    return value;
}

}  // namespace

// Reads the header numbers in file order, then copies exactly the pixels they call for; bytes
// after the pixels are ignored.
std::optional<SPicture> DecodePicture(std::span<const uint8_t> item) {
    using namespace URezFormat;
    SByteReader in(item);
    if (in.U8() != 'P' || in.U8() != '6' || !in.Ok()) return std::nullopt;
    auto width = PpmNumber(in, kMaxPictureSide);
    if (!width) return std::nullopt;
    auto height = PpmNumber(in, kMaxPictureSide);
    if (!height) return std::nullopt;
    auto maxValue = PpmNumber(in, 255);
    // PpmNumber enforces only the upper limit, so zero sides are refused here.
    if (!maxValue || *width == 0 || *height == 0 || *maxValue != 255) return std::nullopt;
    // Exactly one white-space byte separates the header from the pixels.
    if (!IsPpmSpace(in.U8()) || !in.Ok()) return std::nullopt;
    // Both sides are at most 256, so this is at most 196608 bytes.
    const size_t pixelBytes = size_t{*width} * *height * 3;
    auto pixels = in.Bytes(pixelBytes);
    if (!in.Ok()) return std::nullopt;
    SPicture picture;
    picture.width = static_cast<uint16_t>(*width);
    picture.height = static_cast<uint16_t>(*height);
    picture.rgb.assign(pixels.begin(), pixels.end());
    return picture;
}

namespace {

// Null while no file is open. It owns the bytes that spans from Find point into, so replacing or
// resetting it ends their life.
std::unique_ptr<SRezFile> gFile;

std::optional<std::string> FileErrorText(int16_t type, int16_t id) {
    return GetErrorText(type, id);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableFolder() {
    char buf[PATH_MAX];
    // readlink cuts a long path without an error and adds no terminator, so a result that fills
    // the buffer counts as cut.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1) return {};  // none, or cut
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // "/opt/bin/x" gives "/opt/bin", but "/x" gives "/", because an empty result means failure.
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) Raise(kErrFileSystem, kErrFileNotFound);
        RAISE_SYSTEM();
    }
    // Closes the descriptor on every way out, the raises included.
    struct SCloser {
        int fd;
        ~SCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) RAISE_SYSTEM();
    if (!S_ISREG(st.st_mode)) Raise(kErrFileSystem, kErrFileNotFound);
    // The size is bounded before it decides how much memory to allocate.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > URezFormat::kMaxFileSize)
        Raise(kErrResource, kErrRezDamaged);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            RAISE_SYSTEM();
        }
        if (n == 0) break;  // shrank while reading: the parse below sees the length mismatch
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

std::string FindDataFile() {
    std::string folder = ExecutableFolder();
    if (folder.empty()) return {};
    // Only the root folder arrives with its slash already there.
    if (folder.back() != '/') folder += '/';
    for (const char* place : {"", "../share/corvane-server/"}) {
        std::string candidate = folder + place + URezFormat::kFileName;
        if (IsRegularFile(candidate)) return candidate;
    }
    return {};
}

void Open() {
    std::string path = FindDataFile();
    if (path.empty()) Raise(kErrFileSystem, kErrFileNotFound);
    OpenPath(path);
}

void OpenPath(const std::string& path) {
    // Reading and parsing finish before gFile changes, so a failure leaves an earlier file and its
    // error texts in use.
    auto file = std::make_unique<SRezFile>(SRezFile::Parse(ReadWholeFile(path)));
    gFile = std::move(file);
    SetErrorTextSource(&FileErrorText);
}

void Close() {
    SetErrorTextSource(nullptr);
    gFile.reset();
}

bool IsOpen() { return gFile != nullptr; }

// The class picks the list and the number picks the entry in it: 6/101 looks in "EMSG" item 6 for
// entry 101.
std::optional<std::string> GetErrorText(int16_t errorClass, int16_t number) {
    if (!gFile) return std::nullopt;
    auto list = gFile->Find(URezFormat::kTypeErrorTexts, errorClass);
    if (!list) return std::nullopt;
    return FindText(*list, number);
}

// Decodes anew on each call; the result owns its samples and stays valid after Close.
std::optional<SSound> GetSound(int16_t id) {
    if (!gFile) return std::nullopt;
    auto item = gFile->Find(URezFormat::kTypeSound, id);
    if (!item) return std::nullopt;
    return DecodeSound(*item);
}

// The type is part of the key, so picture 300 and a sound numbered 300 would be separate items.
std::optional<SPicture> GetPicture(int16_t id) {
    if (!gFile) return std::nullopt;
    auto item = gFile->Find(URezFormat::kTypePicture, id);
    if (!item) return std::nullopt;
    return DecodePicture(*item);
}

}  // namespace URez
