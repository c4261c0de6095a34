/*
 * Keeps a category's articles in a file of equal blocks, numbered from 1 with 0 meaning none. A
 * bitmap says which blocks are in use, a bucket table leads from an article id to a sorted list of
 * (id, block) pairs, and chains link the runs that hold flavors. Opening takes a data lock where
 * it can and reads the header that offsets are built from. An index list that moves is written
 * first, then pointed at, and its old blocks are released last. The methods that change the index
 * work on table_, so ReadBucketTable() has to run first.
 */
#include "news/CNZCategoryFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "support/SError.h"
#include "support/UByteStream.h"

namespace F = UNewsFormat;

namespace {

#define NEWS_RAISE(id) RaiseAt(kErrGeneral, id, __FILE__, __LINE__)

// Block sizes accepted: room for a record, whole 8-byte index entries, whole bitmap words.
constexpr uint32_t kMinBlockSize = 168;
constexpr uint32_t kMaxBlockSize = 65536;
// Bucket tables up to 65536 buckets (512 KiB): every file this system makes has 32.
constexpr uint32_t kMaxBucketMask = 0xFFFF;
// The largest run one search window can hold with room to spare (1 MiB at B = 256; a flavor
// of the largest field takes 257 blocks).
constexpr uint32_t kMaxRunBlocks = F::kBitmapWindow * 8 / 2;
// Index lists up to this many entries (one 4 KiB read) are read whole for a lookup.
constexpr uint32_t kWholeListEntries = 512;
// Releases touch at most this many bitmap bytes at a time.
constexpr uint32_t kReleaseWindow = 32;
// Advisory lock over the data: far below the bytes where the file layer keeps its share-mode
// locks, so the two never meet.
constexpr off_t kDataLockLength = off_t{1} << 62;

// Rounds up: 257 bytes in blocks of 256 make 2, and 0 makes 0. b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Bits count from the top of each byte, and block n has bit n - 1: block 10 is bit 9, mask 0x40 of
// byte 1.
bool BitSet(const uint8_t* bytes, uint64_t bit) { return bytes[bit / 8] & (0x80u >> (bit % 8)); }
void SetBit(uint8_t* bytes, uint64_t bit) {
    bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (0x80u >> (bit % 8)));
}
void ClearBit(uint8_t* bytes, uint64_t bit) {
    bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
}

// One hook shared by the open files of the process, called before the bytes are written; null for
// none.
CNZCategoryFile::FWriteHook gWriteHook = nullptr;

}  // namespace

// ---- Guards ----------------------------------------------------------------------------------

void SNZLoopGuard::Step(uint32_t block) {
    // The block is compared with one saved earlier, and the saved one moves up after runs of steps
    // that double in length, so a loop is caught without a list of visited blocks. The step limit
    // is a second bound.
    if (block == saved_ || ++steps_ > maxSteps_) NEWS_RAISE(F::kErrDamaged);
    if (++lambda_ == power_) {
        saved_ = block;
        power_ *= 2;
        lambda_ = 0;
    }
}

bool SNZBlockSet::Insert(uint32_t block) {
    size_t word = block / 64;
    // Grows by half as much again, so rising block numbers do not resize at each call: block 6400
    // is word 100 and makes 151 words.
    if (word >= bits_.size()) bits_.resize(word + 1 + word / 2, 0);
    uint64_t mask = uint64_t{1} << (block % 64);
    if (bits_[word] & mask) return false;
    bits_[word] |= mask;
    return true;
}

// ---- Opening -----------------------------------------------------------------------------

CNZCategoryFile::CNZCategoryFile(const SFileRef& file, EMode mode, EChecks checks) : file_(file) {
    using namespace UFileSys;
    Open(file_,
         mode == EMode::kWrite ? (kAccessReadWrite | kShareRead) : (kAccessRead | kShareRead));
    // Locked before the size and header are read, so that a writer honouring the lock cannot
    // change them in between.
    LockData(mode == EMode::kWrite);
    fileSize_ = Size64(file_);
    uint8_t bytes[F::kHeaderSize];
    ReadExact(0, bytes, sizeof bytes, F::kErrDamaged);
    if (std::memcmp(bytes + F::kMagicOffset, F::kMagic, sizeof F::kMagic) != 0)
        NEWS_RAISE(F::kErrWrongMagic);
    header_ = UNewsRecords::DecodeHeader(bytes);
    if (header_.version != F::kVersion) NEWS_RAISE(F::kErrWrongVersion);
    // This also sets fileBlocks_, the bound CheckBlock tests against; opened without it, the file
    // is checked for magic and version alone.
    if (checks == EChecks::kStore) ValidateStore();
}

// Closing also gives up the data lock, which belongs to the open file.
CNZCategoryFile::~CNZCategoryFile() { UFileSys::Close(file_); }

