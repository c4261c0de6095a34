#include "news/UNewsArticles.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "news/CNZArticleList.h"
#include "news/CNZCategoryFile.h"
#include "news/UNewsCheck.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UClock.h"

namespace F = UNewsFormat;
using EMode = CNZCategoryFile::EMode;

namespace {

#define NEWS_RAISE(id) RaiseAt(kErrGeneral, id, __FILE__, __LINE__)

// The record block of an id, checked against the record's own id: an index entry left behind
// by an interrupted change never passes for another article.
uint32_t FindArticle(CNZCategoryFile& f, uint32_t id) {
    if (id == 0) return 0;
    uint32_t block = f.NZFindBlock(id);
    if (block == 0 || block > f.FileBlocks()) return 0;
    return f.ReadRecord(block).id == id ? block : 0;
}

// True when the record at `block` is where its neighbours say it is: its previous sibling
// leads to it, or (first of its list) its parent or the header does. An article an interrupted
// delete already unlinked is not.
bool IsLinked(CNZCategoryFile& f, uint32_t block, const SNZArticleRecord& r) {
    if (r.prev != 0)
        return r.prev <= f.FileBlocks() && f.ReadLink(r.prev, F::kRecNextOffset) == block;
    if (r.parent != 0)
        return r.parent <= f.FileBlocks() && f.ReadLink(r.parent, F::kRecFirstReplyOffset) == block;
    return f.Header().firstTop == block;
}

// The last top-level article. The header's last block is trusted only while it is linked;
// either way the walk goes on to the true end (a kill after linking a new last article but
// before writing the header leaves the header one behind).
uint32_t TopLevelTail(CNZCategoryFile& f) {
    const SNZFileHeader& h = f.Header();
    uint32_t start = h.firstTop;
    if (h.lastTop != 0 && h.lastTop <= f.FileBlocks()) {
        SNZArticleRecord last = f.ReadRecord(h.lastTop);
        if (last.parent == 0 && IsLinked(f, h.lastTop, last)) start = h.lastTop;
    }
    return f.NZChainTail(start, F::kRecNextOffset);
}

// The bytes of a flavor's run: header (link 0, D, name) padded to H, data, zeros to the end of
// the last block.
std::vector<uint8_t> FlavorRun(const CNZCategoryFile& f, std::string_view name,
                               std::span<const uint8_t> data) {
    const size_t n = std::min(name.size(), F::kFlavorNameStored);
    const size_t h = F::FlavorHeaderSize(n);
    const uint64_t blocks = f.FlavorRunBlocks(n, data.size());
    std::vector<uint8_t> run;
    try {
        run.assign(static_cast<size_t>(blocks * f.BlockSize()), 0);
    } catch (const std::bad_alloc&) {
        RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
    }
    StoreU32(run.data() + F::kFlavorLinkOffset, 0);
    StoreU32(run.data() + F::kFlavorLengthOffset, static_cast<uint32_t>(data.size()));
    run[F::kFlavorNameOffset] = static_cast<uint8_t>(n);
    if (n) std::memcpy(run.data() + F::kFlavorNameOffset + 1, name.data(), n);
    if (!data.empty()) std::memcpy(run.data() + h, data.data(), data.size());
    return run;
}

uint32_t RunBlocks(const CNZCategoryFile& f, std::string_view name, size_t dataSize) {
    if (dataSize > 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);
    uint64_t blocks = f.FlavorRunBlocks(std::min(name.size(), F::kFlavorNameStored), dataSize);
    if (blocks > 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);
    return static_cast<uint32_t>(blocks);
}

// An article's id, read from offset 36 of its record; 0 for no block or a block the file does
// not hold.
uint32_t IdAt(CNZCategoryFile& f, uint32_t block) {
    if (block == 0 || block > f.FileBlocks()) return 0;
    try {
        return f.ReadLink(block, F::kRecIdOffset);
    } catch (const SError&) {
        return 0;
    }
}

// A record found by a tree walk, with the runs of its chain.
struct SDoomed {
    uint32_t block;
    uint32_t id;
    std::vector<SNZRun> runs;
};

// The reply forest that starts at `block`: it, its later siblings and all their descendants,
// in the order a recursive walk would visit them, with an explicit stack. A block met twice
// is a loop (1/9).
void CollectForest(CNZCategoryFile& f, uint32_t block, SNZBlockSet& seen,
                   std::vector<SDoomed>& out) {
    std::vector<uint32_t> pending;  // next siblings to continue with
    uint32_t current = block;
    for (;;) {
        if (current == 0) {
            if (pending.empty()) return;
            current = pending.back();
            pending.pop_back();
            continue;
        }
        f.CheckBlock(current);  // before the set grows to hold it
        if (!seen.Insert(current)) NEWS_RAISE(F::kErrDamaged);
        SNZArticleRecord r = f.ReadRecord(current);
        out.push_back({current, r.id, f.RecordRuns(current, r)});
        if (r.firstReply != 0) {
            pending.push_back(r.next);
            current = r.firstReply;
        } else {
            current = r.next;
        }
    }
}

// Where a record is in its sibling list, found by walking the list from its head: the next
// links are the ones a listing follows, so they alone say whether an article is reachable (a
// previous-sibling link can be stale after an interrupted delete). `linked` is false for a
// record an interrupted delete already took out.
struct SPlace {
    bool linked = false;
    uint32_t previous = 0;  // the sibling before it, 0 when it heads the list
};

SPlace FindPlace(CNZCategoryFile& f, uint32_t block, const SNZArticleRecord& r) {
    uint32_t current =
        r.parent != 0 ? f.ReadLink(r.parent, F::kRecFirstReplyOffset) : f.Header().firstTop;
    uint32_t previous = 0;
    SNZLoopGuard guard(uint64_t{f.FileBlocks()} + 1);
    while (current != 0) {
        if (current == block) return {true, previous};
        guard.Step(current);
        previous = current;
        current = f.ReadLink(current, F::kRecNextOffset);
    }
    return {};
}

// Takes the record out of its sibling list. When it is the last top-level article the header's
// last block moves to the one before it first, so that block never names an unreachable
// record; then comes the write that makes it unreachable, then the back link of the one after
// it (to the true previous sibling, which also mends a stale one).
void Unlink(CNZCategoryFile& f, const SNZArticleRecord& r, const SPlace& place) {
    SNZFileHeader& h = f.Header();
    if (r.parent == 0 && r.next == 0 && h.lastTop != place.previous) {
        h.lastTop = place.previous;
        f.WriteHeader();
    }
    if (place.previous != 0) {
        f.WriteLink(place.previous, F::kRecNextOffset, r.next);
    } else if (r.parent != 0) {
        f.WriteLink(r.parent, F::kRecFirstReplyOffset, r.next);
    } else {
        h.firstTop = r.next;
        f.WriteHeader();
    }
    if (r.next != 0) f.WriteLink(r.next, F::kRecPrevOffset, place.previous);
}

}  // namespace

