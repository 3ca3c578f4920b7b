#include "exec/cpu/job_graph.hpp"

#include <stdexcept>
#include <string>

#include "exec/cpu/random_context.hpp"

namespace tamrel::fhe {

// Each builder makes its job with the graph's row length where the operation does not take one, and
// submits it to the stage kind of its table row.

void JobGraph::mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k,
                         int limbs, int offset_a, int offset_b) {
    submit(std::make_unique<MontMultJob>(a, b, out, q, k, limbs, coeff_count_, offset_a, offset_b),
           stage_type::compute);
}

void JobGraph::mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q,
                             const Word* q, const Word* k, int limbs, int offset_a, int offset_b) {
    submit(std::make_unique<MontMultAddJob>(a, b, acc, twice_q, q, k, limbs, coeff_count_, offset_a, offset_b),
           stage_type::compute);
}

void JobGraph::mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int n, int offset_in, int offset_out) {
    submit(std::make_unique<MontEnterJob>(in, out, c, q, k, limbs, n, offset_in, offset_out), stage_type::compute);
}

void JobGraph::mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                                int limbs, int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledJob>(in, out, c, q, k, limbs, coeff_count_, row_in, offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                               int limbs, int offset_in, int offset_out) {
    submit(std::make_unique<MontEnterExitJob>(in, out, c, q, k, limbs, coeff_count_, offset_in, offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                              const Word* k, int limbs) {
    submit(std::make_unique<MontEnterExitReduce2QToQJob>(in, out, c, q, k, limbs, coeff_count_),
           stage_type::compute);
}

void JobGraph::mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                                    const Word* q, const Word* k, int limbs, int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledAddJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                  offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                                   const Word* twice_q, const Word* q, const Word* k, int limbs,
                                                   int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledAddReduce2QToQJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                             offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                    const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                    int row_b, int offset_out) {
    submit(std::make_unique<MontSubTiledEnterJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a, row_b,
                                                  offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs,
                                             int offset_a, int offset_b, int offset_out) {
    submit(std::make_unique<MontSubEnterReduce2QToQJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a,
                                                        offset_b, offset_out),
           stage_type::compute);
}

void JobGraph::mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    submit(std::make_unique<MontAddJob>(a, b, out, twice_q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    submit(std::make_unique<AddTiledJob>(a, b, out, twice_q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                         int offset_a, int row_b, int offset_out) {
    submit(std::make_unique<SubTiledJob>(a, b, out, twice_q, limbs, coeff_count_, offset_a, row_b, offset_out),
           stage_type::compute);
}

void JobGraph::mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs, int offset_a, int offset_b, int offset_out) {
    submit(std::make_unique<MontAddReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_, offset_a, offset_b,
                                                   offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs) {
    submit(std::make_unique<MontSubReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                              int offset_out) {
    submit(std::make_unique<Reduce2QToQJob>(in, out, q, limbs, coeff_count_, offset_in, offset_out),
           stage_type::compute);
}

void JobGraph::make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs,
                           int n) {
    submit(std::make_unique<MakeSignedJob>(in, out, q, half_q, limbs, n), stage_type::compute);
}

void JobGraph::tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    submit(std::make_unique<TileUnsignedJob>(in, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n) {
    submit(std::make_unique<MakeUnsignedReduce2QToQJob>(in, out, q, limbs, n), stage_type::compute);
}

void JobGraph::tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                            int row_in, int offset_out) {
    submit(std::make_unique<TileUnsignedReduce2QToQJob>(in, out, q, limbs, n, row_in, offset_out),
           stage_type::compute);
}

void JobGraph::negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    submit(std::make_unique<NegateMakeUnsignedJob>(in, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                         int limbs) {
    submit(std::make_unique<ConcatenateTileUnsignedJob>(hi, lo, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in) {
    submit(std::make_unique<GetRounderJob>(in, out, threshold, coeff_count_, row_in), stage_type::compute);
}

void JobGraph::copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out) {
    submit(std::make_unique<CopyJob>(in, out, limbs, coeff_count_, offset_in, offset_out), stage_type::compute);
}

void JobGraph::zero_fill(PolyInterface* out, int limbs, int n, int first_row) {
    submit(std::make_unique<ZeroFillJob>(out, limbs, n, first_row), stage_type::compute);
}

void JobGraph::copy_to_polynomial(const Word* source, PolyInterface* out, int limbs) {
    submit(std::make_unique<CopyToPolynomialJob>(source, out, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalars, int limbs) {
    submit(std::make_unique<AddScalarJob>(in, out, scalars, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                 const std::int32_t* sign, int limbs) {
    submit(std::make_unique<RotatePolynomialJob>(in, out, index, sign, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs) {
    submit(std::make_unique<PermutePolynomialJob>(in, out, index, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) {
    submit(std::make_unique<DecompressPolynomialJob>(in, out, limbs, fft_size_, coeff_count_ / fft_size_),
           stage_type::compute);
}

void JobGraph::compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) {
    submit(std::make_unique<CompressPolynomialJob>(in, out, limbs, fft_size_, coeff_count_ / fft_size_),
           stage_type::compute);
}

void JobGraph::power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n) {
    submit(std::make_unique<PowerOfTwoLeftShiftJob>(in, out, k, shift, n), stage_type::compute);
}

void JobGraph::power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift) {
    submit(std::make_unique<PowerOfTwoRightShiftJob>(in, out, shift, coeff_count_), stage_type::compute);
}

void JobGraph::power_of_two_mask(PolyInterface* in, PolyInterface* out, int k) {
    submit(std::make_unique<PowerOfTwoMaskJob>(in, out, k, coeff_count_), stage_type::compute);
}

void JobGraph::power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k) {
    submit(std::make_unique<PowerOfTwoGetRounderJob>(in, out, k, coeff_count_), stage_type::compute);
}

void JobGraph::power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n,
                                  int row_in) {
    submit(std::make_unique<PowerOfTwoEnterJob>(in, out, multiplier, m, n, row_in), stage_type::compute);
}

void JobGraph::power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m,
                                      int row_in, int row_out) {
    submit(std::make_unique<PowerOfTwoEnterAddJob>(in, acc, multiplier, m, coeff_count_, row_in, row_out),
           stage_type::compute);
}

void JobGraph::power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                                     int row_b) {
    submit(std::make_unique<PowerOfTwoSubtractJob>(a, b, out, m, offset, coeff_count_, row_b), stage_type::compute);
}

void JobGraph::power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                           const Word* multiplier, Word m, Word offset, int row_a, int row_b,
                                           int row_out) {
    submit(std::make_unique<PowerOfTwoSubtractEnterJob>(a, b, out, multiplier, m, offset, coeff_count_, row_a, row_b,
                                                        row_out),
           stage_type::compute);
}

void JobGraph::power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                             const Word* half_q, int first_row) {
    submit(std::make_unique<PowerOfTwoFrom1RNSChainJob>(in, out, m, q, half_q, coeff_count_, first_row),
           stage_type::compute);
}

void JobGraph::power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                              const Word* moduli, const Word* montgomery_constants,
                                              const Word* half_moduli, const Word* constants,
                                              const Word* multipliers, int first_row) {
    submit(std::make_unique<PowerOfTwoFrom2RNSChainsJob>(in, out, m, moduli, montgomery_constants, half_moduli,
                                                         constants, multipliers, coeff_count_, first_row),
           stage_type::compute);
}

void JobGraph::power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                              const Word* moduli, const Word* montgomery_constants,
                                              const Word* half_moduli, const Word* constants,
                                              const Word* multipliers, int first_row) {
    submit(std::make_unique<PowerOfTwoFrom3RNSChainsJob>(in, out, m, moduli, montgomery_constants, half_moduli,
                                                         constants, multipliers, coeff_count_, first_row),
           stage_type::compute);
}

void JobGraph::apply_scale(PolyInterface* in, PolyInterface* out, long double scale) {
    submit(std::make_unique<ApplyScaleJob>(in, out, scale, coeff_count_), stage_type::compute);
}

void JobGraph::ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                   const Word* k, int limbs, int offset_in, int offset_out) {
    submit_ntt(std::make_unique<NTTJob>(in, out, twiddles, twice_q, q, k, limbs, coeff_count_, log_coeff_count_,
                                        offset_in, offset_out));
}

void JobGraph::intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
                    const Word* q, const Word* k, int limbs, int offset_in, int offset_out) {
    submit_intt(std::make_unique<INTTJob>(in, out, inverse_twiddles, twice_q, q, k, limbs, coeff_count_,
                                          log_coeff_count_, offset_in, offset_out));
}

// Sampling jobs of one stage keep stream j on one worker only when the stream count is a multiple of the
// worker count (the engines make them equal).
void JobGraph::check_stream_count(const RandomContext& context) const {
    const int streams = context.stream_count();
    if (thread_count_ > 0 && streams % thread_count_ != 0) {
        throw std::invalid_argument("the random context has " + std::to_string(streams) +
                                    " streams, not a multiple of the job graph's " + std::to_string(thread_count_) +
                                    " workers");
    }
}

void JobGraph::uniform_distribution(const RandomContext& context, PolyInterface* out, Word range,
                                    std::int32_t offset, int row_out) {
    check_stream_count(context);
    submit(std::make_unique<UniformDistributionJob>(context, out, range, offset, row_out), stage_type::sampling);
}

void JobGraph::discrete_gaussian(const RandomContext& context, Polynomial* out) {
    check_stream_count(context);
    submit(std::make_unique<DiscreteGaussianJob>(context, out), stage_type::sampling);
}

void JobGraph::fft(Complex* in, Complex* out, const Complex* roots) {
    submit_fft(std::make_unique<FFTJob>(in, out, roots, fft_size_, log_fft_size_));
}

void JobGraph::pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) {
    const int size = out->coeff_count();
    submit_double(std::make_unique<PrePermuteJob>(in, out, index, static_cast<int>(static_cast<unsigned>(size) >> 2),
                                                  size));
}

