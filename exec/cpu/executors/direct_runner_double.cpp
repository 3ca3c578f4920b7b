/*
 * Runs the row operations and the double-domain steps around the FFT at once, on the calling
 * thread. Each method takes raw row pointers from the polynomial interfaces and hands them to a
 * free kernel or a standard memory call, once per limb for residue rows and over the whole array
 * for double data. Complex data lives in double arrays as pairs of doubles, viewed through
 * as_complex or a cast. The transforms expect input already in bit-reversed order, so a
 * pre-permute and a bit reversal come before them and any normalisation is a separate call.
 */
#include "velmora/exec/cpu/executors/direct_runner.hpp"

#include <cmath>
#include <cstring>

#include "velmora/exec/cpu/executors/diagonal_extraction.hpp"
#include "velmora/exec/cpu/jobs/task.hpp"
#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/exec/cpu/kernels/fft.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {

using Word = DirectRunner::Word;
using Complex = DirectRunner::Complex;

// The same index and sign tables serve every limb. The fhe:: qualifier is needed because the
// member's own name hides the free kernel of that name.
void DirectRunner::rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                     const std::int32_t* sign, int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        fhe::rotate_polynomial(in->row(i), out->row(i), index, sign, static_cast<std::size_t>(coeff_count_));
    }
}

void DirectRunner::permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                      int limbs) const {
    for (int i = 0; i < limbs; ++i) {
        fhe::permute_polynomial(in->row(i), out->row(i), index, static_cast<std::size_t>(coeff_count_));
    }
}

// memmove lets a row be copied onto itself. Rows go in ascending order, so shifting rows inside
// one polynomial works only toward lower indexes: with offset_in 0 and offset_out 1, the second
// copy would read row 1 after the first had overwritten it.
void DirectRunner::copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out) const {
    for (int i = 0; i < limbs; ++i) {
        std::memmove(out->row(i + offset_out), in->row(i + offset_in),
                     static_cast<std::size_t>(coeff_count_) * sizeof(Word));
    }
}

void DirectRunner::zero_fill(PolyInterface* out, int limbs, int n, int first_row) const {
    // A negative n has to stop here, since the cast to size_t below would turn it into a huge
    // length.
    if (n <= 0) return;
    for (int i = 0; i < limbs; ++i) std::memset(out->row(first_row + i), 0, static_cast<std::size_t>(n) * sizeof(Word));
}

// The source is packed with no gap, limb i starting at word i * N. It must not overlap the output,
// as memcpy is used.
void DirectRunner::copy_to_polynomial(const Word* source, PolyInterface* out, int limbs) const {
    const std::size_t n = static_cast<std::size_t>(coeff_count_);
    for (int i = 0; i < limbs; ++i) {
        std::memcpy(out->row(i), source + static_cast<std::size_t>(i) * n, n * sizeof(Word));
    }
}

// Values of limb i start at i * M from row 0 of the input, so the double rows must lie back to
// back. Only the first M words of each output row are written.
void DirectRunner::round(DoublePolyInterface* in, PolyInterface* out, int limbs) const {
    const double* values = in->row(0);
    const std::size_t m = static_cast<std::size_t>(fft_size_);
    for (int i = 0; i < limbs; ++i) {
        const double* source = values + static_cast<std::size_t>(i) * m;
        Word* row = out->row(i);
        // llround takes halves away from zero, and a negative result is stored in two's
        // complement: -2.5 becomes -3, held as 2^64 - 3. Values have to fit a signed 64-bit
        // integer.
        for (std::size_t j = 0; j < m; ++j) row[j] = static_cast<Word>(std::llround(source[j]));
    }
}

void DirectRunner::cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs) const {
    double* values = out->row(0);
    const std::size_t m = static_cast<std::size_t>(fft_size_);
    for (int i = 0; i < limbs; ++i) {
        const Word* row = in->row(i);
        double* target = values + static_cast<std::size_t>(i) * m;
        // Going through the signed type first keeps negative values: the word 2^64 - 3 becomes
        // -3.0, not about 1.8e19.
        for (std::size_t j = 0; j < m; ++j) target[j] = static_cast<double>(static_cast<std::int64_t>(row[j]));
    }
}

