// CLazyDeque: a double-ended queue that holds no memory while it is empty.
//
// A std::deque allocates its map and a first block of elements when it is made, and keeps
// them when it empties: some 600 bytes for every queue of every connection, idle or not.
// This one makes its deque at the first push and frees it on Release once empty (not as the
// last element goes: a busy connection would free and make it again with every flush), so
// thousands of idle connections cost nothing here. Only what the transport uses is offered.
#pragma once

#include <deque>
#include <memory>
#include <utility>

template <typename T>
class CLazyDeque {
public:
    using iterator = typename std::deque<T>::iterator;
    using const_iterator = typename std::deque<T>::const_iterator;

    bool empty() const { return !items_ || items_->empty(); }
    size_t size() const { return items_ ? items_->size() : 0; }
    T& front() { return items_->front(); }
    const T& front() const { return items_->front(); }
    T& back() { return items_->back(); }
    const T& back() const { return items_->back(); }

    void push_back(T&& item) { Items().push_back(std::move(item)); }
    template <typename... A>
    T& emplace_back(A&&... args) {
        return Items().emplace_back(std::forward<A>(args)...);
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
    std::deque<T>& Items() {
        if (!items_) items_ = std::make_unique<std::deque<T>>();
        return *items_;
    }
    // The one empty deque whose iterators an empty queue hands out (never changed).
    static std::deque<T>& Empty() {
        static std::deque<T> empty;
        return empty;
    }

    std::unique_ptr<std::deque<T>> items_;  // null until the first push and after Release
};
