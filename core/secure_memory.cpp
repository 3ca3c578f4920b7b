/*
 * Zeroes rows unless the calling thread is inside an open public-row scope, then reports each row
 * to an optional observer. Scopes share a per-thread depth and must end in reverse order, because
 * each restores the value it saved.
 */
#include "core/secure_memory.hpp"

#include <string.h>  // explicit_bzero

#include <atomic>

namespace tamrel::fhe {

namespace {
std::atomic<detail::RowReleaseObserver> row_release_observer{nullptr};
thread_local int public_row_scopes = 0;
}

PublicRowScope::PublicRowScope() noexcept : saved_(public_row_scopes) { ++public_row_scopes; }

// Replaces the depth instead of adding to it: with false inside depth 2, rows are wiped again
// until the destructor restores 2.
PublicRowScope::PublicRowScope(bool open) noexcept : saved_(public_row_scopes) { public_row_scopes = open ? 1 : 0; }

PublicRowScope::~PublicRowScope() { public_row_scopes = saved_; }

bool PublicRowScope::open() noexcept { return public_row_scopes > 0; }

void secure_wipe(void* pointer, std::size_t bytes) noexcept {
    if (bytes != 0) explicit_bzero(pointer, bytes);
}

namespace detail {

void set_row_release_observer(RowReleaseObserver observer) noexcept {
    row_release_observer.store(observer, std::memory_order_release);
}

void wipe_row(void* row, std::size_t bytes) noexcept {
    const bool wipe = public_row_scopes == 0;
    if (wipe) secure_wipe(row, bytes);
    // Loaded once, so the pointer tested is the one called.
    if (RowReleaseObserver observer = row_release_observer.load(std::memory_order_acquire)) {
        observer(row, bytes, wipe);
    }
}

}  // namespace detail

}  // namespace tamrel::fhe
