// The news category file (".cnz"): sizes, offsets, magics and versions. Constants only;
// docs/news-file.md describes the same bytes in prose.
//
// Every number is big-endian and unsigned. Block n (counted from 1) starts at
// kHeaderRegionSize + (n - 1) * B; block number 0 means "none" wherever one is stored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UNewsFormat {

// ---- Header region: bytes 0 to 511; the header proper is bytes 0 to 379 ---------------------
inline constexpr size_t kHeaderRegionSize = 512;
inline constexpr size_t kHeaderSize = 380;  // bytes 380..511 are reserved: written 0, ignored

inline constexpr uint8_t kMagic[4] = {'C', 'V', 'N', 'Z'};
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kBlockSizeCreated = 256;

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kGuidOffset = 8;  // 16 bytes, big-endian form (4, 2, 2, then 8 bytes)
inline constexpr size_t kGuidSize = 16;
inline constexpr size_t kPostCounterOffset = 24;    // +1 for every article added
inline constexpr size_t kSecondCounterOffset = 28;  // stored and reported, never changed
inline constexpr size_t kBlockSizeOffset = 32;
inline constexpr size_t kReserved1Offset = 36;  // 8 bytes
inline constexpr size_t kArticleCountOffset = 44;
inline constexpr size_t kFirstTopOffset = 48;  // block of the first top-level article
inline constexpr size_t kLastTopOffset = 52;   // block of the last top-level article
inline constexpr size_t kNextIdOffset = 56;
inline constexpr size_t kBlockMapOffset = 60;  // SNZBlockMap, 12 bytes
inline constexpr size_t kBlockMapSize = 12;
inline constexpr size_t kTableBlockOffset = 72;  // first block of the bucket table
inline constexpr size_t kBucketMaskOffset = 76;  // bucket count - 1
inline constexpr size_t kReserved2Offset = 80;   // 12 bytes
inline constexpr size_t kNameOffset = 92;        // short string, capacity 31
inline constexpr size_t kNameCapacity = 31;
inline constexpr size_t kDescriptionOffset = 124;  // short string, capacity 255
inline constexpr size_t kDescriptionCapacity = 255;
static_assert(kNameOffset + 1 + kNameCapacity == kDescriptionOffset);
static_assert(kDescriptionOffset + 1 + kDescriptionCapacity == kHeaderSize);

// A delete in progress (header region bytes 380..399, otherwise reserved and zero): written
// before a delete's first change and cleared after its last, so that a delete cut short is
// finished by the next writer. Tag, article block, article id, flags, article count after,
// the first flavor block the delete releases (a placeholder's: its link is cleared first).
inline constexpr size_t kPendingOffset = 380;
inline constexpr size_t kPendingSize = 24;
inline constexpr uint32_t kPendingTag = 0x44454C21;  // "DEL!"
inline constexpr uint32_t kPendingWithReplies = 1;   // flags bit 0
static_assert(kPendingOffset == kHeaderSize && kPendingOffset + kPendingSize <= kHeaderRegionSize);

// A thread being copied into this category, an archive (header region bytes 404..415,
// otherwise reserved and zero): tag, the id of the thread's top in the category it comes
// from, this file's next id when the copy began (the copy's articles have that id or more).
// Written before the copy's first article and cleared once the thread is deleted there.
inline constexpr size_t kArchivingOffset = kPendingOffset + kPendingSize;
inline constexpr size_t kArchivingSize = 12;
inline constexpr uint32_t kArchivingTag = 0x41524321;  // "ARC!"
static_assert(kArchivingOffset + kArchivingSize <= kHeaderRegionSize);

// Block map (header bytes 60..71): first bitmap block, bitmap length in blocks, and the
// search-start hint (a 1-based byte position within the bitmap; only ever lowered).
inline constexpr size_t kMapFirstOffset = 0;
inline constexpr size_t kMapLengthOffset = 4;
inline constexpr size_t kMapHintOffset = 8;
static_assert(kBlockMapOffset + kBlockMapSize == kTableBlockOffset);

// Values of a new file.
inline constexpr uint32_t kCreatedCounter = 1;  // both counters start at 1
inline constexpr uint32_t kCreatedNextId = 1;
inline constexpr uint32_t kCreatedBitmapBlock = 1;
inline constexpr uint32_t kCreatedTableBlock = 2;
inline constexpr uint32_t kCreatedBucketMask = 31;        // 32 buckets, 256 bytes: one block
inline constexpr uint8_t kCreatedBitmapFirstByte = 0xC0;  // blocks 1 and 2 in use
inline constexpr size_t kCreatedFileSize = kHeaderRegionSize + 2 * kBlockSizeCreated;
static_assert(kCreatedFileSize == 1024);
static_assert((kCreatedBucketMask + 1) * 8 == kBlockSizeCreated);

