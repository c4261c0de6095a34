/*
 * Converts between the fixed-size byte images of a news category file and the structs that hold
 * their fields. Decoding copies numbers from fixed offsets and turns length-prefixed text into
 * strings; encoding does the reverse into a new buffer, so no state is kept between calls. The
 * header carries its source bytes along in `raw` and is encoded on top of them, whereas an article
 * record is rebuilt from zeros. Values are passed on as found: the decoders compare neither the
 * magic nor the version.
 */
#include "news/UNewsRecords.h"

#include <algorithm>
#include <cstring>

#include "support/UByteStream.h"

namespace UNewsRecords {

namespace F = UNewsFormat;

namespace {

// The stored length is limited to the capacity, so a damaged length byte cannot pull in the next
// field: with capacity 31, a length byte of 200 still yields 31 bytes.
std::string ShortStringAt(std::span<const uint8_t> bytes, size_t offset, size_t capacity) {
    size_t n = std::min<size_t>(bytes[offset], capacity);
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 1), n);
}

// Writes a short string into its area of 1 + capacity bytes; the rest of the area is zeroed.
void PutShortString(uint8_t* area, std::string_view text, size_t capacity) {
    // The capacity must not exceed 255, or the length would not fit its byte. "News" with capacity
    // 31 becomes a 4, the four letters and 27 zeros.
    size_t n = std::min(text.size(), capacity);
    // EncodeHeader passes an area that still holds the old text, so without this the tail of a
    // longer former name would remain in the file.
    std::memset(area, 0, 1 + capacity);
    area[0] = static_cast<uint8_t>(n);
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(area + 1, text.data(), n);
}

}  // namespace

// Gives the same prefix that PutShortString would store, so a text in memory can be made equal to
// what a later decode returns.
std::string Cut(std::string_view text, size_t capacity) {
    return std::string(text.substr(0, std::min(text.size(), capacity)));
}

SNZFileHeader DecodeHeader(std::span<const uint8_t> bytes) {
    SNZFileHeader h;
    // Keeps the whole header, including bytes that have no field of their own, for EncodeHeader to
    // start from.
    std::memcpy(h.raw.data(), bytes.data(), F::kHeaderSize);
    const uint8_t* p = h.raw.data();
    std::memcpy(h.guid.data(), p + F::kGuidOffset, F::kGuidSize);
    h.version = LoadU32(p + F::kVersionOffset);
    h.postCounter = LoadU32(p + F::kPostCounterOffset);
    h.secondCounter = LoadU32(p + F::kSecondCounterOffset);
    h.blockSize = LoadU32(p + F::kBlockSizeOffset);
    h.articleCount = LoadU32(p + F::kArticleCountOffset);
    h.firstTop = LoadU32(p + F::kFirstTopOffset);
    h.lastTop = LoadU32(p + F::kLastTopOffset);
    h.nextId = LoadU32(p + F::kNextIdOffset);
    h.map.first = LoadU32(p + F::kBlockMapOffset + F::kMapFirstOffset);
    h.map.length = LoadU32(p + F::kBlockMapOffset + F::kMapLengthOffset);
    h.map.hint = LoadU32(p + F::kBlockMapOffset + F::kMapHintOffset);
    h.tableBlock = LoadU32(p + F::kTableBlockOffset);
    h.bucketMask = LoadU32(p + F::kBucketMaskOffset);
    h.name = ShortStringAt(bytes, F::kNameOffset, F::kNameCapacity);
    h.description = ShortStringAt(bytes, F::kDescriptionOffset, F::kDescriptionCapacity);
    return h;
}

// Offsets count from the start of the map, not of the header; EncodeHeader places the result at
// kBlockMapOffset.
std::array<uint8_t, F::kBlockMapSize> EncodeBlockMap(const SNZBlockMap& map) {
    std::array<uint8_t, F::kBlockMapSize> out{};
    StoreU32(out.data() + F::kMapFirstOffset, map.first);
    StoreU32(out.data() + F::kMapLengthOffset, map.length);
    StoreU32(out.data() + F::kMapHintOffset, map.hint);
    return out;
}