void JobGraph::pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index) {
    const int size = out->coeff_count();
    submit_double(std::make_unique<PrePermuteComplexJob>(
        in, out, index, static_cast<int>(static_cast<unsigned>(size) >> 2), size));
}

void JobGraph::bit_reversal_permute(Complex* in, Complex* out) {
    submit_double(std::make_unique<BitReversalPermuteJob>(in, out, fft_size_));
}

void JobGraph::apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle) {
    submit_double(std::make_unique<ApplyTwisterJob>(in->row(0), out->row(0), fft_size_, angle));
}

void JobGraph::apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle) {
    submit_double(std::make_unique<ApplySkewerJob>(in, out, fft_size_, angle));
}

void JobGraph::permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor) {
    submit_double(std::make_unique<PermuteAfterIfftToDoubleJob>(in, out, index, fft_size_, factor));
}

void JobGraph::permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index, double factor) {
    submit_double(std::make_unique<PermuteAfterIfftToComplexDoubleJob>(in, out, index, fft_size_, factor));
}

void JobGraph::normalize(double* in, double* out) {
    submit(std::make_unique<NormalizeJob>(in, out, fft_size_), stage_type::compute);
}

void JobGraph::cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs) {
    submit(std::make_unique<CastInt64ToDoubleJob>(in, out, limbs, fft_size_), stage_type::compute);
}

