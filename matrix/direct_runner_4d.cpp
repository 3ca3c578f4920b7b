/*
 * Runs the CPU kernels over polynomials stored as one row of 64-bit words per prime. A typical
 * method turns row numbers into pointers and passes them, with that row's constants, to a kernel
 * through each_row; the lambda writes only destination row i, so it must not depend on the result
 * of another row. The shape computed in the constructor supplies all strides and lane counts.
 * Conversions to and from floating point skip each_row, because they work on row 0 alone or need
 * several rows at once for each coefficient.
 */
#include "velmora/matrix/direct_runner_4d.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/exec/cpu/kernels/key_switch_kernels.hpp"
#include "velmora/exec/cpu/kernels/matrix_layout.hpp"
#include "velmora/exec/cpu/kernels/matrix_ntt.hpp"
#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/params/decode_parameters.hpp"

namespace tamrel::fhe {
namespace {

using Word = std::uint64_t;

// Gives a writable pointer even though the polynomial is passed as const, which is why
// destinations can be const references throughout.
Word* row(const PolyInterface& p, int i) { return p.row(i); }

}  // namespace

// With log_dimension 3 and log_depth_count 2 the dimension is 8, the height 4, the depth size 5
// and the Rader length 4. A full row then has 8 * 4 * 5 = 160 words and a short one 5 * 8 = 40.
// The last two initializers read earlier members, so the declaration order matters, and the
// products must fit in an int.
DirectRunner4D::DirectRunner4D(int log_dimension, int log_depth_count)
    : log_dimension_(log_dimension),
      dimension_(1 << log_dimension),
      log_height_(log_dimension - 1),
      height_(1 << (log_dimension - 1)),
      log_depth_count_(log_depth_count),
      depth_size_((1 << log_depth_count) + 1),
      rader_length_(1 << log_depth_count),
      coefficient_count_(dimension_ * height_ * depth_size_),
      short_coefficient_count_(depth_size_ * dimension_) {}

// Row offsets apply to the polynomials but not to the tables: with dst_first 2, the first step
// writes row 2 using factor[0], q[0] and k[0]. Callers must pass tables already advanced to the
// right prime. The same holds for every method here that takes a first row.
void DirectRunner4D::mont_enter(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k,
                                int count, int length, int src_first, int dst_first) const {
    each_row(count, dst, dst_first, [&](int i) {
        cpu_mont_enter(row(src, src_first + i), row(dst, dst_first + i), factor[i], q[i], k[i], length);
    });
}

void DirectRunner4D::make_signed(const Poly& src, const Poly& dst, const Word* q, const Word* half, int count,
                                 int length) const {
    each_row(count, dst, 0, [&](int i) { cpu_make_signed(row(src, i), row(dst, i), q[i], half[i], length); });
}

// Adds row 0 of b to each row of a. Only bound is passed, not q, so the step below q is left to a
// later reduction.
void DirectRunner4D::add_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count) const {
    each_row(count, out, 0, [&](int i) { cpu_mont_add(row(a, i), row(b, 0), row(out, i), bound[i], coefficient_count_); });
}

void DirectRunner4D::reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const {
    each_row(count, dst, 0, [&](int i) { cpu_reduce_2q_to_q(row(src, i), row(dst, i), q[i], length); });
}

// One fixed row of b is subtracted from each row of a. If out is the same polynomial as b, that
// row must lie outside the written range, or later rows would read a changed value.
void DirectRunner4D::sub_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count,
                               int a_first, int b_index, int out_first) const {
    each_row(count, out, out_first, [&](int i) {
        cpu_mont_subtract(row(a, a_first + i), row(b, b_index), row(out, out_first + i), bound[i], coefficient_count_);
    });
}

// The output starts at row 0 whatever the offsets of a and b, so a product of later rows is stored
// from the front of out.
void DirectRunner4D::mont_mult(const Poly& a, const Poly& b, const Poly& out, const Word* q, const Word* k,
                               int count, int length, int a_first, int b_first) const {
    each_row(count, out, 0, [&](int i) {
        cpu_mont_mult(row(a, a_first + i), row(b, b_first + i), row(out, i), q[i], k[i], length);
    });
}