void CNZCategoryFile::LockData(bool exclusive) {
    // Zeroed because this kind of lock demands an l_pid of 0.
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kDataLockLength;
    // The lock belongs to the open file description, not the process, so two opens within one
    // process can conflict too. The call does not wait.
    if (::fcntl(file_.fd, F_OFD_SETLK, &fl) == 0) return;
    int err = errno;
    if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP) return;  // no locks here
    // A raise from here ends the constructor, and the destructor will not run, so the file is
    // closed first.
    UFileSys::Close(file_);
    if (err == EAGAIN || err == EACCES) RaiseAt(kErrFileSystem, kErrItemInUse, __FILE__, __LINE__);
    RaiseSystemCode(err, __FILE__, __LINE__);
}

void CNZCategoryFile::ValidateStore() {
    const SNZFileHeader& h = header_;
    const uint32_t b = h.blockSize;
    // Later code divides by the block size, and the index relies on a block ending exactly after
    // an entry.
    if (b < kMinBlockSize || b > kMaxBlockSize || b % 8 != 0) NEWS_RAISE(F::kErrDamaged);
    uint64_t blocks = fileSize_ < F::kHeaderRegionSize ? 0 : (fileSize_ - F::kHeaderRegionSize) / b;
    fileBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFFu));
    // The bitmap lies in the file and can describe its own next place.
    if (h.map.first == 0 || h.map.length == 0 || uint64_t{h.map.length} >= uint64_t{b} * 8 ||
        uint64_t{h.map.first} + h.map.length - 1 > fileBlocks_)
        NEWS_RAISE(F::kErrDamaged);
    // A bucket index is id & bucketMask, which cannot exceed the mask, so a table that lies whole
    // in the file covers each index.
    if (h.tableBlock == 0 || h.bucketMask > kMaxBucketMask ||
        uint64_t{h.tableBlock} + TableBlocks() - 1 > fileBlocks_)
        NEWS_RAISE(F::kErrDamaged);
}

uint32_t CNZCategoryFile::TableBlocks() const {
    // Mask 31 means 32 buckets of 8 bytes, 256 in all: one block at B = 256, two at B = 168.
    return static_cast<uint32_t>(
        CeilDiv((uint64_t{header_.bucketMask} + 1) * F::kBucketSize, header_.blockSize));
}

// ---- Raw access ----------------------------------------------------------------------------

uint64_t CNZCategoryFile::BlockOffset(uint32_t block) const {
    // Block 1 starts right after the header region. Block 0 would wrap around to a huge offset, so
    // callers refuse it first.
    return F::kHeaderRegionSize + uint64_t{block - 1} * header_.blockSize;
}

void CNZCategoryFile::ReadExact(uint64_t offset, void* buffer, size_t count, int16_t shortError) {
    // A short count is an error here; the caller picks which one, so that a cut index can be told
    // from other damage.
    if (UFileSys::ReadAt(file_, offset, buffer, count) != count) NEWS_RAISE(shortError);
}

void CNZCategoryFile::SetWriteHook(FWriteHook hook) { gWriteHook = hook; }

void CNZCategoryFile::WriteExact(uint64_t offset, const void* buffer, size_t count) {
    if (gWriteHook) gWriteHook(offset, count);
    if (UFileSys::WriteAt(file_, offset, buffer, count) != count) NEWS_RAISE(F::kErrDamaged);
    // Blocks past the old end become valid as soon as they are written, and the bounds have to
    // follow or CheckBlock would refuse them.
    if (offset + count > fileSize_) {
        fileSize_ = offset + count;
        uint64_t blocks = (fileSize_ - F::kHeaderRegionSize) / header_.blockSize;
        fileBlocks_ = static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFFu));
    }
}

void CNZCategoryFile::WriteHeader() {
    auto bytes = UNewsRecords::EncodeHeader(header_);
    header_.raw = bytes;
    WriteExact(0, bytes.data(), bytes.size());
}

void CNZCategoryFile::WriteBlockMap() {
    auto bytes = UNewsRecords::EncodeBlockMap(header_.map);
    WriteExact(F::kBlockMapOffset, bytes.data(), bytes.size());
    // raw keeps a copy of the header bytes, so the part just written is patched there as well.
    std::memcpy(header_.raw.data() + F::kBlockMapOffset, bytes.data(), bytes.size());
}

SNZPendingDelete CNZCategoryFile::ReadPending() {
    uint8_t bytes[F::kPendingSize];
    // ReadAt rather than ReadExact: a missing tag or a file too short means there is no pending
    // delete, not damage.
    if (UFileSys::ReadAt(file_, F::kPendingOffset, bytes, sizeof bytes) != sizeof bytes ||
        LoadU32(bytes) != F::kPendingTag)
        return {};
    return {LoadU32(bytes + 4), LoadU32(bytes + 8),
            (LoadU32(bytes + 12) & F::kPendingWithReplies) != 0, LoadU32(bytes + 16),
            LoadU32(bytes + 20)};
}

