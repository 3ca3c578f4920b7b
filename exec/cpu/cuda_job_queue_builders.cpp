/*
 * Turns each arithmetic, transform, layout and sampling operation into one job object and hands it
 * to push, which ties it to the current stream. The arithmetic itself waits for run_all, so
 * outputs hold no results and operands must stay alive until then. Coefficient work gets N as its
 * row length, slot work gets L, and some operations take theirs from the caller, the output
 * polynomial or the random context. Submission order is launch order, so calls on one stream must
 * follow the data flow, and a temporary goes to release after the last builder that uses it.
 */
#include "exec/cpu/cuda_job_queue.hpp"

#include <utility>

#include "exec/cpu/conversion_jobs.hpp"
#include "exec/cpu/fft_job.hpp"
#include "exec/cpu/layout_jobs.hpp"
#include "exec/cpu/montgomery_jobs.hpp"
#include "exec/cpu/ntt_jobs.hpp"
#include "exec/cpu/power_of_two_jobs.hpp"
#include "exec/cpu/random_context.hpp"
#include "exec/cpu/sampling_jobs.hpp"
#include "exec/cpu/slot_jobs.hpp"

namespace tamrel::fhe {

// Each builder makes its job with the queue's lengths where the operation does not take one and queues it
// with the current stream.

void CudaJobQueue::mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k,
                         int limbs, int offset_a, int offset_b) {
    // Ordering holds within a stream only. If a job reads what another stream's job writes,
    // nothing here makes it wait, so the two belong in separate flushes.
    push(std::make_unique<MontMultJob>(a, b, out, q, k, limbs, coeff_count_, offset_a, offset_b));
}

void CudaJobQueue::mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q,
                             const Word* q, const Word* k, int limbs, int offset_a, int offset_b) {
    // The tables twice_q, q and k share one pointer type, so swapping two of them still compiles
    // and shows up only as wrong residues. Here acc takes the place that out has in mont_mult.
    push(std::make_unique<MontMultAddJob>(a, b, acc, twice_q, q, k, limbs, coeff_count_, offset_a, offset_b));
}

void CudaJobQueue::mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int n, int offset_in, int offset_out) {
    // The row length is the caller's n here, not N. It sits between limbs and the offsets, all
    // plain ints, so the order has to be kept by hand.
    push(std::make_unique<MontEnterJob>(in, out, c, q, k, limbs, n, offset_in, offset_out));
}

void CudaJobQueue::mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                                int limbs, int row_in, int offset_out) {
    // The input is named by one row, row_in, while the output is named by an offset for its limbs.
    // The two are therefore not interchangeable, although both are ints.
    push(std::make_unique<MontEnterTiledJob>(in, out, c, q, k, limbs, coeff_count_, row_in, offset_out));
}

void CudaJobQueue::mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                               int limbs, int offset_in, int offset_out) {
    push(std::make_unique<MontEnterExitJob>(in, out, c, q, k, limbs, coeff_count_, offset_in, offset_out));
}

void CudaJobQueue::mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                              const Word* k, int limbs) {
    // No offsets are passed, so a caller that needs shifted rows cannot ask for them through this
    // builder.
    push(std::make_unique<MontEnterExitReduce2QToQJob>(in, out, c, q, k, limbs, coeff_count_));
}

void CudaJobQueue::mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                                    const Word* q, const Word* k, int limbs, int row_in, int offset_out) {
    push(std::make_unique<MontEnterTiledAddJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                  offset_out));
}

void CudaJobQueue::mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                                   const Word* twice_q, const Word* q, const Word* k, int limbs,
                                                   int row_in, int offset_out) {
    push(std::make_unique<MontEnterTiledAddReduce2QToQJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                             offset_out));
}

void CudaJobQueue::mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                    const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                    int row_b, int offset_out) {
    // Operand a and the output are placed by offsets, but b by a single row;
    // mont_sub_enter_reduce_2q_to_q below takes an offset for b instead. Mixing up the two
    // builders' eleventh argument compiles without a warning.
    push(std::make_unique<MontSubTiledEnterJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a, row_b,
                                                  offset_out));
}

void CudaJobQueue::mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs,
                                             int offset_a, int offset_b, int offset_out) {
    push(std::make_unique<MontSubEnterReduce2QToQJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a,
                                                        offset_b, offset_out));
}

void CudaJobQueue::mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    // Only twice_q goes to the job, whereas mont_add_reduce_2q_to_q also hands over q. Follow this
    // one with reduce_2q_to_q when the consumer needs values below q.
    push(std::make_unique<MontAddJob>(a, b, out, twice_q, limbs, coeff_count_));
}

