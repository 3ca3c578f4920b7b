/*
 * Computes limb-wise modular arithmetic, sign conversions, number-theoretic transforms,
 * coefficient spreading and sampling directly over polynomial rows. Most methods loop over the
 * limbs, resolve each operand's row, pick that limb's constants and pass whole rows to one kernel.
 * Tables are indexed by limb and not by row, so an offset moves rows only, and the caller must
 * position the table pointers itself. One limb's output is stored before the next limb's input is
 * read, so operands may share a polynomial only if no limb overwrites a row that a later limb
 * still needs. A limb count of zero leaves the output untouched.
 */
#include "velmora/exec/cpu/executors/direct_runner.hpp"

#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/exec/cpu/kernels/ntt.hpp"
#include "velmora/exec/cpu/random/random_context.hpp"

namespace tamrel::fhe {

using Word = DirectRunner::Word;

// With offset_in = 2, offset_out = 5 and limbs = 3, rows 2, 3, 4 go to rows 5, 6, 7 using table
// entries 0, 1, 2. The length n comes from the caller here instead of coeff_count_.
void DirectRunner::mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                              int limbs, int n, int offset_in, int offset_out) const {
    // Within one polynomial, offsets 0 and 1 would break this order: limb 0 stores row 1 before
    // limb 1 reads it.
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter(in->row(i + offset_in), out->row(i + offset_out), c[i], q[i], k[i], n);
    }
}

// One source row is entered under each limb's own modulus. If in and out are the same polynomial,
// row_in must lie outside the output rows: with row_in = 3, offset_out = 2 and limbs = 4, limb 1
// overwrites row 3 and limbs 2 and 3 would read the result.
void DirectRunner::mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                    const Word* k, int limbs, int row_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter(in->row(row_in), out->row(i + offset_out), c[i], q[i], k[i], coeff_count_);
    }
}

void DirectRunner::mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                   const Word* k, int limbs, int offset_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter_exit(in->row(i + offset_in), out->row(i + offset_out), c[i], q[i], k[i], coeff_count_);
    }
}

void DirectRunner::mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c,
                                                  const Word* q, const Word* k, int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter_exit_reduce_2q_to_q(in->row(i), out->row(i), c[i], q[i], k[i], coeff_count_);
    }
}

// The accumulator row is both addend and destination, so it must hold a valid running sum before
// the first call; nothing here clears it.
void DirectRunner::mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                                        const Word* q, const Word* k, int limbs, int row_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter_add(in->row(row_in), acc->row(i + offset_out), c[i], twice_q[i], q[i], k[i], coeff_count_);
    }
}

// Same row pattern as mont_enter_tiled_add, with the final reduction folded in, which suits the
// last term of a sum because it saves a separate reduce_2q_to_q pass.
void DirectRunner::mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                                       const Word* twice_q, const Word* q, const Word* k, int limbs,
                                                       int row_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_enter_add_reduce_2q_to_q(in->row(row_in), acc->row(i + offset_out), c[i], twice_q[i], q[i], k[i],
                                          coeff_count_);
    }
}

// Only the inputs have offsets; products land in rows 0 to limbs - 1. With offset_a = 4 and limbs
// = 2, rows 4 and 5 of a feed rows 0 and 1 of out.
void DirectRunner::mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k,
                             int limbs, int offset_a, int offset_b) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_mult(a->row(i + offset_a), b->row(i + offset_b), out->row(i), q[i], k[i], coeff_count_);
    }
}

// As in mont_mult, offsets apply to the factors only, while the sum builds up in acc from row 0.
void DirectRunner::mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q,
                                 const Word* q, const Word* k, int limbs, int offset_a, int offset_b) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_mult_add(a->row(i + offset_a), b->row(i + offset_b), acc->row(i), twice_q[i], q[i], k[i],
                          coeff_count_);
    }
}

void DirectRunner::mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                                 const Word* c, const Word* twice_q, const Word* q, const Word* k,
                                                 int limbs, int offset_a, int offset_b, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_sub_enter_reduce_2q_to_q(a->row(i + offset_a), b->row(i + offset_b), out->row(i + offset_out), c[i],
                                          twice_q[i], q[i], k[i], coeff_count_);
    }
}

// The single row of b is subtracted under every limb's modulus. It is passed on as it stands, so
// its values must already suit the kernel for each of those moduli.
void DirectRunner::mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                        const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                        int row_b, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_sub_enter(a->row(i + offset_a), b->row(row_b), out->row(i + offset_out), c[i], twice_q[i], q[i],
                           k[i], coeff_count_);
    }
}

// Only 2q is supplied, the bound for lazily reduced values. Results needed in [0, q) take
// mont_add_reduce_2q_to_q or a later reduce_2q_to_q.
void DirectRunner::mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                            int limbs) const {
    for (int i = 0; i < limbs; ++i) cpu_mont_add(a->row(i), b->row(i), out->row(i), twice_q[i], coeff_count_);
}

// Row 0 of b serves every limb, so out must not share that row with b when limbs exceeds 1: limb 0
// would replace it before limb 1 reads it.
void DirectRunner::add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                             int limbs) const {
    for (int i = 0; i < limbs; ++i) cpu_mont_add(a->row(i), b->row(0), out->row(i), twice_q[i], coeff_count_);
}

void DirectRunner::sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                             int offset_a, int row_b, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_subtract(a->row(i + offset_a), b->row(row_b), out->row(i + offset_out), twice_q[i], coeff_count_);
    }
}

