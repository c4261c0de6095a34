/*
 * Builds a news article list in one growing byte buffer: a zeroed head, then for each article a
 * fixed part, title, poster and flavors. AddFlavor extends the article added last, so an article's
 * flavors must follow its AddArticle directly. FitsLimit then drops that article if it went past
 * the byte limit. Take stores the final count in the head and gives the buffer away.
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
    size_t room = size_t{50} * countEstimate + 12;
    // SIZE_MAX is left out because adding 12 to it would wrap round to 11.
    if (byteLimit_ != SIZE_MAX) room = std::min(room, byteLimit_ + 12);
    Reserve(room);
    const uint8_t head[F::kListHeadSize] = {};
    Put(head, sizeof head);
}

CNZArticleList::~CNZArticleList() = default;

void CNZArticleList::Reserve(size_t needed) {
    if (buffer_.size() - used_ >= needed) return;
    try {
        // Grows by a tenth of the used bytes beyond the need: with 1000 used and 100 needed, the
        // size becomes 1200.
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
    if (size) std::memcpy(buffer_.data() + used_, data, size);
    used_ += size;
}

void CNZArticleList::AddArticle(uint32_t block, const SNZArticleRecord& r) {
    const size_t t = std::min(r.title.size(), F::kListTitleMax);
    const size_t p = std::min(r.poster.size(), F::kListPosterMax);
    Reserve(24 + t + p);
    uint32_t parentId = 0;
    if (r.parent != 0) {
        // A parent is found only if it was added earlier; otherwise the parent id stays 0.
        auto it = parentIds_.find(r.parent);
        if (it != parentIds_.end()) parentId = it->second;
    }
    // Only articles with a reply are remembered, since no other block is looked up as a parent.
    if (r.firstReply != 0) parentIds_[block] = r.id;
    articleStart_ = used_;
    uint8_t fixed[F::kEntryFixedSize];
    StoreU32(fixed, r.id);
    SByteWriter date;
    UDateStamp::Write(date, r.date);
    std::memcpy(fixed + 4, date.Buffer().data(), UDateStamp::kWireSize);
    StoreU32(fixed + 12, parentId);
    StoreU32(fixed + 16, r.flags);
    StoreU16(fixed + F::kEntryFlavorCountOffset, 0);
    Put(fixed, sizeof fixed);
    flavorCountAt_ = articleStart_ + F::kEntryFlavorCountOffset;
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
    // Zero can mean "no open article" because the head always precedes the first entry.
    if (flavorCountAt_ == 0) RaiseAt(kErrGeneral, F::kErrMissing, __FILE__, __LINE__);
    if (flavorCount_ == 0xFFFF) return;  // the count is 16 bits
    const size_t n = std::min(name.size(), F::kListFlavorNameMax);
    Reserve(5 + n);
    uint8_t length = static_cast<uint8_t>(n);
    Put(&length, 1);
    Put(name.data(), n);
    uint8_t low[2];
    // Keeps the low 16 bits: a length of 70000 is stored as 4464.
    StoreU16(low, static_cast<uint16_t>(dataLength));
    Put(low, 2);
    // Patched through an offset, as Reserve may have moved the buffer.
    StoreU16(buffer_.data() + flavorCountAt_, ++flavorCount_);
}

bool CNZArticleList::FitsLimit() {
    if (used_ <= byteLimit_ || count_ == 0) return true;
    // Moving the end back is enough; later writes overwrite the dropped bytes.
    used_ = articleStart_;
    --count_;
    flavorCountAt_ = 0;
    return false;
}

std::vector<uint8_t> CNZArticleList::Take() {
    StoreU32(buffer_.data() + F::kListCountOffset, count_);
    // Cuts off the spare room so that only written bytes go out.
    buffer_.resize(used_);
    std::vector<uint8_t> out = std::move(buffer_);
    buffer_.clear();
    used_ = 0;
    count_ = 0;
    flavorCountAt_ = 0;
    return out;
}