std::array<uint8_t, F::kHeaderSize> EncodeHeader(const SNZFileHeader& h) {
    // A header that was built rather than decoded has an all-zero `raw`, so its reserved bytes
    // come out as zeros.
    std::array<uint8_t, F::kHeaderSize> out = h.raw;
    uint8_t* p = out.data();
    std::memcpy(p + F::kMagicOffset, F::kMagic, sizeof F::kMagic);
    StoreU32(p + F::kVersionOffset, h.version);
    std::memcpy(p + F::kGuidOffset, h.guid.data(), F::kGuidSize);
    StoreU32(p + F::kPostCounterOffset, h.postCounter);
    StoreU32(p + F::kSecondCounterOffset, h.secondCounter);
    StoreU32(p + F::kBlockSizeOffset, h.blockSize);
    StoreU32(p + F::kArticleCountOffset, h.articleCount);
    StoreU32(p + F::kFirstTopOffset, h.firstTop);
    StoreU32(p + F::kLastTopOffset, h.lastTop);
    StoreU32(p + F::kNextIdOffset, h.nextId);
    auto map = EncodeBlockMap(h.map);
    std::memcpy(p + F::kBlockMapOffset, map.data(), map.size());
    StoreU32(p + F::kTableBlockOffset, h.tableBlock);
    StoreU32(p + F::kBucketMaskOffset, h.bucketMask);
    PutShortString(p + F::kNameOffset, h.name, F::kNameCapacity);
    PutShortString(p + F::kDescriptionOffset, h.description, F::kDescriptionCapacity);
    return out;
}

SNZArticleRecord DecodeRecord(std::span<const uint8_t> bytes) {
    SNZArticleRecord r;
    const uint8_t* p = bytes.data();
    r.firstFlavor = LoadU32(p + F::kRecLinkOffset);
    r.chainLength = LoadU32(p + F::kRecLengthOffset);
    // Just the length byte of the type is kept; its characters are dropped.
    r.typeLength = p[F::kRecTypeOffset];
    r.id = LoadU32(p + F::kRecIdOffset);
    r.prev = LoadU32(p + F::kRecPrevOffset);
    r.next = LoadU32(p + F::kRecNextOffset);
    r.parent = LoadU32(p + F::kRecParentOffset);
    r.firstReply = LoadU32(p + F::kRecFirstReplyOffset);
    // The reader is bounded to the date's own bytes, so it cannot run on into the flags.
    SByteReader date(p + F::kRecDateOffset, UDateStamp::kWireSize);
    r.date = UDateStamp::Read(date);
    r.flags = LoadU32(p + F::kRecFlagsOffset);
    r.title = ShortStringAt(bytes, F::kRecTitleOffset, F::kRecTitleCapacity);
    r.poster = ShortStringAt(bytes, F::kRecPosterOffset, F::kRecPosterCapacity);
    return r;
}

std::vector<uint8_t> EncodeRecord(const SNZArticleRecord& r, uint32_t blockSize) {
    // The larger of the two sizes keeps the fixed offsets inside the buffer even when blockSize is
    // too small, for example 0.
    std::vector<uint8_t> out(std::max<size_t>(blockSize, F::kRecordSize), 0);
    uint8_t* p = out.data();
    StoreU32(p + F::kRecLinkOffset, r.firstFlavor);
    // The constant is written, not r.chainLength, and the type likewise ignores r.typeLength. A
    // record decoded with other values therefore changes to the standard ones when it is encoded
    // again.
    StoreU32(p + F::kRecLengthOffset, F::kRecordChainLength);
    PutShortString(p + F::kRecTypeOffset, F::kRecordType, F::kRecTypeCapacity);
    StoreU32(p + F::kRecIdOffset, r.id);
    StoreU32(p + F::kRecPrevOffset, r.prev);
    StoreU32(p + F::kRecNextOffset, r.next);
    StoreU32(p + F::kRecParentOffset, r.parent);
    StoreU32(p + F::kRecFirstReplyOffset, r.firstReply);
    SByteWriter date;
    UDateStamp::Write(date, r.date);
    std::memcpy(p + F::kRecDateOffset, date.Buffer().data(), UDateStamp::kWireSize);
    StoreU32(p + F::kRecFlagsOffset, r.flags);
    PutShortString(p + F::kRecTitleOffset, r.title, F::kRecTitleCapacity);
    PutShortString(p + F::kRecPosterOffset, r.poster, F::kRecPosterCapacity);
    return out;
}

}  // namespace UNewsRecords
