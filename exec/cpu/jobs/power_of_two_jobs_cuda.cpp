// GPU side of the jobs on the power-of-two row: one single-block launch each.

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/power_of_two_jobs.hpp"
#include "velmora/exec/gpu/power_of_two.cuh"

namespace tamrel::fhe {
namespace {

using gpu::PowerOfTwoArguments;
using gpu::PowerOfTwoOp;

// Common launch of the eight jobs below. The operation is chosen at run time by op, b is null for
// the operations with a single input, and the callers fill args by position in the order k, shift,
// multiplier, m, offset, with 0 or null where an operation has no use for a value. stream is
// dereferenced here, so it must not be null.
void launch(PowerOfTwoOp op, const Word* a, const Word* b, Word* out, PowerOfTwoArguments args, int n, int threads,
            CudaStream* stream) {
    gpu::launch_power_of_two_kernel(op, a, b, out, args, n, threads, stream->impl());
}

}  // namespace

void PowerOfTwoLeftShiftJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::left_shift, in[0]->row(0), nullptr, out->row(0), {k, shift, nullptr, 0, 0}, n, threads,
           stream);
}

// Passes 0 in the place of k, where the left shift passes both k and shift.
void PowerOfTwoRightShiftJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::right_shift, in[0]->row(0), nullptr, out->row(0), {0, shift, nullptr, 0, 0}, n, threads,
           stream);
}

void PowerOfTwoMaskJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::mask, in[0]->row(0), nullptr, out->row(0), {k, 0, nullptr, 0, 0}, n, threads, stream);
}

void PowerOfTwoGetRounderJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::get_rounder, in[0]->row(0), nullptr, out->row(0), {k, 0, nullptr, 0, 0}, n, threads, stream);
}

// Reads the residue row row_in but writes row 0, the only row the output side of this operation
// uses.
void PowerOfTwoEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::enter, in[0]->row(row_in), nullptr, out->row(0), {0, 0, multiplier, m, 0}, n, threads,
           stream);
}

// Takes the same arguments as the enter job, but the target row is row_out instead of row 0.
void PowerOfTwoEnterAddJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::enter_add, in[0]->row(row_in), nullptr, out->row(row_out), {0, 0, multiplier, m, 0}, n,
           threads, stream);
}

void PowerOfTwoSubtractJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::subtract, in[0]->row(0), in[1]->row(row_b), out->row(0), {0, 0, nullptr, m, offset}, n,
           threads, stream);
}

// Fills the multiplier as well as m and offset, so one launch covers what the subtract and enter
// jobs pass separately.
void PowerOfTwoSubtractEnterJob::run_cuda(int threads, int, CudaStream* stream) {
    launch(PowerOfTwoOp::subtract_enter, in[0]->row(row_a), in[1]->row(row_b), out->row(row_out),
           {0, 0, multiplier, m, offset}, n, threads, stream);
}

}  // namespace tamrel::fhe
