#include "core/permutation_parameters.hpp"

namespace tamrel::fhe {

PermutationParameters2D::PermutationParameters2D(std::vector<std::int32_t> values)
    : values_(std::move(values)), count_(static_cast<std::int32_t>(values_.size())) {}

PermutationParameters2D::PermutationParameters2D(const PermutationParameters2D& other)
    : values_(other.values_), count_(other.count_) {
    if (other.on_device_) copy_from_device(other.device_id_, other.device_values_);
}

PermutationParameters2D::~PermutationParameters2D() { release_device(); }

}  // namespace tamrel::fhe
