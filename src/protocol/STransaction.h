// The transaction: a 20-byte header followed by `dataSize` bytes of data, all integers
// big-endian. The data of a whole transaction is a field list (see UFieldData).
//
// Header layout (offsets in bytes):
//    0  1  flags      0 when sent, ignored when received
//    1  1  isReply    0 request or notification, 1 reply (any non-zero value is a reply)
//    2  2  type       transaction type (UTransactionTypes.h); 0 in a reply
//    4  4  id         transaction id; a reply carries the id of the request it answers
//    8  4  errorCode  0, or 1 in an error reply (fldErrorText then holds the reason)
//   12  4  totalSize  data bytes of the whole transaction, over all its parts
//   16  4  dataSize   data bytes that follow this header
//
// A transaction may arrive split into parts, each a header and its own data, all with the same
// type, id and totalSize. A part with dataSize 0 carries nothing and is dropped by the receiver.
// Everything the server sends is one part (totalSize == dataSize).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/UByteStream.h"

inline constexpr size_t kTransactionHeaderSize = 20;

// Offsets of the header fields.
inline constexpr size_t kHeaderFlagsOffset = 0;
inline constexpr size_t kHeaderIsReplyOffset = 1;
inline constexpr size_t kHeaderTypeOffset = 2;
inline constexpr size_t kHeaderIdOffset = 4;
inline constexpr size_t kHeaderErrorCodeOffset = 8;
inline constexpr size_t kHeaderTotalSizeOffset = 12;
inline constexpr size_t kHeaderDataSizeOffset = 16;

// Field list layout: a 2-byte count, then entries of id (2), size (2) and that many bytes.
inline constexpr size_t kFieldCountSize = 2;
inline constexpr size_t kFieldEntryHeadSize = 4;
inline constexpr size_t kMaxFieldSize = 65535;
inline constexpr size_t kMaxFieldCount = 65535;

// The errorCode of an error reply (the only non-zero code the server sends).
inline constexpr uint32_t kErrorCodeFailed = 1;

struct STransactionHeader {
    uint8_t flags = 0;
    uint8_t isReply = 0;
    uint16_t type = 0;
    uint32_t id = 0;
    uint32_t errorCode = 0;
    uint32_t totalSize = 0;
    uint32_t dataSize = 0;

    bool IsReply() const { return isReply != 0; }

    // Reads 20 bytes; false (and the reader failed) when fewer remain.
    static bool Read(SByteReader& reader, STransactionHeader& out) {
        if (!reader.Need(kTransactionHeaderSize)) return false;
        out.flags = reader.U8();
        out.isReply = reader.U8();
        out.type = reader.U16();
        out.id = reader.U32();
        out.errorCode = reader.U32();
        out.totalSize = reader.U32();
        out.dataSize = reader.U32();
        return reader.Ok();
    }

    void Write(SByteWriter& writer) const {
        writer.U8(flags);
        writer.U8(isReply);
        writer.U16(type);
        writer.U32(id);
        writer.U32(errorCode);
        writer.U32(totalSize);
        writer.U32(dataSize);
    }

    // Stores the 20 header bytes at the front of a buffer the caller owns.
    void Store(std::span<uint8_t, kTransactionHeaderSize> dest) const {
        dest[kHeaderFlagsOffset] = flags;
        dest[kHeaderIsReplyOffset] = isReply;
        StoreU16(dest.data() + kHeaderTypeOffset, type);
        StoreU32(dest.data() + kHeaderIdOffset, id);
        StoreU32(dest.data() + kHeaderErrorCodeOffset, errorCode);
        StoreU32(dest.data() + kHeaderTotalSizeOffset, totalSize);
        StoreU32(dest.data() + kHeaderDataSizeOffset, dataSize);
    }

    std::array<uint8_t, kTransactionHeaderSize> Bytes() const {
        std::array<uint8_t, kTransactionHeaderSize> out{};
        Store(out);
        return out;
    }
};

// A received or outgoing transaction: its header values and its data bytes.
struct STransaction {
    uint16_t type = 0;
    uint32_t id = 0;
    bool isReply = false;
    uint32_t errorCode = 0;
    uint32_t totalSize = 0;
    std::vector<uint8_t> data;

    // The single-part header of this transaction (totalSize and dataSize both the data's size).
    STransactionHeader SinglePartHeader() const {
        STransactionHeader h;
        h.isReply = isReply ? 1 : 0;
        h.type = type;
        h.id = id;
        h.errorCode = errorCode;
        h.totalSize = static_cast<uint32_t>(data.size());
        h.dataSize = static_cast<uint32_t>(data.size());
        return h;
    }

    // The wire bytes of the transaction sent as one part: header then data.
    std::vector<uint8_t> Encode() const {
        SByteWriter w(kTransactionHeaderSize + data.size());
        SinglePartHeader().Write(w);
        w.Bytes(data.data(), data.size());
        return w.Take();
    }
};
