#pragma once

#include <complex>
#include <cstdint>
#include <memory>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/executors/fused_chain.hpp"
#include "velmora/exec/cpu/executors/group_digit_products.hpp"
#include "velmora/exec/cpu/executors/key_switch_rows.hpp"
#include "velmora/exec/cpu/executors/lifted_rows.hpp"
#include "velmora/exec/cpu/executors/mixed_radix_digits.hpp"
#include "velmora/exec/cpu/executors/rotation_rows.hpp"
#include "velmora/exec/cpu/executors/rounded_division.hpp"
#include "velmora/exec/cpu/executors/row_transforms.hpp"
#include "velmora/exec/cpu/executors/special_prime_division.hpp"
#include "velmora/exec/cpu/executors/tensor_rows.hpp"
#include "velmora/exec/cpu/executors/twister_table.hpp"
#include "velmora/exec/cpu/jobs/item_work.hpp"
#include "velmora/exec/cpu/jobs/key_switch_work.hpp"
#include "velmora/exec/cpu/jobs/release_job.hpp"
#include "velmora/params/big_int.hpp"

namespace tamrel::fhe {

class RandomContext;

/// The executor of "cpu" mode: every operation runs at once on the calling thread, one kernel call per RNS limb
/// over whole rows, limbs in increasing order. It builds no jobs and keeps no state between calls but the twist's
/// factors, formed on its first twist; the result is complete when the call returns. Operation names and argument orders are those of the job graph's builders.
///
/// Conventions: `limbs` is the limb count L; per-limb tables (q, twice_q = 2q, half_q = floor(q/2), k = -q^-1
/// mod 2^62, c = multipliers in Montgomery form) are positioned at the first prime, entry i serving limb i;
/// offset_x moves limb i to row i + offset_x of operand x; row_x is one fixed row that serves every limb. Row
/// counts are N (`coeff_count`) unless an operation takes n; double-domain lengths are M (`fft_size`). Nothing
/// is checked: rows, counts and tables are the caller's.
class DirectRunner {
public:
    using Word = std::uint64_t;
    using Complex = std::complex<double>;

    DirectRunner(int coeff_count, int log_coeff_count, int fft_size, int log_fft_size)
        : coeff_count_(coeff_count), log_coeff_count_(log_coeff_count), fft_size_(fft_size),
          log_fft_size_(log_fft_size), twister_(fft_size) {}

    int coeff_count() const { return coeff_count_; }
    int log_coeff_count() const { return log_coeff_count_; }
    int fft_size() const { return fft_size_; }
    int log_fft_size() const { return log_fft_size_; }

    // The lane interface every executor offers: work here is done when issued, so lanes only count and
    // barriers and open lanes mean nothing.
    void switch_lane(int) const {}
    int next_lane(int lane) const { return lane + 1; }
    int reset_lanes(int) const { return 0; }
    void set_barrier() const {}
    void open_lanes_from(int) const {}
    /// Frees the payload at once: nothing issued earlier can still read it.
    void release(std::unique_ptr<ReleaseJobInterface> job) const { job->release(); }

    // Sampling, drawn here and now from the context's host stream states.
    /// Uniform values into row `row_out` of `out`.
    void uniform_distribution(RandomContext& context, PolyInterface* out, Word range, std::int32_t offset,
                              int row_out) const;
    /// Discrete Gaussian values as row 0 of `out`, which adopts the sampled row in place of its own.
    void discrete_gaussian(RandomContext& context, Polynomial* out) const;

