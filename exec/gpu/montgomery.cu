#include "velmora/exec/gpu/montgomery.cuh"

#include "velmora/exec/gpu/launch.cuh"
#include "velmora/params/montgomery_ops.hpp"

namespace tamrel::fhe::gpu {
namespace {

template <ElementOp op>
VELMORA_HD inline Word element(Word x, Word y, Word z, Word c, Word twice_q, Word q, Word k) {
    if constexpr (op == ElementOp::mont_mult) return mont_mult(x, y, q, k);
    if constexpr (op == ElementOp::mont_mult_add) return reduce_once(mont_mult(x, y, q, k) + z, twice_q);
    if constexpr (op == ElementOp::mont_enter) return mont_mult(c, x, q, k);
    if constexpr (op == ElementOp::mont_enter_exit) return mont_exit(mont_mult(c, x, q, k), q, k);
    if constexpr (op == ElementOp::mont_enter_exit_reduce_2q_to_q) {
        return reduce_once(mont_exit(mont_mult(c, x, q, k), q, k), q);
    }
    if constexpr (op == ElementOp::mont_enter_add) return reduce_once(mont_mult(c, x, q, k) + z, twice_q);
    if constexpr (op == ElementOp::mont_enter_add_reduce_2q_to_q) {
        return reduce_once(reduce_once(mont_mult(c, x, q, k) + z, twice_q), q);
    }
    if constexpr (op == ElementOp::mont_sub_enter) return mont_mult(sub_offset_lazy(x, y, twice_q), c, q, k);
    if constexpr (op == ElementOp::mont_sub_enter_reduce_2q_to_q) {
        return reduce_once(mont_mult(sub_offset_lazy(x, y, twice_q), c, q, k), q);
    }
    if constexpr (op == ElementOp::mont_add) return add_lazy(x, y, twice_q);
    if constexpr (op == ElementOp::mont_sub) return sub_lazy(x, y, twice_q);
    if constexpr (op == ElementOp::mont_add_reduce_2q_to_q) return reduce_once(add_lazy(x, y, twice_q), q);
    if constexpr (op == ElementOp::mont_sub_reduce_2q_to_q) return reduce_once(sub_offset_lazy(x, y, twice_q), q);
    if constexpr (op == ElementOp::reduce_2q_to_q) return reduce_once(x, q);
    if constexpr (op == ElementOp::make_signed) return make_signed(x, q, c);
    if constexpr (op == ElementOp::make_unsigned) return make_unsigned(x, q);
    if constexpr (op == ElementOp::make_unsigned_reduce_2q_to_q) return make_unsigned_reduce(x, q);
    if constexpr (op == ElementOp::negate_make_unsigned) return q - x;
    if constexpr (op == ElementOp::get_rounder) return rounder_bit(x, c);
    if constexpr (op == ElementOp::concatenate_make_unsigned) return concatenate_make_unsigned(x, y, q);
    return 0;
}

// Unused operands and tables are null: a block loads only what its operation reads, so the fused forms make
// one pass over memory.
template <ElementOp op>
__global__ void elementwise_kernel(Word* const* a, int step_a, Word* const* b, int step_b, Word* const* out,
                                   int step_out, RowConstants t, Word scalar, int n) {
    const int r = static_cast<int>(blockIdx.x);
    const Word* x_row = a[r * step_a];
    const Word* y_row = b != nullptr ? b[r * step_b] : nullptr;
    Word* z_row = out[r * step_out];
    const Word c = scalar != 0 ? scalar : (t.c != nullptr ? t.c[r] : 0);
    const Word twice_q = t.twice_q != nullptr ? t.twice_q[r] : 0;
    const Word q = t.q != nullptr ? t.q[r] : 0;
    const Word k = t.k != nullptr ? t.k[r] : 0;
    for (int i = static_cast<int>(threadIdx.x); i < n; i += static_cast<int>(blockDim.x)) {
        const Word y = y_row != nullptr ? y_row[i] : 0;
        constexpr bool accumulates = op == ElementOp::mont_mult_add || op == ElementOp::mont_enter_add ||
                                     op == ElementOp::mont_enter_add_reduce_2q_to_q;
        const Word z = accumulates ? z_row[i] : 0;
        z_row[i] = element<op>(x_row[i], y, z, c, twice_q, q, k);
    }
}

template <ElementOp op>
void launch(Rows a, Rows b, Rows out, RowConstants t, Word scalar, int rows, int n, int threads,
            const CudaStream::Impl* stream) {
    launch_and_check(elementwise_kernel<op>, dim3(static_cast<unsigned>(rows), 1, 1),
                     dim3(static_cast<unsigned>(threads), 1, 1), 0, stream, a.table, a.step, b.table, b.step,
                     out.table, out.step, t, scalar, n);
}

}  // namespace

void launch_elementwise_kernel(ElementOp op, Rows a, Rows b, Rows out, RowConstants t, Word scalar, int rows, int n,
                               int threads, const CudaStream::Impl* stream) {
    if (rows <= 0 || n <= 0) return;
    switch (op) {
#define VELMORA_ELEMENT_CASE(name) \
    case ElementOp::name:         \
        return launch<ElementOp::name>(a, b, out, t, scalar, rows, n, threads, stream);
        VELMORA_ELEMENT_CASE(mont_mult)
        VELMORA_ELEMENT_CASE(mont_mult_add)
        VELMORA_ELEMENT_CASE(mont_enter)
        VELMORA_ELEMENT_CASE(mont_enter_exit)
        VELMORA_ELEMENT_CASE(mont_enter_exit_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(mont_enter_add)
        VELMORA_ELEMENT_CASE(mont_enter_add_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(mont_sub_enter)
        VELMORA_ELEMENT_CASE(mont_sub_enter_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(mont_add)
        VELMORA_ELEMENT_CASE(mont_sub)
        VELMORA_ELEMENT_CASE(mont_add_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(mont_sub_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(make_signed)
        VELMORA_ELEMENT_CASE(make_unsigned)
        VELMORA_ELEMENT_CASE(make_unsigned_reduce_2q_to_q)
        VELMORA_ELEMENT_CASE(negate_make_unsigned)
        VELMORA_ELEMENT_CASE(get_rounder)
        VELMORA_ELEMENT_CASE(concatenate_make_unsigned)
#undef VELMORA_ELEMENT_CASE
    }
}

}  // namespace tamrel::fhe::gpu