void JobGraph::round(DoublePolyInterface* in, PolyInterface* out, int limbs) {
    submit(std::make_unique<RoundJob>(in, out, limbs, fft_size_), stage_type::compute);
}

void JobGraph::double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs, int first_row) {
    submit_double(std::make_unique<DoubleToRNSJob>(in, out, q, limbs, fft_size_, first_row));
}

void JobGraph::double_to_rns_with_scale(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                        long double scale) {
    submit_double(std::make_unique<DoubleToRNSWithScaleJob>(in, out, scale, q, limbs, fft_size_));
}

void JobGraph::cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out, long double scale) {
    submit_double(std::make_unique<CastDoubleToIntWithScaleJob>(in, out, scale, fft_size_));
}

void JobGraph::rns_to_double(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                             const BigInt& modulus_product, const BigInt& threshold, const BigInt* multipliers,
                             Word montgomery_constant, int limbs) {
    submit_double(std::make_unique<RNSToDoubleJob>(in, out, q, modulus_product, threshold, multipliers,
                                                   montgomery_constant, limbs, fft_size_));
}

void JobGraph::rns_to_double_with_power_of_two(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                                               const BigInt& modulus_product, const BigInt* multipliers,
                                               Word montgomery_constant, int row_count) {
    submit_double(std::make_unique<RNSToDoubleWithPowerOfTwoJob>(in, out, q, modulus_product, multipliers,
                                                                 montgomery_constant, row_count, fft_size_));
}

}  // namespace tamrel::fhe