// Row b is short, with one word for each depth and width position, and that word serves all
// height_ words of a at the position. In the shape with 160 full words, 40 words of b are enough.
void DirectRunner4D::mont_mult_tiled_by_height(const Poly& a, const Poly& b, const Poly& out, const Word* q,
                                               const Word* k, int count, int a_first, int b_first) const {
    each_row(count, out, 0, [&](int i) {
        cpu_mont_mult_tiled_by_height(row(a, a_first + i), row(b, b_first + i), row(out, i), q[i], k[i],
                                      short_coefficient_count_, height_);
    });
}

// Spreads a single source row over count primes, with one factor for each. When src and dst are
// the same polynomial, src_index must not fall inside the written rows, since every step reads it
// again.
void DirectRunner4D::mont_enter_tiled(const Poly& src, const Poly& dst, const Word* factor, const Word* q,
                                      const Word* k, int count, int src_index, int dst_first) const {
    each_row(count, dst, dst_first, [&](int i) {
        cpu_mont_enter(row(src, src_index), row(dst, dst_first + i), factor[i], q[i], k[i], coefficient_count_);
    });
}

void DirectRunner4D::mont_enter_tiled_add(const Poly& src, const Poly& acc, const Word* factor, const Word* bound,
                                          const Word* q, const Word* k, int count, int src_index, int dst_first,
                                          bool reduce) const {
    // The reduce flag selects a kernel that ends with the step from 2q to q. A sum built by
    // several calls can leave that step to its last term.
    each_row(count, acc, dst_first, [&](int i) {
        (reduce ? cpu_mont_enter_add_reduce_2q_to_q : cpu_mont_enter_add)(
            row(src, src_index), row(acc, dst_first + i), factor[i], bound[i], q[i], k[i], coefficient_count_);
    });
}

void DirectRunner4D::mont_sub_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound,
                                             const Word* q, int count, int length) const {
    each_row(count, out, 0, [&](int i) { cpu_mont_sub_reduce_2q_to_q(row(a, i), row(b, i), row(out, i), bound[i], q[i], length); });
}

// The accumulator is read as well as written, so its rows need a defined value, such as zeros from
// zero_fill, before the first term is added.
void DirectRunner4D::mont_mult_add(const Poly& a, const Poly& b, const Poly& acc, const Word* bound, const Word* q,
                                   const Word* k, int count, int length, int a_first, int b_first) const {
    each_row(count, acc, 0, [&](int i) {
        cpu_mont_mult_add(row(a, a_first + i), row(b, b_first + i), row(acc, i), bound[i], q[i], k[i], length);
    });
}

// Takes the difference a - b and multiplies it by factor in one pass. All three polynomials have
// their own first row, while the constants are read from index 0.
void DirectRunner4D::mont_sub_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor,
                                    const Word* bound, const Word* q, const Word* k, int count, int a_first,
                                    int b_first, int out_first, bool reduce) const {
    each_row(count, out, out_first, [&](int i) {
        (reduce ? cpu_mont_sub_enter_reduce_2q_to_q : cpu_mont_sub_enter)(row(a, a_first + i), row(b, b_first + i),
                                                                          row(out, out_first + i), factor[i],
                                                                          bound[i], q[i], k[i], coefficient_count_);
    });
}

// Like mont_sub_enter, but one row of b serves all rows of a. There is no reducing variant here,
// so the output gets no final step from 2q to q.
void DirectRunner4D::mont_sub_tiled_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor,
                                          const Word* bound, const Word* q, const Word* k, int count, int a_first,
                                          int b_index, int out_first) const {
    each_row(count, out, out_first, [&](int i) {
        cpu_mont_sub_enter(row(a, a_first + i), row(b, b_index), row(out, out_first + i), factor[i], bound[i], q[i],
                           k[i], coefficient_count_);
    });
}

void DirectRunner4D::mont_enter_exit(const Poly& src, const Poly& dst, const Word* factor, const Word* q,
                                     const Word* k, int count, int length, int src_first, int dst_first) const {
    each_row(count, dst, dst_first, [&](int i) {
        cpu_mont_enter_exit(row(src, src_first + i), row(dst, dst_first + i), factor[i], q[i], k[i], length);
    });
}

void DirectRunner4D::mont_add_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound,
                                             const Word* q, int count, int length, int a_first, int b_first,
                                             int out_first) const {
    each_row(count, out, out_first, [&](int i) {
        cpu_mont_add_reduce_2q_to_q(row(a, a_first + i), row(b, b_first + i), row(out, out_first + i), bound[i], q[i],
                                    length);
    });
}

