/*
 * Keeps a permutation table in host memory. Copying duplicates the host entries, and every call
 * that would move the table ends in an exception. Nothing here sets on_device_, so the state
 * checks decide only which message is thrown.
 */
#include "core/permutation_parameters.hpp"

#include <stdexcept>

#include "core/move_messages.hpp"

namespace tamrel::fhe {

// count_ reads the size of values_, not of the moved-from parameter, which relies on values_ being
// declared first.
PermutationParameters2D::PermutationParameters2D(std::vector<std::int32_t> values)
    : values_(std::move(values)), count_(static_cast<std::int32_t>(values_.size())) {}

// count_ is copied rather than recomputed, since a table on a device has no host entries to count.
PermutationParameters2D::PermutationParameters2D(const PermutationParameters2D& other)
    : values_(other.values_), count_(other.count_) {
    if (other.on_device_) copy_from_device(other.device_id_, other.device_values_);
}

PermutationParameters2D::~PermutationParameters2D() { release_device(); }

// Host-only until the device layer provides the checked CUDA calls.
void PermutationParameters2D::to_device(int) {
    if (on_device_) throw std::runtime_error(move_message::already_on_device);
    throw std::runtime_error("Device moves are not available in this build");
}

void PermutationParameters2D::copy_from_device(int, const std::int32_t*) {
    if (on_device_) throw std::runtime_error(move_message::already_on_device);
    throw std::runtime_error("Device moves are not available in this build");
}

void PermutationParameters2D::to_host() {
    if (!on_device_) throw std::runtime_error(move_message::not_on_device);
    throw std::runtime_error("Device moves are not available in this build");
}

void PermutationParameters2D::release_device() noexcept {}

}  // namespace tamrel::fhe
