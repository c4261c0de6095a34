/*
 * Checks the order, replacement, removal and error handling of a message queue that is driven by
 * hand. Post stores a message with its number, data, priority, handler, context and object, and
 * each DeliverOne call hands one message to its handler, or to the default handler when it has
 * none. An exception from a handler comes back as an error message for the default handler. The
 * queue is one static object shared by the tests, so the fixture empties it before and after each.
 * Most tests deliver to an SRecorder passed as the context and then compare what it saw.
 */
#include "support/UMessageQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct SDelivered {
    void* context;
    void* object;
    uint32_t number;
    // A copy of the bytes, so that checks made after delivery don't depend on how long the
    // handler's data pointer stays valid.
    std::string data;
};

struct SRecorder {
    std::vector<SDelivered> seen;
    uint32_t raiseOn = 0;  // a message number whose delivery raises 8/100

    static void Handle(void* context, void* object, uint32_t number, const uint8_t* data,
                       size_t length) {
        // Handlers are plain functions, so the recorder finds itself through the context pointer
        // given to Post.
        auto* self = static_cast<SRecorder*>(context);
        self->seen.push_back(
            {context, object, number, std::string(reinterpret_cast<const char*>(data), length)});
        // Raised only after the message is recorded, so a failing delivery still counts in seen;
        // ErrorWhileDeliveringErrorIsDropped relies on that.
        if (number == self->raiseOn) Raise(kErrNetwork, kErrConnectionLost);
    }
};

class MessageQueue : public ::testing::Test {
protected:
    void SetUp() override { UMessageQueue::Clear(); }
    // Messages left over after a failed assertion would still point to recorders on the finished
    // test's stack.
    void TearDown() override { UMessageQueue::Clear(); }
    void DeliverAll() {
        // DeliverOne returns false on an empty queue, so the loop also delivers what handlers post
        // while it runs.
        while (UMessageQueue::DeliverOne()) {
        }
    }
    std::vector<uint32_t> Numbers(const SRecorder& r) {
        std::vector<uint32_t> out;
        for (const auto& d : r.seen) out.push_back(d.number);
        return out;
    }
};

TEST_F(MessageQueue, HigherPriorityFirstThenPostingOrder) {
    SRecorder r;
    UMessageQueue::Post(100, nullptr, 0, 0, &SRecorder::Handle, &r, nullptr);
    UMessageQueue::Post(8, nullptr, 0, 10, &SRecorder::Handle, &r, nullptr);
    UMessageQueue::Post(2, nullptr, 0, -20, &SRecorder::Handle, &r, nullptr);
    UMessageQueue::Post(101, nullptr, 0, 0, &SRecorder::Handle, &r, nullptr);
    UMessageQueue::Post(9, nullptr, 0, 10, &SRecorder::Handle, &r, nullptr);
    DeliverAll();
    // The larger number is the higher priority: 8 and 9 at 10 come first, then 100 and 101 at 0,
    // then 2 at -20. Equal priorities keep the order of posting.
    EXPECT_EQ(Numbers(r), (std::vector<uint32_t>{8, 9, 100, 101, 2}));
    EXPECT_FALSE(UMessageQueue::DeliverOne());
}

TEST_F(MessageQueue, DataIsCopiedAndObjectPassed) {
    SRecorder r;
    int object = 0;
    {
        std::string text = "hello";
        UMessageQueue::Post(5, text.data(), text.size(), 0, &SRecorder::Handle, &r, &object);
        // The source is overwritten and then destroyed before delivery, so "hello" can only come
        // from the queue's own copy.
        text.assign("XXXXX");
    }
    DeliverAll();
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].data, "hello");
    EXPECT_EQ(r.seen[0].object, &object);
    EXPECT_EQ(r.seen[0].context, &r);
}

TEST_F(MessageQueue, NoHandlerGoesToDefaultHandler) {
    SRecorder app;
    UMessageQueue::SetDefaultHandler(&SRecorder::Handle, &app);
    UMessageQueue::Post(100, nullptr, 0, 0, nullptr, nullptr, nullptr);
    DeliverAll();
    ASSERT_EQ(app.seen.size(), 1u);
    // The context is the one registered with the default handler, not the null given to Post.
    EXPECT_EQ(app.seen[0].context, &app);
}