void CudaJobQueue::add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    push(std::make_unique<AddTiledJob>(a, b, out, twice_q, limbs, coeff_count_));
}

void CudaJobQueue::sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                         int offset_a, int row_b, int offset_out) {
    push(std::make_unique<SubTiledJob>(a, b, out, twice_q, limbs, coeff_count_, offset_a, row_b, offset_out));
}

void CudaJobQueue::mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs, int offset_a, int offset_b, int offset_out) {
    push(std::make_unique<MontAddReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_, offset_a, offset_b,
                                                   offset_out));
}

void CudaJobQueue::mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs) {
    push(std::make_unique<MontSubReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_));
}

void CudaJobQueue::reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                              int offset_out) {
    push(std::make_unique<Reduce2QToQJob>(in, out, q, limbs, coeff_count_, offset_in, offset_out));
}

void CudaJobQueue::make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs,
                           int n) {
    // Both q and half_q must start at the same prime, since one limb count covers the two tables.
    // The row length is the caller's n.
    push(std::make_unique<MakeSignedJob>(in, out, q, half_q, limbs, n));
}

void CudaJobQueue::tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    push(std::make_unique<TileUnsignedJob>(in, out, q, limbs, coeff_count_));
}

void CudaJobQueue::make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n) {
    push(std::make_unique<MakeUnsignedReduce2QToQJob>(in, out, q, limbs, n));
}

void CudaJobQueue::tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                            int row_in, int offset_out) {
    // Here n comes before row_in and offset_out, as in the other builders that take a length, and
    // it replaces N for the output rows.
    push(std::make_unique<TileUnsignedReduce2QToQJob>(in, out, q, limbs, n, row_in, offset_out));
}

void CudaJobQueue::negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    push(std::make_unique<NegateMakeUnsignedJob>(in, out, q, limbs, coeff_count_));
}

void CudaJobQueue::concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                         int limbs) {
    // The order is hi, then lo. Both have the same type, so exchanging them compiles but swaps the
    // two parts of the result.
    push(std::make_unique<ConcatenateTileUnsignedJob>(hi, lo, out, q, limbs, coeff_count_));
}

void CudaJobQueue::get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in) {
    // There is neither a limb count nor a table: the job works from one input row and a threshold
    // passed by value.
    push(std::make_unique<GetRounderJob>(in, out, threshold, coeff_count_, row_in));
}

void CudaJobQueue::copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out) {
    push(std::make_unique<CopyJob>(in, out, limbs, coeff_count_, offset_in, offset_out));
}

void CudaJobQueue::zero_fill(PolyInterface* out, int limbs, int n, int first_row) {
    push(std::make_unique<ZeroFillJob>(out, limbs, n, first_row));
}

void CudaJobQueue::copy_to_polynomial(const Word* source, PolyInterface* out, int limbs) {
    // The source carries no length of its own. It must hold limbs times N words, so with N = 65536
    // and three limbs that is 196608 words.
    push(std::make_unique<CopyToPolynomialJob>(source, out, limbs, coeff_count_));
}

void CudaJobQueue::add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalars, int limbs) {
    push(std::make_unique<AddScalarJob>(in, out, scalars, limbs, coeff_count_));
}

void CudaJobQueue::rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                 const std::int32_t* sign, int limbs) {
    // index and sign are both 32-bit tables and easy to swap. Each has to match the queue's N,
    // which is the only length the job receives.
    push(std::make_unique<RotatePolynomialJob>(in, out, index, sign, limbs, coeff_count_));
}

void CudaJobQueue::permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs) {
    push(std::make_unique<PermutePolynomialJob>(in, out, index, limbs, coeff_count_));
}

void CudaJobQueue::decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) {
    // The last argument is the ratio N / L. With log sizes 16 and 14 it is 65536 / 16384 = 4. Both
    // are powers of two, so the division is exact as long as L does not exceed N; a larger L would
    // give 0.
    push(std::make_unique<DecompressPolynomialJob>(in, out, limbs, fft_size_, coeff_count_ / fft_size_));
}

void CudaJobQueue::compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) {
    // Passes the same length and ratio as decompress_polynomial, so the two jobs agree on the
    // layout. Change them together.
    push(std::make_unique<CompressPolynomialJob>(in, out, limbs, fft_size_, coeff_count_ / fft_size_));
}

