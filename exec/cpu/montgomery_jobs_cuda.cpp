// GPU side of the Montgomery and element-wise jobs: each one launch of the element-wise kernel with the job's
// rows (offset tables, or step 0 where one row serves every limb) and per-limb tables.

#include "core/cuda_stream.hpp"
#include "exec/cpu/montgomery_jobs.hpp"
#include "exec/gpu/montgomery.cuh"

namespace tamrel::fhe {
namespace {

using gpu::ElementOp;
using gpu::RowConstants;
using gpu::Rows;

// Step 1 moves one table entry per limb: with first = 3, limb 2 uses row 5.
Rows rows(const PolyInterface* p, int first) { return Rows{p->device_row_pointers(first), 1}; }
// Step 0 keeps every limb on the same entry, which is how the tiled jobs spread one source row
// over all limbs.
Rows one_row(const PolyInterface* p, int row) { return Rows{p->device_row_pointers(row), 0}; }

// Callers fill `t` by position: the multiplier c (half_q in MakeSignedJob), then twice_q, q and k.
// The order matters because the slots are unnamed at the call; a null slot is a table the job does
// not supply. An empty `{}` for b marks a one-input operation.
void launch(ElementOp op, Rows a, Rows b, Rows out, RowConstants t, int limbs, int n, int threads,
            CudaStream* stream) {
    gpu::launch_elementwise_kernel(op, a, b, out, t, 0, limbs, n, threads, stream->impl());
}

}  // namespace

// The inputs start at their own offsets, but the products go to the output rows from 0 on. No
// twice_q is passed, as nothing is added.
void MontMultJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_mult, rows(in[0], offset_a), rows(in[1], offset_b), rows(out, 0), {nullptr, nullptr, q, k},
           limbs, n, threads, stream);
}

// No separate addend row is bound, so a running sum can only live in the out rows, which must then
// hold it before the launch.
void MontMultAddJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_mult_add, rows(in[0], offset_a), rows(in[1], offset_b), rows(out, 0),
           {nullptr, twice_q, q, k}, limbs, n, threads, stream);
}

// The second factor is not a row but the per-limb constant from table c, hence the empty b.
void MontEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter, rows(in[0], offset_in), {}, rows(out, offset_out), {c, nullptr, q, k}, limbs, n,
           threads, stream);
}

// Every limb reads the same source row but applies its own c, q and k, so the output rows differ
// from limb to limb.
void MontEnterTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter, one_row(in[0], row_in), {}, rows(out, offset_out), {c, nullptr, q, k}, limbs, n,
           threads, stream);
}

// Binds the same rows and tables as MontEnterJob; the operation code alone selects the different
// arithmetic.
void MontEnterExitJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter_exit, rows(in[0], offset_in), {}, rows(out, offset_out), {c, nullptr, q, k}, limbs,
           n, threads, stream);
}

// Both sides start at row 0, and the final reduction gets by with q, so the twice_q slot stays
// null.
void MontEnterExitReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter_exit_reduce_2q_to_q, rows(in[0], 0), {}, rows(out, 0), {c, nullptr, q, k}, limbs, n,
           threads, stream);
}

// Unlike MontEnterTiledJob this one also passes twice_q, the modulus of the lazy addition.
void MontEnterTiledAddJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter_add, one_row(in[0], row_in), {}, rows(out, offset_out), {c, twice_q, q, k}, limbs,
           n, threads, stream);
}

// Same bindings as MontEnterTiledAddJob, so a change to the rows or tables of one usually belongs
// in both.
void MontEnterTiledAddReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_enter_add_reduce_2q_to_q, one_row(in[0], row_in), {}, rows(out, offset_out),
           {c, twice_q, q, k}, limbs, n, threads, stream);
}

// The first operand advances with the limb while the second stays on row_b. Operand order matters
// here, since a subtraction does not commute.
void MontSubTiledEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_sub_enter, rows(in[0], offset_a), one_row(in[1], row_b), rows(out, offset_out),
           {c, twice_q, q, k}, limbs, n, threads, stream);
}

// Here the second operand advances too, from offset_b, in contrast to the single row of
// MontSubTiledEnterJob.
void MontSubEnterReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_sub_enter_reduce_2q_to_q, rows(in[0], offset_a), rows(in[1], offset_b),
           rows(out, offset_out), {c, twice_q, q, k}, limbs, n, threads, stream);
}

// A lazy addition needs no Montgomery constants, so twice_q is the only table supplied.
void MontAddJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_add, rows(in[0], 0), rows(in[1], 0), rows(out, 0), {nullptr, twice_q, nullptr, nullptr},
           limbs, n, threads, stream);
}

// Shares the mont_add operation with MontAddJob; tiling comes purely from the step 0 of the second
// operand, fixed at row 0.
void AddTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_add, rows(in[0], 0), one_row(in[1], 0), rows(out, 0), {nullptr, twice_q, nullptr, nullptr},
           limbs, n, threads, stream);
}

// The tiled row is chosen by row_b, where AddTiledJob uses row 0.
void SubTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_sub, rows(in[0], offset_a), one_row(in[1], row_b), rows(out, offset_out),
           {nullptr, twice_q, nullptr, nullptr}, limbs, n, threads, stream);
}

// Two moduli are in play: twice_q for the lazy sum and q for the last reduction.
void MontAddReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_add_reduce_2q_to_q, rows(in[0], offset_a), rows(in[1], offset_b), rows(out, offset_out),
           {nullptr, twice_q, q, nullptr}, limbs, n, threads, stream);
}

// Takes the same two moduli as the addition above, but all three row sets start at 0.
void MontSubReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::mont_sub_reduce_2q_to_q, rows(in[0], 0), rows(in[1], 0), rows(out, 0),
           {nullptr, twice_q, q, nullptr}, limbs, n, threads, stream);
}

void Reduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::reduce_2q_to_q, rows(in[0], offset_in), {}, rows(out, offset_out), {nullptr, nullptr, q, nullptr},
           limbs, n, threads, stream);
}

// half_q travels in the first slot, the one other jobs use for c.
void MakeSignedJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::make_signed, rows(in[0], 0), {}, rows(out, 0), {half_q, nullptr, q, nullptr}, limbs, n, threads,
           stream);
}

// One signed source row is mapped to every limb, each with its own q.
void TileUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::make_unsigned, one_row(in[0], 0), {}, rows(out, 0), {nullptr, nullptr, q, nullptr}, limbs, n,
           threads, stream);
}

void MakeUnsignedReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::make_unsigned_reduce_2q_to_q, rows(in[0], 0), {}, rows(out, 0), {nullptr, nullptr, q, nullptr},
           limbs, n, threads, stream);
}

// Same operation as MakeUnsignedReduce2QToQJob, but fed from the single row row_in and written
// from offset_out on.
void TileUnsignedReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::make_unsigned_reduce_2q_to_q, one_row(in[0], row_in), {}, rows(out, offset_out),
           {nullptr, nullptr, q, nullptr}, limbs, n, threads, stream);
}

void NegateMakeUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::negate_make_unsigned, rows(in[0], 0), {}, rows(out, 0), {nullptr, nullptr, q, nullptr}, limbs,
           n, threads, stream);
}

// Both sources are single rows, so each limb combines the same two inputs under its own q.
void ConcatenateTileUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(ElementOp::concatenate_make_unsigned, one_row(in[0], 0), one_row(in[1], 0), rows(out, 0),
           {nullptr, nullptr, q, nullptr}, limbs, n, threads, stream);
}

}  // namespace tamrel::fhe