// ---- Bitmap --------------------------------------------------------------------------------
// Bit k (from 0) describes block k + 1: byte k / 8, mask 0x80 >> (k % 8); 1 = in use.
inline constexpr size_t kBitmapWindow = 2048;  // bytes searched per read

// ---- Id index ------------------------------------------------------------------------------
// Bucket i (ids whose value AND mask is i): first block of its entry list, entry count.
inline constexpr size_t kBucketSize = 8;
// Entry: article id, record block; sorted by id, packed from the start of the list's run.
inline constexpr size_t kIndexEntrySize = 8;

// ---- Article record: one whole block; bytes kRecordSize..B-1 are zero ------------------------
inline constexpr size_t kRecordSize = 164;
inline constexpr size_t kRecLinkOffset = 0;    // first data flavor (0: none)
inline constexpr size_t kRecLengthOffset = 4;  // always kRecordChainLength
inline constexpr size_t kRecTypeOffset = 8;    // short string, capacity 27
inline constexpr size_t kRecTypeCapacity = 27;
inline constexpr size_t kRecIdOffset = 36;
inline constexpr size_t kRecPrevOffset = 40;    // previous sibling (0: first)
inline constexpr size_t kRecNextOffset = 44;    // next sibling (0: last)
inline constexpr size_t kRecParentOffset = 48;  // parent (0: top level)
inline constexpr size_t kRecFirstReplyOffset = 52;
inline constexpr size_t kRecDateOffset = 56;  // DateStamp, 8 bytes
inline constexpr size_t kRecFlagsOffset = 64;
inline constexpr size_t kRecTitleOffset = 68;  // short string, capacity 63
inline constexpr size_t kRecTitleCapacity = 63;
inline constexpr size_t kRecPosterOffset = 132;  // short string, capacity 31
inline constexpr size_t kRecPosterCapacity = 31;
static_assert(kRecTypeOffset + 1 + kRecTypeCapacity == kRecIdOffset);
static_assert(kRecTitleOffset + 1 + kRecTitleCapacity == kRecPosterOffset);
static_assert(kRecPosterOffset + 1 + kRecPosterCapacity == kRecordSize);

inline constexpr uint32_t kRecordChainLength = 128;  // a record releases as one block
inline constexpr char kRecordType[] = "application/x-cvnewsitem";
static_assert(sizeof(kRecordType) - 1 == 24);

// ---- Data flavor: a run of ceil((H + D) / B) blocks ------------------------------------------
inline constexpr size_t kFlavorLinkOffset = 0;    // next flavor (0: last)
inline constexpr size_t kFlavorLengthOffset = 4;  // data length D
inline constexpr size_t kFlavorNameOffset = 8;    // short string of n <= 31 characters
inline constexpr size_t kFlavorNameStored = 31;
// H = 12 + 4 * floor(n / 4), zero-padded; the data follows directly.
constexpr size_t FlavorHeaderSize(size_t nameLength) { return 12 + 4 * (nameLength / 4); }
static_assert(FlavorHeaderSize(24) == 36);  // a record's type: 36 + 128 fits one block
static_assert(FlavorHeaderSize(24) + kRecordChainLength <= kBlockSizeCreated);

// Every chain element (record or flavor) begins with link, length and name at these offsets.
static_assert(kRecLinkOffset == kFlavorLinkOffset && kRecLengthOffset == kFlavorLengthOffset &&
              kRecTypeOffset == kFlavorNameOffset);

// ---- Article list (fldNewsArticleList) ----------------------------------------------------
// Head: 0 (4), article count (4), empty name (1), empty description (1).
inline constexpr size_t kListHeadSize = 10;
inline constexpr size_t kListCountOffset = 4;
// Article entry: id 4, date 8, parent id 4, flags 4, flavor count 2, title, poster.
inline constexpr size_t kEntryFixedSize = 22;
inline constexpr size_t kEntryFlavorCountOffset = 20;
inline constexpr size_t kListTitleMax = 63;
inline constexpr size_t kListPosterMax = 31;
inline constexpr size_t kListFlavorNameMax = 63;

// ---- Error numbers (class 1, general) ------------------------------------------------------
inline constexpr int16_t kErrNoBlock = 1;       // nothing could be allocated; no GUID
inline constexpr int16_t kErrMissing = 2;       // a required object is missing
inline constexpr int16_t kErrWrongVersion = 7;  // a version other than 2
inline constexpr int16_t kErrWrongMagic = 8;    // not "CVNZ"
inline constexpr int16_t kErrDamaged = 9;       // short read, bad link, a loop, ids out of order
inline constexpr int16_t kErrIndexUnreadable = 11;  // an index list that cannot be read whole
inline constexpr int16_t kErrNotInFile = 12;        // the article or the flavor is not in the file

}  // namespace UNewsFormat
