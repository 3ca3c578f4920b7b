#include "velmora/params/slot_kernels.hpp"

#include <gtest/gtest.h>

#include "velmora/params/montgomery_ops.hpp"

#include <cmath>
#include <complex>
#include <vector>

namespace tamrel::fhe {
namespace {

using Complex = std::complex<double>;

TEST(PolynomialKernels, RotateNegatesWordsAndPermuteGathers) {
    const std::vector<std::uint64_t> src = {5, 6, 7, 8};
    const std::vector<std::int32_t> index = {0, 3, 2, 1};
    const std::vector<std::int32_t> sign = {1, -1, 1, -1};
    std::vector<std::uint64_t> dst(4);
    rotate_polynomial(src.data(), dst.data(), index.data(), sign.data(), 4);
    EXPECT_EQ(dst, (std::vector<std::uint64_t>{5, 0 - std::uint64_t{8}, 7, 0 - std::uint64_t{6}}));
    permute_polynomial(src.data(), dst.data(), index.data(), 4);
    EXPECT_EQ(dst, (std::vector<std::uint64_t>{5, 8, 7, 6}));
}

// The one-sweep form gives the words of the scatter followed by the reduction to [0, q), on the words it meets
// (reduced and lazy ones, zero, and q itself).
TEST(PolynomialKernels, RotateIntoReducedWordsEqualsRotateThenReduce) {
    const std::uint64_t q = 0xffffe80001ULL;
    const std::vector<std::uint64_t> src = {0, 1, q - 1, q, q + 1, 2 * q - 1, 12345, q / 2};
    const std::vector<std::int32_t> index = {3, 0, 7, 1, 6, 2, 5, 4};
    for (const std::int32_t s : {1, -1}) {
        const std::vector<std::int32_t> sign = {s, -s, s, -s, -s, s, s, -s};
        std::vector<std::uint64_t> expected(src.size());
        rotate_polynomial(src.data(), expected.data(), index.data(), sign.data(), src.size());
        for (std::uint64_t& v : expected) v = make_unsigned_reduce(v, q);
        std::vector<std::uint64_t> dst(src.size());
        rotate_polynomial_unsigned(src.data(), dst.data(), index.data(), sign.data(), q, src.size());
        EXPECT_EQ(dst, expected);
    }
}

TEST(EncodingKernels, PrePermuteFillsConjugateSymmetricInput) {
    const std::vector<double> src = {1.5, -2.0};
    const std::vector<std::uint64_t> index = {0, 1};
    std::vector<Complex> dst(4, Complex(9, 9));
    pre_permute(src.data(), dst.data(), index.data(), 8, 0, 2);  // M = 4 entries
    EXPECT_EQ(dst, (std::vector<Complex>{{1.5, 0}, {-2.0, 0}, {-2.0, 0}, {1.5, 0}}));

    const std::vector<Complex> csrc = {{1, 2}, {3, -4}};
    pre_permute_complex(csrc.data(), dst.data(), index.data(), 8, 1, 2);  // only i = 1
    EXPECT_EQ(dst[1], Complex(3, -4));
    EXPECT_EQ(dst[2], Complex(3, 4));
    EXPECT_EQ(dst[0], Complex(1.5, 0));
}

TEST(EncodingKernels, TwisterAndSkewerUseTheExactAnglePerElement) {
    constexpr std::size_t n = 64;
    const double theta = -6.283185307179586 / 256;
    std::vector<Complex> src(n);
    std::vector<double> real(n);
    for (std::size_t i = 0; i < n; ++i) {
        src[i] = {std::sin(static_cast<double>(i)) * 3, std::cos(static_cast<double>(i) * 0.7)};
        real[i] = static_cast<double>(i) - 10.25;
    }
    std::vector<double> twisted(n), twisted_split(n);
    std::vector<Complex> skewed(n), skewed_split(n);
    apply_twister(src.data(), twisted.data(), n, 0, theta);
    apply_skewer(real.data(), skewed.data(), n, 0, theta);
    // Slices give the same words as one pass.
    for (std::size_t start = 0; start < n; start += 24) {
        const std::size_t count = std::min<std::size_t>(24, n - start);
        apply_twister(src.data(), twisted_split.data(), count, start, theta);
        apply_skewer(real.data(), skewed_split.data(), count, start, theta);
    }
    EXPECT_EQ(twisted, twisted_split);
    EXPECT_EQ(skewed, skewed_split);
    // Factors computed once give the words of the per-call angles.
    const std::vector<Complex> factors = twister_factors(n, theta);
    std::vector<double> twisted_table(n);
    apply_twister_factors(src.data(), twisted_table.data(), factors.data(), n, 0);
    EXPECT_EQ(twisted, twisted_table);
    for (std::size_t i = 0; i < n; ++i) {
        const Complex w = std::polar(1.0, 2.0 * static_cast<double>(i) * theta);
        EXPECT_NEAR(twisted[i], (src[i] * w).real(), 1e-14);
        EXPECT_NEAR(skewed[i].real(), (real[i] * w).real(), 1e-13);
        EXPECT_NEAR(skewed[i].imag(), (real[i] * w).imag(), 1e-13);
    }
    EXPECT_EQ(twisted[0], src[0].real());
}

TEST(EncodingKernels, PermuteAfterInverseFftSkipsOutOfRangeIndices) {
    const std::vector<Complex> src = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    const std::vector<std::uint64_t> index = {2, 0, 7, 1};
    std::vector<double> real(3, -1);
    permute_after_ifft_to_double(src.data(), real.data(), index.data(), 3, 0, 4, 0.5);
    EXPECT_EQ(real, (std::vector<double>{1.0, 2.0, 0.5}));
    std::vector<Complex> cplx(3, Complex(-1, -1));
    permute_after_ifft_to_complex_double(src.data(), cplx.data(), index.data(), 3, 1, 4, 2.0);
    EXPECT_EQ(cplx, (std::vector<Complex>{{4, 40}, {8, 80}, {-1, -1}}));
}

}  // namespace
}  // namespace tamrel::fhe