// Row i of dst depends on row i of src alone, which allows src and dst to be the same polynomial;
// signed_permute calls it that way.
void DirectRunner4D::make_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count,
                                                  int length) const {
    each_row(count, dst, 0, [&](int i) { cpu_make_unsigned_reduce_2q_to_q(row(src, i), row(dst, i), q[i], length); });
}

// Turns one row of signed words into residues for each prime. A word holding -3 becomes 14 for q =
// 17 and 16 for q = 19, so a small signed value needs to be stored only once before it is spread.
void DirectRunner4D::tile_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count,
                                                  int src_index, int dst_first, int length) const {
    each_row(count, dst, dst_first, [&](int i) {
        cpu_make_unsigned_reduce_2q_to_q(row(src, src_index), row(dst, dst_first + i), q[i], length);
    });
}

void DirectRunner4D::negate_make_unsigned(const Poly& src, const Poly& dst, const Word* q, int count,
                                          int length) const {
    each_row(count, dst, 0, [&](int i) { cpu_negate_make_unsigned(row(src, i), row(dst, i), q[i], length); });
}

// Multiplies the same x by two key rows in a single pass, so x is read once for both accumulators.
// each_row is told about acc0 only; acc1 is written at the same index and must have at least as
// many rows.
void DirectRunner4D::mont_mult_add_pair(const Poly& x, const Poly& w0, const Poly& w1, const Poly& acc0,
                                        const Poly& acc1, const Word* bound, const Word* q, const Word* k, int count,
                                        bool short_key, bool accumulate) const {
    each_row(count, acc0, 0, [&](int i) {
        cpu_mont_mult_add_pair(row(x, i), row(w0, i), row(w1, i), row(acc0, i), row(acc1, i), bound[i], q[i], k[i],
                               coefficient_count_, short_key ? height_ : 1, accumulate);
    });
}

void DirectRunner4D::mont_mat_mul(const Poly& x, const Poly& y, const Poly& out, const Word* q, const Word* bound,
                                  const Word* k, int count) const {
    // Half the dimension equals the height, so each block is square. With dimension 8 and height
    // 4, w is 4, a block holds 16 words, and 2 * 5 blocks cover the 160 words of a row. Widening
    // before the multiplication keeps the stride in 64 bits.
    const int w = dimension_ / 2;
    const std::int64_t half = static_cast<std::int64_t>(w) * height_;
    each_row(count, out, 0, [&](int i) {
        // Every half slice of x times the transpose of the same half slice of y: 2·depth_size blocks.
        cpu_mont_mat_mul(row(x, i), row(y, i), row(out, i), q[i], bound[i], k[i], w, height_, depth_size_, half);
    });
}

// Transforms each depth slice along the width. The inverse flag only picks the kernel, and the
// tables are passed on as given, so the caller must supply those of the matching direction.
void DirectRunner4D::width_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* bound,
                               const Word* q, const Word* k, int count, bool short_rows, bool inverse, int src_first,
                               int dst_first) const {
    // The lane is the number of adjacent words that share a width position and go through the same
    // butterfly: the whole height in a full row, one word in a short row.
    const int lane = short_rows ? 1 : height_;
    const std::size_t slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(lane);
    // A radix-2 transform of length n uses 1 + 2 + ... + n/2 = n - 1 twiddles. For dimension 8
    // that is 7 per prime, so row i reads its table from word 7 * i.
    const std::size_t block = static_cast<std::size_t>(dimension_ - 1);
    each_row(count, dst, dst_first, [&](int i) {
        const Word* s = row(src, src_first + i);
        Word* d = row(dst, dst_first + i);
        // All depth slices of a row share one twiddle block, because the table depends on the
        // prime and not on z.
        for (int z = 0; z < depth_size_; ++z) {
            (inverse ? cpu_width_intt : cpu_width_ntt)(s + z * slice, d + z * slice, twiddles + i * block, bound[i],
                                                       q[i], k[i], dimension_, log_dimension_, lane);
        }
    });
}

