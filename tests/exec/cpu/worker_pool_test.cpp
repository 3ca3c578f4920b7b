#include "exec/cpu/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tamrel::fhe {
namespace {

// A task that runs a callback and counts its own destruction.
class ProbeTask : public Task {
public:
    ProbeTask(int worker, std::function<void()> body, std::atomic<int>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {
        worker_index = worker;
    }
    ~ProbeTask() override {
        if (destroyed_) destroyed_->fetch_add(1);
    }
    bool run() override {
        body_();
        return true;
    }
    std::vector<const void*> inputs() const override { return {}; }
    const void* output() const override { return nullptr; }

private:
    std::function<void()> body_;
    std::atomic<int>* destroyed_;
};

using Batch = std::vector<std::unique_ptr<Task>>;

TEST(WorkerPool, EmptyPoolAcceptsOnlyEmptyBatches) {
    for (int count : {0, -3}) {
        WorkerPool pool(count);
        EXPECT_EQ(pool.worker_count(), 0);
        Batch empty;
        pool.submit(empty);
        pool.wait();
        Batch one;
        one.push_back(std::make_unique<ProbeTask>(0, [] {}));
        try {
            pool.submit(one);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the worker pool has no workers to run a batch of tasks");
        }
    }
}

TEST(WorkerPool, RoutesByIndexModuloCountAndKeepsBatchOrder) {
    constexpr int kWorkers = 3;
    constexpr int kTasks = 40;
    WorkerPool pool(kWorkers);
    std::vector<std::thread::id> ran_on(kTasks);
    std::vector<std::vector<int>> order(kWorkers);  // each list is written by one worker only
    std::atomic<int> destroyed{0};
    Batch batch;
    for (int k = 0; k < kTasks; ++k) {
        batch.push_back(std::make_unique<ProbeTask>(
            k, [&, k] {
                ran_on[k] = std::this_thread::get_id();
                order[k % kWorkers].push_back(k);
            },
            &destroyed));
    }
    pool.submit(batch);
    for (const auto& task : batch) EXPECT_EQ(task, nullptr);
    pool.wait();
    for (int k = 0; k < kTasks; ++k) EXPECT_EQ(ran_on[k], pool.worker(k % kWorkers).thread.get_id()) << k;
    for (int w = 0; w < kWorkers; ++w) {
        for (std::size_t j = 1; j < order[w].size(); ++j) EXPECT_LT(order[w][j - 1], order[w][j]);
    }
    // Tasks may still be in deletion right after the wait; the destructor joins.
}

TEST(WorkerPool, SharedIndexNeverRunsConcurrentlyAndOnlyLoadedWorkersAreBusy) {
    WorkerPool pool(4);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long sum = 0;  // plain: one worker writes it, the owner reads it after the wait
    Batch batch;
    for (int k = 0; k < 200; ++k) {
        batch.push_back(std::make_unique<ProbeTask>(6, [&, k] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            sum += k;
            inside.fetch_sub(1);
        }));
    }
    pool.submit(batch);
    EXPECT_TRUE(pool.worker(2).busy);
    for (int w : {0, 1, 3}) EXPECT_FALSE(pool.worker(w).busy);
    pool.wait();
    EXPECT_FALSE(pool.worker(2).busy);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(sum, 199 * 200 / 2);
}

TEST(WorkerPool, StopTaskEndsItsWorkerAndTheRestIsDeletedUnrun) {
    std::atomic<int> destroyed{0};
    bool ran_after_stop = false;
    {
        WorkerPool pool(2);
        Batch batch;
        batch.push_back(std::make_unique<StopTask<std::uint64_t>>());
        batch.push_back(std::make_unique<ProbeTask>(0, [&] { ran_after_stop = true; }, &destroyed));
        pool.submit(batch);
        pool.wait();
    }
    EXPECT_FALSE(ran_after_stop);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(WorkerPool, DestroyingAnIdlePoolOrOneNeverWaitedForEndsEveryThread) {
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    {
        WorkerPool pool(3);
        Batch batch;
        for (int k = 0; k < 9; ++k) batch.push_back(std::make_unique<ProbeTask>(k, [&] { ++ran; }, &destroyed));
        pool.submit(batch);
    }
    EXPECT_EQ(ran.load(), 9);
    EXPECT_EQ(destroyed.load(), 9);
}

TEST(WorkerPool, FirstExceptionIsRethrownAfterEveryWorkerDrains) {
    WorkerPool pool(3);
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    Batch batch;
    // Worker 0: one task, then a failure, then a task that must not run.
    batch.push_back(std::make_unique<ProbeTask>(0, [&] { ++ran; }, &destroyed));
    batch.push_back(std::make_unique<ProbeTask>(0, [] { throw std::runtime_error("first"); }, &destroyed));
    batch.push_back(std::make_unique<ProbeTask>(0, [&] { ran += 100; }, &destroyed));
    // Worker 1 runs to the end; worker 2 fails too, but has the higher number.
    for (int k = 0; k < 5; ++k) batch.push_back(std::make_unique<ProbeTask>(1, [&] { ++ran; }, &destroyed));
    batch.push_back(std::make_unique<ProbeTask>(2, [] { throw std::logic_error("second"); }, &destroyed));
    pool.submit(batch);
    try {
        pool.wait();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran.load(), 6);
    // The pool is usable again and the errors are not reported twice.
    Batch next;
    next.push_back(std::make_unique<ProbeTask>(2, [&] { ++ran; }));
    pool.submit(next);
    pool.wait();
    EXPECT_EQ(ran.load(), 7);
}

std::thread fail_third_start(Worker& worker) {
    if (worker.index == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(&Worker::run, &worker);
}

TEST(WorkerPool, FailedThreadStartJoinsTheStartedWorkersAndThrows) {
    try {
        WorkerPool pool(4, fail_third_start);
        FAIL();
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const std::string prefix = "could not start worker thread 3 of 4: ";
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_GT(text.size(), prefix.size());
    }
}

}  // namespace
}  // namespace tamrel::fhe
