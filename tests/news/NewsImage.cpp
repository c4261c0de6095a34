/*
 * Writes category file images byte by byte, without calling the code under test, and reads back
 * files and article lists. Build sizes everything first, then fills header, records, flavors and
 * index while one cursor hands out block numbers; the sizing and the filling have to round alike.
 * Numbers are big-endian, blocks count from 1, and a link of 0 means none. The helpers hold no
 * state between calls.
 */
#include "NewsImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace NewsImage {

namespace {

constexpr uint32_t kB = 256;

void PutString(std::vector<uint8_t>& bytes, size_t offset, const std::string& text) {
    bytes[offset] = static_cast<uint8_t>(text.size());
    std::memcpy(&bytes[offset + 1], text.data(), text.size());
}

// Bits run from the highest down, starting with block 1: block 10 is bit 9, which is mask 0x40 in
// byte 1 of the bitmap.
void Mark(std::vector<uint8_t>& bytes, uint32_t bitmapBlock, uint32_t block) {
    size_t bit = block - 1;
    bytes[BlockAt(bitmapBlock) + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}

}  // namespace

uint32_t U32At(const std::vector<uint8_t>& b, size_t o) {
    return (uint32_t{b.at(o)} << 24) | (uint32_t{b.at(o + 1)} << 16) |
           (uint32_t{b.at(o + 2)} << 8) | b.at(o + 3);
}

void PutU32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    b.at(o) = static_cast<uint8_t>(v >> 24);
    b.at(o + 1) = static_cast<uint8_t>(v >> 16);
    b.at(o + 2) = static_cast<uint8_t>(v >> 8);
    b.at(o + 3) = static_cast<uint8_t>(v);
}

bool InUse(const std::vector<uint8_t>& file, uint32_t block) {
    uint32_t first = U32At(file, 60);
    size_t bit = block - 1;
    return file.at(BlockAt(first) + bit / 8) & (0x80 >> (bit % 8));
}