void CNZCategoryFile::WritePending(const SNZPendingDelete& p) {
    uint8_t bytes[F::kPendingSize] = {};
    // With p.block 0 the bytes stay zero, so writing an empty SNZPendingDelete wipes the tag and
    // with it the note.
    if (p.block != 0) {
        StoreU32(bytes, F::kPendingTag);
        StoreU32(bytes + 4, p.block);
        StoreU32(bytes + 8, p.id);
        StoreU32(bytes + 12, p.withReplies ? F::kPendingWithReplies : 0);
        StoreU32(bytes + 16, p.countAfter);
        StoreU32(bytes + 20, p.firstFlavor);
    }
    WriteExact(F::kPendingOffset, bytes, sizeof bytes);
}

std::pair<uint32_t, uint32_t> CNZCategoryFile::ReadArchiving() {
    uint8_t bytes[F::kArchivingSize];
    if (UFileSys::ReadAt(file_, F::kArchivingOffset, bytes, sizeof bytes) != sizeof bytes ||
        LoadU32(bytes) != F::kArchivingTag)
        return {0, 0};
    return {LoadU32(bytes + 4), LoadU32(bytes + 8)};
}

void CNZCategoryFile::WriteArchiving(uint32_t topId, uint32_t startId) {
    uint8_t bytes[F::kArchivingSize] = {};
    if (topId != 0) {
        StoreU32(bytes, F::kArchivingTag);
        StoreU32(bytes + 4, topId);
        StoreU32(bytes + 8, startId);
    }
    WriteExact(F::kArchivingOffset, bytes, sizeof bytes);
}

void CNZCategoryFile::CheckBlock(uint32_t block) const {
    // Tests the first block of a run alone; where the run ends is up to the caller.
    if (block == 0 || block > fileBlocks_) NEWS_RAISE(F::kErrDamaged);
}

SNZArticleRecord CNZCategoryFile::ReadRecord(uint32_t block) {
    CheckBlock(block);
    uint8_t bytes[F::kRecordSize];
    ReadExact(BlockOffset(block), bytes, sizeof bytes, F::kErrDamaged);
    return UNewsRecords::DecodeRecord(bytes);
}

void CNZCategoryFile::WriteRecord(uint32_t block, const SNZArticleRecord& record) {
    WriteBlocks(block, UNewsRecords::EncodeRecord(record, header_.blockSize));
}

uint32_t CNZCategoryFile::ReadLink(uint32_t block, size_t offset) {
    CheckBlock(block);
    uint8_t bytes[4];
    // Reads just the four link bytes, so a chain can be walked without decoding its records.
    ReadExact(BlockOffset(block) + offset, bytes, 4, F::kErrDamaged);
    return LoadU32(bytes);
}

void CNZCategoryFile::WriteLink(uint32_t block, size_t offset, uint32_t value) {
    CheckBlock(block);
    uint8_t bytes[4];
    StoreU32(bytes, value);
    WriteExact(BlockOffset(block) + offset, bytes, 4);
}

size_t CNZCategoryFile::ReadInRun(uint32_t block, uint64_t offset, void* buffer, size_t count) {
    CheckBlock(block);
    return UFileSys::ReadAt(file_, BlockOffset(block) + offset, buffer, count);
}

void CNZCategoryFile::WriteBlocks(uint32_t block, std::span<const uint8_t> bytes) {
    const uint32_t b = header_.blockSize;
    // Only blocks the bitmap can describe are ever written; that bounds how far a damaged
    // file can make the file grow.
    uint64_t last = uint64_t{block} + bytes.size() / b - 1;
    // With B = 256 and a one-block bitmap the bound is 2048: two blocks at 2047 pass, at 2048 they
    // raise.
    if (block == 0 || bytes.size() % b != 0 || bytes.empty() ||
        last > uint64_t{header_.map.length} * b * 8)
        NEWS_RAISE(F::kErrDamaged);
    WriteExact(BlockOffset(block), bytes.data(), bytes.size());
}

// ---- Bitmap ------------------------------------------------------------------------------

std::vector<uint8_t> CNZCategoryFile::ReadBitmap(uint32_t byteOffset, size_t count) {
    std::vector<uint8_t> bytes(count);
    ReadExact(BlockOffset(header_.map.first) + byteOffset, bytes.data(), count, F::kErrDamaged);
    return bytes;
}

void CNZCategoryFile::WriteBitmap(uint32_t byteOffset, std::span<const uint8_t> bytes) {
    WriteExact(BlockOffset(header_.map.first) + byteOffset, bytes.data(), bytes.size());
}

