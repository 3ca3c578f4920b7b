// "parallel" mode runs the key switch as row jobs (digit lift, transforms and key products per row, the division
// by P per row and per block, the product folded in): its words are those of "cpu" mode for worker counts that
// keep the sampling streams of "cpu" mode (counts dividing the stream count), more workers than rows included.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "ckks/context/context.hpp"
#include "tests/ckks/context/context_fixtures.hpp"

namespace tamrel::fhe {
namespace {

using testing::make_config;
using testing::random_reals;
using testing::test_seed;
using testing::words_of;

struct Ring {
    int log_n;
    int special_primes;
    int preset;
};

// Relinearization at the top and one level down (one-prime and multi-prime groups, the product folded into the
// switch), a rotation from hoisted digits, and a hoisted rotation through the non-overwriting division.
std::vector<std::uint64_t> switched_words(const Ring& ring, int mode, int workers) {
    const RandomSeed seed = test_seed();
    CKKSEngineContext context(make_config(ring.log_n, ring.special_primes, mode, workers, ring.preset), &seed);
    const int level = context.effective_max_level();
    auto s = context.create_secret_key(context.level_count());
    auto pk = context.create_public_key(s.get(), context.level_count());
    auto relinearization = context.create_relinearization_key(s.get(), level);
    auto rotation = context.create_fixed_rotation_key(s.get(), level, 5);
    context.flush();
    // Intermediates stay alive until the flush: queued jobs still read them.
    auto plain = context.encode(random_reals(context.slot_count(), 11u), level);
    auto c = context.encrypt(plain.get(), pk.get());
    auto rescaled = context.rescale(c.get());
    auto top = context.ntt(c.get());
    auto lower = context.ntt(rescaled.get());
    auto top_square = context.multiply(top.get(), top.get());
    auto lower_square = context.multiply(lower.get(), lower.get());
    auto top_product = context.relinearize(top_square.get(), relinearization.get());
    auto lower_product = context.relinearize(lower_square.get(), relinearization.get());
    auto rotated = context.rotate(c.get(), rotation.get());
    auto hoisted = context.prepare_hoisted(c.get());
    auto digits = context.decompose_ciphertext_hoisted(hoisted.get());
    auto permutation = context.make_permutation_parameters(5);
    auto hoisted_rotated =
        context.rotate_ntt_with_key(hoisted.get(), digits.get(), rotation->key(), permutation.get());
    auto hoisted_rotation = context.decompose_hoisted(hoisted_rotated.get());
    context.flush();
    std::vector<std::uint64_t> words;
    for (const Data* x : {static_cast<const Data*>(top_product.get()), static_cast<const Data*>(lower_product.get()),
                          static_cast<const Data*>(rotated.get()), static_cast<const Data*>(hoisted_rotation.get())}) {
        const auto part = words_of(*x);
        words.insert(words.end(), part.begin(), part.end());
    }
    return words;
}

TEST(KeySwitchingEquivalence, RowJobsGiveTheWordsOfCpuModeForAnyWorkerCount) {
    for (const Ring& ring : {Ring{13, 1, 1}, Ring{14, 3, 13}}) {
        const std::vector<std::uint64_t> expected = switched_words(ring, cpu_mode, 0);
        for (int workers : {1, 2, 8}) {
            EXPECT_EQ(switched_words(ring, parallel_mode, workers), expected)
                << "ring 2^" << ring.log_n << ", " << workers << " workers";
        }
    }
}

}  // namespace
}  // namespace tamrel::fhe