void CudaJobQueue::ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                   const Word* k, int limbs, int offset_in, int offset_out) {
    // The transform gets the length and its logarithm as separate arguments. Both come from the
    // queue's fields, which describe the same N, so a caller cannot make them disagree.
    push(std::make_unique<NTTJob>(in, out, twiddles, twice_q, q, k, limbs, coeff_count_, log_coeff_count_,
                                        offset_in, offset_out));
}

void CudaJobQueue::intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
                    const Word* q, const Word* k, int limbs, int offset_in, int offset_out) {
    // Same argument order as ntt, but the table must be the inverse one. Both tables are plain
    // Word pointers, so the wrong one is not caught at compile time.
    push(std::make_unique<INTTJob>(in, out, inverse_twiddles, twice_q, q, k, limbs, coeff_count_,
                                          log_coeff_count_, offset_in, offset_out));
}

void CudaJobQueue::fft(Complex* in, Complex* out, const Complex* roots) {
    // No direction flag is passed: the root table alone decides between forward and inverse, which
    // is why ifft can simply forward here. One call covers one transform of length L, so several
    // rows need several calls.
    push(std::make_unique<FFTJob>(in, out, roots, fft_size_, log_fft_size_));
}

void CudaJobQueue::pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) {
    // The size is read from the output polynomial at queuing time, not from the queue's L. Unlike
    // builders that only pass their pointers on, this one dereferences out at once, so it must be
    // non-null and already have its final size.
    const int size = out->coeff_count();
    // The job gets a quarter of the size and the full size. For 16384 coefficients that is 4096
    // and 16384; the shift drops remainders, so a size below 4 gives a quarter of 0.
    push(std::make_unique<PrePermuteJob>(in, out, index, static_cast<int>(static_cast<unsigned>(size) >> 2),
                                                  size));
}

void CudaJobQueue::pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index) {
    const int size = out->coeff_count();
    // Uses the same quarter and full size as pre_permute, again taken from out. The input is
    // complex here, so its own count is not a substitute for the output's.
    push(std::make_unique<PrePermuteComplexJob>(
        in, out, index, static_cast<int>(static_cast<unsigned>(size) >> 2), size));
}

void CudaJobQueue::bit_reversal_permute(Complex* in, Complex* out) {
    push(std::make_unique<BitReversalPermuteJob>(in, out, fft_size_));
}

void CudaJobQueue::apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle) {
    // Row 0 of both polynomials is looked up now, while apply_skewer passes the polynomial objects
    // on. The rows must already exist when this is called, and their storage must not be moved or
    // replaced before run_all.
    push(std::make_unique<ApplyTwisterJob>(in->row(0), out->row(0), fft_size_, angle));
}

void CudaJobQueue::apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle) {
    push(std::make_unique<ApplySkewerJob>(in, out, fft_size_, angle));
}

void CudaJobQueue::permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor) {
    // Works on bare arrays, so the caller picks the row and guarantees the room; the job knows
    // only L and the factor.
    push(std::make_unique<PermuteAfterIfftToDoubleJob>(in, out, index, fft_size_, factor));
}

void CudaJobQueue::permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index, double factor) {
    push(std::make_unique<PermuteAfterIfftToComplexDoubleJob>(in, out, index, fft_size_, factor));
}

void CudaJobQueue::normalize(double* in, double* out) {
    push(std::make_unique<NormalizeJob>(in, out, fft_size_));
}

void CudaJobQueue::power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n) {
    // k and shift are adjacent ints with different roles, so check their order at each call. The
    // row length comes from the caller, while the right shift below runs over N.
    push(std::make_unique<PowerOfTwoLeftShiftJob>(in, out, k, shift, n));
}

void CudaJobQueue::power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift) {
    push(std::make_unique<PowerOfTwoRightShiftJob>(in, out, shift, coeff_count_));
}

void CudaJobQueue::power_of_two_mask(PolyInterface* in, PolyInterface* out, int k) {
    push(std::make_unique<PowerOfTwoMaskJob>(in, out, k, coeff_count_));
}

void CudaJobQueue::power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k) {
    push(std::make_unique<PowerOfTwoGetRounderJob>(in, out, k, coeff_count_));
}

void CudaJobQueue::power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n,
                                  int row_in) {
    // The modulus m is passed by value while multiplier is a pointer. The RNS chain builders
    // further down take m as a pointer instead, so the two forms cannot share an argument.
    push(std::make_unique<PowerOfTwoEnterJob>(in, out, multiplier, m, n, row_in));
}

