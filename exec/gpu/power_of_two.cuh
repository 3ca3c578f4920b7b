#pragma once

// Kernels on one row of words modulo a power of two m = 2^k kept beside the prime limbs, with the per-element
// arithmetic of the CPU kernels (params/conversion_ops.hpp). One block, a block-stride loop over n words.

#include <cstdint>

#include "core/cuda_stream.hpp"

namespace tamrel::fhe::gpu {

using Word = std::uint64_t;

enum class PowerOfTwoOp : int {
    left_shift,      // (a·2^shift) mod 2^k
    right_shift,     // a shifted right arithmetically
    mask,            // a mod 2^k
    get_rounder,     // bit k − 1 of a
    enter,           // (c·a) mod m
    enter_add,       // ((c·a) mod m + out) mod m
    subtract,        // (a + offset − (b mod m)) mod m
    subtract_enter,  // (c·((a + offset − b) mod m)) mod m
};

/// The constants of one launch; c is read from `multiplier` (device) by the forms that take one.
struct PowerOfTwoArguments {
    int k = 0;
    int shift = 0;
    const Word* multiplier = nullptr;
    Word m = 0;
    Word offset = 0;
};

/// out[i] = op(a[i], b[i], out[i]) for i < n (rows as device addresses; b null when unused).
void launch_power_of_two_kernel(PowerOfTwoOp op, const Word* a, const Word* b, Word* out, PowerOfTwoArguments args,
                                int n, int threads, const CudaStream::Impl* stream);

}  // namespace tamrel::fhe::gpu
