/*
 * Builds the byte form of an article list in one growing buffer. Articles and their flavors are
 * appended as they come, while side tables note where each article entry and each thread starts. A
 * flavor belongs to the article added last, and a parent has to come before its replies so that
 * its id can be looked up. Take() uses the noted positions to cut the list down to the byte limit,
 * then stores the final article count in the head and hands the buffer out.
 */
#include "news/CNZArticleList.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "news/UNewsFormat.h"
#include "support/SError.h"
#include "support/UByteStream.h"
#include "support/UText.h"

namespace F = UNewsFormat;

CNZArticleList::CNZArticleList(uint32_t countEstimate, size_t byteLimit) : byteLimit_(byteLimit) {
    // With nothing used yet, Reserve adds no extra tenth: 10 articles give exactly 512 bytes. The
    // head goes in as zeros, and Take() fills in its count.
    Reserve(size_t{50} * countEstimate + 12);
    const uint8_t head[F::kListHeadSize] = {};
    Put(head, sizeof head);
}

CNZArticleList::~CNZArticleList() = default;

void CNZArticleList::Reserve(size_t needed) {
    // used_ does not pass buffer_.size(), so the subtraction cannot wrap. Growing from 1000 used
    // bytes for 100 more gives 1000 + 100 + 100 = 1200.
    if (buffer_.size() - used_ >= needed) return;
    try {
        buffer_.resize(used_ + used_ / 10 + needed);
    } catch (const std::bad_alloc&) {
        RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
    } catch (const std::length_error&) {
        RaiseAt(kErrMemory, kErrNoMemory, __FILE__, __LINE__);
    }
}

void CNZArticleList::Put(const void* data, size_t size) {
    if (used_ + size > buffer_.size()) {
        UText::DebugTrace("ptr advanced too far!");
        Reserve(size);
    }
    // An empty string may come with a null pointer, which memcpy must not get even for zero bytes.
    if (size) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
}

void CNZArticleList::AddArticle(uint32_t block, const SNZArticleRecord& r) {
    const size_t t = std::min(r.title.size(), F::kListTitleMax);
    const size_t p = std::min(r.poster.size(), F::kListPosterMax);
    // The 24 is the 22 fixed bytes plus one length byte each for title and poster.
    Reserve(24 + t + p);
    uint32_t parentId = 0;
    if (r.parent != 0) {
        auto it = parentIds_.find(r.parent);
        if (it != parentIds_.end()) parentId = it->second;
    }
    // Keyed by record block because that is how a reply names its parent; a parent not in the
    // table leaves the reply with parent id 0.
    if (r.firstReply != 0) parentIds_[block] = r.id;
    if (threads_.empty()) BeginThread();  // a list that never said where threads start
    // Set again on the thread's first article, as flavors added after BeginThread() still belong
    // to the article before it.
    if (threads_.back().firstArticle == count_) threads_.back().start = used_;
    threads_.back().newestId = std::max(threads_.back().newestId, r.id);
    articleStarts_.push_back(used_);
    uint8_t fixed[F::kEntryFixedSize];
    StoreU32(fixed, r.id);
    SByteWriter date;
    UDateStamp::Write(date, r.date);
    std::memcpy(fixed + 4, date.Buffer().data(), UDateStamp::kWireSize);
    StoreU32(fixed + 12, parentId);
    StoreU32(fixed + 16, r.flags);
    StoreU16(fixed + F::kEntryFlavorCountOffset, 0);
    Put(fixed, sizeof fixed);
    flavorCountAt_ = articleStarts_.back() + F::kEntryFlavorCountOffset;
    flavorCount_ = 0;
    uint8_t n = static_cast<uint8_t>(t);
    Put(&n, 1);
    Put(r.title.data(), t);
    n = static_cast<uint8_t>(p);
    Put(&n, 1);
    Put(r.poster.data(), p);
    ++count_;
}

