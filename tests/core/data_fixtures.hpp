#pragma once

// Small objects with seeded coefficients, and comparisons, shared by the data-object and format tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velmora/core/data.hpp"
#include "velmora/core/data_format.hpp"
#include "velmora/core/image_io.hpp"
#include "velmora/core/permutation_parameters.hpp"
#include "velmora/core/unit_text.hpp"

namespace tamrel::fhe::testing_data {

using Bytes = std::vector<unsigned char>;

/// The whole of a file, as written.
inline Bytes file_bytes(const std::string& path) {
    // One read of the whole file: a character at a time costs seconds on a key's image in the sanitized build.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

/// An image's bytes, as a buffer write lays them out.
inline Bytes write_image(const DataImage& image) {
    Bytes bytes(image_nbytes(image.header, image.records));
    write_to_buffer(bytes.data(), bytes.size(), image.header, image.records);
    return bytes;
}

/// Format bytes of a tiny engine: N = 8.
inline constexpr DataFormat small_format{6, 2, 3, 1};
inline constexpr int small_n = 8;

/// One delta for every slot of a tiny engine.
inline std::unique_ptr<PermutationParameters2D> permutation_for(int delta) {
    return std::make_unique<PermutationParameters2D>(std::vector<std::int32_t>(small_n, delta));
}

inline Data::PolynomialList random_polynomials(int count, int rows, int n, DataFlag flags, int chain_index,
                                               std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Data::PolynomialList polys;
    for (int p = 0; p < count; ++p) {
        auto poly = std::make_unique<Polynomial>(chain_index, static_cast<std::uint8_t>(rows), flags, n);
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < n; ++j) poly->row(r)[j] = rng();
        }
        polys.push_back(std::move(poly));
    }
    return polys;
}

/// A Data subclass T (plain Data constructor tail) with `count` polynomials of `rows` rows.
template <class T>
std::unique_ptr<T> make_data(int count, int rows, DataFlag flags, int chain_index, int level, std::uint64_t seed,
                             DataFormat f = small_format) {
    const int n = 1 << f.log_coeff_count;
    return std::make_unique<T>(random_polynomials(count, rows, n, flags, chain_index, seed), flags, f.preset,
                               f.log_slot_count, f.log_coeff_count, f.special_prime_count,
                               static_cast<std::uint16_t>(chain_index), static_cast<std::uint8_t>(level),
                               static_cast<std::uint8_t>(rows), n);
}

/// A unit text of class T with a scale.
template <class T>
std::unique_ptr<T> make_unit(int count, int rows, DataFlag flags, int chain_index, int level, long double scale,
                             std::uint64_t seed, DataFormat f = small_format) {
    const int n = 1 << f.log_coeff_count;
    return std::make_unique<T>(random_polynomials(count, rows, n, flags, chain_index, seed), flags, f.preset,
                               f.log_slot_count, f.log_coeff_count, f.special_prime_count,
                               static_cast<std::uint16_t>(chain_index), static_cast<std::uint8_t>(level),
                               static_cast<std::uint8_t>(rows), n, scale);
}

/// Header fields and every coefficient word equal.
inline void expect_same_data(const Data& a, const Data& b) {
    EXPECT_EQ(a.data_type(), b.data_type());
    EXPECT_EQ(a.flags(), b.flags());
    EXPECT_EQ(a.format(), b.format());
    EXPECT_EQ(a.chain_index(), b.chain_index());
    EXPECT_EQ(a.level(), b.level());
    EXPECT_EQ(a.row_count(), b.row_count());
    EXPECT_EQ(a.coeff_count(), b.coeff_count());
    ASSERT_EQ(a.polynomial_count(), b.polynomial_count());
    for (int p = 0; p < a.polynomial_count(); ++p) {
        const Polynomial& x = *a.polynomial(p);
        const Polynomial& y = *b.polynomial(p);
        EXPECT_EQ(x.flags(), y.flags());
        EXPECT_EQ(x.chain_index(), y.chain_index());
        ASSERT_EQ(x.row_count(), y.row_count());
        for (int r = 0; r < x.row_count(); ++r) {
            for (int j = 0; j < a.coeff_count(); ++j) {
                ASSERT_EQ(x.row(r)[j], y.row(r)[j]) << "poly " << p << " row " << r;
            }
        }
    }
}

inline void expect_same_unit(const UnitText& a, const UnitText& b) {
    expect_same_data(a, b);
    EXPECT_EQ(a.scale(), b.scale());
}

/// Saves into a buffer of exactly serialized_nbytes (which must be the size written).
template <class T>
std::vector<unsigned char> serialize(T& object) {
    std::vector<unsigned char> bytes(object.serialized_nbytes());
    object.serialize(bytes.data(), bytes.size());
    return bytes;
}

/// Runs `f` and expects a std::runtime_error whose text is exactly `message`.
template <class F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "expected \"" << message << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace tamrel::fhe::testing_data
