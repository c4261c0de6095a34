/*
 * Keeps a field list in its wire form in one byte buffer, so adding a field appends bytes and
 * raises the stored count, and sending needs no further encoding. Reads go through an index that
 * is built on the first read and dropped by each change to the buffer. Lookups by id resolve to a
 * position first, and the typed getters then copy or convert the bytes found there. Const reads
 * write the index and the last-found cache, so threads sharing a container need their own locking.
 */
#include "protocol/UFieldData.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "protocol/STransaction.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UText.h"

UFieldData::UFieldData(std::vector<uint8_t> buffer, uint32_t listOffset) {
    SetBuffer(std::move(buffer), listOffset);
}

// Must follow any change to the buffer, since stored positions would otherwise describe the old
// bytes. The vectors keep their capacity for the next build.
void UFieldData::Invalidate() {
    indexed_ = false;
    positions_.clear();
    idIndex_.clear();
    fieldCount_ = 0;
    lastFoundId_ = 0;
    lastFoundIndex_ = 0;
}

void UFieldData::Clear() {
    // Swapping with an empty vector releases the storage, which clear() would keep.
    std::vector<uint8_t>().swap(buffer_);
    hasBuffer_ = false;
    listOffset_ = 0;
    Invalidate();
    positions_.shrink_to_fit();
    idIndex_.shrink_to_fit();
}

void UFieldData::SetBuffer(std::vector<uint8_t> buffer, uint32_t listOffset) {
    Invalidate();
    buffer_ = std::move(buffer);
    hasBuffer_ = true;
    // The offset is not checked here; one at or past the end makes Region() empty, so the list
    // reads as having no fields.
    listOffset_ = listOffset;
}

const std::vector<uint8_t>& UFieldData::GetBuffer() {
    if (!hasBuffer_) {
        buffer_.assign(size_t{listOffset_} + kFieldCountSize, 0);
        hasBuffer_ = true;
        Invalidate();
    }
    return buffer_;
}

std::vector<uint8_t> UFieldData::TakeBuffer() {
    // Gives an empty container its two count bytes first, so the caller receives a valid empty
    // list.
    GetBuffer();
    std::vector<uint8_t> out = std::move(buffer_);
    // A moved-from vector has unspecified contents, and AddField() relies on an empty one when it
    // starts a new list.
    buffer_.clear();
    hasBuffer_ = false;
    listOffset_ = 0;
    Invalidate();
    return out;
}

std::span<const uint8_t> UFieldData::ListBytes() {
    GetBuffer();
    return Region();
}

std::span<const uint8_t> UFieldData::Region() const {
    if (!hasBuffer_ || listOffset_ >= buffer_.size()) return {};
    return std::span<const uint8_t>(buffer_).subspan(listOffset_);
}

// Appends the entry at the end of the buffer and then raises the count at the list start. Adding
// the 3 bytes "abc" under id 100 to an empty container gives 00 01, 00 64, 00 03, 61 62 63: 9
// bytes, with the returned view starting at offset 6.
std::span<uint8_t> UFieldData::AddField(uint16_t id, const void* data, size_t size) {
    // Checked before the size, so id 0 raises even when there is nothing to add.
    if (id == 0) Raise(kErrGeneral, kErrMissing);
    if (size == 0) return {};
    if (size > kMaxFieldSize) {
        UText::DebugTrace("UFieldData::AddField() - maximum field size is 65535 bytes");
        Raise(kErrGeneral, kErrFieldTooLarge);
    }
    const size_t start = listOffset_;
    if (!hasBuffer_ || buffer_.size() < start + kFieldCountSize) {
        // No list yet (or a list region too short to hold its count): start one with count 0.
        buffer_.resize(start + kFieldCountSize, 0);
        StoreU16(buffer_.data() + start, 0);
        hasBuffer_ = true;
    }
    const uint16_t count = SByteReader(buffer_.data() + start, kFieldCountSize).U16();
    // The count is stored in 16 bits; one more field would wrap it to 0 and hide the whole list.
    if (count >= kMaxFieldCount) {
        UText::DebugTrace("UFieldData::AddField() - maximum field count is 65535");
        Raise(kErrGeneral, kErrFieldTooLarge);
    }

    // The source may lie inside our own buffer (a field copied from this container), which
    // growing would move; remember it as an offset.
    const auto* src = static_cast<const uint8_t*>(data);
    bool inside = false;
    size_t srcOffset = 0;
    if (src != nullptr && !buffer_.empty()) {
        const uint8_t* begin = buffer_.data();
        // The std::less function objects give a total order even for pointers into unrelated
        // arrays, where the built-in operators promise no particular result.
        if (std::less_equal<const uint8_t*>()(begin, src) &&
            std::less<const uint8_t*>()(src, begin + buffer_.size())) {
            inside = true;
            srcOffset = static_cast<size_t>(src - begin);
        }
    }

    const size_t entry = buffer_.size();
    buffer_.resize(entry + kFieldEntryHeadSize + size, 0);  // may throw: the list is unchanged
    uint8_t* p = buffer_.data() + entry;
    StoreU16(p, id);
    StoreU16(p + 2, static_cast<uint16_t>(size));
    // Without a source the value keeps the zeros from the resize, and the caller can fill it
    // through the returned view.
    if (src != nullptr) {
        std::memcpy(p + kFieldEntryHeadSize, inside ? buffer_.data() + srcOffset : src, size);
    }
    // The count goes up only after the entry is complete, so a failed growth leaves it matching
    // the fields present.
    StoreU16(buffer_.data() + start, static_cast<uint16_t>(count + 1));
    Invalidate();
    return std::span<uint8_t>(buffer_).subspan(entry + kFieldEntryHeadSize, size);
}