// A single butterfly stage between the two halves of each depth slice, run through the same
// kernels with length 2 and log 1. Such a transform has one twiddle, so the table holds one word
// per prime.
void DirectRunner4D::width_length2(const Poly& src, const Poly& dst, const Word* twiddle, const Word* bound,
                                   const Word* q, const Word* k, int count, bool inverse) const {
    const std::size_t slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(height_);
    // Each half of the slice is treated as one long lane. With dimension 8 and height 4 that gives
    // 16 lanes, and 2 * 16 is the 32 words of the slice.
    const int lanes = dimension_ * height_ / 2;
    each_row(count, dst, 0, [&](int i) {
        const Word* s = row(src, i);
        Word* d = row(dst, i);
        for (int z = 0; z < depth_size_; ++z) {
            (inverse ? cpu_width_intt : cpu_width_ntt)(s + z * slice, d + z * slice, twiddle + i, bound[i], q[i],
                                                       k[i], 2, 1, lanes);
        }
    });
}

// Each prime has height - 1 twiddles but a full height of words in both twist tables, hence the
// two different strides. The last kernel argument is the number of width positions in a slice.
void DirectRunner4D::height_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* first_twist,
                                const Word* second_twist, const Word* bound, const Word* q, const Word* k, int count,
                                bool inverse) const {
    const std::size_t slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(height_);
    const auto h = static_cast<std::size_t>(height_);
    each_row(count, dst, 0, [&](int i) {
        const Word* s = row(src, i);
        Word* d = row(dst, i);
        for (int z = 0; z < depth_size_; ++z) {
            (inverse ? cpu_height_intt : cpu_height_ntt)(s + z * slice, d + z * slice, twiddles + i * (h - 1),
                                                         first_twist + i * h, second_twist + i * h, bound[i], q[i],
                                                         k[i], height_, log_height_, dimension_);
        }
    });
}

// Rader's method turns a transform of prime length into a cyclic convolution one shorter. A depth
// size of 5 needs a convolution of length 4, a power of two that radix-2 stages can handle. The
// convolution goes forward and back, so both twiddle tables are needed whichever direction is
// asked for.
void DirectRunner4D::depth_ntt(const Poly& src, const Poly& dst, const Word* forward_twiddles,
                               const Word* inverse_twiddles, const Word* rader_scale, const Word* kernel,
                               const std::int32_t* gather, const std::int32_t* scatter, const Word* bound,
                               const Word* q, const Word* k, int count, bool short_rows, bool inverse) const {
    // The transform runs across the slices themselves, so there is no loop over z as in width_ntt;
    // every word of a slice is a separate lane.
    const int lanes = short_rows ? dimension_ : dimension_ * height_;
    const auto l = static_cast<std::size_t>(rader_length_);
    each_row(count, dst, 0, [&](int i) {
        (inverse ? cpu_depth_intt : cpu_depth_ntt)(row(src, i), row(dst, i), forward_twiddles + i * (l - 1),
                                                   inverse_twiddles + i * (l - 1), rader_scale[i], kernel + i * l,
                                                   gather, scatter, bound[i], q[i], k[i], rader_length_, depth_size_,
                                                   log_depth_count_, lanes);
    });
}

void DirectRunner4D::zero_fill(const Poly& poly, int count, int length, int first) const {
    // The length counts words, and memset wants bytes, hence the factor 8.
    each_row(count, poly, first, [&](int i) { std::memset(row(poly, first + i), 0, static_cast<std::size_t>(length) * 8); });
}

void DirectRunner4D::copy(const Poly& src, const Poly& dst, int count, int src_first, int dst_first,
                          int length) const {
    // A negative length stands for a full row, and zero copies nothing. Short rows need an
    // explicit length, otherwise the copy would run past their end.
    const auto n = static_cast<std::size_t>(length < 0 ? coefficient_count_ : length);
    each_row(count, dst, dst_first, [&](int i) { std::copy_n(row(src, src_first + i), n, row(dst, dst_first + i)); });
}

// Expands short rows to full ones by repeating each word along the height, so the result can be
// used where a full operand is expected.
void DirectRunner4D::copy_tiled_by_height(const Poly& src, const Poly& dst, int count, int src_first,
                                          int dst_first) const {
    each_row(count, dst, dst_first, [&](int i) {
        cpu_copy_tiled_by_height(row(src, src_first + i), row(dst, dst_first + i), short_coefficient_count_, height_);
    });
}

