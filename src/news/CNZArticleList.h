// CNZArticleList: builds the article list of a category, the bytes that travel unchanged as
// fldNewsArticleList:
//   head     0 (4), article count (4), empty name (1), empty description (1)
//   article  id (4), date (8), parent id (4), flags (4), flavor count (2), title (1 + t <= 63),
//            poster (1 + p <= 31)
//   flavor   name (1 + n <= 63), low 16 bits of the data length (2)
// Each article entry is followed by its flavor entries.
//
// The buffer starts at the room of an estimate (50 bytes an article, plus 12) and grows, when
// an entry does not fit, to the used size plus a tenth plus what the entry needs. A parent's id
// is found by its record block in a table of the articles that have replies (replies are always
// added after their parent). An optional byte limit keeps the list within what one field can
// carry: an article whose entries would pass it is taken out again and the list is full.
//
// The builder owns its buffer until Take() hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "news/UNewsRecords.h"

class CNZArticleList {
public:
    explicit CNZArticleList(uint32_t countEstimate, size_t byteLimit = SIZE_MAX);
    virtual ~CNZArticleList();
    CNZArticleList(const CNZArticleList&) = delete;
    CNZArticleList& operator=(const CNZArticleList&) = delete;

    // The article entry of the record at `block`. Growth failure raises 3/101.
    void AddArticle(uint32_t block, const SNZArticleRecord& record);
    // A flavor entry for the last article; 1/2 when there is none.
    void AddFlavor(std::string_view name, uint32_t dataLength);
    // False when the last article with its flavors passed the byte limit; it is then taken
    // out again, and the list is complete as it stands.
    bool FitsLimit();

    uint32_t Count() const { return count_; }
    size_t Size() const { return used_; }
    // The finished list, cut to its used length; the builder is empty afterwards.
    std::vector<uint8_t> Take();

private:
    void Reserve(size_t needed);
    void Put(const void* data, size_t size);

    std::vector<uint8_t> buffer_;  // size() is the capacity
    size_t used_ = 0;
    size_t byteLimit_;
    uint32_t count_ = 0;
    size_t articleStart_ = 0;   // where the last article entry starts
    size_t flavorCountAt_ = 0;  // its flavor count's position, 0 before the first article
    uint16_t flavorCount_ = 0;
    std::unordered_map<uint32_t, uint32_t> parentIds_;  // record block -> id, articles with replies
};
