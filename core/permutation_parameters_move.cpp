/*
 * Refuses device moves: the state check comes first, so a call in the wrong state gets its own
 * message and the rest get the build message. No member changes before a throw.
 */
#include <stdexcept>

#include "core/move_messages.hpp"
#include "core/permutation_parameters.hpp"

namespace tamrel::fhe {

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

// Has nothing to free, as no move here allocates; the destructor relies on it not throwing.
void PermutationParameters2D::release_device() noexcept {}

}  // namespace tamrel::fhe
