#include "news/UNewsArchive.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "news/CNZCategoryFile.h"
#include "news/UNewsArticles.h"
#include "news/UNewsCategory.h"
#include "news/UNewsFormat.h"
#include "support/SError.h"
#include "support/UByteStream.h"

namespace F = UNewsFormat;
using EMode = CNZCategoryFile::EMode;

namespace {

struct SFlavorCopy {
    std::string name;
    std::vector<uint8_t> data;
};

struct SArticleCopy {
    uint32_t parentId = 0;  // 0: the thread's top
    SNZArticleRecord record;
    size_t flavorCount = 0;
    std::vector<SFlavorCopy> flavors;  // read only for the thread being moved
};

struct SThread {
    std::vector<SArticleCopy> articles;  // tree order, the top first
    uint32_t newestId = 0;
    SDateStamp newestDate;
};

bool Earlier(const SDateStamp& a, const SDateStamp& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    return a.milliseconds < b.milliseconds;
}

std::vector<SFlavorCopy> ReadFlavors(CNZCategoryFile& f, uint32_t first) {
    std::vector<SFlavorCopy> out;
    const uint32_t b = f.BlockSize();
    SNZLoopGuard guard(uint64_t{f.FileBlocks()} + 1);
    for (uint32_t flavor = first; flavor != 0;) {
        guard.Step(flavor);
        uint8_t head[9 + 255];
        const size_t want = std::min<size_t>(sizeof head, b);
        if (f.ReadInRun(flavor, 0, head, want) != want)
            RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        const size_t n = std::min<size_t>(head[F::kFlavorNameOffset], want - 9);
        const uint32_t length = LoadU32(head + F::kFlavorLengthOffset);
        const uint64_t at = F::FlavorHeaderSize(n);
        // The data must lie in the file before anything is allocated for it.
        if (uint64_t{flavor - 1} * b + at + length > uint64_t{f.FileBlocks()} * b)
            RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        SFlavorCopy copy{std::string(reinterpret_cast<const char*>(head + 9), n),
                         std::vector<uint8_t>(length)};
        if (length && f.ReadInRun(flavor, at, copy.data.data(), length) != length)
            RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        out.push_back(std::move(copy));
        flavor = LoadU32(head + F::kFlavorLinkOffset);
    }
    return out;
}

// The threads of a category in list order; with `dataOf`, the flavors of the thread whose top
// has that id are read as well.
std::vector<SThread> ReadThreads(const SFileRef& file, uint32_t dataOf = 0) {
    CNZCategoryFile f(file, EMode::kRead);
    std::vector<SThread> threads;
    std::map<uint32_t, uint32_t> idOfBlock;
    struct SCursor {
        uint32_t block;
    };
    std::vector<SCursor> stack{{f.Header().firstTop}};
    SNZBlockSet seen;
    bool reading = false;
    while (!stack.empty()) {
        if (stack.back().block == 0) {
            stack.pop_back();
            continue;
        }
        const uint32_t block = stack.back().block;
        f.CheckBlock(block);
        if (!seen.Insert(block)) RaiseAt(kErrGeneral, F::kErrDamaged, __FILE__, __LINE__);
        const SNZArticleRecord r = f.ReadRecord(block);
        stack.back().block = r.next;
        if (stack.size() == 1) {
            threads.emplace_back();
            reading = dataOf != 0 && r.id == dataOf;
        }
        SThread& t = threads.back();
        SArticleCopy a;
        a.parentId = stack.size() == 1 ? 0 : idOfBlock[r.parent];
        a.record = r;
        if (reading) a.flavors = ReadFlavors(f, r.firstFlavor);
        a.flavorCount = reading ? a.flavors.size() : f.ChainRuns(r.firstFlavor).size();
        t.articles.push_back(std::move(a));
        if (r.id >= t.newestId) {
            t.newestId = r.id;
            t.newestDate = r.date;
        }
        idOfBlock[block] = r.id;
        if (r.firstReply != 0) stack.push_back({r.firstReply});
    }
    return threads;
}

bool SameArticle(const SArticleCopy& a, const SArticleCopy& b, bool flavorsToo = true) {
    return a.record.title == b.record.title && a.record.poster == b.record.poster &&
           a.record.date == b.record.date && a.record.flags == b.record.flags &&
           (!flavorsToo || a.flavorCount == b.flavorCount);
}

// Copies every article of the thread that `ids` (the thread's ids to the archive's) does not
// hold yet, in tree order, so each parent is there before its replies.
void CopyMissing(const SFileRef& archive, const SThread& thread,
                 std::map<uint32_t, uint32_t>& ids) {
    for (const SArticleCopy& a : thread.articles) {
        if (ids.count(a.record.id)) continue;
        const uint32_t parent = a.parentId == 0 ? 0 : ids.at(a.parentId);
        std::optional<SNZFlavor> first;
        if (!a.flavors.empty()) first = SNZFlavor{a.flavors[0].name, a.flavors[0].data};
        const uint32_t id = NZAddArticle(archive, parent, a.record.title, a.record.poster,
                                         a.record.flags, a.record.date, first);
        for (size_t v = 1; v < a.flavors.size(); ++v)
            NZAddFlavor(archive, id, a.flavors[v].name, a.flavors[v].data);
        ids[a.record.id] = id;
    }
}

// The thread a run was copying into the archive, and the archive's first id of that copy.
std::pair<uint32_t, uint32_t> Archiving(const SFileRef& archive) {
    CNZCategoryFile f(archive, EMode::kRead);
    return f.ReadArchiving();
}

void SetArchiving(const SFileRef& archive, uint32_t topId) {
    CNZCategoryFile f(archive, EMode::kWrite);
    f.WriteArchiving(topId, f.Header().nextId);
}

// Moves one thread: marks the archive as copying it, copies, deletes it from the category,
// clears the mark. A run cut short leaves the mark: the next run goes on from the copy it
// finds as the archive's last thread. The articles of the thread that came while it was being
// copied are copied before the delete.
uint32_t MoveThread(const SFileRef& category, const SFileRef& archive, uint32_t topId) {
    std::map<uint32_t, uint32_t> ids;
    const auto [marked, startId] = Archiving(archive);
    if (marked == topId) {
        std::vector<SThread> source = ReadThreads(category, topId);
        std::vector<SThread> copied = ReadThreads(archive);
        auto it = std::find_if(source.begin(), source.end(), [&](const SThread& t) {
            return t.articles.front().record.id == topId;
        });
        // The copy begun is the archive's last thread, when one was begun at all.
        if (it != source.end() && !copied.empty() &&
            copied.back().articles.front().record.id >= startId) {
            const SThread& last = copied.back();
            for (size_t k = 0; k < last.articles.size() && k < it->articles.size(); ++k) {
                const SArticleCopy& mine = last.articles[k];
                const SArticleCopy& theirs = it->articles[k];
                if (!SameArticle(mine, theirs, false) || mine.flavorCount > theirs.flavorCount)
                    break;
                // Cut short between the article and its later flavors: those are added.
                for (size_t v = mine.flavorCount; v < theirs.flavors.size(); ++v)
                    NZAddFlavor(archive, mine.record.id, theirs.flavors[v].name,
                                theirs.flavors[v].data);
                ids[theirs.record.id] = mine.record.id;
            }
        }
    } else {
        SetArchiving(archive, topId);
    }
    for (;;) {
        std::vector<SThread> source = ReadThreads(category, topId);
        auto it = std::find_if(source.begin(), source.end(), [&](const SThread& t) {
            return t.articles.front().record.id == topId;
        });
        if (it == source.end()) {  // gone meanwhile (or deleted by the run cut short)
            SetArchiving(archive, 0);
            return 0;
        }
        const SThread& thread = *it;
        const bool complete =
            std::all_of(thread.articles.begin(), thread.articles.end(),
                        [&](const SArticleCopy& a) { return ids.count(a.record.id) != 0; });
        if (complete) {
            NZDeleteArticle(category, topId, true);
            SetArchiving(archive, 0);
            return static_cast<uint32_t>(thread.articles.size());
        }
        CopyMissing(archive, thread, ids);
    }
}

}  // namespace

