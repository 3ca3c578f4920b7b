#pragma once

#include <exception>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "exec/cpu/task.hpp"

namespace tamrel::fhe {

/// One worker thread with its inbox and two counting semaphores. The owner writes the inbox only while
/// the worker is idle (blocked on `work`, or past the take of its previous batch), so the inbox needs
/// no lock: `work` orders the hand-over, `done` orders the results back to the owner.
class Worker {
public:
    explicit Worker(int index);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Swaps `batch` with the inbox and wakes the worker.
    void hand_over(std::vector<std::unique_ptr<Task>>& batch);
    /// Appends the stop task to the inbox and wakes the worker.
    void stop();
    /// Thread body: runs batches until a task returns false.
    void run();

    const int index;
    /// True from the submit that loaded this worker to the wait that collected it; owner's thread only.
    bool busy = false;
    std::counting_semaphore<> work{0};
    std::counting_semaphore<> done{0};
    std::vector<std::unique_ptr<Task>> inbox;
    std::thread thread;
    /// First exception of the last batch; written by the worker before `done`, taken by the owner after.
    std::exception_ptr error;

private:
    // Made up front so that stopping a worker never allocates.
    std::vector<std::unique_ptr<Task>> stop_batch_;
};

/// The threads that run the job graph's tasks. The owner alternates `submit` and `wait` strictly; tasks
/// with equal `worker_index` (modulo the worker count) run on one worker in batch order.
class WorkerPool {
public:
    /// Starts the thread of one worker; tests substitute a starter to simulate a failed start.
    using ThreadStarter = std::thread (*)(Worker&);

    /// Starts `thread_count` workers (none for a count of 0 or less). If a thread cannot be started, the
    /// workers already running are stopped and joined, and `std::runtime_error` is thrown.
    explicit WorkerPool(int thread_count);
    WorkerPool(int thread_count, ThreadStarter starter);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    /// Stops and joins every worker (after collecting a batch that was never waited for).
    ~WorkerPool();

    /// Hands task k to worker (`worker_index` mod the worker count); takes the tasks out of `batch`.
    /// Throws `std::runtime_error` for a non-empty batch on a pool without workers.
    void submit(std::vector<std::unique_ptr<Task>>& batch);
    /// Blocks until every loaded worker has run its batch. If tasks threw, rethrows the first exception
    /// of the lowest-numbered failing worker, after all workers are collected.
    void wait();

    int worker_count() const { return static_cast<int>(workers_.size()); }
    const Worker& worker(int i) const { return *workers_[static_cast<std::size_t>(i)]; }

private:
    void collect() noexcept;
    void shut_down() noexcept;

    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tamrel::fhe