void CNZArticleList::AddFlavor(std::string_view name, uint32_t dataLength) {
    if (flavorCountAt_ == 0) RaiseAt(kErrGeneral, F::kErrMissing, __FILE__, __LINE__);
    if (flavorCount_ == 0xFFFF) return;  // the count is 16 bits
    const size_t n = std::min(name.size(), F::kListFlavorNameMax);
    Reserve(5 + n);
    uint8_t length = static_cast<uint8_t>(n);
    Put(&length, 1);
    Put(name.data(), n);
    uint8_t low[2];
    StoreU16(low, static_cast<uint16_t>(dataLength));
    Put(low, 2);
    // The count lies back in the article's fixed part; its place is kept as an offset, since
    // growth can move the buffer.
    StoreU16(buffer_.data() + flavorCountAt_, ++flavorCount_);
}

void CNZArticleList::BeginThread() {
    if (!threads_.empty() && threads_.back().firstArticle == count_) return;  // still empty
    threads_.push_back({used_, count_, 0});
}

void CNZArticleList::KeepNewestThreads(SNZListFit& fit) {
    fit.articlesTotal = count_;
    fit.threadsTotal = static_cast<uint32_t>(threads_.size());
    fit.articlesListed = count_;
    fit.threadsListed = fit.threadsTotal;
    if (used_ <= byteLimit_ || count_ == 0) return;
    // Thread k spans [start_k, start_{k+1}) and articles [first_k, first_{k+1}).
    auto endOf = [&](size_t k) { return k + 1 < threads_.size() ? threads_[k + 1].start : used_; };
    auto articlesOf = [&](size_t k) {
        return (k + 1 < threads_.size() ? threads_[k + 1].firstArticle : count_) -
               threads_[k].firstArticle;
    };
    std::vector<size_t> order(threads_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return threads_[a].newestId > threads_[b].newestId; });
    std::vector<bool> kept(threads_.size(), false);
    size_t total = F::kListHeadSize;
    uint32_t threads = 0, articles = 0;
    for (size_t k : order) {
        const size_t bytes = endOf(k) - threads_[k].start;
        // Stopping at the first thread that does not fit, rather than trying smaller ones, leaves
        // no gap: at limit 1000 with a 10-byte head, threads of 600, 500 and 100 keep just the
        // 600.
        if (total + bytes > byteLimit_) break;  // the older ones are left out whole
        total += bytes;
        kept[k] = true;
        ++threads;
        articles += articlesOf(k);
    }
    std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + F::kListHeadSize);
    if (threads == 0) {
        // The newest thread alone passes the limit: the articles of it that fit, in order.
        const size_t k = order.front();
        const uint32_t first = threads_[k].firstArticle, end = first + articlesOf(k);
        size_t cut = threads_[k].start;
        for (uint32_t a = first; a < end; ++a) {
            // An entry runs to the start of the next article, so its flavors stay or go with it.
            const size_t next = a + 1 < count_ ? articleStarts_[a + 1] : used_;
            if (F::kListHeadSize + (next - threads_[k].start) > byteLimit_) break;
            cut = next;
            ++articles;
        }
        out.insert(out.end(), buffer_.begin() + static_cast<long>(threads_[k].start),
                   buffer_.begin() + static_cast<long>(cut));
    } else {
        out.reserve(total);
        for (size_t k = 0; k < threads_.size(); ++k)
            if (kept[k])
                out.insert(out.end(), buffer_.begin() + static_cast<long>(threads_[k].start),
                           buffer_.begin() + static_cast<long>(endOf(k)));
    }
    // The noted starts refer to the old buffer from here on; Take(), the one caller, clears them.
    buffer_ = std::move(out);
    used_ = buffer_.size();
    count_ = articles;
    fit.articlesListed = articles;
    fit.threadsListed = threads;
}

std::vector<uint8_t> CNZArticleList::Take(SNZListFit* fit) {
    SNZListFit kept;
    KeepNewestThreads(kept);
    if (fit) *fit = kept;
    StoreU32(buffer_.data() + F::kListCountOffset, count_);
    buffer_.resize(used_);
    std::vector<uint8_t> out = std::move(buffer_);
    buffer_.clear();
    used_ = 0;
    count_ = 0;
    flavorCountAt_ = 0;
    articleStarts_.clear();
    threads_.clear();
    return out;
}
