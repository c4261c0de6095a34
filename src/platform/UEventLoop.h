// UEventLoop: the program's one event loop (epoll), on the main thread.
//
// One round: wait for platform events (socket readiness, the timers behind UTimer, signals,
// the name resolver's sockets, terminal input), dispatch each to its watcher (which posts
// messages), fire due timers and timeout sources, then deliver posted messages with
// UMessageQueue::DeliverOne until none waits, then run the round-end hooks (the transports'
// coalesced output goes to the sockets there), then serve a batch of bulk turns (see Watch)
// and deliver what they posted. An idle loop blocks in epoll_wait: the wait's timeout comes
// from the earliest timer or timeout source, and is 0 only while messages or bulk turns wait.
//
// Watchers do not run server logic: they turn events into posted messages (UTransport's flush
// is the one piece of work done at dispatch). Nothing outside src/platform sees epoll; the
// event bits below are this unit's own.
//
// There is one loop per program: every operation is static, and a UEventLoop object (which
// holds nothing) only stands for it where an interface wants a loop to be handed in, so
// `loop->Run()` and `UEventLoop::Run()` are the same call.
//
// Ownership: the loop does not own watchers or timeout sources; their owners unregister them
// (Unwatch, RemoveTimeoutSource) before they go away. The loop may be run recursively (a modal
// dialog runs RunModal from inside a handler).
#pragma once

#include <cstdint>
#include <functional>

#include "support/UMessageQueue.h"

// Event bits (interest and reported events).
inline constexpr uint32_t kEventRead = 1;        // readable, or a connection waiting
inline constexpr uint32_t kEventWrite = 2;       // writable
inline constexpr uint32_t kEventPeerClosed = 4;  // the peer shut down its side (interest too)
inline constexpr uint32_t kEventHangup = 8;      // both directions are down (always reported)
inline constexpr uint32_t kEventError = 16;      // an error is pending (always reported)

// Something that wants to hear about a descriptor's events.
class CEventWatcher {
public:
    // `events` holds the kEvent* bits that happened. May call Watch/Modify/Unwatch on any
    // descriptor, including its own.
    virtual void HandleEvents(int fd, uint32_t events) = 0;

protected:
    ~CEventWatcher() = default;
};

// Something other than a UTimer that needs a timed wake-up (the resolver's retries).
class CTimeoutSource {
public:
    // Milliseconds until it must be woken (0: now), or -1 for no need.
    virtual int64_t MillisecondsUntilDue() const = 0;
    // Called after every wait; does whatever became due.
    virtual void ProcessDue() = 0;

protected:
    ~CTimeoutSource() = default;
};

class UEventLoop {
public:
    // Starts watching fd for the interest bits (kEventRead, kEventWrite, kEventPeerClosed);
    // hangup and error are always reported. Edge-triggered watching reports each new arrival
    // once instead of every round while the state lasts. Failure raises the system error.
    // REQUIRES: fd is not watched yet; watcher stays alive until Unwatch.
    //
    // A bulk descriptor (a file transfer's socket, whose writable event means another
    // sendfile) is served after every other one: a round dispatches the other events and
    // delivers the messages they bring (the round-end hooks included), then serves at most
    // kBulkBatch bulk turns, the rest waiting for the next rounds (taken in turn, in the order
    // they became ready). So a chat line that arrives while hundreds of downloads keep their
    // sockets full waits for the batch under way at most, not for all of them; the watcher
    // keeps each turn short (a transport sends a bounded amount, see ServeAgain).
    static constexpr int kBulkBatch = 8;
    static void Watch(int fd, uint32_t interest, CEventWatcher* watcher, bool edgeTriggered = false,
                      bool bulk = false);
    // Gives a watched bulk descriptor another turn in the bulk batches, handed `events` as if
    // the platform had reported them: a watcher that stopped short of what the descriptor
    // would take (so that a turn stays short) comes back without a new edge. Ignored for
    // other descriptors.
    static void ServeAgain(int fd, uint32_t events);
    // Changes the interest of a watched descriptor (same triggering); unknown fds are ignored.
    static void Modify(int fd, uint32_t interest);
    // Stops watching; unknown fds are ignored. Events of fd already gathered are not
    // dispatched.
    static void Unwatch(int fd);
    static bool IsWatched(int fd);

    static void AddTimeoutSource(CTimeoutSource* source);
    static void RemoveTimeoutSource(CTimeoutSource* source);

    // A function called each time the loop has delivered the messages waiting (twice per
    // round at most: before it waits and after what the wait brought), before it looks at the
    // platform again. The transports flush the output of the round there. Added once, for the
    // life of the program; a hook must not run the loop.
    static void AddRoundEndHook(void (*hook)());

    // Blocks SIGTERM, SIGINT, SIGHUP and SIGUSR1 and receives them through a signalfd: each
    // becomes msgSignal (priority 10, data: the signal number as an int32_t) to handler and
    // context (a null handler: the queue's default handler). Calling it again changes the
    // handler.
    static void WatchSignals(MessageHandler handler, void* context);
    // Closes the signalfd and unblocks the four signals.
    static void StopWatchingSignals();

    // One round: waits at most timeoutMs (-1: until an event), dispatches, fires due timers,
    // then delivers messages until none waits (or Stop). Returns true when anything happened.
    static bool RunOnce(int timeoutMs);

    // Runs rounds until Stop(); Stop is then cleared.
    static void Run();
    // Asks Run (and every RunModal inside it) to return after the message being delivered.
    static void Stop();
    static bool IsStopping();

    // A modal run: rounds until `done` is set (checked between messages) or Stop().
    static void RunModal(const bool& done);

    // For tests and tools: rounds until predicate() holds or timeoutMs of real time passed;
    // returns predicate(). Waits in short slices, so conditions outside the loop's own
    // descriptors (a test's plain socket) are noticed too.
    static bool RunUntil(const std::function<bool()>& predicate, int timeoutMs = 10000);
};
