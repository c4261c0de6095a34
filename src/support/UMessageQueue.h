// UMessageQueue: the program's one queue of posted messages.
//
// Every platform event becomes a posted message; the event loop delivers them one at a time
// with DeliverOne, highest priority first and, among equal priorities, in posting order. No
// server code runs outside a handler called by DeliverOne, so nothing needs a lock. The queue
// belongs to the main thread; none of these operations may be called from another thread.
//
// A handler is a plain function plus a context pointer, so that messages can be matched and
// removed by (handler, context). A class posts to itself with
//     MessageHandler h = UMessageQueue::MemberHandler<&CFoo::Handle>();
//     UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork, h, this, object);
// where CFoo::Handle(void* object, uint32_t number, const uint8_t* data, size_t length).
//
// Ownership: the queue copies the data given when posting and frees the copy after delivery.
// It never owns or dereferences `context` or `object`; whoever disposes an object that may be
// named by waiting messages removes them first (RemoveMessages), as UTransport and UTimer do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/SError.h"
#include "support/UMessages.h"

// Called as handler(context, object, number, data, length). `data` is valid only during the
// call (it is null when length is 0). The handler may post, remove messages, dispose objects
// and raise SError; see DeliverOne.
using MessageHandler = void (*)(void* context, void* object, uint32_t number, const uint8_t* data,
                                size_t length);

namespace UMessageQueue {

// Appends a message. The data (length bytes, may be null when length is 0) are copied.
// A null handler means the default handler (SetDefaultHandler).
void Post(uint32_t number, const void* data, size_t length, int16_t priority,
          MessageHandler handler, void* context, void* object);

// When a message with the same number, handler and context (and the same object, when object
// is not null) is waiting, it takes the new data, priority and object in place and keeps its
// place in the posting order; otherwise as Post. So at most one such message ever waits.
void PostOrReplace(uint32_t number, const void* data, size_t length, int16_t priority,
                   MessageHandler handler, void* context, void* object);

// Drops every waiting message for that handler and context, and, when object is not null,
// only those about that object.
void RemoveMessages(MessageHandler handler, void* context, void* object = nullptr);

// Takes the waiting message with the highest priority (the earliest posted among equals),
// removes it and calls its handler; returns false when nothing was waiting.
// The call runs inside a guard: an SError raised by the handler (std::bad_alloc counts as
// kErrNoMemory, any other std::exception as kErrUnknown) is caught and, unless the message was
// msgError itself, posted as msgError (priority 10) to the default handler with the error as its
// data. An error raised while delivering msgError is dropped.
bool DeliverOne();

// The handler for messages posted with no handler (the application's HandleMessage).
void SetDefaultHandler(MessageHandler handler, void* context);

// Number of waiting messages, and whether any waits (for the event loop and tests).
size_t Count();
inline bool IsEmpty() { return Count() == 0; }

// Drops every waiting message and the default handler (test fixtures).
void Clear();

// The SError carried by a msgError message (the data as posted by DeliverOne or by
// PostError). Returns false when the data are not an error record.
bool ErrorFromMessage(const uint8_t* data, size_t length, SError& error);

// Posts msgError with the error at priority 10 to the default handler.
void PostError(const SError& error);

// A MessageHandler that calls object->*Method(object, number, data, length) on the context.
template <auto Method>
MessageHandler MemberHandler();

namespace detail {
template <typename T>
struct MemberTraits;
template <typename C>
struct MemberTraits<void (C::*)(void*, uint32_t, const uint8_t*, size_t)> {
    using Class = C;
};
template <auto Method>
void Trampoline(void* context, void* object, uint32_t number, const uint8_t* data, size_t length) {
    using Class = typename MemberTraits<decltype(Method)>::Class;
    (static_cast<Class*>(context)->*Method)(object, number, data, length);
}
}  // namespace detail

template <auto Method>
MessageHandler MemberHandler() {
    return &detail::Trampoline<Method>;
}

}  // namespace UMessageQueue