namespace UNewsArticles {

SDateStamp Now() {
    const std::tm local = Clock().LocalTime();
    return UDateStamp::FromTm(local);
}

}  // namespace UNewsArticles

uint32_t NZAddArticle(const SFileRef& file, uint32_t parentId, std::string_view title,
                      std::string_view poster, uint32_t flags, std::optional<SDateStamp> date,
                      std::optional<SNZFlavor> flavor) {
    CNZCategoryFile f(file, EMode::kWrite);
    f.ReadBucketTable();
    NZFinishPendingDelete(f);
    SNZFileHeader& h = f.Header();

    // A parent the file does not hold, or one an interrupted delete left unlinked, makes the
    // article top-level.
    uint32_t parentBlock = FindArticle(f, parentId);
    SNZArticleRecord parent;
    if (parentBlock != 0) {
        parent = f.ReadRecord(parentBlock);
        if (!IsLinked(f, parentBlock, parent)) parentBlock = 0;
    }

    const uint32_t id = h.nextId;
    if (id == 0 || id == 0xFFFFFFFFu) NEWS_RAISE(F::kErrNoBlock);
    h.nextId = id + 1;
    f.WriteHeader();  // ids only grow, even when this post fails below

    const uint32_t flavorBlocks = flavor ? RunBlocks(f, flavor->name, flavor->data.size()) : 0;
    const uint32_t recordBlock = f.NZAllocBlocks(1);
    uint32_t flavorBlock = 0;
    bool indexed = false;
    SNZArticleRecord r;
    try {
        if (flavor) {
            flavorBlock = f.NZAllocBlocks(flavorBlocks);
            f.WriteBlocks(flavorBlock, FlavorRun(f, flavor->name, flavor->data));
        }
        r.firstFlavor = flavorBlock;
        r.id = id;
        r.parent = parentBlock;
        r.prev = parentBlock != 0 ? f.NZChainTail(parent.firstReply, F::kRecNextOffset)
                                  : TopLevelTail(f);
        r.date = date ? *date : UNewsArticles::Now();
        r.flags = flags;
        r.title = std::string(title.substr(0, std::min(title.size(), F::kRecTitleCapacity)));
        r.poster = std::string(poster.substr(0, std::min(poster.size(), F::kRecPosterCapacity)));
        f.WriteRecord(recordBlock, r);
        indexed = true;  // from here on an entry may point at the record: it is kept
        f.NZIndexInsert(id, recordBlock);
    } catch (...) {
        if (!indexed) {
            try {
                f.NZFreeBlocks(recordBlock, 1);
                if (flavorBlock != 0) f.NZFreeBlocks(flavorBlock, flavorBlocks);
            } catch (const SError&) {
                // The blocks stay allocated and unreachable; the first error is the one told.
            }
        }
        throw;
    }

    // The one write that makes the article part of the tree.
    if (r.prev != 0) {
        f.WriteLink(r.prev, F::kRecNextOffset, recordBlock);
    } else if (parentBlock != 0) {
        f.WriteLink(parentBlock, F::kRecFirstReplyOffset, recordBlock);
    } else {
        h.firstTop = recordBlock;
    }
    if (parentBlock == 0) h.lastTop = recordBlock;
    h.postCounter += 1;
    h.articleCount += 1;
    f.WriteHeader();
    return id;
}

