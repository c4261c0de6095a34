// The operations on the articles of one news category file. Each opens the file (for writing:
// others may read nothing; for reading: shared with readers), validates it, works and closes it
// before returning; failures are SErrors (the file's own, the file layer's,
// UNewsFormat::kErrNotInFile for an article or flavor that is not in the file).
//
// Ids start at 1 and only grow: the next id is written before the new article becomes
// findable, so neither a failed post nor a kill ever hands an id out twice. The post counter
// only grows; the article count follows posts and deletions.
//
// A post writes its flavor and its record, then the index entry, then the one link that makes
// it part of the tree, then the header's tail and counters. So a kill at any moment of a post
// leaves a file whose every acknowledged article is listed and readable; at worst a block or
// two stay allocated and unreachable. Posting heals the one half-finished state that matters
// (a stale last top-level block) by finding the true end.
//
// A delete records what it deletes in the header region before its first change (the
// article's block and id, with replies or not, and the count to leave) and clears it after
// its last. Between, it drops the replies from the index, unlinks the article, drops it from
// the index, writes the count and releases the blocks. Every writer finishes a recorded
// delete before it does anything else, so a delete cut short by a kill is completed as if it
// had never stopped: no reply left listed but unreadable, no stale link, no count off, no
// block leaked.
//
// Walks are guarded against loops (kErrDamaged) and never cut short a valid file: reply lists and
// flavor chains of any length, any reply depth (explicit stacks, no recursion).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/UFileSys.h"
#include "support/SDateStamp.h"

struct SNZListFit;  // news/CNZArticleList.h
class CNZCategoryFile;

// One data flavor to attach: a name (a MIME type, cut to 31 bytes) and its bytes.
struct SNZFlavor {
    std::string_view name;
    std::span<const uint8_t> data;
};

// What a read returns besides the data.
struct SNZArticleSummary {
    uint32_t id = 0;
    uint32_t prevId = 0;  // each 0 when absent
    uint32_t nextId = 0;
    uint32_t parentId = 0;
    uint32_t firstReplyId = 0;
    uint32_t flags = 0;
    SDateStamp date;
    std::string title;
    std::string poster;
};

struct SNZArticleData {
    std::vector<uint8_t> data;
    SNZArticleSummary summary;
};

// Adds an article as the last reply of `parentId` (0, or an id the file does not hold: as the
// last top-level article) and returns its id. The title is cut to 63 bytes, the poster to 31;
// no date means now (local time). With a flavor, the flavor is written with the article in the
// same operation, so the article never appears without its data.
uint32_t NZAddArticle(const SFileRef& file, uint32_t parentId, std::string_view title,
                      std::string_view poster, uint32_t flags,
                      std::optional<SDateStamp> date = std::nullopt,
                      std::optional<SNZFlavor> flavor = std::nullopt);

// Appends a flavor at the end of the article's chain. UNewsFormat::kErrNotInFile when the id is not
// in the file.
bool NZAddFlavor(const SFileRef& file, uint32_t id, std::string_view flavorName,
                 std::span<const uint8_t> data);

// The article list (CNZArticleList's layout), articles in tree order: each article, then its
// replies, then its next sibling. With a byte limit the list holds the newest threads that fit
// (the oldest are left out whole, see news/CNZArticleList.h); `fit` says how many.
std::vector<uint8_t> NZGetArticleList(const SFileRef& file, size_t byteLimit = SIZE_MAX,
                                      SNZListFit* fit = nullptr);

// The data of the flavor named exactly `flavorName` (letter case counts) and the article's
// summary. UNewsFormat::kErrNotInFile when the article or the flavor is not there.
SNZArticleData NZGetArticleData(const SFileRef& file, uint32_t id, std::string_view flavorName);

// Deletes the article. With replies: it and all its descendants. Without, an article that has
// replies loses its flavors and stays as a placeholder; one without replies leaves the file, and
// so does every placeholder above it that thereby lost its last reply. UNewsFormat::kErrNotInFile
// when not there.
bool NZDeleteArticle(const SFileRef& file, uint32_t id, bool withReplies);

// Finishes a delete that a kill cut short, as recorded in the file (every writing operation
// above does this first). A file with none recorded is left alone.
// REQUIRES: f is open for writing and its bucket table was read.
void NZFinishPendingDelete(CNZCategoryFile& f);
// The same on a file of its own (opened for writing for it): before a reader that must not
// see a delete half done.
void NZFinishPendingDelete(const SFileRef& file);

namespace UNewsArticles {
// The local time of the process clock as a DateStamp.
SDateStamp Now();
}  // namespace UNewsArticles
