// Bounds-checked big-endian reading and writing over byte spans.
//
// Every binary format of the server (transactions, Prefs, Banned, account records, news
// category files, flattened files) is read through SByteReader and written through
// SByteWriter, so that no code does pointer arithmetic on untrusted bytes.
//
// SByteReader never reads outside its span. A read that does not fit sets the sticky
// `failed` state, consumes nothing and yields zero (or an empty span); callers check Ok()
// once after a group of reads, or use the Need() guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class SByteReader {
public:
    SByteReader() = default;
    explicit SByteReader(std::span<const uint8_t> bytes) : data_(bytes) {}
    SByteReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data), size) {}

    bool Ok() const { return !failed_; }
    bool Failed() const { return failed_; }
    size_t Position() const { return pos_; }
    size_t Size() const { return data_.size(); }
    size_t Remaining() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ == data_.size(); }

    // True when n more bytes can be read; otherwise marks the reader failed.
    bool Need(size_t n) {
        if (failed_ || n > Remaining()) {
            failed_ = true;
            return false;
        }
        return true;
    }

    uint8_t U8() {
        if (!Need(1)) return 0;
        return data_[pos_++];
    }
    uint16_t U16() {
        if (!Need(2)) return 0;
        uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t U32() {
        if (!Need(4)) return 0;
        uint32_t v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
                     (uint32_t{data_[pos_ + 2]} << 8) | uint32_t{data_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    uint64_t U64() {
        uint64_t hi = U32();
        uint64_t lo = U32();
        return failed_ ? 0 : (hi << 32) | lo;
    }
    int16_t I16() { return static_cast<int16_t>(U16()); }
    int32_t I32() { return static_cast<int32_t>(U32()); }

    // The next n bytes, or an empty span (and failed) when fewer remain.
    std::span<const uint8_t> Bytes(size_t n) {
        if (!Need(n)) return {};
        auto s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    // Copies n bytes into dest; on failure dest is left as it was.
    bool CopyTo(void* dest, size_t n) {
        auto s = Bytes(n);
        if (s.size() != n) return false;
        if (n) std::memcpy(dest, s.data(), n);
        return true;
    }
    // A length byte followed by that many bytes.
    std::string ShortString() {
        uint8_t n = U8();
        auto s = Bytes(n);
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }
    bool Skip(size_t n) {
        if (!Need(n)) return false;
        pos_ += n;
        return true;
    }
    // Moves to an absolute offset within the span.
    bool Seek(size_t offset) {
        if (failed_ || offset > data_.size()) {
            failed_ = true;
            return false;
        }
        pos_ = offset;
        return true;
    }
    std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Appends big-endian values to a growable buffer.
class SByteWriter {
public:
    SByteWriter() = default;
    explicit SByteWriter(size_t reserve) { buf_.reserve(reserve); }

    void U8(uint8_t v) { buf_.push_back(v); }
    void U16(uint16_t v) {
        buf_.push_back(static_cast<uint8_t>(v >> 8));
        buf_.push_back(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        buf_.push_back(static_cast<uint8_t>(v >> 24));
        buf_.push_back(static_cast<uint8_t>(v >> 16));
        buf_.push_back(static_cast<uint8_t>(v >> 8));
        buf_.push_back(static_cast<uint8_t>(v));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void Bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        buf_.insert(buf_.end(), p, p + n);
    }
    void Bytes(std::span<const uint8_t> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    void Text(std::string_view s) { Bytes(s.data(), s.size()); }
    void Zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
    // A length byte and at most 255 bytes of the text.
    void ShortString(std::string_view s) {
        size_t n = s.size() > 255 ? 255 : s.size();
        U8(static_cast<uint8_t>(n));
        Bytes(s.data(), n);
    }
    // Overwrites a 16/32-bit value written earlier (lengths known only later).
    void PatchU16(size_t offset, uint16_t v) {
        buf_.at(offset) = static_cast<uint8_t>(v >> 8);
        buf_.at(offset + 1) = static_cast<uint8_t>(v);
    }
    void PatchU32(size_t offset, uint32_t v) {
        buf_.at(offset) = static_cast<uint8_t>(v >> 24);
        buf_.at(offset + 1) = static_cast<uint8_t>(v >> 16);
        buf_.at(offset + 2) = static_cast<uint8_t>(v >> 8);
        buf_.at(offset + 3) = static_cast<uint8_t>(v);
    }

    size_t Size() const { return buf_.size(); }
    const std::vector<uint8_t>& Buffer() const { return buf_; }
    std::vector<uint8_t> Take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

// Fixed-position big-endian helpers for records laid out at known offsets, where the caller
// has already checked the size of the record.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void StoreU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