std::vector<uint8_t> Build(const std::vector<SArticle>& articles) {
    // Count the blocks: records, flavor runs, index lists (32 buckets).
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>
        buckets;  // bucket -> (id, block)
    uint32_t dataBlocks = 0;
    for (const SArticle& a : articles) {
        dataBlocks += 1;
        // A run is a header of 12 bytes plus the name length rounded down to a multiple of 4, then
        // the data. For text/plain and one byte that is 20 + 1, so one block.
        for (auto& [name, data] : a.flavors)
            dataBlocks +=
                static_cast<uint32_t>((12 + 4 * (name.size() / 4) + data.size() + kB - 1) / kB);
    }
    uint32_t listBlocks = 0;
    std::map<uint32_t, uint32_t> perBucket;
    for (const SArticle& a : articles) perBucket[a.id & 31]++;
    // An index entry takes 8 bytes, so a block holds 32 and a bucket of 33 needs two.
    for (auto& [bucket, n] : perBucket) listBlocks += (n * 8 + kB - 1) / kB;
    uint32_t total = 1 + dataBlocks + listBlocks;  // the table, then the rest
    // The bitmap has to describe its own blocks too. Each of its blocks covers 2048: Chain(100000)
    // needs 103137 others, so 50 are too few and 51 are used.
    uint32_t bitmapBlocks = 1;
    while (uint64_t{bitmapBlocks} * kB * 8 < total + bitmapBlocks) ++bitmapBlocks;
    total += bitmapBlocks;

    std::vector<uint8_t> file(512 + size_t{total} * kB, 0);
    std::memcpy(file.data(), "CVNZ", 4);
    PutU32(file, 4, 2);
    for (int i = 0; i < 16; ++i) file[8 + i] = static_cast<uint8_t>(0xA0 + i);
    PutU32(file, 24, static_cast<uint32_t>(articles.size()) + 1);
    PutU32(file, 28, 1);
    PutU32(file, 32, kB);
    PutU32(file, 44, static_cast<uint32_t>(articles.size()));
    uint32_t maxId = 0;
    for (const SArticle& a : articles) maxId = std::max(maxId, a.id);
    PutU32(file, 56, maxId + 1);
    PutU32(file, 60, 1);
    PutU32(file, 64, bitmapBlocks);
    PutU32(file, 68, 1);
    const uint32_t table = bitmapBlocks + 1;
    PutU32(file, 72, table);
    PutU32(file, 76, 31);
    PutString(file, 92, "image");
    for (uint32_t b = 1; b <= total; ++b) Mark(file, 1, b);

    // Records come straight after the table and get their blocks before anything is linked, so a
    // link can name an article that is filled in later.
    uint32_t next = table + 1;
    std::vector<uint32_t> blockOf(articles.size());
    for (size_t i = 0; i < articles.size(); ++i) blockOf[i] = next++;
    // Sibling lists.
    std::vector<std::vector<size_t>> children(articles.size());
    std::vector<size_t> top;
    for (size_t i = 0; i < articles.size(); ++i)
        (articles[i].parent < 0 ? top : children[articles[i].parent]).push_back(i);
    // Offset 40 names the previous sibling and 44 the next. For blocks 3, 4, 5 the middle record
    // gets 3 and 5, and the outer ends get 0.
    auto link = [&](const std::vector<size_t>& list) {
        for (size_t k = 0; k < list.size(); ++k) {
            size_t rec = BlockAt(blockOf[list[k]]);
            PutU32(file, rec + 40, k ? blockOf[list[k - 1]] : 0);
            PutU32(file, rec + 44, k + 1 < list.size() ? blockOf[list[k + 1]] : 0);
        }
    };
    link(top);
    if (!top.empty()) {
        PutU32(file, 48, blockOf[top.front()]);
        PutU32(file, 52, blockOf[top.back()]);
    }
    for (size_t i = 0; i < articles.size(); ++i) {
        const SArticle& a = articles[i];
        size_t rec = BlockAt(blockOf[i]);
        // The record has the same head as a flavor: its 24-character name makes it 36 bytes long,
        // so the 128 bytes run from the id at 36 to the end of the poster field at 164.
        PutU32(file, rec + 4, 128);
        PutString(file, rec + 8, "application/x-cvnewsitem");
        PutU32(file, rec + 36, a.id);
        PutU32(file, rec + 48, a.parent < 0 ? 0 : blockOf[a.parent]);
        PutU32(file, rec + 52, children[i].empty() ? 0 : blockOf[children[i].front()]);
        file[rec + 56] = 0x07;  // year 2026
        file[rec + 57] = 0xEA;
        PutString(file, rec + 68, a.title);
        PutString(file, rec + 132, a.poster);
        link(children[i]);
        // The first flavor hangs off the record's own first word, each later one off the flavor
        // before it; the last keeps its 0.
        size_t linkAt = rec;
        for (auto& [name, data] : a.flavors) {
            uint32_t run = next;
            size_t h = 12 + 4 * (name.size() / 4);
            next += static_cast<uint32_t>((h + data.size() + kB - 1) / kB);
            PutU32(file, linkAt, run);
            size_t at = BlockAt(run);
            PutU32(file, at + 4, static_cast<uint32_t>(data.size()));
            PutString(file, at + 8, name);
            std::memcpy(&file[at + h], data.data(), data.size());
            linkAt = at;
        }
        buckets[a.id & 31].push_back({a.id, blockOf[i]});
    }
    for (auto& [bucket, entries] : buckets) {
        // Ids ascend within a bucket even when the articles were passed in another order.
        std::sort(entries.begin(), entries.end());
        uint32_t run = next;
        next += static_cast<uint32_t>((entries.size() * 8 + kB - 1) / kB);
        PutU32(file, BlockAt(table) + bucket * 8, run);
        PutU32(file, BlockAt(table) + bucket * 8 + 4, static_cast<uint32_t>(entries.size()));
        for (size_t k = 0; k < entries.size(); ++k) {
            PutU32(file, BlockAt(run) + k * 8, entries[k].first);
            PutU32(file, BlockAt(run) + k * 8 + 4, entries[k].second);
        }
    }
    // Catches a sizing pass that disagrees with the filling: a run past the counted blocks, or a
    // block marked in use that nothing holds.
    EXPECT_EQ(next, total + 1);
    return file;
}

std::vector<uint8_t> Chain(uint32_t depth) {
    std::vector<SArticle> articles(depth);
    for (uint32_t i = 0; i < depth; ++i) {
        articles[i].id = i + 1;
        articles[i].parent = static_cast<int>(i) - 1;
        // Without flavors an article takes one block, which keeps a deep chain small.
        articles[i].flavors.clear();
    }
    return Build(articles);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::vector<SListed> ParseList(const std::vector<uint8_t>& list) {
    std::vector<SListed> out;
    if (list.size() < 10) {
        ADD_FAILURE() << "list of " << list.size() << " bytes";
        return out;
    }
    EXPECT_EQ(U32At(list, 0), 0u);
    uint32_t count = U32At(list, 4);
    size_t at = 10;
    auto text = [&](size_t& pos) {
        size_t n = list.at(pos);
        std::string s(reinterpret_cast<const char*>(&list.at(pos + 1)), n);
        pos += 1 + n;
        return s;
    };
    for (uint32_t i = 0; i < count; ++i) {
        SListed e;
        e.id = U32At(list, at);
        e.parentId = U32At(list, at + 12);
        e.flags = U32At(list, at + 16);
        uint16_t flavors = static_cast<uint16_t>((list.at(at + 20) << 8) | list.at(at + 21));
        // The fixed part is 22 bytes; the texts after it vary in length, so text moves the
        // position on by itself.
        at += 22;
        e.title = text(at);
        e.poster = text(at);
        for (uint16_t k = 0; k < flavors; ++k) {
            std::string name = text(at);
            uint16_t length = static_cast<uint16_t>((list.at(at) << 8) | list.at(at + 1));
            at += 2;
            e.flavors.push_back({name, length});
        }
        out.push_back(e);
    }
    // Leftover bytes mean that the count or a length in the list was wrong.
    EXPECT_EQ(at, list.size());
    return out;
}

}  // namespace NewsImage
