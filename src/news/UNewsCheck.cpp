#include "news/UNewsCheck.h"

#include <algorithm>
#include <map>

#include "news/CNZCategoryFile.h"
#include "news/UNewsArticles.h"
#include "news/UNewsFormat.h"
#include "support/SError.h"

namespace F = UNewsFormat;
using EMode = CNZCategoryFile::EMode;

namespace {

// An article met by the walk, with the links the walk says it should have.
struct SInTree {
    uint32_t block;
    uint32_t id;
    uint32_t parent;  // the block whose reply list holds it (0: top level)
    uint32_t prev;    // the block before it in that list (0: first)
    SNZArticleRecord record;
};

struct SSurvey {
    std::vector<SInTree> articles;
    uint32_t lastTop = 0;                // the true end of the top-level list
    std::vector<uint8_t> uses;           // per block (index = block number): how many things use it
    std::vector<uint32_t> beyondBitmap;  // blocks used past what the bitmap describes
    SNZCheckReport report;
};

void Use(SSurvey& s, const SNZRun& run) {
    for (uint64_t k = run.first; k < uint64_t{run.first} + run.blocks; ++k) {
        if (k >= s.uses.size()) {
            s.beyondBitmap.push_back(static_cast<uint32_t>(k));
            continue;
        }
        if (s.uses[k] < 2) ++s.uses[k];
    }
}

// Walks the tree in list order (explicit stack: any depth, any list length; loops raise 1/9
// through the block set) and compares everything else with it. Changes nothing.
SSurvey Survey(CNZCategoryFile& f) {
    SSurvey s;
    const SNZFileHeader& h = f.Header();
    SNZCheckReport& report = s.report;
    s.uses.assign(static_cast<size_t>(f.DescribedBlocks()) + 1, 0);
    Use(s, f.BitmapRun());
    Use(s, f.TableRun());

    struct SCursor {
        uint32_t block, parent, prev;
    };
    std::vector<SCursor> stack{{h.firstTop, 0, 0}};
    SNZBlockSet seen;
    while (!stack.empty()) {
        SCursor& c = stack.back();
        if (c.block == 0) {
            if (c.parent == 0) s.lastTop = c.prev;
            stack.pop_back();
            continue;
        }
        const uint32_t block = c.block;
        f.CheckBlock(block);
        if (!seen.Insert(block)) RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        const SNZArticleRecord r = f.ReadRecord(block);
        s.articles.push_back({block, r.id, c.parent, c.prev, r});
        c.prev = block;
        c.block = r.next;
        for (const SNZRun& run : f.RecordRuns(block, r)) Use(s, run);
        if (r.firstReply != 0) stack.push_back({r.firstReply, block, 0});  // c is not used after
    }
    report.articles = static_cast<uint32_t>(s.articles.size());

    if (f.ReadPending().block != 0) report.findings.push_back({ENZDamage::kPendingDelete});
    if (h.articleCount != s.articles.size()) report.findings.push_back({ENZDamage::kCount});
    if (h.lastTop != s.lastTop) report.findings.push_back({ENZDamage::kStaleLink, h.lastTop});
    for (const SInTree& a : s.articles)
        if (a.record.prev != a.prev || a.record.parent != a.parent)
            report.findings.push_back({ENZDamage::kStaleLink, a.block, a.id});

    // The index: every article found by its id, and nothing else in it.
    std::map<uint32_t, uint32_t> idOfBlock;
    for (const SInTree& a : s.articles) idOfBlock.emplace(a.block, a.id);
    const uint32_t b = f.BlockSize();
    const std::vector<SNZIndexBucket>& buckets = f.Buckets();
    for (uint32_t i = 0; i < buckets.size(); ++i) {
        if (buckets[i].count == 0 || buckets[i].listBlock == 0) continue;
        // Read first: a list that runs past the end of the file raises before its blocks are
        // counted, so a wild count never walks billions of blocks.
        const std::vector<std::pair<uint32_t, uint32_t>> entries = f.BucketEntries(i);
        Use(s,
            {buckets[i].listBlock,
             static_cast<uint32_t>((uint64_t{buckets[i].count} * F::kIndexEntrySize + b - 1) / b)});
        uint32_t lastId = 0;
        for (const auto& [id, block] : entries) {
            auto it = idOfBlock.find(block);
            if (it == idOfBlock.end() || it->second != id || (id & h.bucketMask) != i ||
                id <= lastId)
                report.findings.push_back({ENZDamage::kStrayIndexEntry, block, id});
            lastId = std::max(lastId, id);
        }
    }
    for (const SInTree& a : s.articles)
        if (f.NZFindBlock(a.id) != a.block)
            report.findings.push_back({ENZDamage::kUnreadable, a.block, a.id});

    // The bitmap against what is used.
    const std::vector<uint8_t> bits = f.ReadWholeBitmap();
    for (uint64_t k = 1; k < s.uses.size(); ++k) {
        const bool inUse = bits[(k - 1) / 8] & (0x80u >> ((k - 1) % 8));
        const uint32_t block = static_cast<uint32_t>(k);
        if (s.uses[k] > 1) report.findings.push_back({ENZDamage::kSharedBlock, block});
        if (inUse && s.uses[k] == 0) report.findings.push_back({ENZDamage::kLeakedBlock, block});
        if (!inUse && s.uses[k] > 0) report.findings.push_back({ENZDamage::kFreeBlockInUse, block});
    }
    for (uint32_t block : s.beyondBitmap)
        report.findings.push_back({ENZDamage::kFreeBlockInUse, block});
    return s;
}

}  // namespace

