#include "net/UOutputPool.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <tuple>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define CORVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CORVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CORVANE_POISON(p, n) ((void)(p), (void)(n))
#define CORVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace UOutputPool {
namespace {

// Address space is reserved a region at a time, as the output needs it: 64 MiB each, at most
// 16 (1 GiB); past that, blocks come from operator new.
constexpr size_t kRegionSize = size_t{64} << 20;
constexpr size_t kMaxRegions = 16;
constexpr size_t kSlabsPerRegion = kRegionSize / kSlabSize;
constexpr int kClasses = std::countr_zero(kLargest) - std::countr_zero(kSmallest) + 1;

struct SSlab {
    uint32_t blockSize = 0;  // 0: holds no blocks (never used, or given back by Trim)
    uint32_t carved = 0;     // blocks handed out from it at least once (they start at 0)
    uint32_t inUse = 0;
};

struct SRegion {
    uint8_t* base = nullptr;
    std::array<SSlab, kSlabsPerRegion> slabs{};
};

struct SFree {
    SFree* next;
};

struct SClass {
    SFree* free = nullptr;
    // The slab that blocks are carved from when the list is empty (slab SIZE_MAX: none).
    size_t region = 0;
    size_t slab = SIZE_MAX;
};

struct SPool {
    std::vector<SRegion*> regions;
    // Slabs without blocks, ready for any size (region, slab).
    std::vector<std::pair<size_t, size_t>> emptySlabs;
    std::array<SClass, kClasses> classes{};
    size_t slabBytes = 0;
    size_t inUse = 0;
    size_t pooledInUse = 0;  // of inUse, the blocks in slabs
};

// Never destroyed: static objects may give blocks back while the program ends.
SPool& Pool() {
    static SPool* pool = new SPool;
    return *pool;
}

int ClassOf(size_t blockSize) { return std::countr_zero(blockSize) - std::countr_zero(kSmallest); }

// The region and slab of a pooled block; false for a block of operator new.
bool Locate(const SPool& pool, const void* block, size_t& region, size_t& slab) {
    const auto* p = static_cast<const uint8_t*>(block);
    for (size_t r = 0; r < pool.regions.size(); ++r) {
        const uint8_t* base = pool.regions[r]->base;
        if (p >= base && p < base + kRegionSize) {
            region = r;
            slab = static_cast<size_t>(p - base) / kSlabSize;
            return true;
        }
    }
    return false;
}

// A slab without blocks: one given back before, else the next of the last region, else a new
// region's first. False when the address space for output is used up.
bool EmptySlab(SPool& pool, size_t& region, size_t& slab) {
    if (!pool.emptySlabs.empty()) {
        std::tie(region, slab) = pool.emptySlabs.back();
        pool.emptySlabs.pop_back();
        return true;
    }
    if (pool.regions.size() >= kMaxRegions) return false;
    void* base = ::mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    auto* r = new SRegion;
    r->base = static_cast<uint8_t*>(base);
    CORVANE_POISON(r->base, kRegionSize);
#if defined(__SANITIZE_ADDRESS__)
    // Queued output holds the only pointers to some heap buffers (a queue's blocks live here).
    __lsan_register_root_region(r->base, kRegionSize);
#endif
    pool.regions.push_back(r);
    region = pool.regions.size() - 1;
    for (size_t s = kSlabsPerRegion; s-- > 1;) pool.emptySlabs.emplace_back(region, s);
    slab = 0;
    return true;
}

}  // namespace

size_t BlockSize(size_t size) {
    if (size > kLargest) return size;
    return size <= kSmallest ? kSmallest : std::bit_ceil(size);
}

void* Take(size_t size) {
    const size_t blockSize = BlockSize(size);
    SPool& pool = Pool();
    if (blockSize > kLargest) {
        void* p = ::operator new(blockSize);
        pool.inUse += blockSize;
        return p;
    }
    SClass& c = pool.classes[static_cast<size_t>(ClassOf(blockSize))];
    uint8_t* block = nullptr;
    size_t region = 0, slab = 0;
    if (c.free != nullptr) {
        block = reinterpret_cast<uint8_t*>(c.free);
        CORVANE_UNPOISON(block, sizeof(SFree));
        c.free = c.free->next;
        Locate(pool, block, region, slab);
    } else {
        const uint32_t perSlab = static_cast<uint32_t>(kSlabSize / blockSize);
        if (c.slab == SIZE_MAX || pool.regions[c.region]->slabs[c.slab].carved == perSlab) {
            if (!EmptySlab(pool, c.region, c.slab)) {
                void* p = ::operator new(blockSize);
                pool.inUse += blockSize;
                return p;
            }
            SSlab& fresh = pool.regions[c.region]->slabs[c.slab];
            fresh = SSlab{static_cast<uint32_t>(blockSize), 0, 0};
            pool.slabBytes += kSlabSize;
        }
        region = c.region;
        slab = c.slab;
        SSlab& s = pool.regions[region]->slabs[slab];
        block = pool.regions[region]->base + slab * kSlabSize + size_t{s.carved} * blockSize;
        ++s.carved;
    }
    ++pool.regions[region]->slabs[slab].inUse;
    pool.inUse += blockSize;
    pool.pooledInUse += blockSize;
    CORVANE_UNPOISON(block, blockSize);
    return block;
}

