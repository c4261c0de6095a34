#include "platform/UEventLoop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

#include "support/UTimer.h"

namespace {

struct SWatch {
    // What epoll hands back: the descriptor in the low 32 bits, a number of this watch's own
    // above, so that the event of a descriptor unwatched (and maybe watched again) meanwhile
    // is skipped.
    uint64_t id = 0;
    CEventWatcher* watcher = nullptr;  // null: the descriptor is not watched
    bool edgeTriggered = false;
    bool bulk = false;  // watched by the bulk epoll instead of the main one
    // A bulk descriptor's events waiting for its turn (0: it has no turn waiting).
    uint32_t turnEvents = 0;
};

class CSignalWatcher final : public CEventWatcher {
public:
    void HandleEvents(int fd, uint32_t events) override;
    MessageHandler handler = nullptr;
    void* context = nullptr;
};

// The id under which the bulk epoll is watched by the main one (watch ids start at 1).
constexpr uint64_t kBulkId = 0;

struct SLoop {
    int epollFd = -1;
    // The bulk descriptors' own epoll, itself watched (level-triggered) by the main one, so
    // the main wait reports "some bulk descriptor is ready" as one event.
    int bulkFd = -1;
    uint64_t nextId = 1;
    // By descriptor: descriptors are small and dense, and a watch is a few words in place
    // (thousands of connections cost no hash nodes here).
    std::vector<SWatch> byFd;
    // The bulk descriptors with a turn waiting, in the order they became ready (watch ids; an
    // id unwatched meanwhile is skipped).
    std::deque<uint64_t> bulkTurns;
    std::vector<CTimeoutSource*> sources;
    bool stopRequested = false;
    int signalFd = -1;
    CSignalWatcher signalWatcher;
};

SWatch* FindWatch(SLoop& loop, int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= loop.byFd.size()) return nullptr;
    SWatch& watch = loop.byFd[static_cast<size_t>(fd)];
    return watch.watcher != nullptr ? &watch : nullptr;
}

// The watch an epoll id names, or null when its descriptor was unwatched since.
SWatch* FindWatchById(SLoop& loop, uint64_t id) {
    SWatch* watch = FindWatch(loop, static_cast<int>(id & 0xFFFFFFFFu));
    return watch != nullptr && watch->id == id ? watch : nullptr;
}

int FdOf(uint64_t id) { return static_cast<int>(id & 0xFFFFFFFFu); }

// Kept apart from the loop's state: adding a hook must not create the epoll instance (a test
// forks its server after making transports; a child must not share the parent's epoll).
std::vector<void (*)()>& RoundEndHooks() {
    static std::vector<void (*)()> hooks;
    return hooks;
}

SLoop& Loop() {
    static SLoop loop;
    if (loop.epollFd < 0) {
        loop.epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (loop.epollFd < 0) RAISE_SYSTEM();
        loop.bulkFd = epoll_create1(EPOLL_CLOEXEC);
        if (loop.bulkFd < 0) RAISE_SYSTEM();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kBulkId;
        if (epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, loop.bulkFd, &ev) != 0) RAISE_SYSTEM();
    }
    return loop;
}

uint32_t ToEpoll(uint32_t interest, bool edgeTriggered) {
    uint32_t e = 0;
    if (interest & kEventRead) e |= EPOLLIN;
    if (interest & kEventWrite) e |= EPOLLOUT;
    if (interest & kEventPeerClosed) e |= EPOLLRDHUP;
    if (edgeTriggered) e |= EPOLLET;
    return e;
}

uint32_t FromEpoll(uint32_t e) {
    uint32_t events = 0;
    if (e & (EPOLLIN | EPOLLPRI)) events |= kEventRead;
    if (e & EPOLLOUT) events |= kEventWrite;
    if (e & EPOLLRDHUP) events |= kEventPeerClosed;
    if (e & EPOLLHUP) events |= kEventHangup;
    if (e & EPOLLERR) events |= kEventError;
    return events;
}

sigset_t LoopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

void CSignalWatcher::HandleEvents(int fd, uint32_t) {
    signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int32_t signo = static_cast<int32_t>(info.ssi_signo);
        UMessageQueue::Post(msgSignal, &signo, sizeof signo, kPriorityError, handler, context,
                            nullptr);
    }
}

