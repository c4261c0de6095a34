// CWorkerPool: a few worker threads for work too slow for the event loop (password hashes).
//
// The loop submits a job and goes on serving; a worker runs the job's Run(); the finished job
// comes back through the message queue (msgWorkDone, priority 0, delivered to the pool), and
// the pool then calls its Complete() on the loop's thread and frees it. So the only state a
// worker ever touches is the job itself: a job carries copies of what Run needs (bytes in,
// result out) and must not reach anything of the server from Run. Complete may use anything
// (it runs inside a message handler like all server code), but whatever it names may have gone
// since the job was submitted: it looks things up again by id.
//
// Fairness and bounds: jobs wait in one queue per source (a client's address), and workers
// take from the sources in turn, so one address with many jobs waits behind its own jobs, not
// in front of everybody else's. A source may have at most maxPerSource jobs waiting or
// running, and all sources together at most maxQueued waiting: Submit refuses beyond that and
// the caller answers as if the work had failed.
//
// Ownership: the pool owns every job from Submit until Complete returns. Destroying the pool
// stops the workers after the jobs they are running (their Complete is never called), frees
// the jobs still waiting or finished, and removes its queued messages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/UEventLoop.h"

class CWorkerJob {
public:
    virtual ~CWorkerJob() = default;
    // On a worker thread: computes the result from the job's own members only.
    virtual void Run() = 0;
    // On the loop's thread, from the message queue, after Run.
    virtual void Complete() = 0;
};

class CWorkerPool final : private CEventWatcher {
public:
    struct SLimits {
        size_t threads = 0;       // 0: the usable processors less one, at most kMaxThreads
        size_t maxQueued = 256;   // jobs waiting (not yet running), all sources together
        size_t maxPerSource = 4;  // jobs waiting or running for one source
    };
    static constexpr size_t kMaxThreads = 8;

    explicit CWorkerPool(const SLimits& limits);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Queues the job for the source. False (the job is freed, never run) when the source
    // already has maxPerSource jobs or maxQueued jobs wait.
    bool Submit(uint32_t source, std::unique_ptr<CWorkerJob> job);

    // True when the source has maxPerSource jobs waiting or running (why Submit refuses it).
    bool SourceFull(uint32_t source) const;

    size_t ThreadCount() const { return threads_.size(); }
    // Jobs waiting or running (submitted and not yet finished), for tests and statistics.
    size_t InFlight() const;

private:
    struct SEntry {
        uint32_t source;
        std::unique_ptr<CWorkerJob> job;
    };

    void WorkerMain();
    void HandleEvents(int fd, uint32_t events) override;
    void HandleMessage(void* object, uint32_t number, const uint8_t* data, size_t length);

    SLimits limits_;
    int wakeFd_ = -1;  // eventfd: a worker finished a job
    std::vector<std::thread> threads_;

    // Shared with the workers, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::unordered_map<uint32_t, std::deque<std::unique_ptr<CWorkerJob>>> waiting_;
    std::unordered_map<uint32_t, size_t> perSource_;  // waiting or running
    std::deque<uint32_t> turns_;                      // sources with waiting jobs, in turn
    size_t waitingCount_ = 0;
    std::vector<SEntry> finished_;

    // Loop thread only: finished jobs whose msgWorkDone waits in the queue.
    std::unordered_map<CWorkerJob*, std::unique_ptr<CWorkerJob>> posted_;
};