void CNZCategoryFile::GrowBitmap() {
    const uint32_t b = header_.blockSize;
    const SNZBlockMap old = header_.map;
    const uint64_t oldBytes = uint64_t{old.length} * b;
    const uint64_t newLength = uint64_t{old.length} + 1;
    // The new bitmap goes to the first block the old one cannot describe and must describe
    // its own blocks: at most B * 8 - 1 blocks of bitmap (a 1 GiB file at B = 256).
    const uint64_t g = oldBytes * 8 + 1;
    if (newLength >= uint64_t{b} * 8 || g + newLength - 1 > 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);
    std::vector<uint8_t> bits = ReadBitmap(0, static_cast<size_t>(oldBytes));
    bits.resize(static_cast<size_t>(oldBytes + b), 0);
    // The old bitmap's blocks become free. Opening checks them against the file size alone, so one
    // past the described blocks is skipped.
    for (uint64_t k = old.first; k < uint64_t{old.first} + old.length; ++k)
        if (k - 1 < oldBytes * 8) ClearBit(bits.data(), k - 1);
    for (uint64_t k = g; k < g + newLength; ++k) SetBit(bits.data(), k - 1);
    const uint32_t first = static_cast<uint32_t>(g);
    // The new bitmap is written before the block map that makes it the bitmap; a kill in
    // between leaves the old one in charge.
    header_.map.length = static_cast<uint32_t>(newLength);  // WriteBlocks' bound
    try {
        WriteBlocks(first, bits);
    } catch (...) {
        header_.map = old;
        throw;
    }
    // Byte of the last freed bit, counted from 1: a bitmap of 2 blocks at 2049 gives (2048 + 2 +
    // 7) / 8 = 257.
    const uint32_t hint = static_cast<uint32_t>((uint64_t{old.first} - 1 + old.length + 7) / 8);
    header_.map.first = first;
    header_.map.hint = old.hint == 0 ? hint : std::min(old.hint, hint);
    WriteBlockMap();
}

uint32_t CNZCategoryFile::NZAllocBlocks(uint32_t n) {
    if (n == 0) NEWS_RAISE(F::kErrMissing);
    // With n at most half a window, a run that does not fit in the rest of one starts past its
    // middle, so the next window begins further on.
    if (n > kMaxRunBlocks) NEWS_RAISE(F::kErrNoBlock);
    // Hint 0 means there is no place to start from; growing sets one, which also keeps the
    // subtraction below from wrapping.
    if (header_.map.hint == 0) GrowBitmap();
    // Each growth adds B * 8 - L - 1 free blocks; a few always make room for n.
    for (int growths = 0; growths < 64; ++growths) {
        const uint64_t bitmapBytes = uint64_t{header_.map.length} * header_.blockSize;
        // From a byte counted from 1 to an offset, rounded down to a 32-bit word: hint 7 gives 6,
        // then 4.
        uint64_t s = (uint64_t{header_.map.hint} - 1) & ~uint64_t{3};
        while (s < bitmapBytes) {
            const size_t window =
                static_cast<size_t>(std::min<uint64_t>(F::kBitmapWindow, bitmapBytes - s));
            std::vector<uint8_t> bits = ReadBitmap(static_cast<uint32_t>(s), window);
            const uint64_t windowBits = uint64_t{window} * 8;
            uint64_t endedWord = window / 4;  // where the window ran out of room for a run
            uint64_t bit = 0;
            while (bit < windowBits) {
                if (bit % 32 == 0 && LoadU32(bits.data() + bit / 8) == 0xFFFFFFFFu) {
                    bit += 32;  // a word with every block in use
                    continue;
                }
                if (BitSet(bits.data(), bit)) {
                    ++bit;
                    continue;
                }
                // The rest of this window is too short, though the run may go on in the next one.
                // With 8192 bits, n = 100 and a free bit 8100, word 253 is noted and the next
                // window starts 1012 bytes on, at bit 8096.
                if (windowBits - bit < n) {
                    endedWord = bit / 32;
                    break;
                }
                uint64_t k = 1;
                while (k < n && !BitSet(bits.data(), bit + k)) ++k;
                if (k < n) {
                    // With bit 10 free and bit 13 in use, k is 3 and the search goes on at 14.
                    bit += k + 1;  // no run can start before the block in use that ended this one
                    continue;
                }
                if (s * 8 + bit + n > 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);  // 32-bit blocks
                for (k = 0; k < n; ++k) SetBit(bits.data(), bit + k);
                // Just the touched bytes go back, from a word boundary: bit 40 with n = 10 writes
                // bytes 4 to 6.
                const size_t from = static_cast<size_t>(bit / 32 * 4);
                const size_t to = static_cast<size_t>((bit + n - 1) / 8);
                // The blocks are marked on disk before the caller writes to them, so a kill in
                // between loses space but no data.
                WriteBitmap(static_cast<uint32_t>(s + from),
                            std::span<const uint8_t>(bits.data() + from, to - from + 1));
                return static_cast<uint32_t>(s * 8 + bit + 1);
            }
            if (s + window >= bitmapBytes) break;  // the window reached the bitmap's end
            s += endedWord * 4;
        }
        GrowBitmap();
    }
    NEWS_RAISE(F::kErrNoBlock);
}

