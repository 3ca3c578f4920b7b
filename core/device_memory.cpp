/*
 * Validates row counts and streams by throwing, and releases CUDA memory without throwing.
 */
#include "velmora/core/device_memory.hpp"

#include <stdexcept>
#include <string>

#include "velmora/core/cuda_stream.hpp"

namespace tamrel::fhe::detail {

std::uint8_t checked_row_count(std::size_t count) {
    // A count of 256 would become 0 in the cast below, so the range is tested on the wide type.
    if (count == 0 || count > 255) {
        throw std::invalid_argument("a device polynomial has 1 to 255 rows, got " + std::to_string(count));
    }
    return static_cast<std::uint8_t>(count);
}

CudaStream* checked_stream(CudaStream* stream) {
    if (stream == nullptr) throw std::invalid_argument("device memory on a stream needs a stream");
    return stream;
}

void free_on_stream(void* pointer, CudaStream* stream) noexcept {
    // The stream is touched only for a non-null pointer. Reading the last error clears it, so a
    // later check does not report this free.
    if (pointer != nullptr && cudaFreeAsync(pointer, stream->handle()) != cudaSuccess) (void)cudaGetLastError();
}

void free_on_device(void* const* pointers, int count, int device_id) noexcept {
    int previous = 0;
    if (cudaGetDevice(&previous) != cudaSuccess) {
        (void)cudaGetLastError();
        return;
    }
    // When the device is already current, both the switch and the restore are skipped.
    const bool switched = previous != device_id;
    if (switched && cudaSetDevice(device_id) != cudaSuccess) {
        (void)cudaGetLastError();
        return;
    }
    for (int i = 0; i < count; ++i) {
        if (pointers[i] != nullptr && cudaFree(pointers[i]) != cudaSuccess) (void)cudaGetLastError();
    }
    if (switched && cudaSetDevice(previous) != cudaSuccess) (void)cudaGetLastError();
}

}  // namespace tamrel::fhe::detail
