#include "exec/gpu/power_of_two.cuh"

#include "exec/gpu/launch.cuh"
#include "params/conversion_ops.hpp"

namespace tamrel::fhe::gpu {
namespace {

template <PowerOfTwoOp op>
VELMORA_HD inline Word power_of_two_element(Word a, Word b, Word z, Word c, const PowerOfTwoArguments& p) {
    if constexpr (op == PowerOfTwoOp::left_shift) return power_of_two_left_shift(a, p.k, p.shift);
    if constexpr (op == PowerOfTwoOp::right_shift) return power_of_two_right_shift(a, p.shift);
    if constexpr (op == PowerOfTwoOp::mask) return a & power_of_two_mask(p.k);
    if constexpr (op == PowerOfTwoOp::get_rounder) return power_of_two_rounder(a, p.k);
    if constexpr (op == PowerOfTwoOp::enter) return power_of_two_enter(a, c, p.m);
    if constexpr (op == PowerOfTwoOp::enter_add) return (power_of_two_enter(a, c, p.m) + z) & (p.m - 1);
    if constexpr (op == PowerOfTwoOp::subtract) return power_of_two_subtract(a, b, p.m, p.offset);
    if constexpr (op == PowerOfTwoOp::subtract_enter) {
        return power_of_two_enter((a + p.offset - b) & (p.m - 1), c, p.m);
    }
    return 0;
}

}  // namespace

template <PowerOfTwoOp op>
__global__ void power_of_two_kernel(const Word* a, const Word* b, Word* out, PowerOfTwoArguments p, int n) {
    const Word c = p.multiplier != nullptr ? *p.multiplier : 0;
    for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) {
        const Word y = b != nullptr ? b[i] : 0;
        const Word z = op == PowerOfTwoOp::enter_add ? out[i] : 0;
        out[i] = power_of_two_element<op>(a[i], y, z, c, p);
    }
}

namespace {

template <PowerOfTwoOp op>
void launch(const Word* a, const Word* b, Word* out, PowerOfTwoArguments p, int n, int threads,
            const CudaStream::Impl* stream) {
    launch_and_check(power_of_two_kernel<op>, dim3(1, 1, 1), dim3(static_cast<unsigned>(threads), 1, 1), 0, stream, a,
                     b, out, p, n);
}

}  // namespace

void launch_power_of_two_kernel(PowerOfTwoOp op, const Word* a, const Word* b, Word* out, PowerOfTwoArguments args,
                                int n, int threads, const CudaStream::Impl* stream) {
    if (n <= 0) return;
    switch (op) {
        case PowerOfTwoOp::left_shift: return launch<PowerOfTwoOp::left_shift>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::right_shift: return launch<PowerOfTwoOp::right_shift>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::mask: return launch<PowerOfTwoOp::mask>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::get_rounder: return launch<PowerOfTwoOp::get_rounder>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::enter: return launch<PowerOfTwoOp::enter>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::enter_add: return launch<PowerOfTwoOp::enter_add>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::subtract: return launch<PowerOfTwoOp::subtract>(a, b, out, args, n, threads, stream);
        case PowerOfTwoOp::subtract_enter:
            return launch<PowerOfTwoOp::subtract_enter>(a, b, out, args, n, threads, stream);
    }
}

}  // namespace tamrel::fhe::gpu