bool NZAddFlavor(const SFileRef& file, uint32_t id, std::string_view flavorName,
                 std::span<const uint8_t> data) {
    CNZCategoryFile f(file, EMode::kWrite);
    f.ReadBucketTable();
    NZFinishPendingDelete(f);
    const uint32_t block = FindArticle(f, id);
    if (block == 0) NEWS_RAISE(F::kErrNotInFile);
    const uint32_t tail = f.NZChainTail(block, F::kRecLinkOffset);
    if (tail == 0) NEWS_RAISE(F::kErrDamaged);
    const uint32_t blocks = RunBlocks(f, flavorName, data.size());
    const uint32_t run = f.NZAllocBlocks(blocks);
    try {
        f.WriteBlocks(run, FlavorRun(f, flavorName, data));
    } catch (...) {
        try {
            f.NZFreeBlocks(run, blocks);
        } catch (const SError&) {
        }
        throw;
    }
    f.WriteLink(tail, F::kRecLinkOffset, run);
    return true;
}

std::vector<uint8_t> NZGetArticleList(const SFileRef& file, size_t byteLimit, SNZListFit* fit) {
    CNZCategoryFile f(file, EMode::kRead);
    const SNZFileHeader& h = f.Header();
    CNZArticleList list(std::min(h.articleCount, f.FileBlocks()), byteLimit);
    SNZBlockSet seen;
    std::vector<uint32_t> pending;  // next siblings to continue with after a reply list
    uint32_t current = h.firstTop;
    const size_t headBytes = std::min<size_t>(f.BlockSize(), 9 + F::kListFlavorNameMax);
    std::vector<uint8_t> head(headBytes);
    for (;;) {
        if (current == 0) {
            if (pending.empty()) break;
            current = pending.back();
            pending.pop_back();
            continue;
        }
        f.CheckBlock(current);  // before the set grows to hold it
        if (!seen.Insert(current)) NEWS_RAISE(F::kErrDamaged);
        const SNZArticleRecord r = f.ReadRecord(current);
        if (pending.empty()) list.BeginThread();  // nothing to go back to: a top-level article
        list.AddArticle(current, r);
        SNZLoopGuard guard(uint64_t{f.FileBlocks()} + 1);
        for (uint32_t flavor = r.firstFlavor; flavor != 0;) {
            guard.Step(flavor);
            if (flavor > f.FileBlocks()) break;  // nothing there to read
            size_t got = f.ReadInRun(flavor, 0, head.data(), head.size());
            if (got == 0) break;
            if (got < 9) NEWS_RAISE(F::kErrDamaged);
            const size_t n = std::min<size_t>(head[8], got - 9);
            list.AddFlavor(std::string_view(reinterpret_cast<const char*>(&head[9]), n),
                           LoadU32(&head[4]));
            flavor = LoadU32(&head[0]);
        }
        if (r.firstReply != 0) {
            pending.push_back(r.next);
            current = r.firstReply;
        } else {
            current = r.next;
        }
    }
    return list.Take(fit);
}

