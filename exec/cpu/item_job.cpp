#include "exec/cpu/item_job.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tamrel::fhe {

namespace {

// One worker's share: items taken from the shared counter until it passes the count. Its output pointer is its
// own slot in the job's slot table, so that the router spreads the tasks of one job over distinct workers.
template <class Shared>
class ItemTask final : public Task {
public:
    ItemTask(std::shared_ptr<Shared> shared, const unsigned char* slot_key, int slot)
        : shared_(std::move(shared)), slot_key_(slot_key), slot_(slot) {}

    bool run() override {
        for (int item = shared_->next.fetch_add(1, std::memory_order_relaxed); item < shared_->count;
             item = shared_->next.fetch_add(1, std::memory_order_relaxed)) {
            shared_->body(item, slot_);
        }
        return true;
    }
    std::vector<const void*> inputs() const override { return {}; }
    const void* output() const override { return slot_key_; }

private:
    std::shared_ptr<Shared> shared_;
    const unsigned char* slot_key_;
    int slot_;
};

}  // namespace

ItemJob::ItemJob(int count, int slots, Body body, std::vector<const void*> reads, std::vector<const void*> written)
    : count_(std::max(count, 0)),
      slots_(slots),
      shared_(std::make_shared<Shared>()),
      reads_(std::move(reads)),
      written_(std::move(written)) {
    if (slots < 1) throw std::invalid_argument("an item job needs at least one slot");
    if (!body) throw std::invalid_argument("an item job needs a body");
    shared_->body = std::move(body);
    shared_->count = count_;
    slot_keys_ = std::make_unique<unsigned char[]>(static_cast<std::size_t>(slots));
}

std::vector<std::unique_ptr<Task>> ItemJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    shared_->next.store(0, std::memory_order_relaxed);
    const int made = std::min(slots_, count_);
    tasks.reserve(static_cast<std::size_t>(made));
    for (int s = 0; s < made; ++s) {
        tasks.push_back(std::make_unique<ItemTask<Shared>>(shared_, slot_keys_.get() + s, s));
    }
    return tasks;
}

}  // namespace tamrel::fhe
