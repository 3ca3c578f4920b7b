// The matrix scheme's key switches at the default shape, every level, against the portable bodies.

#include <gtest/gtest.h>

#include "tests/matrix/key_switch_words.hpp"

namespace tamrel::fhe {
namespace {

// The residue paths of a key switch at (256, 32, 32): eight digits at the top level, the 60-bit data prime's row
// among them, and short keys tiled over a height of 32.
TEST(MatrixKeySwitch, ResiduePathsGiveThePortableWordsAtEveryLevelOfTheDefaultShape) {
    testing::expect_portable_key_switch_words(256, 32, {});
}

}  // namespace
}  // namespace tamrel::fhe
