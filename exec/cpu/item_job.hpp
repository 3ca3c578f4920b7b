#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "exec/cpu/job.hpp"

namespace tamrel::fhe {

/// `count` independent items of long work each (a row's lift, transforms and products; a slice of a division),
/// run as one task per worker: every task takes the next item not yet taken until none is left, so the workers
/// stay busy however unequal the items are, with one wait for the whole job. `body(item, slot)` does item
/// `item`; `slot` (below `slots`) names the task, so that tasks running at once never share a slot's scratch.
///
/// The graph orders the job by `reads` and `written` alone (every object the body writes, each ordered on its
/// own): anything else the body writes must be fresh storage that later jobs reach only past a barrier.
class ItemJob final : public Job {
public:
    using Body = std::function<void(int item, int slot)>;

    ItemJob(int count, int slots, Body body, std::vector<const void*> reads, std::vector<const void*> written);
    ItemJob(int count, int slots, Body body, std::vector<const void*> reads, const void* written)
        : ItemJob(count, slots, std::move(body), std::move(reads), std::vector<const void*>{written}) {}

    /// min(slots, count) tasks sharing one item counter; `chunk` plays no part.
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    std::vector<const void*> inputs() const override { return reads_; }
    const void* output() const override { return written_.empty() ? nullptr : written_.front(); }
    std::vector<const void*> outputs() const override { return written_; }
    bool has_cpu_form() const override { return true; }

    int count() const { return count_; }
    int slots() const { return slots_; }

private:
    struct Shared {
        Body body;
        int count;
        std::atomic<int> next{0};
    };

    int count_;
    int slots_;
    std::shared_ptr<Shared> shared_;
    // One byte per slot: the tasks' distinct output keys.
    std::unique_ptr<unsigned char[]> slot_keys_;
    std::vector<const void*> reads_;
    std::vector<const void*> written_;
};

}  // namespace tamrel::fhe
