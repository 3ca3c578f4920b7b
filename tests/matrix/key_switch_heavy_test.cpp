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

// Depth 16: the depth transform's stages in one pass (Rader length 16), at every level. (Depth 4 takes the same
// one-pass body on radix 4; its rows of five million words leave it to the kernel test.)
TEST(MatrixKeySwitch, ResiduePathsGiveThePortableWordsAtEveryLevelOfDepth16) {
    testing::expect_portable_key_switch_words(16, 256, {});
}

}  // namespace
}  // namespace tamrel::fhe
