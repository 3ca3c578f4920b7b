#include "velmora/core/data_flag.hpp"

#include <gtest/gtest.h>

#include "velmora/core/ordinal.hpp"

namespace tamrel::fhe {
namespace {

TEST(DataFlag, TestsAnswerOnlyForTheirBit) {
    const DataFlag w = DataFlag::ntt | DataFlag::rescaled;
    EXPECT_TRUE(is_ntt(w));
    EXPECT_TRUE(is_rescaled(w));
    EXPECT_FALSE(is_rescaled(DataFlag::ntt));
    EXPECT_FALSE(is_complex(w));
    EXPECT_TRUE(is_key_form(flag_from_bits(2048 | 512 | 32)));
}

TEST(DataFlag, CompoundAssignmentsTouchOnlyTheirBits) {
    DataFlag w = flag_from_bits(1 | 2 | 4 | 128);
    w &= ~DataFlag::rescaled;
    EXPECT_EQ(to_bits(w), 1 | 2 | 128);
    w |= DataFlag::squared;
    EXPECT_EQ(to_bits(w), 1 | 2 | 128);
    EXPECT_EQ(to_bits(~DataFlag::none), 0xFFFF);
}

TEST(Ordinal, Names) {
    EXPECT_EQ(ordinal_name("Op: the", 1, 5), "Op: the");
    EXPECT_EQ(ordinal_name("Op: the", 3, 0), "Op: the first");
    EXPECT_EQ(ordinal_name("Op: the", 3, 2), "Op: the third");
    EXPECT_EQ(ordinal_name("Op: the", 30, 22), "Op: the 23th");
    EXPECT_EQ(ordinal_name("Op: the", 30, 20), "Op: the 21th");
    try {
        ordinal_name("x", 0, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Count must be greater than or equal to 1.");
    }
    EXPECT_EQ(to_lower("GOLD"), "gold");
    EXPECT_EQ(to_lower(""), "");
    EXPECT_EQ(to_lower("Mi\xc3\x89x"), "mi\xc3\x89x");
}

}  // namespace
}  // namespace tamrel::fhe
