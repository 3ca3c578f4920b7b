#pragma once

// The constants that rebuild a chain's integers from their residues by the Chinese remainder theorem when
// decoding (exec/cpu/conversions.hpp, cpu_rns_to_double and its power-of-two form).

#include <cstdint>
#include <vector>

#include "params/big_int.hpp"

namespace tamrel::fhe {

class DecodeParameters2D {
public:
    /// From the first n entries of a chain's moduli and Montgomery constants (-q^-1 mod radix), radix = 2^62.
    /// A first modulus that is even (a power of two) stays out of Q and of the factors. Throws std::runtime_error
    /// "Divide: can not divide with 0." for a zero modulus.
    DecodeParameters2D(const std::uint64_t* moduli, const std::uint64_t* montgomery_constants, std::uint64_t radix,
                       int n);

    /// Q: the product of the odd moduli.
    const BigInt& modulus_product() const noexcept { return modulus_product_; }
    /// floor(Q/2), or floor(Q·q0/2) when the first modulus q0 is a power of two: the centring threshold.
    const BigInt& half_product() const noexcept { return half_product_; }
    /// Q·q0 when q0 is a power of two; empty otherwise.
    const BigInt& extended_product() const noexcept { return extended_product_; }
    /// One per prime of Q in chain order: 1 modulo its own prime, 0 modulo the others.
    const std::vector<BigInt>& crt_factors() const noexcept { return crt_factors_; }
    /// -Q^-1 mod 2^62.
    std::uint64_t montgomery_correction() const noexcept { return montgomery_correction_; }

private:
    BigInt modulus_product_;
    BigInt half_product_;
    BigInt extended_product_;
    std::vector<BigInt> crt_factors_;
    std::uint64_t montgomery_correction_ = 0;
};

}  // namespace tamrel::fhe
