#pragma once

// Companion words of twiddle tables for the 52-bit multiply-add transforms (primes below 2^50): beside each twiddle
// word w, w·2^-10 mod q, which those transforms otherwise derive for every vector of twiddles that changes from lane
// to lane. A table is registered for the life of its owner and found again from any pointer into it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrel::fhe {

/// The companions of one table of `primes` consecutive runs of `run` twiddle words, one prime per run; runs of
/// primes at or above 2^50 hold zeros. Registered while it lives; not copyable or movable, so the words the
/// registry points at stay put.
class TwiddleCompanions {
public:
    /// moduli[i] and montgomery_constants[i] (-q^-1 mod 2^62) are those of run i.
    TwiddleCompanions(const std::uint64_t* table, std::size_t run, const std::vector<std::uint64_t>& moduli,
                      const std::vector<std::uint64_t>& montgomery_constants);
    ~TwiddleCompanions();
    TwiddleCompanions(const TwiddleCompanions&) = delete;
    TwiddleCompanions& operator=(const TwiddleCompanions&) = delete;

private:
    const std::uint64_t* table_;
    std::vector<std::uint64_t> words_;
    bool registered_ = false;
};

namespace detail {

/// The companion of the twiddle word at `twiddle`, or null when no live table holds it. Safe beside registrations
/// of other tables on other threads.
const std::uint64_t* find_twiddle_companions(const std::uint64_t* twiddle) noexcept;

/// w·2^-10 mod q as a word below 2q, for q < 2^50 and w < 2^62 (k = -q^-1 mod 2^62).
std::uint64_t twiddle_companion(std::uint64_t w, std::uint64_t q, std::uint64_t k);

}  // namespace detail
}  // namespace tamrel::fhe
