// GPU side of the Montgomery and element-wise jobs: each one launch of its named kernel with the job's row tables
// (from its offsets, or the one row of a tiled operand) and per-limb tables.

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/montgomery_jobs.hpp"
#include "velmora/exec/gpu/montgomery.cuh"

namespace tamrel::fhe {
namespace {

// A row table from row `first` of the polynomial (for a tiled operand, its one row).
Word* const* rows(const PolyInterface* p, int first) { return p->device_row_pointers(first); }

}  // namespace

// The offsets move only the inputs; rows(out, 0) ties limb i to output row i. As stream is
// dereferenced for the last argument, it must not be null, here and in the methods below.
void MontMultJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_mult_kernel(rows(in[0], offset_a), rows(in[1], offset_b), rows(out, 0), q, k, limbs, n, threads,
                                 stream->impl());
}

// twice_q, q and k share one type, so the compiler will not catch an exchange in this list. The
// output table doubles as the accumulator.
void MontMultAddJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_mult_add_kernel(rows(in[0], offset_a), rows(in[1], offset_b), rows(out, 0), twice_q, q, k, limbs,
                                     n, threads, stream->impl());
}

// Starting the table at offset_in lets entry i serve limb i: with offset_in = 4, entry 1 is row 5.
void MontEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_kernel(rows(in[0], offset_in), rows(out, offset_out), c, q, k, limbs, n, threads,
                                  stream->impl());
}

// limbs still sets the number of output rows, though one input row feeds them.
void MontEnterTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_tiled_kernel(rows(in[0], row_in), rows(out, offset_out), c, q, k, limbs, n, threads,
                                        stream->impl());
}

// The exit step needs no table beyond the q and k already passed.
void MontEnterExitJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_exit_kernel(rows(in[0], offset_in), rows(out, offset_out), c, q, k, limbs, n, threads,
                                       stream->impl());
}

// Both tables start at row 0 because this job has no offsets.
void MontEnterExitReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_exit_reduce_2q_to_q_kernel(rows(in[0], 0), rows(out, 0), c, q, k, limbs, n, threads,
                                                      stream->impl());
}

// Rows from offset_out onwards are read as well as written, so earlier work on them must be
// complete when the kernel starts.
void MontEnterTiledAddJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_tiled_add_kernel(rows(in[0], row_in), rows(out, offset_out), c, twice_q, q, k, limbs, n,
                                            threads, stream->impl());
}

// Takes the arguments of MontEnterTiledAddJob; the choice of kernel alone adds the final
// reduction.
void MontEnterTiledAddReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_enter_tiled_add_reduce_2q_to_q_kernel(rows(in[0], row_in), rows(out, offset_out), c, twice_q, q, k,
                                                           limbs, n, threads, stream->impl());
}

// in[0] starts a per-limb table and in[1] the single row row_b, so swapping them would change the
// row scheme as well as the sign.
void MontSubTiledEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_sub_tiled_enter_kernel(rows(in[0], offset_a), rows(in[1], row_b), rows(out, offset_out), c,
                                            twice_q, q, k, limbs, n, threads, stream->impl());
}

// offset_b takes the place of row_b in the tiled form, since b advances with the limb.
void MontSubEnterReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_sub_enter_reduce_2q_to_q_kernel(rows(in[0], offset_a), rows(in[1], offset_b),
                                                     rows(out, offset_out), c, twice_q, q, k, limbs, n, threads,
                                                     stream->impl());
}

// Neither q nor k is passed: a sum kept below 2q involves no Montgomery product.
void MontAddJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_add_kernel(rows(in[0], 0), rows(in[1], 0), rows(out, 0), twice_q, limbs, n, threads,
                                stream->impl());
}

// The arguments match those of MontAddJob, so only the kernel makes row 0 of b serve each limb.
void AddTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_add_tiled_kernel(rows(in[0], 0), rows(in[1], 0), rows(out, 0), twice_q, limbs, n, threads,
                                 stream->impl());
}

// The shared row can be chosen here, whereas AddTiledJob is bound to row 0.
void SubTiledJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_sub_tiled_kernel(rows(in[0], offset_a), rows(in[1], row_b), rows(out, offset_out), twice_q, limbs, n,
                                 threads, stream->impl());
}

// twice_q goes before q, in the order in which the two reductions apply.
void MontAddReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_add_reduce_2q_to_q_kernel(rows(in[0], offset_a), rows(in[1], offset_b), rows(out, offset_out),
                                               twice_q, q, limbs, n, threads, stream->impl());
}

// The position of in[0] and in[1] decides that b is taken from a.
void MontSubReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_mont_sub_reduce_2q_to_q_kernel(rows(in[0], 0), rows(in[1], 0), rows(out, 0), twice_q, q, limbs, n,
                                               threads, stream->impl());
}

// Can move rows while reducing them: offset_in = 3 and offset_out = 0 bring row 3 to row 0.
void Reduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_reduce_2q_to_q_kernel(rows(in[0], offset_in), rows(out, offset_out), q, limbs, n, threads,
                                      stream->impl());
}

// The threshold travels as its own table, one entry per limb like q.
void MakeSignedJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_make_signed_kernel(rows(in[0], 0), rows(out, 0), q, half_q, limbs, n, threads, stream->impl());
}

// limbs counts output rows and entries of q, not input rows.
void TileUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_tile_unsigned_kernel(rows(in[0], 0), rows(out, 0), q, limbs, n, threads, stream->impl());
}

// Same argument list as TileUnsignedJob, but input row i goes with output row i.
void MakeUnsignedReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_make_unsigned_reduce_2q_to_q_kernel(rows(in[0], 0), rows(out, 0), q, limbs, n, threads, stream->impl());
}

// With limbs = 2, row_in = 4 and offset_out = 1, row 4 fills rows 1 and 2.
void TileUnsignedReduce2QToQJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_tile_unsigned_reduce_2q_to_q_kernel(rows(in[0], row_in), rows(out, offset_out), q, limbs, n, threads,
                                                    stream->impl());
}

// q is the only table needed, as each word is subtracted from its limb's prime.
void NegateMakeUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_negate_make_unsigned_kernel(rows(in[0], 0), rows(out, 0), q, limbs, n, threads, stream->impl());
}

// The high word goes first, and both inputs are read at row 0 whatever the limb.
void ConcatenateTileUnsignedJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_concatenate_tile_unsigned_kernel(rows(in[0], 0), rows(in[1], 0), rows(out, 0), q, limbs, n, threads,
                                                 stream->impl());
}

}  // namespace tamrel::fhe