void CNZCategoryFile::NZFreeBlocks(uint32_t first, uint32_t n) {
    if (n == 0) return;
    const SNZBlockMap& map = header_.map;
    const uint64_t last = uint64_t{first} + n - 1;
    const uint64_t tableLast = uint64_t{header_.tableBlock} + TableBlocks() - 1;
    // Nothing may release the bitmap or the bucket table, so a run that touches either is taken as
    // damage before a bit changes.
    if (first == 0 || last > uint64_t{map.length} * header_.blockSize * 8 ||
        (first <= uint64_t{map.first} + map.length - 1 && last >= map.first) ||
        (first <= tableLast && last >= header_.tableBlock))
        NEWS_RAISE(F::kErrDamaged);
    // In pieces of at most 32 bitmap bytes, so a run of any length is released whole.
    uint64_t bit = first - 1;
    const uint64_t endBit = last;  // one past the run's last bit
    while (bit < endBit) {
        const uint64_t byteFrom = bit / 8;
        // 300 blocks from block 1 go as bytes 0 to 31, then 32 to 37.
        const uint64_t byteTo = std::min<uint64_t>((endBit - 1) / 8, byteFrom + kReleaseWindow - 1);
        std::vector<uint8_t> bytes =
            ReadBitmap(static_cast<uint32_t>(byteFrom), static_cast<size_t>(byteTo - byteFrom + 1));
        // The piece's last byte can hold bits of a neighbouring run; stopping at endBit leaves
        // them alone.
        const uint64_t pieceEnd = std::min<uint64_t>(endBit, (byteTo + 1) * 8);
        for (uint64_t k = bit; k < pieceEnd; ++k) ClearBit(bytes.data(), k - byteFrom * 8);
        WriteBitmap(static_cast<uint32_t>(byteFrom), bytes);
        bit = pieceEnd;
    }
    // The hint is a byte position: lowered to the byte that holds the run's first bit.
    const uint32_t byte = (first - 1) / 8 + 1;
    // Block 20 gives byte 3. The bits are already cleared, so a kill before the map is written
    // only hides free space below the old hint.
    if (byte < map.hint) {
        header_.map.hint = byte;
        WriteBlockMap();
    }
}

void CNZCategoryFile::MarkInUse(uint32_t first, uint32_t n) {
    if (n == 0) return;
    const uint64_t last = uint64_t{first} + n - 1;
    // Unlike a release this may cover the bitmap and the table, and the hint can stay, as a block
    // in use below or above it misleads no search.
    if (first == 0 || last > DescribedBlocks()) NEWS_RAISE(F::kErrDamaged);
    for (uint64_t bit = first - 1; bit < last;) {
        const uint64_t byteFrom = bit / 8;
        const uint64_t byteTo = std::min<uint64_t>((last - 1) / 8, byteFrom + kReleaseWindow - 1);
        std::vector<uint8_t> bytes =
            ReadBitmap(static_cast<uint32_t>(byteFrom), static_cast<size_t>(byteTo - byteFrom + 1));
        const uint64_t pieceEnd = std::min<uint64_t>(last, (byteTo + 1) * 8);
        for (uint64_t k = bit; k < pieceEnd; ++k) SetBit(bytes.data(), k - byteFrom * 8);
        WriteBitmap(static_cast<uint32_t>(byteFrom), bytes);
        bit = pieceEnd;
    }
}

uint64_t CNZCategoryFile::DescribedBlocks() const {
    return uint64_t{header_.map.length} * header_.blockSize * 8;
}

std::vector<uint8_t> CNZCategoryFile::ReadWholeBitmap() {
    return ReadBitmap(0, static_cast<size_t>(uint64_t{header_.map.length} * header_.blockSize));
}

// ---- Id index ------------------------------------------------------------------------------

SNZIndexBucket CNZCategoryFile::ReadBucket(uint32_t index) {
    if (tableLoaded_) return table_[index];
    uint8_t bytes[F::kBucketSize];
    ReadExact(BlockOffset(header_.tableBlock) + uint64_t{index} * F::kBucketSize, bytes,
              sizeof bytes, F::kErrDamaged);
    return {LoadU32(bytes), LoadU32(bytes + 4)};
}

void CNZCategoryFile::WriteBucket(uint32_t index, const SNZIndexBucket& bucket) {
    uint8_t bytes[F::kBucketSize];
    StoreU32(bytes, bucket.listBlock);
    StoreU32(bytes + 4, bucket.count);
    WriteExact(BlockOffset(header_.tableBlock) + uint64_t{index} * F::kBucketSize, bytes,
               sizeof bytes);
    // Changed after the write, so table_ keeps the old bucket if the write raises.
    if (tableLoaded_) table_[index] = bucket;
}

