#include "velmora/exec/gpu/power_of_two.cuh"

#include "velmora/exec/gpu/launch.cuh"
#include "velmora/params/conversion_ops.hpp"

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

// One block; the constants are read once per thread from the device tables.
template <int limbs>
__global__ void power_of_two_from_rns_chains_kernel(const Word* x0, const Word* x1, const Word* x2, Word* out,
                                                    RnsChainTables t, int n) {
    const Word m = *t.m;
    const Word q0 = t.moduli[0];
    const Word half0 = t.half_moduli[0];
    for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) {
        if constexpr (limbs == 1) {
            out[i] = power_of_two_from_1(x0[i], q0, half0, m);
        } else if constexpr (limbs == 2) {
            out[i] = power_of_two_from_2(x0[i], x1[i], q0, t.montgomery_constants[0], half0, t.constants[0],
                                         t.multipliers[0], m);
        } else {
            out[i] = power_of_two_from_3(x0[i], x1[i], x2[i], q0, t.moduli[1], t.montgomery_constants[0],
                                         t.montgomery_constants[1], half0, t.constants[0], t.constants[1],
                                         t.constants[2], t.multipliers[0], t.multipliers[1], m);
        }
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

void launch_power_of_two_from_1_rns_chain_kernel(const Word* row0, Word* out, RnsChainTables tables, int n,
                                                 int threads, const CudaStream::Impl* stream) {
    if (n <= 0) return;
    launch_and_check(power_of_two_from_rns_chains_kernel<1>, dim3(1, 1, 1), dim3(static_cast<unsigned>(threads), 1, 1),
                     0, stream, row0, static_cast<const Word*>(nullptr), static_cast<const Word*>(nullptr), out,
                     tables, n);
}

void launch_power_of_two_from_2_rns_chains_kernel(const Word* row0, const Word* row1, Word* out,
                                                  RnsChainTables tables, int n, int threads,
                                                  const CudaStream::Impl* stream) {
    if (n <= 0) return;
    launch_and_check(power_of_two_from_rns_chains_kernel<2>, dim3(1, 1, 1), dim3(static_cast<unsigned>(threads), 1, 1),
                     0, stream, row0, row1, static_cast<const Word*>(nullptr), out, tables, n);
}

void launch_power_of_two_from_3_rns_chains_kernel(const Word* row0, const Word* row1, const Word* row2, Word* out,
                                                  RnsChainTables tables, int n, int threads,
                                                  const CudaStream::Impl* stream) {
    if (n <= 0) return;
    launch_and_check(power_of_two_from_rns_chains_kernel<3>, dim3(1, 1, 1), dim3(static_cast<unsigned>(threads), 1, 1),
                     0, stream, row0, row1, row2, out, tables, n);
}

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