void UFieldData::AddInteger(uint16_t id, uint32_t value) {
    uint8_t bytes[4];
    // 65535 is stored as FF FF, 65536 as 00 01 00 00.
    if (value < 65536) {
        StoreU16(bytes, static_cast<uint16_t>(value));
        AddField(id, bytes, 2);
    } else {
        StoreU32(bytes, value);
        AddField(id, bytes, 4);
    }
}

void UFieldData::AddPString(uint16_t id, const uint8_t* pstring) {
    // Repeated from AddField() because the return below would let id 0 pass unnoticed with an
    // empty string.
    if (id == 0) Raise(kErrGeneral, kErrMissing);
    if (pstring == nullptr || pstring[0] == 0) return;
    AddField(id, pstring + 1, pstring[0]);
}

void UFieldData::AddCString(uint16_t id, const char* text) {
    if (id == 0) Raise(kErrGeneral, kErrMissing);
    if (text == nullptr) return;
    AddField(id, text, std::strlen(text));
}

void UFieldData::AddText(uint16_t id, std::string_view text) {
    AddField(id, text.data(), text.size());
}

// Walks the entries once, noting where each begins, and stops at the first that does not fit. For
// 00 02, 00 64 00 01 41, 00 65 00 09 42 the first entry is taken at offset 2; the second claims 9
// bytes with 1 left, so the count is 1 and the positions are 2 and 7.
void UFieldData::BuildIndex() const {
    if (indexed_) return;
    positions_.clear();
    idIndex_.clear();
    fieldCount_ = 0;
    lastFoundId_ = 0;
    lastFoundIndex_ = 0;

    const std::span<const uint8_t> region = Region();
    SByteReader reader(region);
    // A region of 2 bytes or fewer cannot hold an entry, so its count is taken as 0 whatever it
    // says.
    const uint16_t declared = region.size() >= kFieldCountSize + 1 ? reader.U16() : 0;
    if (declared != 0) {
        reader.Seek(kFieldCountSize);
        // Every entry takes at least its 4-byte head; do not reserve for a count the bytes
        // cannot hold.
        const size_t fit = (region.size() - kFieldCountSize) / kFieldEntryHeadSize;
        // A declared count of 65535 in a 10-byte region gives a fit of 8 / 4 = 2, so room is
        // reserved for 2 entries.
        const size_t expect = std::min<size_t>(declared, fit);
        positions_.reserve(expect + 1);
        idIndex_.reserve(expect);
        uint16_t taken = 0;
        size_t end = kFieldCountSize;
        while (taken < declared && reader.Remaining() >= kFieldEntryHeadSize) {
            const size_t at = reader.Position();
            const uint16_t id = reader.U16();
            const uint16_t size = reader.U16();
            // Nothing is recorded before the value is known to fit, which lets ValueAt() read it
            // without checking again.
            if (!reader.Skip(size)) break;
            positions_.push_back(static_cast<uint32_t>(at));
            ++taken;
            idIndex_.emplace_back(id, taken);
            end = reader.Position();
        }
        fieldCount_ = taken;
        // One more position: the end of the last well-formed field.
        if (taken != 0) positions_.push_back(static_cast<uint32_t>(end));
        // Sorted by id, then by position, so a lookup finds the first field with an id.
        std::sort(idIndex_.begin(), idIndex_.end());
    }
    indexed_ = true;
}

std::span<const uint8_t> UFieldData::ValueAt(uint32_t index) const {
    const std::span<const uint8_t> region = Region();
    SByteReader reader(region);
    // Skips the 2-byte id to reach the size. The index must be built and the position within 1 to
    // fieldCount_, as 0 would wrap the subtraction.
    reader.Seek(positions_[index - 1] + size_t{2});
    const uint16_t size = reader.U16();
    return reader.Bytes(size);
}