SNZArticleData NZGetArticleData(const SFileRef& file, uint32_t id, std::string_view flavorName) {
    CNZCategoryFile f(file, EMode::kRead);
    const uint32_t block = FindArticle(f, id);
    if (block == 0) NEWS_RAISE(F::kErrNotInFile);
    const SNZArticleRecord r = f.ReadRecord(block);
    const size_t m = flavorName.size();
    const size_t want = std::min<size_t>({m + 9, f.BlockSize(), 512});
    std::vector<uint8_t> head(want);
    SNZLoopGuard guard(uint64_t{f.FileBlocks()} + 1);
    for (uint32_t flavor = r.firstFlavor; flavor != 0;) {
        guard.Step(flavor);
        if (f.ReadInRun(flavor, 0, head.data(), want) != want) NEWS_RAISE(F::kErrDamaged);
        const uint32_t length = LoadU32(&head[F::kFlavorLengthOffset]);
        if (head[8] == m && m + 9 <= want && std::memcmp(&head[9], flavorName.data(), m) == 0) {
            const uint64_t at = F::FlavorHeaderSize(m);
            // The data must be in the file before anything is allocated for it.
            if (uint64_t{flavor - 1} * f.BlockSize() + F::kHeaderRegionSize + at + length >
                uint64_t{f.FileBlocks()} * f.BlockSize() + F::kHeaderRegionSize)
                NEWS_RAISE(F::kErrDamaged);
            SNZArticleData out;
            try {
                out.data.resize(length);
            } catch (const std::bad_alloc&) {
                RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
            }
            if (length && f.ReadInRun(flavor, at, out.data.data(), length) != length)
                NEWS_RAISE(F::kErrDamaged);
            SNZArticleSummary& s = out.summary;
            s.id = r.id;
            s.flags = r.flags;
            s.date = r.date;
            s.title = r.title;
            s.poster = r.poster;
            s.prevId = IdAt(f, r.prev);
            s.nextId = IdAt(f, r.next);
            s.parentId = IdAt(f, r.parent);
            s.firstReplyId = IdAt(f, r.firstReply);
            return out;
        }
        flavor = LoadU32(&head[F::kFlavorLinkOffset]);
    }
    NEWS_RAISE(F::kErrNotInFile);
}

