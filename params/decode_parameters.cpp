#include "params/decode_parameters.hpp"

#include "params/modular.hpp"

namespace tamrel::fhe {

DecodeParameters2D::DecodeParameters2D(const std::uint64_t* moduli, const std::uint64_t* montgomery_constants,
                                       std::uint64_t radix, int n) {
    const int first = (n > 0 && moduli[0] % 2 == 0) ? 1 : 0;
    modulus_product_ = BigInt{1};
    for (int i = first; i < n; ++i) big_mul_word_inplace(modulus_product_, moduli[i]);
    if (first == 1) {
        extended_product_ = big_mul_word(modulus_product_, moduli[0]);
        half_product_ = big_div_word(extended_product_, 2);
    } else {
        half_product_ = big_div_word(modulus_product_, 2);
    }
    for (int i = first; i < n; ++i) {
        const std::uint64_t q = moduli[i];
        const BigInt others = big_div_word(modulus_product_, q);
        std::uint64_t c = 1 % q;
        for (int j = first; j < n; ++j) {
            if (j == i) continue;
            c = mul_mod(c, static_cast<std::uint64_t>(mod_inverse(static_cast<std::int64_t>(moduli[j]), static_cast<std::int64_t>(q))), q);
        }
        crt_factors_.push_back(big_mul_word(others, c));
    }
    std::uint64_t product = 1;
    for (int i = first; i < n; ++i) product = mul_mod(product, radix - montgomery_constants[i], radix);
    montgomery_correction_ = radix - product;
}

}  // namespace tamrel::fhe
