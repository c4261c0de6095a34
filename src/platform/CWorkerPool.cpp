/*
 * Carries each job from the loop to a worker thread and back. Submit queues it under mutex_ and
 * wakes a worker, which runs it unlocked, puts it in finished_ and writes to the eventfd. That
 * wakes the loop, where HandleEvents collects finished jobs, lowers their sources' counts and
 * posts one message per job, and HandleMessage completes and frees it. The mutex guards everything
 * both sides share, while posted_ needs no lock because the workers never touch it.
 */
#include "platform/CWorkerPool.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/SError.h"
#include "support/UMessageQueue.h"

namespace {

// The processors this process may run on (a service manager or container may allow fewer than
// the machine has), less one for the event loop, so that a burst of hashing never takes the
// loop's processor from it; at least one.
size_t DefaultThreadCount() {
    size_t usable = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) usable = static_cast<size_t>(CPU_COUNT(&set));
    if (usable == 0) usable = std::thread::hardware_concurrency();
    // Four usable processors give 3 threads; one, or an unknown count of 0, gives 1, so the
    // subtraction cannot wrap.
    return usable > 1 ? usable - 1 : 1;
}

}  // namespace

CWorkerPool::CWorkerPool(const SLimits& limits) : limits_(limits) {
    size_t threads = limits_.threads;
    if (threads == 0) threads = DefaultThreadCount();
    threads = std::min(threads, kMaxThreads);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) RAISE_SYSTEM();
    try {
        UEventLoop::Watch(wakeFd_, kEventRead, this);
    } catch (...) {
        ::close(wakeFd_);
        throw;
    }
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&CWorkerPool::WorkerMain, this);
}

CWorkerPool::~CWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The workers must be joined before the eventfd is closed, since one still finishing a job
    // writes to it.
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    UEventLoop::Unwatch(wakeFd_);
    ::close(wakeFd_);
    UMessageQueue::RemoveMessages(UMessageQueue::MemberHandler<&CWorkerPool::HandleMessage>(),
                                  this);
}

bool CWorkerPool::Submit(uint32_t source, std::unique_ptr<CWorkerJob> job) {
    if (!job) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || waitingCount_ >= limits_.maxQueued) return false;
        size_t& mine = perSource_[source];
        if (mine >= limits_.maxPerSource) {
            // The lookup above inserted a zero entry, reached here only when maxPerSource is 0;
            // erasing it keeps refused sources from piling up.
            if (mine == 0) perSource_.erase(source);
            return false;
        }
        ++mine;
        auto& queue = waiting_[source];
        // A source stands in turns_ once, exactly while it has waiting jobs. With A1, A2, A3 and
        // then B1 queued, one worker takes A1, B1, A2, A3.
        if (queue.empty()) turns_.push_back(source);
        queue.push_back(std::move(job));
        ++waitingCount_;
    }
    wake_.notify_one();
    return true;
}

bool CWorkerPool::SourceFull(uint32_t source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = perSource_.find(source);
    return it != perSource_.end() && it->second >= limits_.maxPerSource;
}

size_t CWorkerPool::InFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // A finished job still counts until HandleEvents collects it.
    for (const auto& [source, count] : perSource_) n += count;
    return n;
}

void CWorkerPool::WorkerMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !turns_.empty(); });
        if (stopping_) return;
        // The next source in turn gives one job; it goes to the back of the line when it has
        // more.
        const uint32_t source = turns_.front();
        turns_.pop_front();
        auto found = waiting_.find(source);
        std::unique_ptr<CWorkerJob> job = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty())
            waiting_.erase(found);
        else
            turns_.push_back(source);
        --waitingCount_;

        lock.unlock();
        job->Run();
        lock.lock();

        // Stored before the write below, so the woken loop finds it.
        finished_.push_back(SEntry{source, std::move(job)});
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
}

void CWorkerPool::HandleEvents(int fd, uint32_t) {
    uint64_t count = 0;
    // Reading resets the counter, and one wake-up may stand for several jobs. Draining before the
    // swap means a job finished later signals anew and isn't left behind.
    while (::read(fd, &count, sizeof count) > 0) {
    }
    std::vector<SEntry> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done.swap(finished_);
        for (const SEntry& e : done) {
            auto it = perSource_.find(e.source);
            // The place is given back before Complete runs, so Complete can submit again for the
            // same source.
            if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
        }
    }
    const MessageHandler handler = UMessageQueue::MemberHandler<&CWorkerPool::HandleMessage>();
    for (SEntry& e : done) {
        CWorkerJob* raw = e.job.get();
        posted_.emplace(raw, std::move(e.job));
        UMessageQueue::Post(msgWorkDone, nullptr, 0, kPriorityNetwork, handler, this, raw);
    }
}

void CWorkerPool::HandleMessage(void* object, uint32_t number, const uint8_t*, size_t) {
    if (number != msgWorkDone) return;
    auto it = posted_.find(static_cast<CWorkerJob*>(object));
    if (it == posted_.end()) return;
    std::unique_ptr<CWorkerJob> job = std::move(it->second);
    // Erased before Complete, which may change posted_ by running the loop; the local pointer
    // keeps the job alive until return.
    posted_.erase(it);
    job->Complete();
}
