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
// added after their parent).
//
// An optional byte limit keeps the list within what one field can carry. A list that passes
// it keeps its newest threads whole (a thread is a top-level article with all its replies; the
// newest is the one holding the highest id, ids only growing) and leaves out the oldest: the
// threads are taken newest first while they fit, then written in tree order. Only when the
// newest thread alone passes the limit is it cut, to the articles of it that fit.
//
// The builder owns its buffer until Take() hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "news/UNewsRecords.h"

// What a list kept of its category when it had to stay within its byte limit.
struct SNZListFit {
    uint32_t threadsListed = 0;
    uint32_t threadsTotal = 0;
    uint32_t articlesListed = 0;
    uint32_t articlesTotal = 0;
    bool Whole() const { return articlesListed == articlesTotal; }
};

class CNZArticleList {
public:
    explicit CNZArticleList(uint32_t countEstimate, size_t byteLimit = SIZE_MAX);
    virtual ~CNZArticleList();
    CNZArticleList(const CNZArticleList&) = delete;
    CNZArticleList& operator=(const CNZArticleList&) = delete;

    // The article entry of the record at `block`. Growth failure raises kErrNoMemory.
    void AddArticle(uint32_t block, const SNZArticleRecord& record);
    // A flavor entry for the last article; kErrMissing when there is none.
    void AddFlavor(std::string_view name, uint32_t dataLength);
    // The next article added starts a new thread (a top-level article).
    void BeginThread();

    uint32_t Count() const { return count_; }
    size_t Size() const { return used_; }
    // The finished list within the byte limit (newest threads kept, above), cut to its used
    // length; the builder is empty afterwards. `fit`, when given, says what was kept.
    std::vector<uint8_t> Take(SNZListFit* fit = nullptr);

private:
    struct SThread {
        size_t start;           // where its first article entry starts
        uint32_t firstArticle;  // index of that entry among the articles
        uint32_t newestId;
    };

    void Reserve(size_t needed);
    void Put(const void* data, size_t size);
    void KeepNewestThreads(SNZListFit& fit);

    std::vector<uint8_t> buffer_;  // size() is the capacity
    size_t used_ = 0;
    size_t byteLimit_;
    uint32_t count_ = 0;
    size_t flavorCountAt_ = 0;  // its flavor count's position, 0 before the first article
    uint16_t flavorCount_ = 0;
    std::unordered_map<uint32_t, uint32_t> parentIds_;  // record block -> id, articles with replies
    std::vector<size_t> articleStarts_;                 // each article entry's position
    std::vector<SThread> threads_;
};