void DirectRunner::mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                           const Word* twice_q, const Word* q, int limbs, int offset_a, int offset_b,
                                           int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_add_reduce_2q_to_q(a->row(i + offset_a), b->row(i + offset_b), out->row(i + offset_out), twice_q[i],
                                    q[i], coeff_count_);
    }
}

void DirectRunner::mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out,
                                           const Word* twice_q, const Word* q, int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_mont_sub_reduce_2q_to_q(a->row(i), b->row(i), out->row(i), twice_q[i], q[i], coeff_count_);
    }
}

// Brings values from [0, 2q) to [0, q) with at most one subtraction of q: for q = 17, 20 becomes 3
// and 5 stays 5. Larger inputs are outside this contract.
void DirectRunner::reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                                  int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_reduce_2q_to_q(in->row(i + offset_in), out->row(i + offset_out), q[i], coeff_count_);
    }
}

// Maps residues to centred values, stored as signed bit patterns in the word rows. With q = 17 and
// half_q = 8, 12 becomes -5 while 5 stays 5.
void DirectRunner::make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs,
                               int n) const {
    for (int i = 0; i < limbs; ++i) cpu_make_signed(in->row(i), out->row(i), q[i], half_q[i], n);
}

// Spreads one signed row over all limbs: -3 becomes 14 for q = 17 and 10 for q = 13. The source
// row must not be row 0 of out when limbs exceeds 1, since limb 0 would overwrite it.
void DirectRunner::tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) const {
    for (int i = 0; i < limbs; ++i) cpu_make_unsigned(in->row(0), out->row(i), q[i], coeff_count_);
}

void DirectRunner::make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                                int n) const {
    for (int i = 0; i < limbs; ++i) cpu_make_unsigned_reduce_2q_to_q(in->row(i), out->row(i), q[i], n);
}

// The row-selecting form of make_unsigned_reduce_2q_to_q: row_in is read again for each limb, so
// it must stay outside the rows being written.
void DirectRunner::tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                                int n, int row_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_make_unsigned_reduce_2q_to_q(in->row(row_in), out->row(i + offset_out), q[i], n);
    }
}

void DirectRunner::negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) const {
    for (int i = 0; i < limbs; ++i) cpu_negate_make_unsigned(in->row(i), out->row(i), q[i], coeff_count_);
}

// Both halves come from row 0 for each limb, so neither may share row 0 of out when there is more
// than one limb.
void DirectRunner::concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                             int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_concatenate_make_unsigned(hi->row(0), lo->row(0), out->row(i), q[i], coeff_count_);
    }
}

// Yields one 0 or 1 per coefficient by a strict comparison: with threshold 10, the value 10 gives
// 0 and 11 gives 1.
void DirectRunner::get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in) const {
    cpu_get_rounder(in->row(row_in), out->row(0), threshold, coeff_count_);
}

void DirectRunner::ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                       const Word* q, const Word* k, int limbs, int offset_in, int offset_out) const {
    // Each limb owns N - 1 consecutive twiddles, so with N = 8 limb 2 starts at word 14. The index
    // is widened before multiplying, which keeps the table position out of int arithmetic.
    const std::size_t per_limb = static_cast<std::size_t>(coeff_count_) - 1;
    for (int i = 0; i < limbs; ++i) {
        cpu_ntt(in->row(i + offset_in), out->row(i + offset_out), twiddles + static_cast<std::size_t>(i) * per_limb,
                twice_q[i], q[i], k[i], coeff_count_, log_coeff_count_);
    }
}

// Uses the same table stride as ntt, but the inverse twiddles. The caller must account for the
// remaining factor N, for example within a later multiplier.
void DirectRunner::intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
                        const Word* q, const Word* k, int limbs, int offset_in, int offset_out) const {
    const std::size_t per_limb = static_cast<std::size_t>(coeff_count_) - 1;
    for (int i = 0; i < limbs; ++i) {
        cpu_intt(in->row(i + offset_in), out->row(i + offset_out),
                 inverse_twiddles + static_cast<std::size_t>(i) * per_limb, twice_q[i], q[i], k[i], coeff_count_,
                 log_coeff_count_);
    }
}

// The spacing is an integer quotient, so M must be nonzero and divide N. With N = 8 and M = 2 the
// spacing is 4, and the two input words land at positions 0 and 4.
void DirectRunner::decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_decompress_polynomial(in->row(i), out->row(i), fft_size_, coeff_count_ / fft_size_);
    }
}

// Reverses the spreading of decompress_polynomial; with N = 8 and M = 2 it keeps words 0 and 4 and
// drops the others.
void DirectRunner::compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        cpu_compress_polynomial(in->row(i), out->row(i), fft_size_, coeff_count_ / fft_size_);
    }
}

// Draws advance state held by the context, so the order of sampling calls on one context decides
// which values each polynomial gets.
void DirectRunner::uniform_distribution(RandomContext& context, PolyInterface* out, Word range, std::int32_t offset,
                                        int row_out) const {
    context.sample_uniform(out->row(row_out), range, offset);
}

void DirectRunner::discrete_gaussian(RandomContext& context, Polynomial* out) const {
    // Sampling comes before the old row is freed, so an exception thrown here leaves out with its
    // previous row.
    SampleRow values = context.sample_discrete_gaussian();
    // A reference to the pointer slot itself, so the assignment below changes the polynomial and
    // not a local copy.
    Word*& row = out->rows()[0];
    // Pointers to the old row taken earlier dangle from here on and must be fetched again.
    free_row(row);
    // Ownership passes to the polynomial; without the release, values would still own the row when
    // it goes out of scope.
    row = values.release();
}

}  // namespace tamrel::fhe