TEST_F(MessageQueue, PostOrReplaceKeepsPlaceTakesNewDataAndPriority) {
    SRecorder r;
    int a = 0, b = 0;
    UMessageQueue::Post(2, "old", 3, -20, &SRecorder::Handle, &r, &a);
    UMessageQueue::Post(7, nullptr, 0, 0, &SRecorder::Handle, &r, nullptr);
    // This differs from the first message only in its object and data, so the replacement for &a
    // must leave it alone.
    UMessageQueue::Post(2, "other", 5, -20, &SRecorder::Handle, &r, &b);
    // Same number, handler, context and object: replaces in place, with the new priority.
    UMessageQueue::PostOrReplace(2, "new", 3, 0, &SRecorder::Handle, &r, &a);
    EXPECT_EQ(UMessageQueue::Count(), 3u);
    DeliverAll();
    ASSERT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(r.seen[0].data, "new");  // priority 0, posted before message 7
    EXPECT_EQ(r.seen[1].number, 7u);
    EXPECT_EQ(r.seen[2].data, "other");
}

TEST_F(MessageQueue, PostOrReplaceWithoutObjectMatchesAnyObject) {
    SRecorder r, other;
    int a = 0;
    UMessageQueue::Post(2, nullptr, 0, 0, &SRecorder::Handle, &r, &a);
    UMessageQueue::PostOrReplace(2, nullptr, 0, 0, &SRecorder::Handle, &other, nullptr);
    EXPECT_EQ(UMessageQueue::Count(), 2u);  // another context is another message
    // A null object matches the waiting message although that one holds &a, so the count stays at
    // 2 and r gets a single delivery.
    UMessageQueue::PostOrReplace(2, nullptr, 0, 0, &SRecorder::Handle, &r, nullptr);
    EXPECT_EQ(UMessageQueue::Count(), 2u);
    DeliverAll();
    EXPECT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].object, nullptr);  // took the new (absent) object
}

TEST_F(MessageQueue, RemoveMessagesByContextAndObject) {
    SRecorder r, keep;
    int a = 0, b = 0;
    UMessageQueue::Post(100, nullptr, 0, 0, &SRecorder::Handle, &r, &a);
    UMessageQueue::Post(101, nullptr, 0, 0, &SRecorder::Handle, &r, &b);
    UMessageQueue::Post(102, nullptr, 0, 0, &SRecorder::Handle, &keep, &a);
    // With an object given, only message 100 goes. Message 102 has the same handler and object but
    // another context, so it stays.
    UMessageQueue::RemoveMessages(&SRecorder::Handle, &r, &a);
    EXPECT_EQ(UMessageQueue::Count(), 2u);
    // Without an object the call takes whatever is left for this handler and context, here message
    // 101.
    UMessageQueue::RemoveMessages(&SRecorder::Handle, &r);
    DeliverAll();
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(keep.seen.size(), 1u);
}

TEST_F(MessageQueue, RaisingHandlerPostsErrorAtPriorityTen) {
    SRecorder app, conn;
    conn.raiseOn = 100;
    UMessageQueue::SetDefaultHandler(&SRecorder::Handle, &app);
    UMessageQueue::Post(100, nullptr, 0, 0, &SRecorder::Handle, &conn, nullptr);
    UMessageQueue::Post(101, nullptr, 0, 5, &SRecorder::Handle, &conn, nullptr);
    EXPECT_TRUE(UMessageQueue::DeliverOne());  // 101 (priority 5)
    EXPECT_TRUE(UMessageQueue::DeliverOne());  // 100 raises; the message is gone
    // The one message left is the error, posted in place of the failed message, which is not put
    // back for another try.
    EXPECT_EQ(UMessageQueue::Count(), 1u);
    EXPECT_TRUE(UMessageQueue::DeliverOne());
    ASSERT_EQ(app.seen.size(), 1u);
    EXPECT_EQ(app.seen[0].number, uint32_t{msgError});
    SError e;
    // The error travels as the data bytes of its message, so it has to be decoded from the
    // recorded copy before its type and id can be compared.
    ASSERT_TRUE(UMessageQueue::ErrorFromMessage(
        reinterpret_cast<const uint8_t*>(app.seen[0].data.data()), app.seen[0].data.size(), e));
    EXPECT_EQ(e.type, kErrNetwork);
    EXPECT_EQ(e.id, kErrConnectionLost);
}

TEST_F(MessageQueue, ErrorPostedBeforeWaitingLowerPriorities) {
    SRecorder app, conn;
    conn.raiseOn = 100;
    UMessageQueue::SetDefaultHandler(&SRecorder::Handle, &app);
    // Both messages have priority 0 and 100 was posted first, so it fails while 101 is still
    // waiting.
    UMessageQueue::Post(100, nullptr, 0, 0, &SRecorder::Handle, &conn, nullptr);
    UMessageQueue::Post(101, nullptr, 0, 0, &SRecorder::Handle, &app, nullptr);
    DeliverAll();
    ASSERT_EQ(app.seen.size(), 2u);
    EXPECT_EQ(app.seen[0].number, uint32_t{msgError});  // 10 overtakes the waiting 101
    EXPECT_EQ(app.seen[1].number, 101u);
}

