#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrel::fhe {

class CudaStream;

namespace detail {

/// A device polynomial has 1 to 255 rows; throws std::invalid_argument otherwise.
std::uint8_t checked_row_count(std::size_t count);
/// Stream-ordered memory needs a stream; throws std::invalid_argument for null.
CudaStream* checked_stream(CudaStream* stream);

/// For destructors, which may not throw: a failed free is dropped, and the runtime's last error with it.
void free_on_stream(void* pointer, CudaStream* stream) noexcept;
/// Frees plain allocations with `device_id` current for the call, then restores the previous device.
void free_on_device(void* const* pointers, int count, int device_id) noexcept;

}  // namespace detail
}  // namespace tamrel::fhe
