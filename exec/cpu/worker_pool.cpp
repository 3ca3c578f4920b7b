#include "exec/cpu/worker_pool.hpp"

#include <stdexcept>
#include <string>

namespace tamrel::fhe {

Worker::Worker(int worker_index) : index(worker_index) {
    stop_batch_.push_back(std::make_unique<StopTask<std::uint64_t>>());
}

void Worker::hand_over(std::vector<std::unique_ptr<Task>>& batch) {
    batch.swap(inbox);
    work.release();
}

void Worker::stop() {
    if (inbox.empty()) {
        inbox.swap(stop_batch_);
    } else {
        for (auto& task : stop_batch_) inbox.push_back(std::move(task));
        stop_batch_.clear();
    }
    work.release();
}

void Worker::run() {
    for (;;) {
        work.acquire();
        std::vector<std::unique_ptr<Task>> batch;
        batch.swap(inbox);
        bool keep_running = true;
        std::exception_ptr first_error;
        for (auto& task : batch) {
            // After a failure the rest of the batch is skipped (and deleted below): its inputs may be the
            // failed task's output.
            if (first_error) break;
            try {
                if (!task->run()) {
                    keep_running = false;
                    break;
                }
            } catch (...) {
                first_error = std::current_exception();
            }
        }
        if (first_error && !error) error = first_error;
        // Dropped before `done`: the owner may rethrow and free the exception as soon as it sees `done`.
        first_error = nullptr;
        done.release();
        batch.clear();
        if (!keep_running) return;
    }
}

namespace {

std::thread start_worker_thread(Worker& worker) { return std::thread(&Worker::run, &worker); }

}  // namespace

WorkerPool::WorkerPool(int thread_count) : WorkerPool(thread_count, start_worker_thread) {}

WorkerPool::WorkerPool(int thread_count, ThreadStarter starter) {
    if (thread_count <= 0) return;
    int started = 0;
    try {
        // Reserved up front: once a thread runs, appending its worker must not throw.
        workers_.reserve(static_cast<std::size_t>(thread_count));
        for (; started < thread_count; ++started) {
            auto worker = std::make_unique<Worker>(started);
            worker->thread = starter(*worker);
            workers_.push_back(std::move(worker));
        }
    } catch (const std::exception& e) {
        shut_down();
        throw std::runtime_error("could not start worker thread " + std::to_string(started + 1) + " of " +
                                 std::to_string(thread_count) + ": " + e.what());
    } catch (...) {
        shut_down();
        throw;
    }
}

WorkerPool::~WorkerPool() { shut_down(); }

void WorkerPool::submit(std::vector<std::unique_ptr<Task>>& batch) {
    const int count = worker_count();
    if (count == 0) {
        if (!batch.empty()) throw std::runtime_error("the worker pool has no workers to run a batch of tasks");
        return;
    }
    // Every allocation happens before the first hand-over, so a failure leaves no worker loaded.
    std::vector<std::vector<std::unique_ptr<Task>>> buckets(static_cast<std::size_t>(count));
    for (auto& task : batch) {
        int slot = task->worker_index % count;
        if (slot < 0) slot += count;
        buckets[static_cast<std::size_t>(slot)].push_back(std::move(task));
    }
    for (int i = 0; i < count; ++i) {
        auto& bucket = buckets[static_cast<std::size_t>(i)];
        if (bucket.empty()) continue;
        Worker& worker = *workers_[static_cast<std::size_t>(i)];
        worker.hand_over(bucket);
        worker.busy = true;
    }
}

void WorkerPool::collect() noexcept {
    for (auto& worker : workers_) {
        if (!worker->busy) continue;
        worker->done.acquire();
        worker->busy = false;
    }
}

void WorkerPool::wait() {
    collect();
    std::exception_ptr first;
    for (auto& worker : workers_) {
        if (worker->error && !first) first = worker->error;
        worker->error = nullptr;
    }
    if (first) std::rethrow_exception(first);
}

void WorkerPool::shut_down() noexcept {
    collect();
    for (auto& worker : workers_) worker->stop();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    workers_.clear();
}

}  // namespace tamrel::fhe
