/*
 * Alternates between two states: bytes fill the header buffer until 20 are in, then the part
 * buffer until dataSize is reached, and the finished part is joined to its request. Space and
 * Commit work as a pair, and Feed drives that pair from bytes already in memory. pending_ owns the
 * requests in arrival order, while incomplete_ only points into it for lookup by id. The running
 * byte and ready counts must follow each change of a request's state, because the limits are
 * tested against them.
 */
#include "protocol/URequestAssembler.h"

#include <algorithm>
#include <cstring>

#include "support/UByteStream.h"

namespace {

// The most a single Space() offers, so a part announcing much is allocated as it arrives.
constexpr size_t kDataStretch = 64 * 1024;
// The reused part buffer keeps at most this much capacity between parts.
constexpr size_t kKeptCapacity = 64 * 1024;

}  // namespace

URequestAssembler::URequestAssembler(SReceiveLimits limits) : limits_(limits) {}

bool URequestAssembler::BacklogFull() const {
    // Either limit alone stops reading: with the defaults, one untaken request of 1 MiB is enough.
    return readyCount_ >= limits_.readyBacklog || readyBytes_ >= limits_.readyBacklogBytes;
}

std::span<uint8_t> URequestAssembler::Space() {
    if (failed_ || BacklogFull()) return {};
    if (!inPart_) {
        return std::span<uint8_t>(headerBytes_).subspan(headerHave_);
    }
    const size_t remaining = header_.dataSize - partRead_;
    const size_t stretch = std::min(remaining, kDataStretch);
    const size_t need = partRead_ + stretch;
    // Starting from 64 KiB, a 200 KiB part asks for 128 KiB, then for 200 KiB, since doubling to
    // 256 is cut to dataSize.
    if (need > partData_.capacity()) {
        // Grow geometrically but never past what the part announced.
        partData_.reserve(
            std::min<size_t>(header_.dataSize, std::max(need, partData_.capacity() * 2)));
    }
    // The added bytes are only room to receive into; partRead_, not size(), tells how many have
    // arrived.
    if (partData_.size() < need) partData_.resize(need);
    return std::span<uint8_t>(partData_).subspan(partRead_, stretch);
}

bool URequestAssembler::Commit(size_t n) {
    if (failed_) return false;
    if (n == 0) return true;
    if (!inPart_) {
        headerHave_ += n;
        if (headerHave_ < kTransactionHeaderSize) return true;
        // Reset before StartPart, so that after a dropped empty part the next byte begins a fresh
        // header.
        headerHave_ = 0;
        return StartPart();
    }
    partRead_ += n;
    if (partRead_ < header_.dataSize) return true;
    return FinishPart();
}

size_t URequestAssembler::Feed(std::span<const uint8_t> bytes) {
    size_t consumed = 0;
    while (consumed < bytes.size()) {
        const std::span<uint8_t> space = Space();
        if (space.empty()) break;
        const size_t n = std::min(space.size(), bytes.size() - consumed);
        std::memcpy(space.data(), bytes.data() + consumed, n);
        consumed += n;
        if (!Commit(n)) break;
    }
    return consumed;
}

bool URequestAssembler::Fail() {
    failed_ = true;
    inPart_ = false;
    // The swap releases the memory, which clear() would keep. Requests already pending stay valid
    // until they are disposed of.
    std::vector<uint8_t>().swap(partData_);
    partRead_ = 0;
    return false;
}

bool URequestAssembler::StartPart() {
    SByteReader reader(headerBytes_);
    STransactionHeader::Read(reader, header_);
    if (header_.dataSize == 0) return true;  // an empty part carries nothing: dropped
    if (header_.dataSize > limits_.maxRequestBytes) return Fail();
    if (!header_.IsReply()) {
        if (header_.totalSize > limits_.maxRequestBytes) return Fail();
        auto it = incomplete_.find(header_.id);
        SPendingRequest* existing = it == incomplete_.end() ? nullptr : it->second;
        const uint64_t before = existing ? existing->count : 0;
        // Summed in 64 bits so it cannot wrap. With 60 of 100 bytes received, a part of 50 gives
        // 110 and fails before its data is read.
        const uint64_t after = before + header_.dataSize;
        if (after > header_.totalSize) return Fail();  // the parts overrun their total
        if (incompleteBytes_ + header_.dataSize > limits_.maxIncompleteBytes) return Fail();
        // A request that arrives whole in one part never waits, so it is let through even when the
        // table of incomplete requests is full.
        if (!existing && after < header_.totalSize &&
            incomplete_.size() >= limits_.maxIncompleteRequests) {
            return Fail();
        }
    }
    partData_.clear();
    partData_.reserve(std::min<size_t>(header_.dataSize, kDataStretch));
    partRead_ = 0;
    inPart_ = true;
    return true;
}

