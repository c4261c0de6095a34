// CNZCategoryFile: one news category file held open for one operation, and the block store
// beneath its articles (allocation bitmap, hashed id index, chains).
//
// Opening validates the header (fewer than 380 bytes kErrDamaged, a magic other than "CVNZ"
// UNewsFormat::kErrWrongMagic, a version other than 2 UNewsFormat::kErrWrongVersion) and, for the
// article operations, the geometry: the block size, the bitmap and the bucket table must lie inside
// the file (kErrDamaged otherwise). The file is closed when the object goes away, error or not;
// nothing is cached between operations.
//
// Locking. A file opened for reading is shared with other readers only; one opened for writing
// lets others read nothing. Both the file layer's sharing modes (the server's own second writer
// gets kErrItemInUse) and a conventional advisory fcntl lock over the data (F_RDLCK for readers,
// F_WRLCK for a writer, never waited for) are taken, so a tool or a second process that locks
// before reading never sees a half-changed file. A lock held by someone else gives kErrItemInUse.
//
// Damaged files. Every block number read from the file is checked against the blocks the file
// holds before it is read or written (kErrDamaged), so no write ever lands outside the file's
// blocks or the blocks the bitmap describes. Walks along links are guarded against loops
// (kErrDamaged) by a cycle check and by the file's block count, never by a fixed count that a valid
// file could exceed.
//
// Crash safety. Writers order their writes so that a kill at any moment leaves the file
// readable: blocks are written before the bucket or link that makes them reachable, and runs
// are released only after nothing refers to them any more (at worst blocks leak; a delete
// records itself in the header region first, so that the next writer finishes it and
// releases what it leaked, see news/UNewsArticles.h). Each write
// of a header, a bucket, a record or a link lies inside one page, so a killed process never
// leaves one of them half written.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "files/UFileSys.h"
#include "news/UNewsRecords.h"

// A bucket of the id index: the first block of its entry list and the number of entries.
struct SNZIndexBucket {
    uint32_t listBlock = 0;
    uint32_t count = 0;
};

// A delete in progress, as recorded in the header region (UNewsFormat kPendingOffset).
struct SNZPendingDelete {
    uint32_t block = 0;  // the article's record block; 0: none recorded
    uint32_t id = 0;
    bool withReplies = false;
    uint32_t countAfter = 0;   // the header's article count once the delete is done
    uint32_t firstFlavor = 0;  // a placeholder's flavors, released after its link is cleared
};

// A run of blocks: first block and length.
struct SNZRun {
    uint32_t first = 0;
    uint32_t blocks = 0;
};

class CNZCategoryFile {
public:
    enum class EMode { kRead, kWrite };
    enum class EChecks { kHeaderOnly, kStore };

    // Opens and validates; throws the file layer's errors and those above.
    CNZCategoryFile(const SFileRef& file, EMode mode, EChecks checks = EChecks::kStore);
    ~CNZCategoryFile();
    CNZCategoryFile(const CNZCategoryFile&) = delete;
    CNZCategoryFile& operator=(const CNZCategoryFile&) = delete;

    SNZFileHeader& Header() { return header_; }
    uint32_t BlockSize() const { return header_.blockSize; }
    // Blocks wholly present in the file (grows as blocks past the end are written).
    uint32_t FileBlocks() const { return fileBlocks_; }

    // Header bytes 0..379, and the block map alone (bytes 60..71).
    void WriteHeader();
    void WriteBlockMap();
    // The delete in progress recorded in bytes 380..403 (block 0 when none, or when the bytes
    // do not hold a record); writing one with block 0 clears it.
    SNZPendingDelete ReadPending();
    void WritePending(const SNZPendingDelete& pending);

    // The thread being copied into this file as an archive (bytes 404..415): the top id in
    // its category (0 when none) and this file's next id when the copy began. Writing a top
    // id of 0 clears it.
    std::pair<uint32_t, uint32_t> ReadArchiving();
    void WriteArchiving(uint32_t topId, uint32_t startId);

    // Called before every write to any category file, with the write's offset and length:
    // the crash tests stop a process at a chosen write. nullptr (the default) for none.
    using FWriteHook = void (*)(uint64_t offset, size_t count);
    static void SetWriteHook(FWriteHook hook);

    // ---- Blocks and records ----
    // kErrDamaged unless 1 <= block <= FileBlocks().
    void CheckBlock(uint32_t block) const;
    // The record's first 164 bytes.
    SNZArticleRecord ReadRecord(uint32_t block);
    void WriteRecord(uint32_t block, const SNZArticleRecord& record);
    // A 32-bit field inside a block (offsets 0, 40, 44, 48, 52).
    uint32_t ReadLink(uint32_t block, size_t offset);
    void WriteLink(uint32_t block, size_t offset, uint32_t value);
    // Reads up to `count` bytes at an offset inside a block's run; the bytes actually read.
    size_t ReadInRun(uint32_t block, uint64_t offset, void* buffer, size_t count);
    // Writes whole blocks starting at `block` (bytes.size() a multiple of B).
    void WriteBlocks(uint32_t block, std::span<const uint8_t> bytes);

