/*
 * Both moves refuse a redundant request by the on_device_ flag and otherwise report that moves are
 * unavailable, so neither ever returns or changes the flag.
 */
#include <stdexcept>

#include "core/data.hpp"
#include "core/move_messages.hpp"

namespace tamrel::fhe {

void Data::to_host() {
    if (!on_device_) throw std::runtime_error(move_message::already_on_host);
    throw std::runtime_error("Device moves are not available in this build");
}

void Data::to_device(int) {
    if (on_device_) throw std::runtime_error(move_message::already_on_device);
    throw std::runtime_error("Device moves are not available in this build");
}

}  // namespace tamrel::fhe
