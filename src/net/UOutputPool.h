// UOutputPool: the memory that queued output lives in, apart from the C library's heap.
//
// Output comes and goes with every round: a notice to every connection makes thousands of
// buffers and queue blocks at once, and the flush frees them again. Taken from the heap, they
// leave the records that live as long as their connections (made meanwhile, in the holes they
// left) scattered over pages that stay with the process after the output is gone: at 5,000
// idle clients that slack was as large as the records themselves. Here output takes blocks of
// a power of two from kSmallest to kLargest bytes, carved from slabs of kSlabSize in regions
// of address space mapped as needed (64 MiB each, reserved, not committed: a page costs memory
// once touched; at most 1 GiB). A freed block goes to the front of its size's free list, so
// the next block of that size is the one just sent, still in the cache, and busy rounds
// neither map nor fault pages: the pages a burst touched stay until Trim hands the slabs whose
// blocks are all free back to the system (the server trims once it has been quiet for a
// while, and what stayed idle through a while of busy rounds).
//
// A request larger than kLargest, or one the region has no slab left for, goes to operator new
// (Give tells them apart by address). Free blocks are poisoned for AddressSanitizer builds.
// Single-threaded: the loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

namespace UOutputPool {

inline constexpr size_t kSmallest = 64;
inline constexpr size_t kLargest = 64 * 1024;
inline constexpr size_t kSlabSize = 256 * 1024;

// The size of the block that Take(size) hands out: the power of two at or above size, at least
// kSmallest. Above kLargest: size itself.
size_t BlockSize(size_t size);
// A block of BlockSize(size) bytes, not zeroed. Raises std::bad_alloc when no memory is left.
void* Take(size_t size);
// REQUIRES: block came from Take with the same size and is no longer used. Null is ignored.
void Give(void* block, size_t size);
// Hands the pages of slabs whose blocks are all free back to the system, as long as more than
// `keepIdle` bytes stay idle (see IdleBytes): 0 gives back every such slab.
void Trim(size_t keepIdle = 0);

// Bytes of the slabs that hold blocks (in use or free) since the last Trim, and of the blocks
// in use, the operator new ones included (for tests and figures).
size_t SlabBytes();
size_t BytesInUse();
// Bytes of those slabs that no block in use takes: the free blocks and the slabs' rest not yet
// carved (what a Trim could give back at most).
size_t IdleBytes();

}  // namespace UOutputPool

// A standard allocator over the pool, for the containers of queued output.
template <typename T>
struct COutputAllocator {
    using value_type = T;
    COutputAllocator() = default;
    template <typename U>
    COutputAllocator(const COutputAllocator<U>&) {}
    // The containers allocate pointers too (a deque's map): their size is the one meant.
    static constexpr size_t kElementSize = sizeof(T);  // NOLINT(bugprone-sizeof-expression)
    T* allocate(size_t n) {
        if (n > SIZE_MAX / kElementSize) throw std::bad_alloc();
        return static_cast<T*>(UOutputPool::Take(n * kElementSize));
    }
    void deallocate(T* p, size_t n) { UOutputPool::Give(p, n * kElementSize); }
    template <typename U>
    bool operator==(const COutputAllocator<U>&) const {
        return true;
    }
};

// The bytes of small sends copied one after the other into one block of the pool: the open
// end of a connection's output queue. Move-only (a moved-from buffer holds no block); the
// block goes back to the pool with it.
class COutputBuffer {
public:
    COutputBuffer() = default;
    // An empty buffer with room for at least `capacity` bytes (REQUIRES: 0 < capacity <=
    // UOutputPool::kLargest).
    explicit COutputBuffer(size_t capacity);
    ~COutputBuffer() { UOutputPool::Give(data_, capacity_); }
    COutputBuffer(COutputBuffer&& other) noexcept
        : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    COutputBuffer& operator=(COutputBuffer&& other) noexcept;
    COutputBuffer(const COutputBuffer&) = delete;
    COutputBuffer& operator=(const COutputBuffer&) = delete;

    bool HasBlock() const { return data_ != nullptr; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }
    size_t Room() const { return capacity_ - size_; }
    // REQUIRES: first.size() + second.size() <= Room().
    void Append(std::span<const uint8_t> first, std::span<const uint8_t> second);
    // Where the next bytes go, for a prefetch.
    const uint8_t* End() const { return data_ + size_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
};