namespace {

// What a delete takes out, found before anything changes: the article (and, with replies,
// every descendant), and each placeholder above it that loses its last reply with it.
struct SDeletePlan {
    bool placeholder = false;  // only the article's flavors go: it keeps its replies
    std::vector<SDoomed> descendants;
    std::vector<std::pair<uint32_t, SNZArticleRecord>> unlinked;  // the article, placeholders
    std::vector<SNZRun> releases;
    uint32_t articlesOut = 0;
};

// Reads only. Also right on a file a delete of the same article left half done: an article
// already out of its list no longer counts as its parent's reply, so the same placeholders
// follow it. A placeholder's flavors are those from `firstFlavor` (its link may be cleared).
SDeletePlan PlanDelete(CNZCategoryFile& f, uint32_t block, const SNZArticleRecord& r,
                       bool withReplies, uint32_t firstFlavor) {
    SDeletePlan plan;
    if (!withReplies && r.firstReply != 0) {
        plan.placeholder = true;
        plan.releases = f.ChainRuns(firstFlavor);
        return plan;
    }
    SNZBlockSet seen;
    seen.Insert(block);
    if (withReplies && r.firstReply != 0) CollectForest(f, r.firstReply, seen, plan.descendants);
    plan.releases = f.RecordRuns(block, r);
    uint32_t current = block;
    SNZArticleRecord record = r;
    SNZLoopGuard guard(uint64_t{f.FileBlocks()} + 1);
    for (;;) {
        guard.Step(current);
        plan.unlinked.emplace_back(current, record);
        if (record.parent == 0) break;
        const uint32_t parentBlock = record.parent;
        SNZArticleRecord parent = f.ReadRecord(parentBlock);
        const bool onlyReply =
            parent.firstReply == 0 || (parent.firstReply == current && record.next == 0);
        if (parent.firstFlavor != 0 || !onlyReply || !seen.Insert(parentBlock)) break;
        plan.releases.push_back({parentBlock, 1});
        current = parentBlock;
        record = parent;
    }
    for (const SDoomed& d : plan.descendants)
        plan.releases.insert(plan.releases.end(), d.runs.begin(), d.runs.end());
    plan.articlesOut = static_cast<uint32_t>(plan.descendants.size() + plan.unlinked.size());
    return plan;
}

// The writes of a delete, each of which may already have been done by a delete cut short.
void CarryOut(CNZCategoryFile& f, uint32_t block, const SDeletePlan& plan, uint32_t countAfter) {
    if (plan.placeholder) {
        // The link is cleared before the flavors go: no moment has a released block named.
        if (f.ReadLink(block, F::kRecLinkOffset) != 0) f.WriteLink(block, F::kRecLinkOffset, 0);
        f.FreeRuns(plan.releases);
        return;
    }
    // The replies leave the index first, then the tree loses the article (and the placeholders
    // above it), then the index does; the blocks go last.
    if (!plan.descendants.empty()) {
        std::vector<uint32_t> ids;
        ids.reserve(plan.descendants.size());
        for (const SDoomed& d : plan.descendants) ids.push_back(d.id);
        f.NZIndexRemove(ids);
    }
    std::vector<uint32_t> ids;
    for (const auto& [at, record] : plan.unlinked) {
        const SPlace place = FindPlace(f, at, record);
        if (place.linked) {
            Unlink(f, record, place);
        } else if (record.next != 0 && f.ReadLink(record.next, F::kRecPrevOffset) == at) {
            // Unlinked by a delete cut short before it mended the back link of the one after.
            const SNZArticleRecord next = f.ReadRecord(record.next);
            const SPlace nextPlace = FindPlace(f, record.next, next);
            if (nextPlace.linked) f.WriteLink(record.next, F::kRecPrevOffset, nextPlace.previous);
        }
        ids.push_back(record.id);
    }
    f.NZIndexRemove(ids);
    SNZFileHeader& h = f.Header();
    if (h.articleCount != countAfter) {
        h.articleCount = countAfter;
        f.WriteHeader();
    }
    f.FreeRuns(plan.releases);
}

}  // namespace

void NZFinishPendingDelete(CNZCategoryFile& f) {
    const SNZPendingDelete pending = f.ReadPending();
    if (pending.block == 0) return;
    if (pending.block <= f.FileBlocks() && f.ReadRecord(pending.block).id == pending.id) {
        const SNZArticleRecord r = f.ReadRecord(pending.block);
        CarryOut(f, pending.block,
                 PlanDelete(f, pending.block, r, pending.withReplies, pending.firstFlavor),
                 pending.countAfter);
    }
    // A kill inside an index change can leave a list's old run marked in use with nothing
    // naming it any more; only a sweep finds it. Done before the record is cleared, so a kill
    // here only means it is done again.
    NZReleaseUnusedBlocks(f);
    f.WritePending({});
}

void NZFinishPendingDelete(const SFileRef& file) {
    CNZCategoryFile f(file, EMode::kWrite);
    if (f.ReadPending().block == 0) return;
    f.ReadBucketTable();
    NZFinishPendingDelete(f);
}

bool NZDeleteArticle(const SFileRef& file, uint32_t id, bool withReplies) {
    CNZCategoryFile f(file, EMode::kWrite);
    f.ReadBucketTable();
    NZFinishPendingDelete(f);
    const uint32_t block = FindArticle(f, id);
    if (block == 0) NEWS_RAISE(F::kErrNotInFile);
    const SNZArticleRecord r = f.ReadRecord(block);
    const SDeletePlan plan = PlanDelete(f, block, r, withReplies, r.firstFlavor);
    const uint32_t count = f.Header().articleCount;
    const uint32_t countAfter = count - std::min(count, plan.articlesOut);
    // Recorded before the first change, cleared after the last: a kill in between is finished
    // by the next writer.
    f.WritePending({block, id, withReplies, countAfter, r.firstFlavor});
    CarryOut(f, block, plan, countAfter);
    f.WritePending({});
    return true;
}