TEST_F(MessageQueue, ErrorWhileDeliveringErrorIsDropped) {
    SRecorder app;
    // The default handler itself fails on the error message. If that failure were posted as a new
    // error, each delivery would create the next and draining the queue would never end.
    app.raiseOn = msgError;
    UMessageQueue::SetDefaultHandler(&SRecorder::Handle, &app);
    SError e;
    e.type = kErrGeneral;
    e.id = kErrUnknown;
    UMessageQueue::PostError(e);
    // The result is true although the handler raised: the message was taken and used up.
    EXPECT_TRUE(UMessageQueue::DeliverOne());
    EXPECT_EQ(UMessageQueue::Count(), 0u);
    EXPECT_EQ(app.seen.size(), 1u);
}

TEST_F(MessageQueue, StandardExceptionsBecomeErrors) {
    struct SThrower {
        static void Handle(void*, void*, uint32_t number, const uint8_t*, size_t) {
            // bad_alloc is reported as a memory error, while another standard exception becomes
            // the general unknown error. Neither may escape from DeliverOne, or DeliverAll would
            // stop here.
            if (number == 1000) throw std::bad_alloc();
            throw std::runtime_error("x");
        }
    };
    SRecorder app;
    UMessageQueue::SetDefaultHandler(&SRecorder::Handle, &app);
    UMessageQueue::Post(1000, nullptr, 0, 0, &SThrower::Handle, nullptr, nullptr);
    UMessageQueue::Post(1001, nullptr, 0, 0, &SThrower::Handle, nullptr, nullptr);
    DeliverAll();
    // The error from 1000 has priority 10 and is delivered before 1001 runs, so seen[0] belongs to
    // bad_alloc and seen[1] to runtime_error.
    ASSERT_EQ(app.seen.size(), 2u);
    SError e;
    ASSERT_TRUE(UMessageQueue::ErrorFromMessage(
        reinterpret_cast<const uint8_t*>(app.seen[0].data.data()), app.seen[0].data.size(), e));
    EXPECT_EQ(e.type, kErrMemory);
    ASSERT_TRUE(UMessageQueue::ErrorFromMessage(
        reinterpret_cast<const uint8_t*>(app.seen[1].data.data()), app.seen[1].data.size(), e));
    EXPECT_EQ(e.type, kErrGeneral);
    EXPECT_EQ(e.id, kErrUnknown);
}

TEST_F(MessageQueue, HandlerMayPostAndRemoveDuringDelivery) {
    struct SChain {
        std::vector<uint32_t> seen;
        static void Handle(void* context, void*, uint32_t number, const uint8_t*, size_t) {
            auto* self = static_cast<SChain*>(context);
            self->seen.push_back(number);
            if (number == 10) {
                // Removal comes before the new post, or message 11 would be removed as well. It
                // takes the waiting 12 while 10 is still being handled, so a delivery that kept
                // hold of a place in the queue across the handler call would break here.
                UMessageQueue::RemoveMessages(&SChain::Handle, self);
                UMessageQueue::Post(11, nullptr, 0, 0, &SChain::Handle, self, nullptr);
            }
        }
    };
    SChain c;
    UMessageQueue::Post(10, nullptr, 0, 0, &SChain::Handle, &c, nullptr);
    UMessageQueue::Post(12, nullptr, 0, 0, &SChain::Handle, &c, nullptr);
    DeliverAll();
    EXPECT_EQ(c.seen, (std::vector<uint32_t>{10, 11}));
}

TEST_F(MessageQueue, MemberHandlerCallsTheMethod) {
    struct SOwner {
        uint32_t last = 0;
        void* lastObject = nullptr;
        // There is no context parameter, because the context given to Post becomes the object the
        // method is called on.
        void Handle(void* object, uint32_t number, const uint8_t*, size_t) {
            last = number;
            lastObject = object;
        }
    };
    SOwner owner;
    int object = 0;
    MessageHandler h = UMessageQueue::MemberHandler<&SOwner::Handle>();
    // Asking twice must give the same pointer, since PostOrReplace and RemoveMessages find
    // messages by comparing handlers.
    EXPECT_EQ(h, UMessageQueue::MemberHandler<&SOwner::Handle>());
    UMessageQueue::Post(42, nullptr, 0, 0, h, &owner, &object);
    DeliverAll();
    EXPECT_EQ(owner.last, 42u);
    EXPECT_EQ(owner.lastObject, &object);
}

}  // namespace
