#include "platform/CWorkerPool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/UMessageQueue.h"

namespace {

// A latch the test opens; jobs that wait on it hold their worker.
struct SGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// Opens the gate when the test leaves, so that a failed assertion never leaves a worker
// waiting (the pool's destructor waits for running jobs).
struct SOpenAtEnd {
    SGate& gate;
    ~SOpenAtEnd() { gate.Open(); }
};

struct SRecord {
    std::atomic<int> started{0};  // jobs whose Run began
    std::mutex mutex;
    std::vector<std::string> ran;        // in the order workers ran them
    std::vector<std::string> completed;  // in the order the loop completed them
    std::vector<bool> ranOnLoop;
    std::vector<bool> completedOnLoop;
};

class CNamedJob final : public CWorkerJob {
public:
    CNamedJob(std::string name, SRecord& record, SGate* gate = nullptr)
        : name_(std::move(name)), record_(record), gate_(gate), loop_(std::this_thread::get_id()) {}
    void Run() override {
        ++record_.started;
        if (gate_) gate_->Wait();
        std::lock_guard<std::mutex> lock(record_.mutex);
        record_.ran.push_back(name_);
        record_.ranOnLoop.push_back(std::this_thread::get_id() == loop_);
    }
    void Complete() override {
        record_.completed.push_back(name_);
        record_.completedOnLoop.push_back(std::this_thread::get_id() == loop_);
    }

private:
    std::string name_;
    SRecord& record_;
    SGate* gate_;
    std::thread::id loop_;
};

class WorkerPool : public ::testing::Test {
protected:
    void SetUp() override { UMessageQueue::Clear(); }
    void TearDown() override { UMessageQueue::Clear(); }
};

}  // namespace

// The work runs on a worker; the result comes back through the message queue to the loop.
TEST_F(WorkerPool, JobsRunOffTheLoopAndCompleteOnIt) {
    SRecord record;
    CWorkerPool pool({2, 16, 4});
    ASSERT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>("a", record)));
    ASSERT_TRUE(pool.Submit(2, std::make_unique<CNamedJob>("b", record)));
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.completed.size() == 2; }));
    EXPECT_EQ(record.ranOnLoop, (std::vector<bool>{false, false}));
    EXPECT_EQ(record.completedOnLoop, (std::vector<bool>{true, true}));
    EXPECT_EQ(pool.InFlight(), 0u);
}

// While a job holds its worker for as long as it likes, the loop goes on delivering messages.
TEST_F(WorkerPool, ASlowJobNeverHoldsTheLoop) {
    SRecord record;
    SGate gate;
    CWorkerPool pool({1, 16, 4});
    SOpenAtEnd guard{gate};  // after the pool: opens the gate before the pool is destroyed
    ASSERT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>("slow", record, &gate)));
    bool delivered = false;
    struct SFlag {
        bool* flag;
        void Handle(void*, uint32_t, const uint8_t*, size_t) { *flag = true; }
    } flag{&delivered};
    UMessageQueue::Post(msgDataArrived, nullptr, 0, kPriorityNetwork,
                        UMessageQueue::MemberHandler<&SFlag::Handle>(), &flag, nullptr);
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return delivered; }));
    EXPECT_TRUE(record.completed.empty());
    gate.Open();
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.completed.size() == 1; }));
}

// Sources take turns: the fourth job of one address does not wait in front of another
// address's first.
TEST_F(WorkerPool, SourcesTakeTurns) {
    SRecord record;
    SGate gate;
    CWorkerPool pool({1, 16, 4});
    SOpenAtEnd guard{gate};  // after the pool: opens the gate before the pool is destroyed
    ASSERT_TRUE(pool.Submit(9, std::make_unique<CNamedJob>("gate", record, &gate)));
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.started == 1; }));
    for (const char* name : {"a1", "a2", "a3"})
        ASSERT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>(name, record)));
    ASSERT_TRUE(pool.Submit(2, std::make_unique<CNamedJob>("b1", record)));
    ASSERT_TRUE(pool.Submit(3, std::make_unique<CNamedJob>("c1", record)));
    gate.Open();
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.completed.size() == 6; }));
    EXPECT_EQ(record.ran, (std::vector<std::string>{"gate", "a1", "b1", "c1", "a2", "a3"}));
}