bool URequestAssembler::FinishPart() {
    inPart_ = false;
    partData_.resize(header_.dataSize);
    if (header_.IsReply()) {
        // No request of ours awaits a reply: the part is dropped.
        partData_.clear();
        if (partData_.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(partData_);
        return true;
    }
    const uint32_t size = header_.dataSize;
    // Looked up again because the request may have been disposed of while this part was arriving;
    // the part then starts a new request.
    auto it = incomplete_.find(header_.id);
    if (it != incomplete_.end()) {
        SPendingRequest& entry = *it->second;
        if (uint64_t{entry.count} + size > header_.totalSize) return Fail();
        entry.errorCode = header_.errorCode;
        entry.type = header_.type;
        // The newest header wins, so Complete() is judged against the total of the latest part.
        entry.totalSize = header_.totalSize;
        // The server may have taken the earlier bytes already; this part then becomes the data
        // alone, while count still includes what was taken.
        if (entry.hasData) {
            entry.data.insert(entry.data.end(), partData_.begin(), partData_.end());
            partData_.clear();
        } else {
            entry.data = std::move(partData_);
            entry.hasData = true;
            partData_ = {};
        }
        entry.count += size;
        entry.accounted_ += size;
        incompleteBytes_ += size;
        if (entry.Complete()) {
            incomplete_.erase(it);
            Unaccount(entry);
            // A request taken while incomplete is already with the server, so it must not count
            // toward the backlog.
            if (!entry.taken) MarkReady(entry);
        }
        return true;
    }

    SPendingRequest& entry = pending_.emplace_back();
    // List iterators survive other insertions and removals, so Dispose can erase the entry without
    // a search.
    entry.self_ = std::prev(pending_.end());
    entry.type = header_.type;
    entry.id = header_.id;
    entry.errorCode = header_.errorCode;
    entry.totalSize = header_.totalSize;
    entry.count = size;
    entry.data = std::move(partData_);  // the part's buffer becomes the request's data
    entry.hasData = true;
    partData_ = {};
    if (entry.Complete()) {
        MarkReady(entry);
    } else {
        incomplete_.emplace(entry.id, &entry);
        entry.accounted_ = size;
        incompleteBytes_ += size;
    }
    return true;
}

void URequestAssembler::MarkReady(SPendingRequest& request) {
    request.ready_ = true;
    ++readyCount_;
    readyBytes_ += request.data.size();
}

void URequestAssembler::Unready(SPendingRequest& request) {
    if (!request.ready_) return;
    request.ready_ = false;
    --readyCount_;
    readyBytes_ -= std::min(readyBytes_, request.data.size());
}

void URequestAssembler::Unaccount(SPendingRequest& request) {
    incompleteBytes_ -= std::min(incompleteBytes_, request.accounted_);
    request.accounted_ = 0;
}

SPendingRequest* URequestAssembler::Take(uint16_t type, bool completeOnly) {
    for (SPendingRequest& entry : pending_) {
        if (entry.taken) continue;
        if (type != 0 && entry.type != type) continue;
        if (completeOnly && !entry.Complete()) continue;
        // Does nothing for an incomplete request, which stays in incomplete_ and goes on
        // collecting parts after it is taken.
        Unready(entry);
        entry.taken = true;
        return &entry;
    }
    return nullptr;
}

std::vector<uint8_t> URequestAssembler::TakeData(SPendingRequest& request) {
    if (!request.hasData) return {};
    // Must come before the move: Unready subtracts data.size(), which has to be the size MarkReady
    // added.
    Unready(request);
    request.hasData = false;
    std::vector<uint8_t> out = std::move(request.data);
    request.data = {};
    return out;
}

void URequestAssembler::Dispose(SPendingRequest* request) {
    if (request == nullptr) return;
    auto it = incomplete_.find(request->id);
    // The pointer is compared because ids can repeat: a complete request 7 may be disposed of
    // while a newer request 7 still waits for parts, and that one must stay listed.
    if (it != incomplete_.end() && it->second == request) incomplete_.erase(it);
    Unaccount(*request);
    Unready(*request);
    // Comes last, since it frees the request that the steps above still read.
    pending_.erase(request->self_);
}

size_t URequestAssembler::HeldBytes() const {
    // Capacities are summed rather than sizes, to count the memory really held.
    size_t total = partData_.capacity();
    for (const SPendingRequest& entry : pending_) total += entry.data.capacity();
    return total;
}
