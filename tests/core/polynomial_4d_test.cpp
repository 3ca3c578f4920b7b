#include "velmora/core/polynomial_4d.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamrel::fhe {
namespace {

TEST(Polynomial4D, ShapeRowsAndSlices) {
    Polynomial4D p(3, 4, DataFlag::ntt, 4, 2, 3);
    EXPECT_EQ(p.coeff_count(), 24);
    EXPECT_EQ(p.slice_count(), 8);
    EXPECT_EQ(p.row_count(), 4);
    EXPECT_EQ(p.chain_index(), 3);
    EXPECT_EQ(p.flags(), DataFlag::ntt);
    EXPECT_EQ(p.data(), p.row(0));
    EXPECT_EQ(p.source_polynomial(), nullptr);
    EXPECT_EQ(p.row_pointers(0), nullptr);
    EXPECT_EQ(p.device_row_pointers(0), nullptr);
    EXPECT_EQ(p.nbytes(), 4u * 24 * 8 + 112);
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 24; ++i) p.row(r)[i] = 100u * r + i;  // every word of every row is writable
        EXPECT_EQ(p.slice(r, 0), p.row(r));
        EXPECT_EQ(*p.slice(r, 2), 100u * r + 16) << "depth slice 2 starts 2 x dimension x height words in";
    }
}

TEST(Polynomial4D, SuffixViewSharesRowsAndIdentity) {
    Polynomial4D p(5, 3, DataFlag::ntt, 2, 2, 2);
    Polynomial4DView view(p, 1);
    EXPECT_EQ(view.row_count(), 2);
    EXPECT_EQ(view.row(0), p.row(1));
    EXPECT_EQ(view.row(1), p.row(2));
    EXPECT_EQ(view.data(), p.data()) << "a view has the storage identity of its source";
    EXPECT_EQ(view.chain_index(), 5);
    EXPECT_EQ(view.flags(), DataFlag::ntt);
    EXPECT_EQ(view.coeff_count(), 8);
    EXPECT_EQ(view.dimension() * view.height() * view.depth_size(), 8);
    EXPECT_EQ(view.source_polynomial(), nullptr);
    EXPECT_EQ(view.row_pointers(0), nullptr);
    EXPECT_EQ(Polynomial4DView(p, 3).row_count(), 0);
}

TEST(Polynomial4D, RejectsBadShapesAndRows) {
    for (auto [d, h, s] : {std::tuple{0, 2, 2}, {2, -1, 2}, {2, 2, 0}, {1 << 16, 1 << 16, 1}}) {
        EXPECT_THROW(Polynomial4D(0, 1, DataFlag::none, d, h, s), std::invalid_argument) << d << "x" << h << "x" << s;
    }
    Polynomial4D p(0, 2, DataFlag::none, 2, 2, 1);
    EXPECT_THROW(Polynomial4DView(p, 3), std::out_of_range);
    EXPECT_THROW(Polynomial4DView(p, -1), std::out_of_range);
}

}  // namespace
}  // namespace tamrel::fhe