uint16_t UFieldData::GetFieldCount() const {
    BuildIndex();
    return fieldCount_;
}

uint16_t UFieldData::GetFieldIdAt(uint32_t index) const {
    BuildIndex();
    if (index == 0 || index > fieldCount_) return 0;
    SByteReader reader(Region());
    reader.Seek(positions_[index - 1]);
    return reader.U16();
}

uint16_t UFieldData::GetFieldIndex(uint16_t id) const {
    // Id 0 marks an empty cache, so it is never looked up, even if a received list contains it.
    if (id == 0) return 0;
    BuildIndex();
    if (lastFoundId_ != 0 && lastFoundId_ == id) return lastFoundIndex_;
    // Positions start at 1, so (id, 0) sorts before every real entry with that id. Ids 5, 3, 5 are
    // indexed as (3,2), (5,1), (5,3), and a search for 5 lands on (5,1).
    auto it = std::lower_bound(idIndex_.begin(), idIndex_.end(), std::make_pair(id, uint16_t{0}));
    if (it == idIndex_.end() || it->first != id) return 0;
    lastFoundId_ = id;
    lastFoundIndex_ = it->second;
    return it->second;
}

std::span<const uint8_t> UFieldData::FieldBytesAt(uint32_t index) const {
    BuildIndex();
    if (index == 0 || index > fieldCount_) return {};
    return ValueAt(index);
}

std::span<const uint8_t> UFieldData::FieldBytes(uint16_t id) const {
    const uint16_t index = GetFieldIndex(id);
    if (index == 0) return {};
    return ValueAt(index);
}

uint16_t UFieldData::GetFieldSize(uint16_t id) const {
    // A received field may have size 0, so 0 here does not prove absence; HasField() does.
    return static_cast<uint16_t>(FieldBytes(id).size());
}

uint16_t UFieldData::GetFieldSizeAt(uint32_t index) const {
    return static_cast<uint16_t>(FieldBytesAt(index).size());
}

size_t UFieldData::GetField(uint16_t id, void* dest, size_t capacity) const {
    const auto bytes = FieldBytes(id);
    const size_t n = std::min(bytes.size(), capacity);
    // An absent field gives a null data pointer, which memcpy must not receive even for 0 bytes.
    if (n != 0) std::memcpy(dest, bytes.data(), n);
    return n;
}

size_t UFieldData::ReadFieldAt(uint32_t index, size_t offset, void* dest, size_t count) const {
    const auto bytes = FieldBytesAt(index);
    // Tested first so that the subtraction below cannot wrap. A 10-byte field read at offset 8
    // with count 5 gives 2 bytes.
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min(bytes.size() - offset, count);
    if (n != 0) std::memcpy(dest, bytes.data() + offset, n);
    return n;
}

uint32_t UFieldData::IntegerOf(std::span<const uint8_t> bytes) {
    SByteReader reader(bytes);
    switch (bytes.size()) {
        case 0:
        case 3:
            return 0;
        case 1:
            return reader.U8();
        case 2:
            return reader.U16();
        // Takes 4 bytes and longer; of 00 01 00 00 00 05 only the first four count, giving 65536.
        default:
            return reader.U32();
    }
}

uint32_t UFieldData::GetInteger(uint16_t id) const { return IntegerOf(FieldBytes(id)); }

uint32_t UFieldData::GetIntegerAt(uint32_t index) const { return IntegerOf(FieldBytesAt(index)); }

void UFieldData::GetPString(uint16_t id, uint8_t* dest, size_t capacity) const {
    if (dest == nullptr || capacity == 0) return;
    const auto bytes = FieldBytes(id);
    // One byte of the capacity goes to the length, which itself cannot exceed 255: a 300-byte
    // field gives 63 bytes at capacity 64 and 255 at capacity 1000.
    const size_t n = std::min({bytes.size(), capacity - 1, size_t{255}});
    dest[0] = static_cast<uint8_t>(n);
    if (n != 0) std::memcpy(dest + 1, bytes.data(), n);
}

void UFieldData::GetCString(uint16_t id, char* dest, size_t capacity) const {
    if (dest == nullptr || capacity == 0) return;
    const auto bytes = FieldBytes(id);
    // Keeps a byte for the terminator. Zero bytes inside the field are copied too, so the text may
    // appear to end sooner.
    const size_t n = std::min(bytes.size(), capacity - 1);
    if (n != 0) std::memcpy(dest, bytes.data(), n);
    dest[n] = '\0';
}

std::string UFieldData::GetText(uint16_t id, size_t maxLength) const {
    const auto bytes = FieldBytes(id);
    // The limit counts bytes, so a cut can split a multi-byte character. The result is a copy and
    // outlives later changes to the container.
    const size_t n = std::min(bytes.size(), maxLength);
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}
