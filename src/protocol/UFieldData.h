// UFieldData: the field container through which every handler builds and reads field lists.
//
// A field list is a 2-byte count N followed by N entries of id (2), size S (2, 1 to 65535) and
// S bytes, all big-endian, in the order the fields were added. An id may repeat (lists such as
// the user list carry one field per entry); readers of repeated fields go by position.
//
// Value forms:
//   integer  2 bytes when below 65536, else 4 bytes (a negative 32-bit value goes as 4 bytes).
//            Read back: 1 byte gives the byte, 2 bytes an unsigned 16-bit value, 4 bytes the
//            32-bit value, more than 4 the first 4 bytes; 3 bytes, empty or absent give 0.
//   text     the bytes without a length byte or terminator.
//   raw      fixed records laid out by their users.
// An empty value is never sent: adding a field of size 0 adds nothing.
//
// The container owns its buffer. The list starts at listOffset inside it (0 for everything the
// server makes). A received list is read through the same operations: readers see only the
// well-formed prefix of the list (at most the declared count of entries, each of which fits
// inside the buffer); the rest is ignored without an error. The read operations never raise and
// never touch bytes outside the buffer.
//
// Lookups by id go through an index sorted by id, built on the first read after a change, with
// a one-entry cache of the last id found. When an id repeats, lookups by id find the first
// field with that id.
//
// Indexes (1-based) are positions in the list; 0 means "none".
//
// Errors: AddField (and the Add* forms) with id 0 raises SError kErrMissing; a field of 65536 bytes
// or more raises kErrFieldTooLarge and leaves the container unchanged; so does a 65536th field.
// Growing the buffer may throw std::bad_alloc (counted as kErrNoMemory by the message loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class UFieldData {
public:
    UFieldData() = default;
    // Takes ownership of a buffer holding a list at listOffset (a received transaction's data).
    explicit UFieldData(std::vector<uint8_t> buffer, uint32_t listOffset = 0);

    UFieldData(UFieldData&&) noexcept = default;
    UFieldData& operator=(UFieldData&&) noexcept = default;
    UFieldData(const UFieldData&) = delete;
    UFieldData& operator=(const UFieldData&) = delete;

    // Frees the buffer and the indexes; the container is empty again (as never written).
    void Clear();
    // Frees the old contents and takes ownership of the given buffer.
    void SetBuffer(std::vector<uint8_t> buffer, uint32_t listOffset = 0);
    // The buffer holding the list. An empty container first gets listOffset + 2 zero bytes (the
    // count 0), so an empty list is sent as the two bytes 00 00.
    const std::vector<uint8_t>& GetBuffer();
    // Moves the buffer out (as GetBuffer would return it); the container is empty afterwards.
    std::vector<uint8_t> TakeBuffer();
    // The list bytes (from listOffset to the end), as GetBuffer makes them.
    std::span<const uint8_t> ListBytes();

    bool HasBuffer() const { return hasBuffer_; }
    uint32_t ListOffset() const { return listOffset_; }

    // Appends one field. With no data pointer the field's bytes are reserved (zero-filled).
    // Returns the field's bytes inside the buffer, valid until the next change (empty when
    // size is 0 and nothing was added).
    std::span<uint8_t> AddField(uint16_t id, const void* data, size_t size);
    // The integer form: 2 bytes below 65536, else 4.
    void AddInteger(uint16_t id, uint32_t value);
    // A length-prefixed string's bytes without the length byte; none or empty adds nothing.
    void AddPString(uint16_t id, const uint8_t* pstring);
    // A zero-terminated text without its terminator; none or empty adds nothing.
    void AddCString(uint16_t id, const char* text);
    // A counted text's bytes; empty adds nothing.
    void AddText(uint16_t id, std::string_view text);
    void AddBytes(uint16_t id, std::span<const uint8_t> bytes) {
        AddField(id, bytes.data(), bytes.size());
    }

    // Number of well-formed fields; 0 when empty.
    uint16_t GetFieldCount() const;
    // Id of the field at a position; 0 when out of range.
    uint16_t GetFieldIdAt(uint32_t index) const;
    // Position of a field with the id, or 0.
    uint16_t GetFieldIndex(uint16_t id) const;
    // Size of a field with the id; 0 when absent.
    uint16_t GetFieldSize(uint16_t id) const;
    // Size of the field at a position; 0 when out of range.
    uint16_t GetFieldSizeAt(uint32_t index) const;
    // Copies min(size, capacity) bytes of a field with the id; 0 when absent or empty.
    size_t GetField(uint16_t id, void* dest, size_t capacity) const;
    // Copies from the field at a position starting at offset, at most count bytes and never past
    // the field's end; 0 when the offset is at or past the end or the index is out of range.
    size_t ReadFieldAt(uint32_t index, size_t offset, void* dest, size_t count) const;
    // The integer form read back.
    uint32_t GetInteger(uint16_t id) const;
    uint32_t GetIntegerAt(uint32_t index) const;
    // Stores a length-prefixed string of at most capacity - 1 bytes (cut when longer); length 0
    // when the field is absent. Nothing is stored when capacity is 0.
    void GetPString(uint16_t id, uint8_t* dest, size_t capacity) const;
    // Stores at most capacity - 1 bytes and a terminator; an empty text when absent. Nothing is
    // stored when capacity is 0.
    void GetCString(uint16_t id, char* dest, size_t capacity) const;

    // Views of a field's bytes, valid until the next change; empty when absent.
    std::span<const uint8_t> FieldBytes(uint16_t id) const;
    std::span<const uint8_t> FieldBytesAt(uint32_t index) const;
    // A field's bytes as text of at most maxLength bytes (cut when longer); empty when absent.
    std::string GetText(uint16_t id, size_t maxLength = 255) const;
    // Whether a field with the id is present.
    bool HasField(uint16_t id) const { return GetFieldIndex(id) != 0; }

private:
    // Builds positions_, idIndex_ and fieldCount_ when they were discarded.
    void BuildIndex() const;
    void Invalidate();
    std::span<const uint8_t> Region() const;
    // The value bytes of the field at a 1-based position (index already checked).
    std::span<const uint8_t> ValueAt(uint32_t index) const;
    static uint32_t IntegerOf(std::span<const uint8_t> bytes);

    std::vector<uint8_t> buffer_;
    bool hasBuffer_ = false;
    uint32_t listOffset_ = 0;

    // Lazily built read state; any change to the buffer discards it.
    mutable bool indexed_ = false;
    mutable std::vector<uint32_t> positions_;  // entry offsets from the list start, plus the end
    mutable std::vector<std::pair<uint16_t, uint16_t>> idIndex_;  // (id, 1-based index), sorted
    mutable uint16_t fieldCount_ = 0;
    mutable uint16_t lastFoundId_ = 0;
    mutable uint16_t lastFoundIndex_ = 0;
};