void CNZCategoryFile::ReadBucketTable() {
    const size_t buckets = size_t{header_.bucketMask} + 1;
    std::vector<uint8_t> bytes(buckets * F::kBucketSize);
    ReadExact(BlockOffset(header_.tableBlock), bytes.data(), bytes.size(), F::kErrDamaged);
    table_.resize(buckets);
    for (size_t i = 0; i < buckets; ++i)
        table_[i] = {LoadU32(&bytes[i * 8]), LoadU32(&bytes[i * 8 + 4])};
    tableLoaded_ = true;
}

void CNZCategoryFile::WriteBucketTable() {
    std::vector<uint8_t> bytes(table_.size() * F::kBucketSize);
    for (size_t i = 0; i < table_.size(); ++i) {
        StoreU32(&bytes[i * 8], table_[i].listBlock);
        StoreU32(&bytes[i * 8 + 4], table_[i].count);
    }
    WriteExact(BlockOffset(header_.tableBlock), bytes.data(), bytes.size());
}

std::vector<uint8_t> CNZCategoryFile::ReadList(const SNZIndexBucket& bucket) {
    // A listBlock of 0 raises below, so callers deal with an empty bucket before they ask.
    const uint64_t bytes = uint64_t{bucket.count} * F::kIndexEntrySize;
    // The whole list must be in the file before anything is allocated for it.
    if (bucket.listBlock == 0 || BlockOffset(bucket.listBlock) + bytes > fileSize_)
        NEWS_RAISE(F::kErrIndexUnreadable);
    std::vector<uint8_t> list(static_cast<size_t>(bytes));
    ReadExact(BlockOffset(bucket.listBlock), list.data(), list.size(), F::kErrIndexUnreadable);
    return list;
}

uint32_t CNZCategoryFile::NZFindBlock(uint32_t id) {
    const SNZIndexBucket bucket = ReadBucket(id & header_.bucketMask);
    if (bucket.count == 0 || bucket.listBlock == 0) return 0;
    const uint64_t start = BlockOffset(bucket.listBlock);
    if (start + uint64_t{bucket.count} * F::kIndexEntrySize > fileSize_)
        NEWS_RAISE(F::kErrIndexUnreadable);
    // A short list is read whole; a long one is searched on disk, one entry per step, so that
    // finding an article costs the same in a small file and a large one.
    std::vector<uint8_t> list;
    if (bucket.count <= kWholeListEntries) list = ReadList(bucket);
    auto entry = [&](uint32_t at, uint8_t* out) {
        if (!list.empty()) {
            std::memcpy(out, &list[size_t{at} * 8], 8);
        } else {
            ReadExact(start + uint64_t{at} * 8, out, 8, F::kErrIndexUnreadable);
        }
    };
    uint8_t e[F::kIndexEntrySize];
    uint32_t low = 0, high = bucket.count - 1;
    // Finds the first entry whose id is not below the wanted one. For 37 in 5, 37, 69: high drops
    // to 1, then low rises to 1.
    while (low != high) {
        uint32_t middle = low + (high - low) / 2;
        entry(middle, e);
        if (LoadU32(e) < id)
            low = middle + 1;
        else
            high = middle;
    }
    entry(low, e);
    // The search can end on a different id when the wanted one is absent; 0 says so.
    return LoadU32(e) == id ? LoadU32(e + 4) : 0;
}

void CNZCategoryFile::NZIndexInsert(uint32_t id, uint32_t block) {
    const uint32_t index = id & header_.bucketMask;
    // Needs the table loaded, as table_ is read directly.
    const SNZIndexBucket bucket = table_[index];
    const uint32_t b = header_.blockSize;
    const uint64_t used = uint64_t{bucket.count} * F::kIndexEntrySize;
    if (bucket.count == 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);
    uint8_t entry[F::kIndexEntrySize];
    StoreU32(entry, id);
    StoreU32(entry + 4, block);
    // A block of 256 holds 32 entries: the 33rd finds used = 256 and moves the list to 2 blocks.
    if (used % b == 0) {
        // Full (or empty): the list moves to a run one block longer. The new run is written
        // whole before the bucket points at it; the old run is released last.
        std::vector<uint8_t> list;
        if (bucket.count > 0) {
            list = ReadList(bucket);
            // Ids must rise within a bucket; an id at or below the last would break the binary
            // search.
            if (LoadU32(&list[list.size() - 8]) >= id) NEWS_RAISE(F::kErrDamaged);
        }
        const uint32_t blocks = static_cast<uint32_t>(used / b + 1);
        const uint32_t run = NZAllocBlocks(blocks);
        list.insert(list.end(), entry, entry + sizeof entry);
        list.resize(size_t{blocks} * b, 0);
        WriteBlocks(run, list);
        WriteBucket(index, {run, bucket.count + 1});
        if (bucket.count > 0) NZFreeBlocks(bucket.listBlock, static_cast<uint32_t>(used / b));
        return;
    }
    if (bucket.listBlock == 0) NEWS_RAISE(F::kErrIndexUnreadable);
    uint8_t last[F::kIndexEntrySize];
    const uint64_t at = BlockOffset(bucket.listBlock) + used;
    ReadExact(at - F::kIndexEntrySize, last, sizeof last, F::kErrIndexUnreadable);
    if (LoadU32(last) >= id) NEWS_RAISE(F::kErrDamaged);
    // The list's run has room to the end of its last block, which the bitmap describes.
    WriteExact(at, entry, sizeof entry);
    // The count follows the entry, so a kill in between leaves the entry past the end of the list,
    // unread.
    WriteBucket(index, {bucket.listBlock, bucket.count + 1});
}