    // ---- Id index ----
    // Reads the whole bucket table into memory (changing operations do this first).
    void ReadBucketTable();
    void WriteBucketTable();
    // The record block of the id, or 0. Uses the table in memory when read, else reads the one
    // bucket it needs.
    uint32_t NZFindBlock(uint32_t id);
    // Appends (id, block) to its bucket's list; kErrDamaged unless id is above the bucket's last
    // id. The entry is on disk before the bucket that counts it. REQUIRES: ReadBucketTable() was
    // called.
    void NZIndexInsert(uint32_t id, uint32_t block);
    // Removes the ids that are present and writes the bucket table. Lists are rewritten before
    // the table and released after it.
    // REQUIRES: ReadBucketTable() was called.
    void NZIndexRemove(std::span<const uint32_t> ids);
    // The bucket table in memory, and one bucket's entries as (id, block) pairs.
    // REQUIRES: ReadBucketTable() was called.
    const std::vector<SNZIndexBucket>& Buckets() const { return table_; }
    std::vector<std::pair<uint32_t, uint32_t>> BucketEntries(uint32_t index);
    // A repair's: gives the bucket a new list holding exactly `entries` (sorted by id here),
    // written to a new run before the bucket points at it; the old run is released last.
    // The bucket table is written.
    void ReplaceBucket(uint32_t index, std::vector<std::pair<uint32_t, uint32_t>> entries);

    // ---- Allocation ----
    // First fit: the first block of a run of n free blocks, now in use. UNewsFormat::kErrNoBlock
    // when no run can be made (the bitmap cannot grow further, or n is larger than a search window
    // allows).
    uint32_t NZAllocBlocks(uint32_t n);
    // Releases a run, in pieces of at most 32 bitmap bytes; kErrDamaged for a run outside the
    // bitmap or over the bitmap's or the bucket table's own blocks.
    void NZFreeBlocks(uint32_t first, uint32_t n);
    // Marks a run in use (a repair's: blocks that something refers to but the bitmap had
    // free); kErrDamaged for a run outside the bitmap.
    void MarkInUse(uint32_t first, uint32_t n);
    // The whole bitmap, and the blocks it can describe (length * B * 8).
    std::vector<uint8_t> ReadWholeBitmap();
    uint64_t DescribedBlocks() const;
    // The bitmap's blocks and the bucket table's blocks.
    SNZRun BitmapRun() const { return {header_.map.first, header_.map.length}; }
    SNZRun TableRun() const { return {header_.tableBlock, TableBlocks()}; }

    // ---- Chains ----
    // The last block of a chain followed through the link at `linkOffset` (0 for a flavor
    // chain, 44 for a sibling list); 0 when given 0. A loop raises kErrDamaged.
    uint32_t NZChainTail(uint32_t block, size_t linkOffset);
    // The runs of the chain that starts at `block` (a record: itself and its flavors; a
    // flavor: it and the later ones). A loop raises kErrDamaged.
    std::vector<SNZRun> ChainRuns(uint32_t block);
    // The same for a record already read: its own run, then its flavors'.
    std::vector<SNZRun> RecordRuns(uint32_t block, const SNZArticleRecord& record);
    // Releases a chain: ChainRuns, then NZFreeBlocks of each.
    void NZFreeChain(uint32_t block);
    // Releases many runs, adjacent ones together.
    void FreeRuns(std::vector<SNZRun> runs);

    // Blocks of a flavor run: ceil((H + D) / B).
    uint64_t FlavorRunBlocks(size_t nameLength, uint64_t dataLength) const;

    uint32_t TableBlocks() const;

private:
    uint64_t BlockOffset(uint32_t block) const;
    void ReadExact(uint64_t offset, void* buffer, size_t count, int16_t shortError);
    void WriteExact(uint64_t offset, const void* buffer, size_t count);
    void ValidateStore();
    void LockData(bool exclusive);

    SNZIndexBucket ReadBucket(uint32_t index);
    void WriteBucket(uint32_t index, const SNZIndexBucket& bucket);
    std::vector<uint8_t> ReadList(const SNZIndexBucket& bucket);

    std::vector<uint8_t> ReadBitmap(uint32_t byteOffset, size_t count);
    void WriteBitmap(uint32_t byteOffset, std::span<const uint8_t> bytes);
    void GrowBitmap();

    SFileRef file_;
    SNZFileHeader header_;
    uint64_t fileSize_ = 0;
    uint32_t fileBlocks_ = 0;
    bool tableLoaded_ = false;
    std::vector<SNZIndexBucket> table_;
};

// Brent's cycle check for a walk along links, with a bound on the steps (a file of N blocks
// holds no valid walk longer than N). Step() raises kErrDamaged on a loop or past the bound.
class SNZLoopGuard {
public:
    explicit SNZLoopGuard(uint64_t maxSteps) : maxSteps_(maxSteps) {}
    void Step(uint32_t block);

private:
    uint64_t maxSteps_;
    uint64_t steps_ = 0;
    uint64_t power_ = 1;
    uint64_t lambda_ = 0;
    uint32_t saved_ = 0;
};

// A set of block numbers visited by a walk of a tree; grows with the highest block seen.
class SNZBlockSet {
public:
    // False when the block was in the set already.
    bool Insert(uint32_t block);

private:
    std::vector<uint64_t> bits_;
};