SNZArchiveResult NZArchiveThreads(const SFileRef& category, const SFileRef& archive,
                                  std::string_view archiveName, const SNZArchiveRule& rule) {
    // The threads as they are once a delete cut short (this tool's own, the server's) is done.
    NZFinishPendingDelete(category);
    if (UFileSys::Exists(archive)) NZFinishPendingDelete(archive);
    std::vector<SThread> threads = ReadThreads(category);
    std::vector<const SThread*> byAge;
    byAge.reserve(threads.size());
    for (const SThread& t : threads) byAge.push_back(&t);
    std::sort(byAge.begin(), byAge.end(),
              [](const SThread* a, const SThread* b) { return a->newestId < b->newestId; });
    std::vector<uint32_t> going;
    for (size_t k = 0; k < byAge.size(); ++k) {
        const bool old = rule.keep ? byAge.size() - k > *rule.keep
                                   : rule.before && Earlier(byAge[k]->newestDate, *rule.before);
        if (old) going.push_back(byAge[k]->articles.front().record.id);
    }
    SNZArchiveResult result;
    const bool exists = UFileSys::Exists(archive);
    // A thread a run cut short was moving goes first, whatever the rule says now.
    const uint32_t unfinished = exists ? Archiving(archive).first : 0;
    if (unfinished != 0 && std::find(going.begin(), going.end(), unfinished) == going.end())
        going.insert(going.begin(), unfinished);
    if (!going.empty() && !exists) NZCreateFile(archive, archiveName, "");
    for (uint32_t top : going) {
        const uint32_t articles = MoveThread(category, archive, top);
        if (articles == 0) continue;
        ++result.threadsMoved;
        result.articlesMoved += articles;
    }
    result.threadsLeft =
        static_cast<uint32_t>(going.empty() ? threads.size() : ReadThreads(category).size());
    return result;
}