// Earliest wake-up wanted by the timers and the timeout sources, capped by limitMs
// (-1: no limit).
int WaitTimeout(const SLoop& loop, int limitMs) {
    int64_t best = limitMs;
    auto consider = [&best](int64_t due) {
        if (due < 0) return;
        if (best < 0 || due < best) best = due;
    };
    consider(UTimer::Platform().MillisecondsUntilNext());
    for (CTimeoutSource* source : loop.sources) consider(source->MillisecondsUntilDue());
    if (!UMessageQueue::IsEmpty() || !loop.bulkTurns.empty()) best = 0;
    return static_cast<int>(std::min<int64_t>(best, 24 * 3600 * 1000));
}

// Delivers the messages that wait, in priority order. Handlers that keep posting (a transfer
// whose socket takes every chunk at once asks for the next pass straight away) could keep this
// going for ever while other sockets' events sit unread in the kernel; so a round delivers at
// most what waited at its start (and at least kMinBatch), then the loop looks at the platform
// again (without waiting, since messages still wait) before going on.
constexpr size_t kMinBatch = 64;

bool DeliverAll(const SLoop& loop, const bool* done) {
    size_t budget = std::max(UMessageQueue::Count(), kMinBatch);
    bool any = false;
    while (budget-- > 0 && !loop.stopRequested && !(done && *done) && UMessageQueue::DeliverOne())
        any = true;
    for (void (*hook)() : RoundEndHooks()) hook();
    return any;
}

// Gives a bulk descriptor a turn (or adds `events` to the one it has waiting).
void AddBulkTurn(SLoop& loop, SWatch& watch, uint32_t events) {
    if (watch.turnEvents == 0) loop.bulkTurns.push_back(watch.id);
    watch.turnEvents |= events;
}

// Takes every ready bulk descriptor from the bulk epoll into the turns. Edge-triggered, each
// leaves the kernel's ready list when taken and comes back with its next edge.
void GatherBulk(SLoop& loop) {
    epoll_event events[64];
    int n;
    do {
        n = epoll_wait(loop.bulkFd, events, 64, 0);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            const uint32_t happened = events[i].events;
            SWatch* watch = FindWatchById(loop, id);
            if (watch == nullptr) continue;
            AddBulkTurn(loop, *watch, FromEpoll(happened));
        }
    } while (n == 64);
}

// Serves at most kBulkBatch turns, oldest first; returns whether any was served. A turn asked
// for during the batch (ServeAgain from a watcher) waits for the next round, so a descriptor
// has one turn a round at most.
bool ServeBulk(SLoop& loop) {
    int served = 0;
    for (size_t waiting = loop.bulkTurns.size(); waiting > 0 && served < UEventLoop::kBulkBatch;
         --waiting) {
        uint64_t id = loop.bulkTurns.front();
        loop.bulkTurns.pop_front();
        SWatch* watch = FindWatchById(loop, id);
        if (watch == nullptr) continue;  // unwatched since
        uint32_t events = watch->turnEvents;
        watch->turnEvents = 0;
        ++served;
        watch->watcher->HandleEvents(FdOf(id), events);
    }
    return served > 0;
}

// Hands each gathered event to its watcher; returns whether the bulk epoll was among them.
bool Dispatch(SLoop& loop, const epoll_event* events, int n) {
    bool bulkReady = false;
    for (int i = 0; i < n; ++i) {
        // epoll_event is packed on x86-64: data.u64 sits at offset 4, so it is copied out
        // rather than bound to find()'s reference parameter (a misaligned reference).
        const uint64_t id = events[i].data.u64;
        const uint32_t happened = events[i].events;
        if (id == kBulkId) {
            bulkReady = true;
            continue;
        }
        SWatch* watch = FindWatchById(loop, id);
        if (watch == nullptr) continue;  // unwatched by an earlier dispatch
        watch->watcher->HandleEvents(FdOf(id), FromEpoll(happened));
    }
    return bulkReady;
}

bool Round(int timeoutMs, const bool* done) {
    SLoop& loop = Loop();
    bool any = DeliverAll(loop, done);
    if (loop.stopRequested || (done && *done)) return any;

    epoll_event events[64];
    int n = epoll_wait(loop.epollFd, events, 64, WaitTimeout(loop, timeoutMs));
    if (n < 0 && errno != EINTR) RAISE_SYSTEM();
    if (n > 0) any = true;
    if (Dispatch(loop, events, n)) GatherBulk(loop);
    UTimer::Platform().FireDue();
    // A source may remove itself (or others) while processing: walk a copy.
    std::vector<CTimeoutSource*> sources = loop.sources;
    for (CTimeoutSource* source : sources)
        if (std::find(loop.sources.begin(), loop.sources.end(), source) != loop.sources.end())
            source->ProcessDue();
    any = DeliverAll(loop, done) || any;
    // The bulk turns come after the round's other work, its output flushed included: a chat
    // line that arrived with them has gone out before the first sendfile of the batch.
    if (loop.stopRequested || (done && *done) || !ServeBulk(loop)) return any;
    DeliverAll(loop, done);
    return true;
}

}  // namespace

