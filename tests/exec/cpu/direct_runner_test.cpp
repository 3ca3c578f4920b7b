#include "exec/cpu/direct_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "exec/cpu/fft.hpp"

namespace tamrel::fhe {
namespace {

using Word = std::uint64_t;
using Complex = std::complex<double>;

// A runner with N = 16 and M = 8 (four slots).
class DirectRunnerTest : public ::testing::Test {
protected:
    static constexpr int n = 16, m = 8;
    DirectRunner runner{n, 4, m, 3};

    static std::unique_ptr<Polynomial> polynomial(int rows, Word first) {
        auto p = std::make_unique<Polynomial>(0, static_cast<std::uint8_t>(rows), DataFlag::none, n);
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < n; ++j) p->row(r)[j] = first + static_cast<Word>(100 * r + j);
        }
        return p;
    }
    static std::vector<Word> row(const Polynomial& p, int r) { return {p.row(r), p.row(r) + n}; }
};

TEST_F(DirectRunnerTest, CopiesAndFillsRowsAtTheirOffsets) {
    auto in = polynomial(3, 0), out = polynomial(3, 5000);
    runner.copy(in.get(), out.get(), 2, 1, 0);
    EXPECT_EQ(row(*out, 0), row(*in, 1));
    EXPECT_EQ(row(*out, 1), row(*in, 2));
    EXPECT_EQ(out->row(2)[0], 5200u);

    runner.zero_fill(out.get(), 2, 3, 1);
    EXPECT_EQ(out->row(1)[2], 0u);
    EXPECT_EQ(out->row(2)[2], 0u);
    EXPECT_NE(out->row(1)[3], 0u);
    EXPECT_NE(out->row(0)[0] + 1, 0u);

    // No limbs, no call.
    const auto before = row(*out, 0);
    runner.copy(in.get(), out.get(), 0, 0, 0);
    runner.zero_fill(out.get(), 0, n, 0);
    EXPECT_EQ(row(*out, 0), before);

    std::vector<Word> source(2 * n);
    for (int i = 0; i < 2 * n; ++i) source[static_cast<std::size_t>(i)] = static_cast<Word>(7 * i);
    runner.copy_to_polynomial(source.data(), out.get(), 2);
    EXPECT_EQ(row(*out, 1), std::vector<Word>(source.begin() + n, source.end()));
}

TEST_F(DirectRunnerTest, RotatesAndPermutesEveryLimbWithSharedTables) {
    auto in = polynomial(2, 1), out = polynomial(2, 0);
    std::vector<std::int32_t> index(n), sign(n);
    for (int j = 0; j < n; ++j) {
        index[static_cast<std::size_t>(j)] = (3 * j) % n;
        sign[static_cast<std::size_t>(j)] = j % 2 ? -1 : 1;
    }
    runner.rotate_polynomial(in.get(), out.get(), index.data(), sign.data(), 2);
    for (int r = 0; r < 2; ++r) {
        for (int j = 0; j < n; ++j) {
            const Word v = in->row(r)[j];
            EXPECT_EQ(out->row(r)[(3 * j) % n], j % 2 ? Word{0} - v : v);
        }
    }
    runner.permute_polynomial(in.get(), out.get(), index.data(), 2);
    for (int j = 0; j < n; ++j) EXPECT_EQ(out->row(1)[j], in->row(1)[(3 * j) % n]);
}

TEST_F(DirectRunnerTest, RoundsAndCastsRowsOfTheDoubleDomain) {
    DoublePolynomial values(2 * m);
    const double sample[] = {2.5, -2.5, 0.49, -7.7, 1e15, -3.0, 0.0, 12.5};
    for (int i = 0; i < 2 * m; ++i) values.row(0)[i] = sample[i % m] * (i < m ? 1 : -1);
    auto out = polynomial(2, 0);
    runner.round(&values, out.get(), 2);
    for (int i = 0; i < 2 * m; ++i) {
        EXPECT_EQ(static_cast<std::int64_t>(out->row(i / m)[i % m]), std::llround(values.row(0)[i])) << i;
    }
    EXPECT_EQ(static_cast<std::int64_t>(out->row(0)[1]), -3);

    DoublePolynomial back(2 * m);
    runner.cast_int64_to_double(out.get(), &back, 2);
    EXPECT_EQ(back.row(0)[m + 3], 8.0);
    EXPECT_EQ(back.row(0)[4], 1e15);
}

TEST_F(DirectRunnerTest, MaxAbsoluteLooksAtTheFirstMValues) {
    DoublePolynomial values(2 * m);
    std::memset(values.row(0), 0, 2 * m * sizeof(double));
    values.row(0)[0] = -3;
    values.row(0)[1] = 2;
    values.row(0)[2] = 3;
    values.row(0)[m] = 100;  // beyond M: not looked at
    double largest = -1;
    runner.max_absolute(&values, &largest);
    EXPECT_EQ(largest, 3.0);
    values.row(0)[5] = std::numeric_limits<double>::quiet_NaN();
    runner.max_absolute(&values, &largest);
    EXPECT_TRUE(std::isnan(largest));
}

TEST_F(DirectRunnerTest, FftRunsTheWholeTransform) {
    std::vector<Complex> roots(m), in(m), expected(m), out(m);
    for (int j = 0; j < m; ++j) {
        roots[static_cast<std::size_t>(j)] = std::polar(1.0, -6.283185307179586 * j / m);
        in[static_cast<std::size_t>(j)] = Complex(j, 1.0 / (j + 1));
    }
    cpu_fft(in.data(), expected.data(), roots.data(), m);
    runner.fft(in.data(), out.data(), roots.data(), m);
    EXPECT_EQ(out, expected);
    runner.ifft(in.data(), out.data(), roots.data(), m);
    EXPECT_EQ(out, expected);
}

// Output vector j*b + t holds, at k, the element at row (k + d_j) mod D and column (k - t) mod D, with
// d_j = (j - floor(g/2)) * b.
TEST_F(DirectRunnerTest, DiagonalsAreStoredRotatedByTheirBlock) {
    const int g = 2, b = 2, d = 4;
    std::vector<double> matrix(d * d);
    std::vector<Complex> complex_matrix(d * d);
    for (int i = 0; i < d * d; ++i) {
        matrix[static_cast<std::size_t>(i)] = i;
        complex_matrix[static_cast<std::size_t>(i)] = Complex(i, -i);
    }
    std::vector<double> out(d * d);
    std::vector<Complex> complex_out(d * d);
    runner.extract_double_diagonals(matrix.data(), out.data(), g, b);
    runner.extract_complex_double_diagonals(complex_matrix.data(), complex_out.data(), g, b);
    // Block 0 starts at d_0 = -2: vector 1 (t = 1) at k = 0 reads row 2, column 3.
    const double expected[4][4] = {{8, 13, 2, 7}, {11, 12, 1, 6}, {0, 5, 10, 15}, {3, 4, 9, 14}};
    for (int v = 0; v < 4; ++v) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(out[static_cast<std::size_t>(4 * v + k)], expected[v][k]) << v << "," << k;
            EXPECT_EQ(complex_out[static_cast<std::size_t>(4 * v + k)], Complex(expected[v][k], -expected[v][k]));
        }
    }
}

}  // namespace
}  // namespace tamrel::fhe
