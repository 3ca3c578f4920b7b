#include "core/secure_memory.hpp"

#include <string.h>  // explicit_bzero

#include <atomic>

namespace tamrel::fhe {

namespace {
std::atomic<detail::RowReleaseObserver> row_release_observer{nullptr};
}

void secure_wipe(void* pointer, std::size_t bytes) noexcept {
    if (bytes != 0) explicit_bzero(pointer, bytes);
}

namespace detail {

void set_row_release_observer(RowReleaseObserver observer) noexcept {
    row_release_observer.store(observer, std::memory_order_release);
}

void wipe_row(void* row, std::size_t bytes) noexcept {
    secure_wipe(row, bytes);
    if (RowReleaseObserver observer = row_release_observer.load(std::memory_order_acquire)) observer(row, bytes);
}

}  // namespace detail

}  // namespace tamrel::fhe