void UEventLoop::Watch(int fd, uint32_t interest, CEventWatcher* watcher, bool edgeTriggered,
                       bool bulk) {
    SLoop& loop = Loop();
    const uint64_t id = (loop.nextId++ << 32) | static_cast<uint32_t>(fd);
    epoll_event ev{};
    ev.events = ToEpoll(interest, edgeTriggered);
    ev.data.u64 = id;
    if (epoll_ctl(bulk ? loop.bulkFd : loop.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) RAISE_SYSTEM();
    if (static_cast<size_t>(fd) >= loop.byFd.size()) loop.byFd.resize(static_cast<size_t>(fd) + 1);
    SWatch& watch = loop.byFd[static_cast<size_t>(fd)];
    watch.id = id;
    watch.watcher = watcher;
    watch.edgeTriggered = edgeTriggered;
    watch.bulk = bulk;
    watch.turnEvents = 0;
}

void UEventLoop::ServeAgain(int fd, uint32_t events) {
    SLoop& loop = Loop();
    SWatch* watch = FindWatch(loop, fd);
    if (watch == nullptr || !watch->bulk || events == 0) return;
    AddBulkTurn(loop, *watch, events);
}

void UEventLoop::Modify(int fd, uint32_t interest) {
    SLoop& loop = Loop();
    SWatch* watch = FindWatch(loop, fd);
    if (watch == nullptr) return;
    epoll_event ev{};
    ev.events = ToEpoll(interest, watch->edgeTriggered);
    ev.data.u64 = watch->id;
    epoll_ctl(watch->bulk ? loop.bulkFd : loop.epollFd, EPOLL_CTL_MOD, fd, &ev);
}

void UEventLoop::Unwatch(int fd) {
    SLoop& loop = Loop();
    SWatch* watch = FindWatch(loop, fd);
    if (watch == nullptr) return;
    epoll_ctl(watch->bulk ? loop.bulkFd : loop.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    *watch = SWatch{};
}

bool UEventLoop::IsWatched(int fd) { return FindWatch(Loop(), fd) != nullptr; }

void UEventLoop::AddTimeoutSource(CTimeoutSource* source) {
    SLoop& loop = Loop();
    if (std::find(loop.sources.begin(), loop.sources.end(), source) == loop.sources.end())
        loop.sources.push_back(source);
}

void UEventLoop::RemoveTimeoutSource(CTimeoutSource* source) {
    SLoop& loop = Loop();
    loop.sources.erase(std::remove(loop.sources.begin(), loop.sources.end(), source),
                       loop.sources.end());
}

void UEventLoop::AddRoundEndHook(void (*hook)()) {
    std::vector<void (*)()>& hooks = RoundEndHooks();
    if (std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) hooks.push_back(hook);
}

void UEventLoop::WatchSignals(MessageHandler handler, void* context) {
    SLoop& loop = Loop();
    loop.signalWatcher.handler = handler;
    loop.signalWatcher.context = context;
    if (loop.signalFd >= 0) return;
    sigset_t set = LoopSignals();
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) RAISE_SYSTEM();
    loop.signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (loop.signalFd < 0) RAISE_SYSTEM();
    Watch(loop.signalFd, kEventRead, &loop.signalWatcher);
}

void UEventLoop::StopWatchingSignals() {
    SLoop& loop = Loop();
    if (loop.signalFd < 0) return;
    Unwatch(loop.signalFd);
    close(loop.signalFd);
    loop.signalFd = -1;
    sigset_t set = LoopSignals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool UEventLoop::RunOnce(int timeoutMs) { return Round(timeoutMs, nullptr); }

void UEventLoop::Run() {
    SLoop& loop = Loop();
    while (!loop.stopRequested) Round(-1, nullptr);
    loop.stopRequested = false;
}

void UEventLoop::Stop() { Loop().stopRequested = true; }

bool UEventLoop::IsStopping() { return Loop().stopRequested; }

void UEventLoop::RunModal(const bool& done) {
    SLoop& loop = Loop();
    while (!done && !loop.stopRequested) Round(-1, &done);
}

bool UEventLoop::RunUntil(const std::function<bool()>& predicate, int timeoutMs) {
    using Steady = std::chrono::steady_clock;
    const auto end = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        if (left.count() <= 0) return predicate();
        Round(static_cast<int>(std::min<int64_t>(left.count(), 5)), nullptr);
    }
    return true;
}
