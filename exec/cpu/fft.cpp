/*
 * Computes radix-2 complex transforms by passes of butterflies that double their span each time.
 * The passes need a power-of-two length and bit-reversed input: cpu_fft leaves that reordering to
 * its caller, while cpu_ifft and the sincos form do it first. The direction depends only on the
 * sign of the roots supplied. The split and unit forms do butterflies of a single pass, so a
 * transform can be cut into pieces.
 */
#include "exec/cpu/fft.hpp"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tamrel::fhe {
namespace {

using Complex = std::complex<double>;

void copy_if_distinct(const Complex* src, Complex* dst, int n) {
    if (src != dst) {
        for (int i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// Butterfly (x, y) -> (x + w*y, x - w*y).
inline void butterfly(const Complex* in, Complex* out, int i, int half, Complex w) {
    // Both inputs are read before either output is written, so in and out may be the same array.
    const Complex x = in[i];
    const Complex t = w * in[i + half];
    out[i] = x + t;
    out[i + half] = x - t;
}

// Every decimation-in-time pass over data, pass of span a reading root j * (n / a).
void dit_passes(Complex* data, const Complex* roots, int n) {
    for (int span = 2; span <= n; span <<= 1) {
        // For n = 8 the spans 2, 4, 8 have strides 4, 2, 1, and no root index goes above 3.
        const int half = span >> 1;
        const int stride = n / span;
        for (int group = 0; group < n; group += span) {
            Complex* g = data + group;
            for (int j = 0; j < half; ++j) butterfly(g, g, j, half, roots[static_cast<std::size_t>(j) * stride]);
        }
    }
}

}  // namespace

void cpu_bit_reversal_permute(const Complex* src, Complex* dst, int n) {
    copy_if_distinct(src, dst, n);
    if (n < 2) return;
    // j runs through the bit reversals of i by a reversed increment.
    for (int i = 1, j = 0; i < n; ++i) {
        // For n = 8, j runs 4, 2, 6, 1 as i runs 1 to 4.
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // Each pair is met twice; swapping only when i < j keeps the second meeting from undoing
        // the first.
        if (i < j) std::swap(dst[i], dst[j]);
    }
}

void cpu_fft(const Complex* src, Complex* dst, const Complex* table, int n) {
    copy_if_distinct(src, dst, n);
    dit_passes(dst, table, n);
}

void cpu_split_fft(const Complex* in, Complex* out, const Complex* twiddle, int half, int stride, int first,
                   int last) {
    // Only the difference of the bounds is used, so the pointers must already stand at butterfly
    // first.
    const int count = last - first;
    for (int i = 0; i < count; ++i) butterfly(in, out, i, half, twiddle[static_cast<std::size_t>(i) * stride]);
}

// The number of groups is also the root stride, n / span: half 2 with 4 groups means n = 16 and
// roots 0 and 4.
void cpu_unit_fft(const Complex* in, Complex* out, const Complex* table, int half, int groups) {
    const std::size_t span = static_cast<std::size_t>(half) * 2;
    for (int g = 0; g < groups; ++g) {
        const Complex* gin = in + g * span;
        Complex* gout = out + g * span;
        for (int j = 0; j < half; ++j) butterfly(gin, gout, j, half, table[static_cast<std::size_t>(j) * groups]);
    }
}

void cpu_normalize(const Complex* src, Complex* dst, int n) {
    const double divisor = static_cast<double>(n);
    for (int i = 0; i < n; ++i) dst[i] = src[i] / divisor;
}

void cpu_ifft(const Complex* src, Complex* dst, const Complex* table, int n) {
    cpu_bit_reversal_permute(src, dst, n);
    cpu_fft(dst, dst, table, n);
    cpu_normalize(dst, dst, n);
}

void cpu_fft_sincos(const Complex* src, Complex* dst, int n) {
    copy_if_distinct(src, dst, n);
    fft_in_place_sincos(dst, n);
}

void fft_in_place_sincos(Complex* data, int n) {
    if (n <= 1) return;
    cpu_bit_reversal_permute(data, data, n);
    // Kept per thread rather than on the stack: a long transform needs megabytes of roots. Only the first
    // n/2 entries are ever read.
    thread_local std::vector<Complex> roots;
    const int used = n / 2;
    // The vector only grows, but its entries depend on n and are refilled on each call.
    if (roots.size() < static_cast<std::size_t>(used)) roots.resize(static_cast<std::size_t>(used));
    constexpr double pi = 3.141592653589793;
    for (int k = 0; k < used; ++k) {
        // The angle is +2πk/n, so for n = 8 root 1 lies at π/4.
        const double theta = (static_cast<double>(2 * static_cast<long long>(k)) * pi) / static_cast<double>(n);
        double s, c;
        ::sincos(theta, &s, &c);
        roots[static_cast<std::size_t>(k)] = Complex(c, s);
    }
    dit_passes(data, roots.data(), n);
}

}  // namespace tamrel::fhe