size_t SNZCheckReport::Count(ENZDamage kind) const {
    return static_cast<size_t>(std::count_if(
        findings.begin(), findings.end(), [kind](const SNZFinding& f) { return f.kind == kind; }));
}

const char* NZDamageText(ENZDamage kind) {
    switch (kind) {
        case ENZDamage::kCount:
            return "the header's article count differs from the articles in the tree";
        case ENZDamage::kStaleLink:
            return "stale links (a previous sibling, a parent or the last top-level article)";
        case ENZDamage::kUnreadable:
            return "articles listed that their ids do not find (listed but unreadable)";
        case ENZDamage::kStrayIndexEntry:
            return "index entries that lead to no listed article";
        case ENZDamage::kLeakedBlock:
            return "blocks marked in use that nothing uses";
        case ENZDamage::kFreeBlockInUse:
            return "blocks in use but marked free (the next post may overwrite them)";
        case ENZDamage::kSharedBlock:
            return "blocks used by two things at once";
        case ENZDamage::kPendingDelete:
            return "a delete that was cut short (the next change finishes it)";
    }
    return "";
}

namespace {

std::vector<SNZRun> LeakedRuns(const SNZCheckReport& report) {
    std::vector<SNZRun> leaked;
    for (const SNZFinding& finding : report.findings) {
        if (finding.kind != ENZDamage::kLeakedBlock) continue;
        if (!leaked.empty() && leaked.back().first + leaked.back().blocks == finding.block)
            ++leaked.back().blocks;
        else
            leaked.push_back({finding.block, 1});
    }
    return leaked;
}

}  // namespace

void NZReleaseUnusedBlocks(CNZCategoryFile& f) {
    std::vector<SNZRun> leaked;
    try {
        leaked = LeakedRuns(Survey(f).report);
    } catch (const SError&) {
        return;  // the operation that follows meets the damage itself
    }
    f.FreeRuns(std::move(leaked));
}

SNZCheckReport NZCheckFile(const SFileRef& file) {
    CNZCategoryFile f(file, EMode::kRead);
    f.ReadBucketTable();
    return Survey(f).report;
}

SNZCheckReport NZRepairFile(const SFileRef& file) {
    CNZCategoryFile f(file, EMode::kWrite);
    f.ReadBucketTable();
    SNZCheckReport found = Survey(f).report;
    if (found.Clean()) return found;
    NZFinishPendingDelete(f);
    SSurvey s = Survey(f);

    // What is used is in use before anything is allocated.
    for (const SNZFinding& finding : s.report.findings)
        if (finding.kind == ENZDamage::kFreeBlockInUse && finding.block < s.uses.size())
            f.MarkInUse(finding.block, 1);

    // Links and the header, as the tree has them.
    for (const SInTree& a : s.articles) {
        if (a.record.prev != a.prev) f.WriteLink(a.block, F::kRecPrevOffset, a.prev);
        if (a.record.parent != a.parent) f.WriteLink(a.block, F::kRecParentOffset, a.parent);
    }
    SNZFileHeader& h = f.Header();
    if (h.lastTop != s.lastTop || h.articleCount != s.articles.size()) {
        h.lastTop = s.lastTop;
        h.articleCount = static_cast<uint32_t>(s.articles.size());
        f.WriteHeader();
    }

    // Each bucket whose list is not exactly the tree's articles gets a list that is.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> wanted(f.Buckets().size());
    std::map<uint32_t, bool> ids;
    for (const SInTree& a : s.articles)
        if (ids.emplace(a.id, true).second)  // an id twice in the tree: the first one keeps it
            wanted[a.id & h.bucketMask].push_back({a.id, a.block});
    for (uint32_t i = 0; i < wanted.size(); ++i) {
        std::sort(wanted[i].begin(), wanted[i].end());
        if (f.BucketEntries(i) != wanted[i]) f.ReplaceBucket(i, wanted[i]);
    }

    // Last, what nothing uses goes back, in runs.
    f.FreeRuns(LeakedRuns(Survey(f).report));
    return found;
}