// The queue is bounded per source and in all: past either bound a job is refused, not queued.
TEST_F(WorkerPool, QueueIsBoundedPerSourceAndInAll) {
    SRecord record;
    SGate gate;
    {
        CWorkerPool pool({1, 3, 2});
        SOpenAtEnd guard{gate};
        ASSERT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>("a1", record, &gate)));
        ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.started == 1; }));  // a1 runs
        ASSERT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>("a2", record)));
        EXPECT_FALSE(pool.Submit(1, std::make_unique<CNamedJob>("a3", record)))
            << "a third job of one source";
        ASSERT_TRUE(pool.Submit(2, std::make_unique<CNamedJob>("b1", record)));
        ASSERT_TRUE(pool.Submit(3, std::make_unique<CNamedJob>("c1", record)));
        // Three wait (a2, b1, c1): the queue is full for everybody.
        EXPECT_FALSE(pool.Submit(4, std::make_unique<CNamedJob>("d1", record)));
        gate.Open();
        ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.completed.size() == 4; }));
        EXPECT_TRUE(pool.Submit(1, std::make_unique<CNamedJob>("a4", record)));
        ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.completed.size() == 5; }));
    }
    EXPECT_EQ(record.ran, (std::vector<std::string>{"a1", "a2", "b1", "c1", "a4"}));
}

// A pool going away mid-work frees what it holds and calls no Complete afterwards.
TEST_F(WorkerPool, DestroyingThePoolDropsUnfinishedJobs) {
    SRecord record;
    SGate gate;
    auto pool = std::make_unique<CWorkerPool>(CWorkerPool::SLimits{1, 8, 8});
    SOpenAtEnd guard{gate};
    ASSERT_TRUE(pool->Submit(1, std::make_unique<CNamedJob>("running", record, &gate)));
    ASSERT_TRUE(pool->Submit(1, std::make_unique<CNamedJob>("waiting", record)));
    ASSERT_TRUE(UEventLoop::RunUntil([&] { return record.started == 1; }));
    std::thread opener([&] {
        std::this_thread::yield();
        gate.Open();
    });
    pool.reset();
    opener.join();
    UEventLoop::RunOnce(0);
    EXPECT_TRUE(record.completed.empty());
}

// The pool's size follows the processors the process may run on (its affinity mask, as a
// service manager or container sets it): one less than those, for the loop, at least one and
// at most kMaxThreads. A row needs that many processors in the test's own mask; on a smaller
// machine it is skipped.
TEST_F(WorkerPool, ThreadsAreTheUsableProcessorsLessOneAtLeastOneAtMostEight) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
    struct SRestore {
        cpu_set_t& set;
        ~SRestore() { sched_setaffinity(0, sizeof set, &set); }
    } restore{original};

    const struct {
        size_t processors;
        size_t threads;
    } rows[] = {{1, 1}, {2, 1}, {3, 2}, {5, 4}, {9, 8}, {10, 8}, {16, 8}};
    size_t ran = 0;
    for (const auto& row : rows) {
        if (row.processors > allowed.size()) continue;
        SCOPED_TRACE(row.processors);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (size_t i = 0; i < row.processors; ++i) CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        CWorkerPool pool(CWorkerPool::SLimits{});
        EXPECT_EQ(pool.ThreadCount(), row.threads);
        ++ran;
    }
    EXPECT_GE(ran, 2u) << "the mask allows " << allowed.size() << " processors";
    // A size asked for is taken, up to the bound.
    CWorkerPool asked(CWorkerPool::SLimits{3, 256, 4});
    EXPECT_EQ(asked.ThreadCount(), 3u);
    CWorkerPool many(CWorkerPool::SLimits{20, 256, 4});
    EXPECT_EQ(many.ThreadCount(), CWorkerPool::kMaxThreads);
}