void Give(void* block, size_t size) {
    if (block == nullptr) return;
    const size_t blockSize = BlockSize(size);
    SPool& pool = Pool();
    pool.inUse -= blockSize;
    size_t region = 0, slab = 0;
    if (blockSize > kLargest || !Locate(pool, block, region, slab)) {
        ::operator delete(block);
        return;
    }
    SSlab& s = pool.regions[region]->slabs[slab];
    assert(s.blockSize == blockSize && s.inUse > 0);
    --s.inUse;
    pool.pooledInUse -= blockSize;
    SClass& c = pool.classes[static_cast<size_t>(ClassOf(blockSize))];
    CORVANE_POISON(block, blockSize);
    CORVANE_UNPOISON(block, sizeof(SFree));
    auto* f = static_cast<SFree*>(block);
    f->next = c.free;
    CORVANE_POISON(block, sizeof(SFree));
    c.free = f;
}

void Trim(size_t keepIdle) {
    SPool& pool = Pool();
    // The slabs that go back, until no more than keepIdle would stay idle.
    std::vector<std::pair<size_t, size_t>> freed;
    size_t idle = pool.slabBytes - pool.pooledInUse;
    for (size_t r = 0; r < pool.regions.size() && idle > keepIdle; ++r) {
        SRegion& region = *pool.regions[r];
        for (size_t s = 0; s < kSlabsPerRegion && idle > keepIdle; ++s) {
            SSlab& slab = region.slabs[s];
            if (slab.blockSize == 0 || slab.inUse != 0) continue;
            slab.inUse = UINT32_MAX;  // marked as going back
            freed.emplace_back(r, s);
            idle -= kSlabSize;
        }
    }
    if (freed.empty()) return;
    auto goesBack = [&](size_t region, size_t slab) {
        return pool.regions[region]->slabs[slab].inUse == UINT32_MAX;
    };
    // Their free blocks leave the lists first.
    std::vector<SFree*> kept;
    for (SClass& c : pool.classes) {
        kept.clear();
        for (SFree* f = c.free; f != nullptr;) {
            CORVANE_UNPOISON(f, sizeof(SFree));
            SFree* next = f->next;
            CORVANE_POISON(f, sizeof(SFree));
            size_t region = 0, slab = 0;
            Locate(pool, f, region, slab);
            if (!goesBack(region, slab)) kept.push_back(f);
            f = next;
        }
        c.free = nullptr;
        for (size_t i = kept.size(); i-- > 0;) {
            CORVANE_UNPOISON(kept[i], sizeof(SFree));
            kept[i]->next = c.free;
            CORVANE_POISON(kept[i], sizeof(SFree));
            c.free = kept[i];
        }
        if (c.slab != SIZE_MAX && goesBack(c.region, c.slab)) c.slab = SIZE_MAX;
    }
    for (const auto& [r, s] : freed) {
        ::madvise(pool.regions[r]->base + s * kSlabSize, kSlabSize, MADV_DONTNEED);
        pool.regions[r]->slabs[s] = SSlab{};
        pool.slabBytes -= kSlabSize;
        pool.emptySlabs.emplace_back(r, s);
    }
}

size_t SlabBytes() { return Pool().slabBytes; }
size_t BytesInUse() { return Pool().inUse; }
size_t IdleBytes() { return Pool().slabBytes - Pool().pooledInUse; }

}  // namespace UOutputPool

COutputBuffer::COutputBuffer(size_t capacity)
    : data_(static_cast<uint8_t*>(UOutputPool::Take(capacity))),
      capacity_(static_cast<uint32_t>(UOutputPool::BlockSize(capacity))) {
    assert(capacity > 0 && capacity <= UOutputPool::kLargest);
}

COutputBuffer& COutputBuffer::operator=(COutputBuffer&& other) noexcept {
    if (this != &other) {
        UOutputPool::Give(data_, capacity_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

void COutputBuffer::Append(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    assert(first.size() + second.size() <= Room());
    if (!first.empty()) std::memcpy(data_ + size_, first.data(), first.size());
    size_ += static_cast<uint32_t>(first.size());
    if (!second.empty()) std::memcpy(data_ + size_, second.data(), second.size());
    size_ += static_cast<uint32_t>(second.size());
}
