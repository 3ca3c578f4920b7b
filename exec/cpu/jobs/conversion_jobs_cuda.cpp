// GPU side of the conversions between value arrays and residue rows.

#include <algorithm>

#include "velmora/core/cuda_stream.hpp"
#include "velmora/exec/cpu/jobs/conversion_jobs.hpp"
#include "velmora/exec/gpu/conversions.cuh"
#include "velmora/exec/gpu/power_of_two.cuh"
#include "velmora/runtime/cuda_check.hpp"
#include "velmora/runtime/cuda_compat.hpp"

namespace tamrel::fhe {

// The job name stands for one instance of a job template, so its device run is an explicit
// specialization, which must be declared before anything instantiates it implicitly. The residue
// side goes in as a table of row pointers and the value side as the single row 0.
template <>
void CastInt64ToDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_cast_int64_to_double_kernel(in[0]->device_row_pointers(0), out->row(0), limbs, n, threads,
                                            stream->impl());
}

template <>
void RoundJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_round_kernel(in[0]->row(0), out->device_row_pointers(0), limbs, n, threads, stream->impl());
}

// The pointer table starts at first_row while moduli is passed as it stands, so kernel row i is
// row first_row + i of out and moduli[0] belongs to first_row.
void DoubleToRNSJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_double_to_rns_kernel(in[0]->row(0), out->device_row_pointers(first_row), moduli, limbs, n, threads,
                                     stream->impl());
}

namespace {

// The constants go to the device on the job's stream and their copy is freed behind the kernel on the same
// stream, so nothing waits on the host. `packed` is the job's own copy, alive until the stream has run.
template <class Launch>
void with_device_digits(const std::vector<Word>& packed, CudaStream* stream, Launch launch) {
    const std::size_t bytes = packed.size() * sizeof(Word);
    Word* digits = nullptr;
    // The allocation is ordered on the stream: the address comes back at once, but only work
    // queued after this call on the same stream may touch the memory. The copy, the kernel and the
    // free therefore all use this stream.
    check_cuda_error(cudaMallocAsync(&digits, bytes, stream->handle()));
    // If the copy or the launch throws, the free is still queued so that the device buffer does
    // not leak. Its own status is dropped, which lets the first error reach the caller.
    try {
        check_cuda_error(cudaMemcpyAsync(digits, packed.data(), bytes, cudaMemcpyHostToDevice, stream->handle()));
        launch(digits);
    } catch (...) {
        (void)cudaFreeAsync(digits, stream->handle());
        throw;
    }
    // This free stands outside the try block, so an error from it cannot enter the handler and
    // queue a second free of the same buffer.
    check_cuda_error(cudaFreeAsync(digits, stream->handle()));
}

}  // namespace

void RNSToDoubleJob::run_cuda(int threads, int, CudaStream* stream) {
    // The words move into the member, which outlives this call; layout stays behind to give the
    // kernel its remaining fields, while the digits themselves arrive through the separate device
    // pointer.
    gpu::CrtDigits layout = gpu::pack_crt_digits(modulus_product, threshold, multipliers, limbs);
    packed_digits_ = std::move(layout.words);
    with_device_digits(packed_digits_, stream, [&](const Word* digits) {
        gpu::launch_rns_to_double_kernel(in[0]->device_row_pointers(0), out->row(0), moduli, digits, layout,
                                         montgomery_constant, n, threads, stream->impl());
    });
}

void RNSToDoubleWithPowerOfTwoJob::run_cuda(int threads, int, CudaStream* stream) {
    // The digit count is one less than the row count, held at zero: 4 rows give 3, 1 row gives 0,
    // and 0 rows give 0 rather than -1.
    gpu::CrtDigits layout = gpu::pack_crt_digits_with_power_of_two(modulus_product, multipliers, std::max(row_count - 1, 0));
    packed_digits_ = std::move(layout.words);
    with_device_digits(packed_digits_, stream, [&](const Word* digits) {
        gpu::launch_rns_to_double_with_power_of_two_kernel(in[0]->device_row_pointers(0), out->row(0), moduli, digits,
                                                           layout, montgomery_constant, n, threads, stream->impl());
    });
}

// With one chain, q and half take the places that moduli and half_moduli have in the launches for
// two and three chains. The Montgomery constants are null, and the constants and multipliers are
// left off.
void PowerOfTwoFrom1RNSChainJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_power_of_two_from_1_rns_chain_kernel(in[0]->row(first_row), out->row(0), {m, q, nullptr, half},
                                                     n, threads, stream->impl());
}

template <>
void PowerOfTwoFromRNSChainsJob<2>::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_power_of_two_from_2_rns_chains_kernel(
        in[0]->row(first_row), in[0]->row(first_row + 1), out->row(0),
        {m, moduli, montgomery_constants, half_moduli, constants, multipliers}, n, threads, stream->impl());
}

// The chains must sit in consecutive rows: with first_row = 5 the kernel reads rows 5, 6 and 7.
template <>
void PowerOfTwoFromRNSChainsJob<3>::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_power_of_two_from_3_rns_chains_kernel(
        in[0]->row(first_row), in[0]->row(first_row + 1), in[0]->row(first_row + 2), out->row(0),
        {m, moduli, montgomery_constants, half_moduli, constants, multipliers}, n, threads, stream->impl());
}

}  // namespace tamrel::fhe

namespace tamrel::fhe {

// The scale is split once on the host and the same split serves all limbs. Output rows start at 0
// here, with no first_row shift.
void DoubleToRNSWithScaleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_double_to_rns_with_scale_kernel(in[0]->row(0), out->device_row_pointers(0), q, gpu::split_scale(scale),
                                                limbs, n, threads, stream->impl());
}

}  // namespace tamrel::fhe

namespace tamrel::fhe {

template <>
void CastDoubleToIntWithScaleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_cast_double_to_int_with_scale_kernel(in[0]->row(0), out->row(0), gpu::split_scale(scale), n, threads,
                                                     stream->impl());
}

template <>
void ApplyScaleJob::run_cuda(int threads, int, CudaStream* stream) {
    gpu::launch_apply_scale_kernel(in[0]->row(0), out->row(0), gpu::split_scale(scale), n, threads, stream->impl());
}

}  // namespace tamrel::fhe
