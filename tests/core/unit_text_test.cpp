#include "velmora/core/unit_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "velmora/core/scale_text.hpp"
#include "tests/core/data_fixtures.hpp"

namespace tamrel::fhe {
namespace {

using namespace testing_data;

TEST(ScaleText, EveryBitSurvives) {
    const long double scales[] = {1.0L,
                                  0x1p40L,
                                  1.0L / 3.0L,
                                  -0x1.123456789abcdefp-1000L,
                                  std::numeric_limits<long double>::max(),
                                  std::numeric_limits<long double>::denorm_min()};
    for (long double s : scales) {
        const ScaleText text(s);
        const auto extras = text.extras();
        ASSERT_EQ(extras.size(), static_cast<std::size_t>(text.length()) + 1);
        EXPECT_EQ(extras[0], text.length());
        const long double back = ScaleText::parse(extras);
        EXPECT_EQ(std::memcmp(&back, &s, 10), 0) << text.text();
    }
}

template <class Unit>
void expect_unit_round_trip(int polynomial_count, int rows, long double scale) {
    auto unit = make_unit<Unit>(polynomial_count, rows, DataFlag::ntt | DataFlag::rescaled, 3, 2, scale, 9);
    const auto bytes = serialize(*unit);
    auto loaded = Unit::deserialize(bytes.data(), bytes.size());
    expect_same_unit(*loaded, *unit);
}

TEST(UnitText, EveryKindRoundTrips) {
    expect_unit_round_trip<UnitPlaintext>(1, 3, 0x1.fffffffffffffffep+39L);
    expect_unit_round_trip<UnitLightPlaintext>(1, 1, 1.0L / 7.0L);
    expect_unit_round_trip<UnitCiphertext>(2, 3, 0x1p50L);
    expect_unit_round_trip<UnitCiphertext>(3, 2, 0x1p50L);
    expect_unit_round_trip<UnitDecryptedShare>(1, 3, 1.0L);
}

TEST(UnitText, DecryptedShareStoresNoScale) {
    auto share = make_unit<UnitDecryptedShare>(2, 3, DataFlag::ntt, 0, 1, 5.0L, 10);
    auto ct = make_unit<UnitCiphertext>(2, 3, DataFlag::ntt, 0, 1, 5.0L, 10);
    EXPECT_EQ(ct->serialized_nbytes() - share->serialized_nbytes(), 4u * (ScaleText(5.0L).length() + 1));
    const auto bytes = serialize(*share);
    EXPECT_EQ(UnitDecryptedShare::deserialize(bytes.data(), bytes.size())->scale(), 1.0L);
    EXPECT_EQ(share->type_name(), "decrypted share");
    EXPECT_EQ(ct->type_name(), "unit ciphertext");
    EXPECT_EQ(ct->size(), 1);
    EXPECT_EQ(ct->nbytes(), static_cast<const Data&>(*ct).Data::nbytes() + 16);
}

TEST(UnitText, PlaintextImageHoldsItsFirstPolynomial) {
    auto pt = make_unit<UnitPlaintext>(2, 2, DataFlag::ntt, 0, 0, 2.0L, 11);
    const auto bytes = serialize(*pt);  // serialized_nbytes counts what is written
    auto loaded = UnitPlaintext::deserialize(bytes.data(), bytes.size());
    ASSERT_EQ(loaded->polynomial_count(), 1);
    EXPECT_TRUE(std::equal(pt->polynomial(0)->row(1), pt->polynomial(0)->row(1) + small_n,
                           loaded->polynomial(0)->row(1)));
}

}  // namespace
}  // namespace tamrel::fhe