void CNZCategoryFile::NZIndexRemove(std::span<const uint32_t> ids) {
    const uint32_t b = header_.blockSize;
    // Grouped by bucket so that each list is read and rewritten once, however many ids leave it.
    std::map<uint32_t, std::vector<uint32_t>> byBucket;
    for (uint32_t id : ids) byBucket[id & header_.bucketMask].push_back(id);
    // Held back until the table is on disk; released sooner, a block could be allocated again
    // while the old table still points at it.
    std::vector<SNZRun> releases;
    bool changed = false;
    for (auto& [index, remove] : byBucket) {
        // A reference: the changes gather in table_ and go to disk together below.
        SNZIndexBucket& bucket = table_[index];
        if (bucket.count == 0 || bucket.listBlock == 0) continue;
        std::vector<uint8_t> list = ReadList(bucket);
        std::sort(remove.begin(), remove.end());
        std::vector<uint8_t> kept;
        kept.reserve(list.size());
        size_t firstMoved = list.size();
        for (size_t at = 0; at < list.size(); at += 8) {
            const uint32_t id = LoadU32(&list[at]);
            // An entry twice in a row is what a kill inside a move leaves: it goes as well.
            const bool twice = !kept.empty() && LoadU32(&kept[kept.size() - 8]) == id;
            if (twice || std::binary_search(remove.begin(), remove.end(), id)) {
                // Remembers the first gap: dropping 37 from 5, 37, 69, 101 gives 8, and the
                // in-place move writes 16 bytes there.
                firstMoved = std::min(firstMoved, at);
                continue;
            }
            kept.insert(kept.end(), list.begin() + at, list.begin() + at + 8);
        }
        const size_t removed = (list.size() - kept.size()) / 8;
        if (removed == 0) continue;
        changed = true;
        const uint32_t oldBlocks = static_cast<uint32_t>(CeilDiv(list.size(), b));
        const uint32_t newBlocks = static_cast<uint32_t>(CeilDiv(kept.size(), b));
        const uint32_t newCount = static_cast<uint32_t>(kept.size() / 8);
        if (newCount == 0) {
            releases.push_back({bucket.listBlock, oldBlocks});
            bucket = {0, 0};
        } else if (removed == 1) {
            // One entry out: the later ones move down by one in place. A kill part way leaves
            // a sorted list with one entry twice, which every lookup still reads right.
            if (firstMoved < kept.size())
                WriteExact(BlockOffset(bucket.listBlock) + firstMoved, kept.data() + firstMoved,
                           kept.size() - firstMoved);
            // 33 entries at B = 256 fill 2 blocks; with one gone, 32 fit in the first and the
            // second is released.
            if (newBlocks < oldBlocks)
                releases.push_back({bucket.listBlock + newBlocks, oldBlocks - newBlocks});
            bucket.count = newCount;
        } else {
            // Several out: the list is written to a new run, so no moment shows it unsorted.
            const uint32_t run = NZAllocBlocks(newBlocks);
            // Padded to whole blocks for WriteBlocks; newCount was taken before this changes the
            // size.
            kept.resize(size_t{newBlocks} * b, 0);
            WriteBlocks(run, kept);
            releases.push_back({bucket.listBlock, oldBlocks});
            bucket = {run, newCount};
        }
    }
    if (!changed) return;
    WriteBucketTable();
    for (const SNZRun& run : releases) NZFreeBlocks(run.first, run.blocks);
}

std::vector<std::pair<uint32_t, uint32_t>> CNZCategoryFile::BucketEntries(uint32_t index) {
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    // at() throws std::out_of_range when the table is not loaded or the index is too high.
    const SNZIndexBucket bucket = table_.at(index);
    if (bucket.count == 0 || bucket.listBlock == 0) return entries;
    std::vector<uint8_t> list = ReadList(bucket);
    entries.reserve(bucket.count);
    for (size_t at = 0; at < list.size(); at += 8)
        entries.emplace_back(LoadU32(&list[at]), LoadU32(&list[at + 4]));
    return entries;
}