void CudaJobQueue::power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m,
                                      int row_in, int row_out) {
    push(std::make_unique<PowerOfTwoEnterAddJob>(in, acc, multiplier, m, coeff_count_, row_in, row_out));
}

void CudaJobQueue::power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                                     int row_b) {
    // m and offset are both Word values placed side by side. Despite its name, offset has nothing
    // to do with the int row offsets used elsewhere; the row is chosen by row_b.
    push(std::make_unique<PowerOfTwoSubtractJob>(a, b, out, m, offset, coeff_count_, row_b));
}

void CudaJobQueue::power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                           const Word* multiplier, Word m, Word offset, int row_a, int row_b,
                                           int row_out) {
    push(std::make_unique<PowerOfTwoSubtractEnterJob>(a, b, out, multiplier, m, offset, coeff_count_, row_a, row_b,
                                                        row_out));
}

void CudaJobQueue::power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                             const Word* half_q, int first_row) {
    // The limb count is fixed by the job type rather than passed, so the builder has to match the
    // number of primes in the input: one here, two or three in the next two.
    push(std::make_unique<PowerOfTwoFrom1RNSChainJob>(in, out, m, q, half_q, coeff_count_, first_row));
}

void CudaJobQueue::power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                              const Word* moduli, const Word* montgomery_constants,
                                              const Word* half_moduli, const Word* constants,
                                              const Word* multipliers, int first_row) {
    // Five tables of one pointer type follow m, in the order moduli, Montgomery constants, half
    // moduli, constants, multipliers. The compiler cannot detect a swap, and the three-chain
    // builder keeps the same order.
    push(std::make_unique<PowerOfTwoFrom2RNSChainsJob>(in, out, m, moduli, montgomery_constants, half_moduli,
                                                         constants, multipliers, coeff_count_, first_row));
}

void CudaJobQueue::power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                              const Word* moduli, const Word* montgomery_constants,
                                              const Word* half_moduli, const Word* constants,
                                              const Word* multipliers, int first_row) {
    push(std::make_unique<PowerOfTwoFrom3RNSChainsJob>(in, out, m, moduli, montgomery_constants, half_moduli,
                                                         constants, multipliers, coeff_count_, first_row));
}

void CudaJobQueue::apply_scale(PolyInterface* in, PolyInterface* out, long double scale) {
    push(std::make_unique<ApplyScaleJob>(in, out, scale, coeff_count_));
}

void CudaJobQueue::cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs) {
    // The row length switches from N to L here and in the next three builders, because the
    // floating-point side holds L values per row. With N = 65536 and L = 16384, only 16384 words
    // per limb are handled.
    push(std::make_unique<CastInt64ToDoubleJob>(in, out, limbs, fft_size_));
}

void CudaJobQueue::round(DoublePolyInterface* in, PolyInterface* out, int limbs) {
    push(std::make_unique<RoundJob>(in, out, limbs, fft_size_));
}

void CudaJobQueue::double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs, int first_row) {
    // One input is spread over several output rows, so out needs at least first_row + limbs rows.
    // With first_row = 2 and limbs = 3, rows 2 to 4 are written.
    push(std::make_unique<DoubleToRNSJob>(in, out, q, limbs, fft_size_, first_row));
}

void CudaJobQueue::cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out, long double scale) {
    push(std::make_unique<CastDoubleToIntWithScaleJob>(in, out, scale, fft_size_));
}

// The sampling jobs draw from the device copies of the stream states and of the Gaussian table.

void CudaJobQueue::uniform_distribution(const RandomContext& context, PolyInterface* out, Word range,
                                        std::int32_t offset, int row_out) {
    // Both the row length and the stream count come from the context, not from the queue, so they
    // fit the states being drawn from. The output must have rows of the context's length. The
    // state pointer is fetched now and has to stay valid until run_all.
    push(std::make_unique<UniformDistributionJob>(context.sampling_states(true), out, range, offset,
                                                  context.coeff_count(), row_out, context.stream_count()));
}

void CudaJobQueue::discrete_gaussian(const RandomContext& context, Polynomial* out) {
    // The table's support and levels are read on the host while queuing, and its data is passed as
    // a device pointer. Both must describe the same table, so the context's table must not change
    // before the flush.
    const DiscreteGaussianTable& table = context.gaussian_table();
    push(std::make_unique<DiscreteGaussianJob>(context.sampling_states(true), out,
                                               context.sampling_gaussian_table(true), table.support, table.levels,
                                               context.coeff_count(), context.stream_count()));
}

}  // namespace tamrel::fhe
