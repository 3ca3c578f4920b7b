// The fast path against the reference path, word for word, at every level of every preset family on its
// smallest ring. The bootstrap presets on ring 2^16 are in fast_path_words_ring16_test.cpp.

#include <gtest/gtest.h>

#include <vector>

#include "tests/ckks/engine/fast_path_fixtures.hpp"

namespace tamrel::fhe::testing_engine {
namespace {

using Step = FastPathStep;

std::vector<FastPathCase> small_ring_cases() {
    // One preset per family (equal rows share one): plain, one more level, multiparty, bit-packed levels, and the
    // raised maximum level with and without multiparty; and the default engine, (2^14, 1). The small-ring
    // presets serve the matrix scheme only.
    // A polynomial takes two levels, which some presets reach on the next ring only.
    const struct {
        SchemePreset preset;
        int log_n;
        int polynomial_log_n;
    } presets[] = {{1, 13, 14}, {6, 13, 13}, {6, 14, 14}, {8, 14, 15}, {9, 14, 14}, {15, 13, 13}, {17, 14, 14}};
    const Step steps[] = {Step::encrypt, Step::multiply, Step::relinearize, Step::rescale,
                          Step::rotate,  Step::sums,     Step::polynomial};
    std::vector<FastPathCase> cases;
    for (const auto& p : presets) {
        for (Step step : steps) {
            cases.push_back({p.preset, step == Step::polynomial ? p.polynomial_log_n : p.log_n, 1, step});
        }
    }
    return cases;
}

// A fixture of this file's own, so that the ring-2^16 file's test does not run these cases a second time.
class FastPathWordsEveryLevel : public FastPathWords {};

TEST_P(FastPathWordsEveryLevel, GiveTheReferenceWords) { run_case(); }

INSTANTIATE_TEST_SUITE_P(SmallRings, FastPathWordsEveryLevel, ::testing::ValuesIn(small_ring_cases()), case_name);

// Sums past the caches' size are streamed to memory: the default engine on ring 2^16 reaches that size from level
// 8 up, and its sums are held to the reference words at every level.
INSTANTIATE_TEST_SUITE_P(StreamedSums, FastPathWordsEveryLevel,
                         ::testing::Values(FastPathCase{CKKSConfig{}.preset, 16, 4, Step::sums, {}, false, true}),
                         case_name);

}  // namespace
}  // namespace tamrel::fhe::testing_engine
