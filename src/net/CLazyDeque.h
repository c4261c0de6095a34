// CLazyDeque: a double-ended queue that holds no memory while it is empty.
//
// A std::deque allocates its map and a first block of elements when it is made, and keeps
// them when it empties: some 600 bytes for every queue of every connection, idle or not.
// This one makes its deque at the first push and frees it on Release once empty (not as the
// last element goes: a busy connection would free and make it again with every flush), so
// thousands of idle connections cost nothing here. The deque and its storage come from the
// allocator A (the transport's from the output pool). Only what the transport uses is offered.
#pragma once

#include <deque>
#include <memory>
#include <utility>

template <typename T, typename A = std::allocator<T>>
class CLazyDeque {
public:
    using CItems = std::deque<T, A>;
    using iterator = typename CItems::iterator;
    using const_iterator = typename CItems::const_iterator;

    bool empty() const { return !items_ || items_->empty(); }
    size_t size() const { return items_ ? items_->size() : 0; }
    T& front() { return items_->front(); }
    const T& front() const { return items_->front(); }
    T& back() { return items_->back(); }
    const T& back() const { return items_->back(); }

    void push_back(T&& item) { Items().push_back(std::move(item)); }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        return Items().emplace_back(std::forward<Args>(args)...);
    }
    void pop_front() { items_->pop_front(); }
    void clear() { items_.reset(); }
    // Frees the storage of an empty queue.
    void Release() {
        if (items_ && items_->empty()) items_.reset();
    }
    // Whether it holds storage (for tests).
    bool HoldsStorage() const { return items_ != nullptr; }

    iterator begin() { return items_ ? items_->begin() : Empty().begin(); }
    iterator end() { return items_ ? items_->end() : Empty().end(); }
    const_iterator begin() const { return items_ ? items_->cbegin() : Empty().cbegin(); }
    const_iterator end() const { return items_ ? items_->cend() : Empty().cend(); }

private:
    using CItemsAllocator = typename std::allocator_traits<A>::template rebind_alloc<CItems>;
    struct SDelete {
        void operator()(CItems* items) const {
            CItemsAllocator allocator;
            items->~CItems();
            allocator.deallocate(items, 1);
        }
    };

    CItems& Items() {
        if (!items_) {
            CItemsAllocator allocator;
            CItems* items = allocator.allocate(1);
            try {
                new (items) CItems();
            } catch (...) {
                allocator.deallocate(items, 1);
                throw;
            }
            items_.reset(items);
        }
        return *items_;
    }
    // The one empty deque whose iterators an empty queue hands out (never changed).
    static CItems& Empty() {
        static CItems empty;
        return empty;
    }

    std::unique_ptr<CItems, SDelete> items_;  // null until the first push and after Release
};
