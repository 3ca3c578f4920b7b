#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrel::fhe {

/// An int32 table of one rotation (coefficient permutation, or the index or sign table of an automorphism) kept on
/// the host or on one device. Moving it to a device gives up the host copy; `count` stays.
class PermutationParameters2D {
public:
    explicit PermutationParameters2D(std::vector<std::int32_t> values);
    /// Copies the host entries and, for a table on a device, makes a device copy of its own there.
    PermutationParameters2D(const PermutationParameters2D& other);
    PermutationParameters2D& operator=(const PermutationParameters2D&) = delete;
    /// Releases the device copy, then the host entries.
    ~PermutationParameters2D();

    /// The device copy when `device`, else the start of the host entries (empty while on a device).
    const std::int32_t* data(bool device) const { return device ? device_values_ : values_.data(); }
    std::int32_t* data(bool device) { return device ? device_values_ : values_.data(); }
    int count() const { return count_; }
    const std::vector<std::int32_t>& values() const { return values_; }
    bool is_cuda() const { return on_device_; }
    int device_id() const { return device_id_; }

    /// Moves the table to `device_id`. Throws "Already allocated on device" when it is on a device. A failed CUDA
    /// call leaves the table on the host, unchanged.
    void to_device(int device_id);
    /// Copies `count` values from device memory `source` into a new device copy on `device_id`; the host entries
    /// stay as they are. Throws "Already allocated on device" when the table has a device copy.
    void copy_from_device(int device_id, const std::int32_t* source);
    /// Brings the values back and frees the device copy. Throws "Not allocated on device" for a host table.
    void to_host();
    /// Frees the device copy, if any, with its device made current for the call. Never throws.
    void release_device() noexcept;

    /// count · 4 + 56.
    std::size_t nbytes() const { return static_cast<std::size_t>(count_) * 4 + 56; }

private:
    std::vector<std::int32_t> values_;
    std::int32_t count_;
    std::int32_t* device_values_ = nullptr;
    bool on_device_ = false;
    std::int32_t device_id_ = 0;
};

}  // namespace tamrel::fhe
