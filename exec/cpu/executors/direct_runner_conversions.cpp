/*
 * Forwards power-of-two arithmetic and the conversions between residues, doubles and integers to
 * the kernels. Apart from add_scalar, each method makes a single kernel call, because one
 * coefficient's result may depend on several limbs or feed several of them. Such kernels receive
 * an array of row pointers, while single-row operands go in as one pointer. Residue-side work
 * spans N coefficients and double-side work spans M values, so the two lengths must not be
 * swapped.
 */
#include "velmora/exec/cpu/executors/direct_runner.hpp"

#include "velmora/exec/cpu/kernels/conversions.hpp"

namespace tamrel::fhe {

using Word = DirectRunner::Word;

// Adding a constant to a polynomial in coefficient form touches just word 0. With q = 17, a word
// of 15 and a scalar of 5 leave 20, so a later step must accept or reduce the excess.
void DirectRunner::add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalar, int limbs) const {
    for (int i = 0; i < limbs; ++i) cpu_add_scalar(in->row(i), out->row(i), scalar[i], coeff_count_);
}

// k describes the modulus 2^k and shift the distance; both are plain ints, so swapping them
// compiles without complaint.
void DirectRunner::power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n) const {
    cpu_power_of_two_left_shift(in->row(0), out->row(0), k, shift, n);
}

// No modulus is needed: shifting right cannot lift a value in [0, 2^k) out of that range.
void DirectRunner::power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift) const {
    cpu_power_of_two_right_shift(in->row(0), out->row(0), shift, coeff_count_);
}

// Keeps the low k bits, which is reduction modulo 2^k: with k = 4, 29 becomes 13.
void DirectRunner::power_of_two_mask(PolyInterface* in, PolyInterface* out, int k) const {
    cpu_power_of_two_mask(in->row(0), out->row(0), k, coeff_count_);
}

void DirectRunner::power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k) const {
    cpu_power_of_two_get_rounder(in->row(0), out->row(0), k, coeff_count_);
}

// The multiplier pointer is passed whole and not indexed by limb, unlike the c tables of the
// Montgomery methods. The result always goes to row 0, whichever row is read.
void DirectRunner::power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n,
                                      int row_in) const {
    cpu_power_of_two_enter(in->row(row_in), out->row(0), multiplier, m, n);
}

// Row row_out of acc must already hold the running sum, since it is both addend and destination.
void DirectRunner::power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m,
                                          int row_in, int row_out) const {
    cpu_power_of_two_enter_add(in->row(row_in), acc->row(row_out), multiplier, m, coeff_count_);
}

// The offset, a multiple of m, keeps the difference from going below zero without changing it
// modulo m. With m = 16 and offset 32, 3 - 10 becomes 25, which is 9 modulo 16.
void DirectRunner::power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                                         int row_b) const {
    cpu_power_of_two_subtract(a->row(0), b->row(row_b), out->row(0), m, offset, coeff_count_);
}

void DirectRunner::power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                               const Word* multiplier, Word m, Word offset, int row_a, int row_b,
                                               int row_out) const {
    cpu_power_of_two_subtract_enter(a->row(row_a), b->row(row_b), out->row(row_out), multiplier, m, offset,
                                    coeff_count_);
}

// Only the rows are shifted by first_row; q[0] and half_q[0] must already belong to that row.
// half_q marks where residues count as negative: with q = 17 and m = 16, 12 stands for -5 and
// becomes 11.
void DirectRunner::power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                                 const Word* half_q, int first_row) const {
    cpu_power_of_two_from_1_rns_chain(in->row_pointers(first_row), out->row(0), m, q, half_q, 0, coeff_count_);
}

// No limb count is passed, so the rows from first_row on and all the tables must be as long as
// this kernel expects.
void DirectRunner::power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                                  const Word* moduli, const Word* montgomery_constants,
                                                  const Word* half_moduli, const Word* constants,
                                                  const Word* multipliers, int first_row) const {
    cpu_power_of_two_from_2_rns_chains(in->row_pointers(first_row), out->row(0), m, moduli, montgomery_constants,
                                       half_moduli, constants, multipliers, 0, coeff_count_);
}

void DirectRunner::power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m,
                                                  const Word* moduli, const Word* montgomery_constants,
                                                  const Word* half_moduli, const Word* constants,
                                                  const Word* multipliers, int first_row) const {
    cpu_power_of_two_from_3_rns_chains(in->row_pointers(first_row), out->row(0), m, moduli, montgomery_constants,
                                       half_moduli, constants, multipliers, 0, coeff_count_);
}

// Each double is reduced under every modulus, hence one call for all limbs. Only M words per
// output row are produced; decompress_polynomial can then spread them over N.
void DirectRunner::double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                 int first_row) const {
    cpu_double_to_rns(in->row(0), out->row_pointers(first_row), q, limbs, 0, fft_size_);
}

void DirectRunner::double_to_rns_with_scale(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                            long double scale) const {
    cpu_double_to_rns_with_scale(in->row(0), out->row_pointers(0), q, limbs, 0, fft_size_, scale);
}

// No modulus is involved, so each scaled value must fit a 64-bit integer.
void DirectRunner::cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out,
                                                 long double scale) const {
    cpu_cast_double_to_int_with_scale(in->row(0), out->row(0), 0, fft_size_, scale);
}

// Covers N words, unlike the neighbouring conversions over M, because its input is a residue-side
// row.
void DirectRunner::apply_scale(PolyInterface* in, PolyInterface* out, long double scale) const {
    cpu_apply_scale(in->row(0), out->row(0), 0, coeff_count_, scale);
}

// Recombines the residues of each position across all limbs, then converts to double. Residues 2
// modulo 3 and 3 modulo 5 give 8 modulo 15; with a cut at 7, that reads as -7. One Montgomery
// constant serves all limbs here, not a table.
void DirectRunner::rns_to_double(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                                 const BigInt& modulus_product, const BigInt& threshold, const BigInt* multipliers,
                                 Word montgomery_constant, int limbs) const {
    cpu_rns_to_double(in->row_pointers(0), out->row(0), q, modulus_product, threshold, multipliers,
                      montgomery_constant, limbs, 0, fft_size_);
}

// Takes no threshold, unlike rns_to_double; the multipliers must match this kernel and not the
// other one.
void DirectRunner::rns_to_double_with_power_of_two(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                                                   const BigInt& modulus_product, const BigInt* multipliers,
                                                   Word montgomery_constant, int limbs) const {
    cpu_rns_to_double_with_power_of_two(in->row_pointers(0), out->row(0), q, modulus_product, multipliers,
                                        montgomery_constant, limbs, 0, fft_size_);
}

}  // namespace tamrel::fhe