// Sizes come from the output's length, not from fft_size_, so one runner can serve shorter
// outputs: a length of 16 passes 16 and the range 0 to 4.
void DirectRunner::pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) const {
    const int size = out->coeff_count();
    fhe::pre_permute(in->row(0), as_complex(out->row(0)), index, size_of(size), 0, size_of(size / 4));
}

void DirectRunner::pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out,
                                       const Word* index) const {
    const int size = out->coeff_count();
    fhe::pre_permute_complex(in->row(0), as_complex(out->row(0)), index, size_of(size), 0, size_of(size / 4));
}

// The second step works in place on the output and leaves it in the order that fft needs, as that
// transform does no reordering itself.
void DirectRunner::pre_permute_reversed(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index) const {
    pre_permute(in, out, index);
    bit_reversal_permute(as_complex(out->row(0)), as_complex(out->row(0)));
}

void DirectRunner::pre_permute_complex_reversed(ComplexPolyInterface* in, DoublePolyInterface* out,
                                                const Word* index) const {
    pre_permute_complex(in, out, index);
    bit_reversal_permute(as_complex(out->row(0)), as_complex(out->row(0)));
}

void DirectRunner::bit_reversal_permute(Complex* in, Complex* out) const {
    cpu_bit_reversal_permute(in, out, fft_size_);
}

void DirectRunner::fft(Complex* in, Complex* out, const Complex* roots) const { cpu_fft(in, out, roots, fft_size_); }

void DirectRunner::normalize(double* in, double* out) const {
    cpu_normalize(as_complex(in), as_complex(out), fft_size_);
}

void DirectRunner::apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle) const {
    apply_twister_with(twister_, as_complex(in->row(0)), out->row(0), size_of(fft_size_), 0, angle);
}

void DirectRunner::apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle) const {
    apply_skewer(in, out, fft_size_, angle);
}

void DirectRunner::permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor) const {
    fhe::permute_after_ifft_to_double(as_complex(in), out, index, size_of(fft_size_ / 2), 0, size_of(fft_size_),
                                      factor);
}

void DirectRunner::permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index,
                                                        double factor) const {
    fhe::permute_after_ifft_to_complex_double(as_complex(in), out, index, size_of(fft_size_ / 2), 0,
                                              size_of(fft_size_), factor);
}

// Each complex result fills two doubles, so the output row needs room for 2 * count of them: a
// count of 8 writes 16 doubles.
void DirectRunner::apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, int count, double angle) const {
    fhe::apply_skewer(in->row(0), reinterpret_cast<Complex*>(out->row(0)), static_cast<std::size_t>(count), 0, angle);
}

void DirectRunner::fft(Complex* in, Complex* out, const Complex* roots, int length) const {
    cpu_fft(in, out, roots, length);
}

// The direction lies in the roots alone; the passes are those of the forward transform. Neither
// the bit reversal nor the division by the length happens here, and normalize divides by
// fft_size_, which fits only a transform of that length.
void DirectRunner::ifft(Complex* in, Complex* out, const Complex* inverse_roots, int length) const {
    cpu_fft(in, out, inverse_roots, length);
}

void DirectRunner::max_absolute(DoublePolyInterface* in, double* out) const {
    *out = cpu_max_absolute(in->row(0), fft_size_);
}

void DirectRunner::extract_double_diagonals(const double* matrix, double* out, int giant, int baby) const {
    detail::extract_diagonals(matrix, out, giant, baby);
}

void DirectRunner::extract_complex_double_diagonals(const Complex* matrix, Complex* out, int giant, int baby) const {
    detail::extract_diagonals(matrix, out, giant, baby);
}

}  // namespace tamrel::fhe