void CNZCategoryFile::ReplaceBucket(uint32_t index,
                                    std::vector<std::pair<uint32_t, uint32_t>> entries) {
    const uint32_t b = header_.blockSize;
    SNZIndexBucket& bucket = table_.at(index);
    const SNZIndexBucket old = bucket;
    // Sorted by id first, the order the lookups rely on; duplicates are kept.
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) {
        bucket = {0, 0};
    } else {
        const uint32_t blocks = static_cast<uint32_t>(CeilDiv(entries.size() * 8, b));
        std::vector<uint8_t> list(size_t{blocks} * b, 0);
        for (size_t k = 0; k < entries.size(); ++k) {
            StoreU32(&list[k * 8], entries[k].first);
            StoreU32(&list[k * 8 + 4], entries[k].second);
        }
        const uint32_t run = NZAllocBlocks(blocks);
        WriteBlocks(run, list);
        bucket = {run, static_cast<uint32_t>(entries.size())};
    }
    // The new list is on disk before the table names it, and the old run goes after that.
    WriteBucketTable();
    if (old.count > 0 && old.listBlock != 0)
        NZFreeBlocks(old.listBlock, static_cast<uint32_t>(CeilDiv(uint64_t{old.count} * 8, b)));
}

// ---- Chains ------------------------------------------------------------------------------

uint64_t CNZCategoryFile::FlavorRunBlocks(size_t nameLength, uint64_t dataLength) const {
    // Header, name and data lie in one run, so the sum is rounded up once: 520 bytes at B = 256
    // take 3 blocks.
    return CeilDiv(F::FlavorHeaderSize(nameLength) + dataLength, header_.blockSize);
}

uint32_t CNZCategoryFile::NZChainTail(uint32_t block, size_t linkOffset) {
    if (block == 0) return 0;
    // A sound chain cannot have more links than the file has blocks.
    SNZLoopGuard guard(uint64_t{fileBlocks_} + 1);
    for (;;) {
        guard.Step(block);
        uint32_t next = ReadLink(block, linkOffset);
        if (next == 0) return block;
        block = next;
    }
}

std::vector<SNZRun> CNZCategoryFile::ChainRuns(uint32_t block) {
    std::vector<SNZRun> runs;
    SNZLoopGuard guard(uint64_t{fileBlocks_} + 1);
    while (block != 0) {
        guard.Step(block);
        CheckBlock(block);
        // The first nine bytes hold the next link at 0, the data length at 4 and the name length
        // at 8.
        uint8_t head[9];
        ReadExact(BlockOffset(block), head, sizeof head, F::kErrDamaged);
        const uint64_t blocks = FlavorRunBlocks(head[8], LoadU32(head + 4));
        // Checked in 64 bits before the cast, so a damaged length cannot shrink to a small run.
        if (uint64_t{block} + blocks - 1 > fileBlocks_) NEWS_RAISE(F::kErrDamaged);
        runs.push_back({block, static_cast<uint32_t>(blocks)});
        block = LoadU32(head);
    }
    return runs;
}

std::vector<SNZRun> CNZCategoryFile::RecordRuns(uint32_t block, const SNZArticleRecord& record) {
    // The record has a run of its own, sized from typeLength and chainLength by the same rule as a
    // flavor's.
    const uint64_t blocks = FlavorRunBlocks(record.typeLength, record.chainLength);
    if (uint64_t{block} + blocks - 1 > fileBlocks_) NEWS_RAISE(F::kErrDamaged);
    std::vector<SNZRun> runs{{block, static_cast<uint32_t>(blocks)}};
    // A first flavor at the record's own block would list that run twice.
    if (record.firstFlavor == block) NEWS_RAISE(F::kErrDamaged);
    std::vector<SNZRun> flavors = ChainRuns(record.firstFlavor);
    runs.insert(runs.end(), flavors.begin(), flavors.end());
    return runs;
}

void CNZCategoryFile::FreeRuns(std::vector<SNZRun> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const SNZRun& a, const SNZRun& b) { return a.first < b.first; });
    size_t at = 0;
    // Touching runs are joined too: 10 to 12 and 13 to 14 give one release of 5 blocks from 10,
    // with fewer bitmap writes.
    while (at < runs.size()) {
        uint64_t first = runs[at].first;
        uint64_t end = first + runs[at].blocks;
        // Runs of a valid file never overlap; merging overlapping ones frees each bit once.
        while (++at < runs.size() && runs[at].first <= end)
            end = std::max<uint64_t>(end, uint64_t{runs[at].first} + runs[at].blocks);
        NZFreeBlocks(static_cast<uint32_t>(first), static_cast<uint32_t>(end - first));
    }
}

void CNZCategoryFile::NZFreeChain(uint32_t block) {
    // The chain is read to its end before the first release, so a damaged link raises while the
    // bitmap is still untouched.
    for (const SNZRun& run : ChainRuns(block)) NZFreeBlocks(run.first, run.blocks);
}
