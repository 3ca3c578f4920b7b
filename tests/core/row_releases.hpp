#pragma once

// Counts the rows the watching thread releases, wiped and not, while it lives; worker threads are not counted.

#include <atomic>
#include <cstddef>
#include <thread>

#include "velmora/core/secure_memory.hpp"

namespace tamrel::fhe::testing_rows {

class OwnerReleases {
public:
    OwnerReleases() {
        owner_ = std::this_thread::get_id();
        wiped_ = 0;
        kept_ = 0;
        detail::set_row_release_observer(record);
    }
    ~OwnerReleases() { detail::set_row_release_observer(nullptr); }
    OwnerReleases(const OwnerReleases&) = delete;
    OwnerReleases& operator=(const OwnerReleases&) = delete;
    int wiped() const { return wiped_; }
    int not_wiped() const { return kept_; }

private:
    static void record(const void*, std::size_t, bool wiped) {
        if (std::this_thread::get_id() != owner_) return;
        ++(wiped ? wiped_ : kept_);
    }
    static inline std::thread::id owner_;
    static inline std::atomic<int> wiped_{0};
    static inline std::atomic<int> kept_{0};
};

}  // namespace tamrel::fhe::testing_rows