    // Montgomery and element-wise limb operations.
    void mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k, int limbs,
                    int n, int offset_in, int offset_out) const;
    void mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int row_in, int offset_out) const;
    void mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                         int limbs, int offset_in, int offset_out) const;
    void mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                        const Word* k, int limbs) const;
    void mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                              const Word* q, const Word* k, int limbs, int row_in, int offset_out) const;
    void mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs,
                                             int row_in, int offset_out) const;
    void mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k, int limbs,
                   int offset_a, int offset_b) const;
    void mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q, const Word* q,
                       const Word* k, int limbs, int offset_a, int offset_b) const;
    void mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                       const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                       int offset_b, int offset_out) const;
    void mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                              const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a, int row_b,
                              int offset_out) const;
    void mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) const;
    void add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) const;
    void sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                   int offset_a, int row_b, int offset_out) const;
    void mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs, int offset_a, int offset_b, int offset_out) const;
    void mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs) const;
    void reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                        int offset_out) const;
    void make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs,
                     int n) const;
    void tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) const;
    void make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                      int n) const;
    void tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                      int row_in, int offset_out) const;
    void negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) const;
    void concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                   int limbs) const;
    /// Once: out row 0 = (in row `row_in` > threshold).
    void get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in) const;
    /// Row i: word 0 gains scalar[i] (no reduction), the rest is copied.
    void add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalar, int limbs) const;

    // Transforms of residue rows: per limb i, the N - 1 twiddle words from twiddles + i * (N - 1).
    void ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
             const Word* k, int limbs, int offset_in, int offset_out) const;
    /// No factor N^-1: ntt then intt gives N times the input.
    void intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
              const Word* q, const Word* k, int limbs, int offset_in, int offset_out) const;

    // Layout and copies.
    /// Row i: out[index[j]] = sign[j] * in[j] for j < N (wrapping product).
    void rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                           const std::int32_t* sign, int limbs) const;
    /// Row i: out[j] = in[index[j]] for j < N.
    void permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs) const;
    void copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out) const;
    /// n words of rows first_row + i set to zero (nothing for n = 0).
    void zero_fill(PolyInterface* out, int limbs, int n, int first_row) const;
    /// Row i = the N words at source + i * N.
    void copy_to_polynomial(const Word* source, PolyInterface* out, int limbs) const;
    /// Row i: M words spread to N with N/M - 1 zeros after each.
    void decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) const;
    /// Row i: every (N/M)-th word, M words.
    void compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) const;

    // Power-of-two modulus (one row, no limbs). `m` is 2^k, the offset 2m.
    void power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n) const;
    void power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift) const;
    void power_of_two_mask(PolyInterface* in, PolyInterface* out, int k) const;
    void power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k) const;
    void power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n,
                            int row_in) const;
    void power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m, int row_in,
                                int row_out) const;
    void power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                               int row_b) const;
    void power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* multiplier,
                                     Word m, Word offset, int row_a, int row_b, int row_out) const;
    /// Residues of rows first_row, first_row + 1, ... lifted to one value modulo m, into out row 0.
    void power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                       const Word* half_q, int first_row) const;
    void power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row) const;
    void power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row) const;

    // Conversions between doubles and residues (double polynomials hold M values per row, row i at i * M).
    void double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs, int first_row) const;
    void double_to_rns_with_scale(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                  long double scale) const;
    void cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out, long double scale) const;
    /// Once, over N words of row 0.
    void apply_scale(PolyInterface* in, PolyInterface* out, long double scale) const;
    /// Row i: out[j] = llround(values[i * M + j]) for j < M.
    void round(DoublePolyInterface* in, PolyInterface* out, int limbs) const;
    /// Row i: values[i * M + j] = in row i [j] as a double, for j < M.
    void cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs) const;
    void rns_to_double(PolyInterface* in, DoublePolyInterface* out, const Word* q, const BigInt& modulus_product,
                       const BigInt& threshold, const BigInt* multipliers, Word montgomery_constant, int limbs) const;
    void rns_to_double_with_power_of_two(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                                         const BigInt& modulus_product, const BigInt* multipliers,
                                         Word montgomery_constant, int limbs) const;

    // Double domain: the steps of the slot transform over M complex values (pairs of doubles), each the whole
    // array at once; the job graph's and the GPU queue's forms take the same arguments.
    /// The size / 4 real slots of in into the conjugate-symmetric FFT input of out, `size` doubles, its length.
    void pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) const;
    void pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index) const;
    /// pre_permute (pre_permute_complex), then bit_reversal_permute over the output.
    void pre_permute_reversed(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) const;
    void pre_permute_complex_reversed(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index) const;
    void bit_reversal_permute(Complex* in, Complex* out) const;
    /// `cpu_fft` over M values with the forward or the inverse root table.
    void fft(Complex* in, Complex* out, const Complex* roots) const;
    /// Divides M complex values by M.
    void normalize(double* in, double* out) const;
    /// M complex values of in twisted into M real values of out.
    void apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle) const;
    /// M real values of in skewed into M complex values of out.
    void apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle) const;
    /// Real parts (the values) of the M transform outputs, times `factor`, into slot order: M / 2 slots.
    void permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor) const;
    void permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index, double factor) const;
    /// Once: `apply_skewer` over `count` values of in into the complex values of out.
    void apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, int count, double angle) const;
    /// `cpu_fft` over `length` values with the given root table.
    void fft(Complex* in, Complex* out, const Complex* roots, int length) const;
    /// `cpu_fft` with the inverse root table the caller passes; no scaling.
    void ifft(Complex* in, Complex* out, const Complex* inverse_roots, int length) const;
    /// The largest absolute value among the first M values (NaN when one of them is NaN).
    void max_absolute(DoublePolyInterface* in, double* out) const;
    /// Diagonals of a row-major D x D matrix (D = giant * baby) for a baby-step giant-step product: with
    /// d_j = (j - floor(giant/2)) * baby, output vector j * baby + t (D values) holds, at k < D, the element at
    /// row (k + d_j) mod D and column (k - t) mod D.
    void extract_double_diagonals(const double* matrix, double* out, int giant, int baby) const;
    void extract_complex_double_diagonals(const Complex* matrix, Complex* out, int giant, int baby) const;

    // Host work in items: every item at once, in order, in slot 0.
    ItemRun run_items(ItemWork work) const;
    int item_slots() const { return 1; }
    // Key-switching row products, row by row in order.
    ItemRun key_switch_prime_digits(const PrimeDigitProducts& work) const;
    /// Lifted digits times every key, row by row in order (see LiftedDigitProducts).
    void key_switch_lifted_digits(const LiftedDigitProducts& work) const;
    /// Whether a product's rescale and transform of its operands run with the product, row by row.
    bool rescales_with_product(bool) const { return true; }
    /// Rows of `count` polynomials: out[i] = the coefficient-form automorphism of in[i] (index, sign) in [0, q).
    void automorphism(PolyInterface* const* in, PolyInterface* const* out, int count, const std::int32_t* index,
                      const std::int32_t* sign, const Word* q, int limbs) const;
    /// The last steps of a rotation (add, automorphism) and of a hoisted one (add, permutation); see RotationRows.
    void add_rotate_rows(const RotationRows& rows) const;
    void add_permute_rows(const RotationRows& rows) const;
    /// Each row entered and transformed (or transformed back and left) while in cache; see RowTransforms.
    void transform_rows(const RowTransforms& rows) const;
    /// A product's (a square's) rows, every row's products in one pass (rows in quarters); see TensorRows.
    void tensor_product(const TensorRows& rows) const;
    /// out = a + b reduced to [0, q) in row parts, the stores streamed to memory (a sum far larger than the
    /// caches would leave them before being read).
    void add_around_caches(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, const Word* q,
                           int limbs) const;
    /// The division by P row by row, in order; see SpecialPrimeDivision.
    void divide_by_special_primes(const SpecialPrimeDivision& work) const;
    /// Blocks of words, every pass over a block at once; see RoundedDivision.
    void divide_by_first_prime(const RoundedDivision& work) const;
    /// Every group's mixed-radix digits, each group's whole rows at once; see MixedRadixDigits.
    ItemRun mixed_radix_digits(const MixedRadixDigits& work) const;
    /// A key switch's group digits times the key, row by row in order; see GroupDigitProducts.
    ItemRun key_switch_group_digits(const GroupDigitProducts& work) const;
    /// Every group's lifted digit, row by row in order; see GroupDigitLifts.
    void lift_group_digits(const GroupDigitLifts& work) const;
    /// The direct runner's rows live on the host.
    static constexpr bool device_side = false;
    /// Host rows: the fused forms (several steps over each row while in cache) run here.
    bool fuses_host_rows() const { return true; }
    /// A key switch over the caller's own rows (create_key_switcher_single) runs here.
    bool takes_single_key_switches() const { return true; }
    /// A chain of routed calls in the form this executor takes; see FusedChain.
    void run_fused_chain(const FusedChain& chain) const { detail::run_fused_chain(*this, chain); }

private:
    std::int32_t coeff_count_;
    std::int32_t log_coeff_count_;
    std::int32_t fft_size_;
    std::int32_t log_fft_size_;
    TwisterTable twister_;
};

}  // namespace tamrel::fhe
