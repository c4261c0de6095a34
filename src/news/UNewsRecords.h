// The fixed records of a news category file in memory: the header (SNZFileHeader with its
// block map SNZBlockMap) and the article record (SNZArticleRecord), with their decoding from
// and encoding to the bytes of UNewsFormat.h.
//
// Decoding never fails: the caller has read the whole fixed piece (a short read is its
// kErrDamaged). Lengths of short strings are cut to their capacities.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "news/UNewsFormat.h"
#include "support/SDateStamp.h"

struct SNZBlockMap {
    uint32_t first = 0;   // first block of the allocation bitmap
    uint32_t length = 0;  // its length in blocks
    uint32_t hint = 0;    // 1-based bitmap byte where searches start
};

struct SNZFileHeader {
    std::array<uint8_t, UNewsFormat::kGuidSize> guid{};
    uint32_t version = 0;
    uint32_t postCounter = 0;
    uint32_t secondCounter = 0;
    uint32_t blockSize = 0;
    uint32_t articleCount = 0;
    uint32_t firstTop = 0;
    uint32_t lastTop = 0;
    uint32_t nextId = 0;
    SNZBlockMap map;
    uint32_t tableBlock = 0;
    uint32_t bucketMask = 0;
    std::string name;         // at most 31 bytes
    std::string description;  // at most 255 bytes
    // The 380 bytes as read; Encode writes the fields over them, so reserved bytes written by
    // someone else stay as they were.
    std::array<uint8_t, UNewsFormat::kHeaderSize> raw{};
};

struct SNZArticleRecord {
    uint32_t firstFlavor = 0;
    // As a chain element the record releases like a flavor of this length and name length
    // (128 and 24 in every record written here: one block).
    uint32_t chainLength = UNewsFormat::kRecordChainLength;
    uint8_t typeLength = sizeof(UNewsFormat::kRecordType) - 1;
    uint32_t id = 0;
    uint32_t prev = 0;
    uint32_t next = 0;
    uint32_t parent = 0;
    uint32_t firstReply = 0;
    SDateStamp date;
    uint32_t flags = 0;
    std::string title;   // at most 63 bytes
    std::string poster;  // at most 31 bytes
};

namespace UNewsRecords {

// REQUIRES: bytes.size() >= kHeaderSize.
SNZFileHeader DecodeHeader(std::span<const uint8_t> bytes);
// The 380 header bytes: `raw` with every field written over it (name and description too).
std::array<uint8_t, UNewsFormat::kHeaderSize> EncodeHeader(const SNZFileHeader& header);
// The 12 bytes of the block map.
std::array<uint8_t, UNewsFormat::kBlockMapSize> EncodeBlockMap(const SNZBlockMap& map);

// REQUIRES: bytes.size() >= kRecordSize.
SNZArticleRecord DecodeRecord(std::span<const uint8_t> bytes);
// One whole block of blockSize bytes (>= kRecordSize): the record with its chain length and
// type, zeros after byte 164. Title and poster are cut to 63 and 31 bytes.
std::vector<uint8_t> EncodeRecord(const SNZArticleRecord& record, uint32_t blockSize);

// Texts cut to a capacity.
std::string Cut(std::string_view text, size_t capacity);

}  // namespace UNewsRecords