void DirectRunner4D::transpose_matrix(const Poly& src, const Poly& dst, int count) const {
    each_row(count, dst, 0, [&](int i) { cpu_transpose_matrix(row(src, i), row(dst, i), dimension_, height_, depth_size_); });
}

// The index and factor tables describe positions along the width, so the same pair serves every
// prime and every depth slice. Negated words stay signed until make_unsigned_reduce_2q_to_q is run
// on the result.
void DirectRunner4D::width_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                             const std::int32_t* factor, int count, bool short_rows) const {
    const int lane = short_rows ? 1 : height_;
    const std::size_t slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(lane);
    each_row(count, dst, 0, [&](int i) { for (int z = 0; z < depth_size_; ++z) {
            cpu_width_rotate_polynomial(row(src, i) + z * slice, row(dst, i) + z * slice, index, factor, dimension_,
                                        lane);
        } });
}

// Has no short_rows option, since a short row has a single word along the height and nothing to
// move on that axis.
void DirectRunner4D::height_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                              const std::int32_t* factor, int count) const {
    const std::size_t slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(height_);
    each_row(count, dst, 0, [&](int i) { for (int z = 0; z < depth_size_; ++z) {
            cpu_height_rotate_polynomial(row(src, i) + z * slice, row(dst, i) + z * slice, index, factor, dimension_,
                                         height_);
        } });
}

// Moves whole depth slices of slice words. Without a factor table the values are unchanged, so no
// lifting to unsigned has to follow.
void DirectRunner4D::depth_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index, int count,
                                             bool short_rows) const {
    const int slice = short_rows ? dimension_ : dimension_ * height_;
    each_row(count, dst, 0, [&](int i) { cpu_depth_rotate_polynomial(row(src, i), row(dst, i), index, depth_size_, slice); });
}

// Writes signed integers into row 0 only, in two's complement: -2.5 becomes -3, stored as 2^64 -
// 3. Values must fit in a signed 64-bit integer, because llround gives no defined result beyond
// that; max_absolute can be used to check first.
void DirectRunner4D::round(const double* values, const Poly& poly) const {
    Word* out = row(poly, 0);
    // Halves away from zero, the rule of every conversion of the library.
    for (int i = 0; i < coefficient_count_; ++i) out[i] = static_cast<Word>(std::llround(values[i]));
}

void DirectRunner4D::cast_int64_to_double(const Poly& poly, double* values) const {
    const Word* in = row(poly, 0);
    // The cast through int64_t brings back the sign: the word 2^64 - 3 becomes -3.0 instead of a
    // huge positive number. Magnitudes above 2^53 may be rounded to the nearest double.
    for (int i = 0; i < coefficient_count_; ++i) values[i] = static_cast<double>(static_cast<std::int64_t>(in[i]));
}

double DirectRunner4D::max_absolute(const double* values) const {
    double m = 0;
    // A NaN does not replace m, because std::max compares m < NaN and finds it false. The result
    // is then the maximum of the other values.
    for (int i = 0; i < coefficient_count_; ++i) m = std::max(m, std::fabs(values[i]));
    return m;
}

// Reduces each value modulo all count primes, so the kernel gets every row pointer at once rather
// than one row at a time. q[0] belongs to first_row, not to row 0.
void DirectRunner4D::double_to_rns(const double* values, const Poly& poly, const Word* q, int count,
                                   int first_row) const {
    std::vector<Word*> rows;
    for (int i = 0; i < count; ++i) rows.push_back(row(poly, first_row + i));
    cpu_double_to_rns(values, rows.data(), q, count, 0, coefficient_count_);
}

// Rebuilds each coefficient from its residues in the first count rows by the Chinese remainder
// theorem, which needs all of them together. The constants must have been computed for exactly
// these primes in this order, as the modulus product and the factors depend on the whole set.
void DirectRunner4D::rns_to_double(const Poly& poly, double* values, const Word* q,
                                   const DecodeParameters2D& constants, int count) const {
    std::vector<Word*> rows;
    for (int i = 0; i < count; ++i) rows.push_back(row(poly, i));
    cpu_rns_to_double(rows.data(), values, q, constants.modulus_product(), constants.half_product(),
                      constants.crt_factors().data(), constants.montgomery_correction(), count, 0,
                      coefficient_count_);
}

}  // namespace tamrel::fhe
