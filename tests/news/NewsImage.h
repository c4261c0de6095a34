// Test fixtures for news category files: a builder of whole file images written independently
// of the server's encoder (so tests never check the store against itself), and small readers
// of the bytes on disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/UFileSys.h"

namespace NewsImage {

struct SArticle {
    uint32_t id = 0;
    int parent = -1;  // index of the parent in the vector, -1 for top level
    std::string title = "t";
    std::string poster = "p";
    std::vector<std::pair<std::string, std::string>> flavors = {{"text/plain", "x"}};
};

// A valid file holding the articles (children in vector order). Layout: header, a bitmap of
// as many blocks as needed from block 1, the 32-bucket table, records, flavor runs, index
// lists. The next id is one above the highest id.
std::vector<uint8_t> Build(const std::vector<SArticle>& articles);

// A chain of `depth` articles, each the only reply of the one before (ids 1..depth).
std::vector<uint8_t> Chain(uint32_t depth);

std::vector<uint8_t> ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes);

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset);
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);
// Byte offset of a block.
inline size_t BlockAt(uint32_t block) { return 512 + size_t{block - 1} * 256; }
// Whether the bitmap (wherever the header says it is) marks the block in use.
bool InUse(const std::vector<uint8_t>& file, uint32_t block);

// One parsed entry of an article list.
struct SListed {
    uint32_t id = 0;
    uint32_t parentId = 0;
    uint32_t flags = 0;
    std::string title;
    std::string poster;
    std::vector<std::pair<std::string, uint16_t>> flavors;
};
// Parses a list; fails the current test on a malformed one.
std::vector<SListed> ParseList(const std::vector<uint8_t>& list);

}  // namespace NewsImage
