/*
 * Holds posted messages in a process-wide queue and hands them to their handlers one at a time.
 * Post copies the data and files the message under its priority and sequence number; DeliverOne
 * takes the first, calls its handler or the default one, and turns a caught exception into a
 * posted msgError. PostError and ErrorFromMessage are the two ends of that record's format. The
 * queue has no lock, so its callers have to keep to one thread.
 */
#include "support/UMessageQueue.h"

#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace {

struct SMessage {
    uint32_t number = 0;
    MessageHandler handler = nullptr;
    void* context = nullptr;
    void* object = nullptr;
    std::vector<uint8_t> data;
};

// Ordered by (-priority, posting sequence): begin() is the next message to deliver.
using SKey = std::pair<int32_t, uint64_t>;

struct SQueue {
    std::map<SKey, SMessage> messages;
    uint64_t nextSequence = 1;
    MessageHandler defaultHandler = nullptr;
    void* defaultContext = nullptr;
};

// Built on the first call, so posting works even while other static objects are still being
// constructed.
SQueue& Queue() {
    static SQueue queue;
    return queue;
}

std::vector<uint8_t> CopyData(const void* data, size_t length) {
    if (length == 0 || data == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

// The record carried by msgError: the SError as it is in memory (its `source` points at static
// text, so the copy stays valid), behind a tag so that other data are never mistaken for it.
constexpr uint32_t kErrorTag = 0x45525220;  // 'ERR '

}  // namespace

namespace UMessageQueue {

void Post(uint32_t number, const void* data, size_t length, int16_t priority,
          MessageHandler handler, void* context, void* object) {
    SQueue& q = Queue();
    SMessage m;
    m.number = number;
    m.handler = handler;
    m.context = context;
    m.object = object;
    m.data = CopyData(data, length);
    // Negating puts high priorities first: 5 is filed as -5, ahead of 0. Widening to 32 bits first
    // lets -32768 be negated without overflow. The rising sequence number keeps equal priorities
    // in posting order and makes each key unique.
    q.messages.emplace(SKey{-int32_t{priority}, q.nextSequence++}, std::move(m));
}

void PostOrReplace(uint32_t number, const void* data, size_t length, int16_t priority,
                   MessageHandler handler, void* context, void* object) {
    SQueue& q = Queue();
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        SMessage& m = it->second;
        if (m.number != number || m.handler != handler || m.context != context) continue;
        // A null object matches a message for whatever object; the first match in delivery order
        // is the one replaced.
        if (object != nullptr && m.object != object) continue;
        // Keeping the old sequence number lets the message hold its place among those of equal
        // priority. The key of a map entry can't be changed, so a new priority means erasing and
        // inserting again.
        uint64_t sequence = it->first.second;
        SMessage replaced = std::move(m);
        q.messages.erase(it);
        replaced.data = CopyData(data, length);
        replaced.object = object;
        q.messages.emplace(SKey{-int32_t{priority}, sequence}, std::move(replaced));
        return;
    }
    Post(number, data, length, priority, handler, context, object);
}

// The queue stores plain pointers, so messages for a context or object must be removed before it
// is destroyed. A null object removes those for every object of this handler and context.
void RemoveMessages(MessageHandler handler, void* context, void* object) {
    SQueue& q = Queue();
    for (auto it = q.messages.begin(); it != q.messages.end();) {
        const SMessage& m = it->second;
        if (m.handler == handler && m.context == context &&
            (object == nullptr || m.object == object))
            it = q.messages.erase(it);
        else
            ++it;
    }
}

bool DeliverOne() {
    SQueue& q = Queue();
    if (q.messages.empty()) return false;
    auto it = q.messages.begin();
    // The message leaves the queue before its handler runs, so the handler may post, remove or
    // clear messages. Its data lives in `m` and is gone once DeliverOne returns.
    SMessage m = std::move(it->second);
    q.messages.erase(it);

    MessageHandler handler = m.handler;
    void* context = m.context;
    if (handler == nullptr) {
        handler = q.defaultHandler;
        context = q.defaultContext;
    }
    if (handler == nullptr) return true;  // nobody listens: the message is dropped

    SError error;
    bool failed = false;
    try {
        handler(context, m.object, m.number, m.data.empty() ? nullptr : m.data.data(),
                m.data.size());
    } catch (const SError& e) {
        error = e;
        failed = true;
    } catch (const std::bad_alloc&) {
        error.type = kErrMemory;
        error.id = kErrNoMemory;
        failed = true;
    } catch (const std::exception&) {
        error.type = kErrGeneral;
        error.id = kErrUnknown;
        failed = true;
    }
    // A failure while handling msgError isn't posted again; otherwise a failing error handler
    // would feed itself forever.
    if (failed && m.number != msgError) PostError(error);
    return true;
}

void SetDefaultHandler(MessageHandler handler, void* context) {
    SQueue& q = Queue();
    q.defaultHandler = handler;
    q.defaultContext = context;
}

size_t Count() { return Queue().messages.size(); }

void Clear() {
    SQueue& q = Queue();
    q.messages.clear();
    q.defaultHandler = nullptr;
    q.defaultContext = nullptr;
}

bool ErrorFromMessage(const uint8_t* data, size_t length, SError& error) {
    // On false, `error` is left untouched.
    if (data == nullptr || length != sizeof(kErrorTag) + sizeof(SError)) return false;
    uint32_t tag = 0;
    // Copied out rather than cast, since the byte buffer promises no alignment.
    std::memcpy(&tag, data, sizeof tag);
    if (tag != kErrorTag) return false;
    std::memcpy(&error, data + sizeof tag, sizeof error);
    return true;
}

void PostError(const SError& error) {
    uint8_t record[sizeof(kErrorTag) + sizeof(SError)];
    std::memcpy(record, &kErrorTag, sizeof kErrorTag);
    std::memcpy(record + sizeof kErrorTag, &error, sizeof error);
    // With no handler of its own, the record goes to whichever default handler is set at delivery.
    Post(msgError, record, sizeof record, kPriorityError, nullptr, nullptr, nullptr);
}

}  // namespace UMessageQueue
