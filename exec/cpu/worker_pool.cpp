#include "exec/cpu/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tamrel::fhe {

Worker::Worker(WorkerPool& pool, int worker_index) : index(worker_index), pool_(pool) {}

void Worker::run() {
    std::uint64_t seen = 0;
    for (;;) {
        seen = pool_.next_batch(*this, seen);
        const auto woken = static_cast<std::uint32_t>(seen);
        if (woken == WorkerPool::kStop) return;
        if (static_cast<std::uint32_t>(index) >= woken) continue;
        const bool keep_running = pool_.run_chains(*this);
        pool_.finish();
        if (!keep_running) return;
    }
}

namespace {

// Batches of one operation follow each other within microseconds, and the operations of a sequence within a
// fraction of a millisecond: a worker that sleeps on a futex for each pays a wake-up (several microseconds of the
// owner's time per worker) that can exceed a small batch's work. So a waiting thread spins on pauses, then
// yields (on a loaded machine its core goes to whoever needs it) for up to a millisecond, and only then sleeps.
constexpr auto kPauseSpin = std::chrono::microseconds(4);
constexpr auto kYieldSpin = std::chrono::microseconds(1000);

template <class Ready>
bool spin_until(Ready ready) noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= kYieldSpin) return ready();
        if (spent >= kPauseSpin) std::this_thread::yield();
    }
}

}  // namespace

std::uint64_t WorkerPool::next_batch(Worker& worker, std::uint64_t seen) noexcept {
    const auto changed = [&] { return batch_word_.load(std::memory_order_acquire) != seen; };
    if (spin_until(changed)) return batch_word_.load(std::memory_order_acquire);
    // Either this worker sees the new word or the owner sees it asleep on the old one. Whoever clears `asleep_on`
    // decides: the owner then releases `work` once, and the worker takes it here. The word slept on names this
    // sleep, so a release the owner decided on for an earlier sleep can never wake this one.
    worker.asleep_on.store(seen, std::memory_order_seq_cst);
    if (batch_word_.load(std::memory_order_seq_cst) == seen || worker.asleep_on.exchange(Worker::kAwake) != seen) {
        worker.work.acquire();
    }
    return batch_word_.load(std::memory_order_acquire);
}

void WorkerPool::finish() noexcept {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == (kOwnerAsleep | 1)) owner_wake_.release();
}

void WorkerPool::start(std::uint32_t woken) noexcept {
    const std::uint64_t sequence = (batch_word_.load(std::memory_order_relaxed) >> 32) + 1;
    const std::uint64_t word = sequence << 32 | woken;
    batch_word_.store(word, std::memory_order_seq_cst);
    const std::size_t count = woken == kStop ? workers_.size() : woken;
    for (std::size_t i = 0; i < count; ++i) {
        Worker& worker = *workers_[i];
        // A worker already asleep on this word saw the batch and went back to sleep: it is owed nothing.
        std::uint64_t slept_on = worker.asleep_on.load(std::memory_order_seq_cst);
        if (slept_on != Worker::kAwake && slept_on != word &&
            worker.asleep_on.compare_exchange_strong(slept_on, Worker::kAwake)) {
            worker.work.release();
        }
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
    for (int i = 0; i < woken; ++i) workers_[static_cast<std::size_t>(i)]->busy = true;
    pending_.store(woken, std::memory_order_relaxed);
    start(static_cast<std::uint32_t>(woken));
}

void WorkerPool::collect() noexcept {
    const auto done = [this] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(done)) {
        // Either the owner sees every worker done, or the last one sees the owner asleep and releases it.
        if (pending_.fetch_or(kOwnerAsleep, std::memory_order_acq_rel) != 0) owner_wake_.acquire();
        pending_.store(0, std::memory_order_relaxed);
    }
    for (auto& worker : workers_) worker->busy = false;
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
    start(kStop);
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    workers_.clear();
}

}  // namespace tamrel::fhe
