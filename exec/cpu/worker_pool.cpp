#include "exec/cpu/worker_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tamrel::fhe {

Worker::Worker(WorkerPool& pool, int worker_index) : index(worker_index), pool_(pool) {}

void Worker::run() {
    for (;;) {
        work.acquire();
        if (stopping) return;
        const bool keep_running = pool_.run_chains(*this);
        done.release();
        if (!keep_running) return;
    }
}

bool WorkerPool::run_chains(Worker& worker) noexcept {
    const int chains = static_cast<int>(starts_.size()) - 1;
    for (int c = next_chain_.fetch_add(1, std::memory_order_relaxed); c < chains;
         c = next_chain_.fetch_add(1, std::memory_order_relaxed)) {
        for (int t = starts_[static_cast<std::size_t>(c)]; t < starts_[static_cast<std::size_t>(c) + 1]; ++t) {
            try {
                if (!tasks_[static_cast<std::size_t>(t)]->run()) return false;
            } catch (...) {
                if (!worker.error || c < worker.error_chain) {
                    worker.error = std::current_exception();
                    worker.error_chain = c;
                }
                break;
            }
        }
    }
    return true;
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
            auto worker = std::make_unique<Worker>(*this, started);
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
    if (batch.empty()) return;
    // Every allocation happens before the first worker wakes, so a failure leaves none loaded.
    tasks_.clear();
    starts_.clear();
    tasks_.reserve(batch.size());
    starts_.reserve(batch.size() + 1);
    std::stable_sort(batch.begin(), batch.end(),
                     [](const auto& a, const auto& b) { return a->worker_index < b->worker_index; });
    for (auto& task : batch) {
        if (tasks_.empty() || task->worker_index != tasks_.back()->worker_index) {
            starts_.push_back(static_cast<int>(tasks_.size()));
        }
        tasks_.push_back(std::move(task));
    }
    starts_.push_back(static_cast<int>(tasks_.size()));
    batch.clear();
    next_chain_.store(0, std::memory_order_relaxed);
    const int woken = std::min(count, static_cast<int>(starts_.size()) - 1);
    for (int i = 0; i < woken; ++i) {
        Worker& worker = *workers_[static_cast<std::size_t>(i)];
        worker.busy = true;
        worker.work.release();
    }
}

void WorkerPool::collect() noexcept {
    for (auto& worker : workers_) {
        if (!worker->busy) continue;
        worker->done.acquire();
        worker->busy = false;
    }
    // Tasks of a chain a worker left on a stop are deleted unrun with the rest.
    tasks_.clear();
}

void WorkerPool::wait() {
    collect();
    std::exception_ptr first;
    int first_chain = 0;
    for (auto& worker : workers_) {
        if (worker->error && (!first || worker->error_chain < first_chain)) {
            first = worker->error;
            first_chain = worker->error_chain;
        }
        worker->error = nullptr;
    }
    if (first) std::rethrow_exception(first);
}

void WorkerPool::shut_down() noexcept {
    collect();
    for (auto& worker : workers_) {
        worker->stopping = true;
        worker->work.release();
    }
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    workers_.clear();
}

}  // namespace tamrel::fhe
