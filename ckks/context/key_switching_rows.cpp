#include "ckks/context/key_switching_rows.hpp"

#include <algorithm>

#include "ckks/context/context.hpp"
#include "exec/cpu/montgomery.hpp"
#include "exec/cpu/ntt.hpp"

namespace tamrel::fhe::detail {

namespace {

using Word = std::uint64_t;

// The host tables of prime i of a chain.
struct Prime {
    Word q;
    Word k;
    Word twice_q;
    Word square;  // R^2 mod q: the Montgomery entry
    const Word* twiddles;
};

Prime prime_of(const CKKSPrecomputedParameters& p, int chain, int i) {
    return {p.moduli(chain, false, i)[0], p.montgomery_constants(chain, false, i)[0],
            p.double_moduli(chain, false, i)[0], p.mont_enter_constants(chain, false, i)[0],
            p.ntt_twiddles(chain, false, i)};
}

// A scratch row, freed on every path out.
class Row {
public:
    explicit Row(int n) : data_(allocate_row<Word>(static_cast<std::size_t>(n))) {}
    ~Row() { free_row(data_); }
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;
    Word* data() const { return data_; }

private:
    Word* data_;
};

// Row blocks small enough that a block of every row a pass touches stays in the first cache level.
constexpr int row_block = 2048;

// Both products of a digit row, block by block, so that each block of the digit is read from cache twice.
void multiply_into(const DigitRowSink& sink, const Prime& prime, const Word* digit_row, const Word* k0_row,
                   const Word* k1_row, int i, bool first, int n) {
    Word* a0 = sink.a0->row(i);
    Word* a1 = sink.a1->row(i);
    for (int start = 0; start < n; start += row_block) {
        const int count = std::min(row_block, n - start);
        const Word* d = digit_row + start;
        if (first) {
            cpu_mont_mult(d, k0_row + start, a0 + start, prime.q, prime.k, count);
            cpu_mont_mult(d, k1_row + start, a1 + start, prime.q, prime.k, count);
        } else {
            cpu_mont_mult_add(d, k0_row + start, a0 + start, prime.twice_q, prime.q, prime.k, count);
            cpu_mont_mult_add(d, k1_row + start, a1 + start, prime.twice_q, prime.q, prime.k, count);
        }
    }
}

// Row i of a group's lifted digit: v_0 entered, then each further v_t times its product constant, transformed.
// The sum is taken block by block, so the output block stays in cache over every digit row.
void lift_row(const Prime& prime, PolyInterface* digits, int k, const CKKSPartitionParameters2D& partition, int i,
              Word* out, int n, int log_n) {
    for (int start = 0; start < n; start += row_block) {
        const int count = std::min(row_block, n - start);
        cpu_mont_enter(digits->row(0) + start, out + start, prime.square, prime.q, prime.k, count);
        for (int t = 0; t + 1 < k; ++t) {
            cpu_mont_enter_add(digits->row(t + 1) + start, out + start, partition.row_b_at(t, false)[i],
                               prime.twice_q, prime.q, prime.k, count);
        }
    }
    cpu_ntt(out, out, prime.twiddles, prime.twice_q, prime.q, prime.k, n, log_n);
}

}  // namespace

void accumulate_prime_digit(const DigitRowSink& sink, PolyInterface* x_coefficients, PolyInterface* x_ntt, int f,
                            int digit_index, bool first) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    const int log_n = context.log_coeff_count();
    PolynomialView* k0 = context.view(&sink.key, Data::digit_polynomial_index(digit_index, 0), sink.chain);
    PolynomialView* k1 = context.view(&sink.key, Data::digit_polynomial_index(digit_index, 1), sink.chain);
    Row scratch(n);
    for (int i = 0; i < sink.prime_count; ++i) {
        const Prime prime = prime_of(context.precomputed(), sink.chain, i);
        const Word* digit_row = scratch.data();
        if (i == f && x_ntt != nullptr) {
            digit_row = x_ntt->row(f);  // already the digit's transform
        } else {
            cpu_mont_enter(x_coefficients->row(f), scratch.data(), prime.square, prime.q, prime.k, n);
            cpu_ntt(scratch.data(), scratch.data(), prime.twiddles, prime.twice_q, prime.q, prime.k, n, log_n);
        }
        multiply_into(sink, prime, digit_row, k0->row(i), k1->row(i), i, first, n);
    }
}

void accumulate_group_digit(const DigitRowSink& sink, PolyInterface* digits, const PrimeGroup& group,
                            const CKKSPartitionParameters2D& partition, bool first, PolyInterface* x_ntt) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    PolynomialView* k0 = context.view(&sink.key, Data::digit_polynomial_index(group.digit_index, 0), sink.chain);
    PolynomialView* k1 = context.view(&sink.key, Data::digit_polynomial_index(group.digit_index, 1), sink.chain);
    Row scratch(n);
    for (int i = 0; i < sink.prime_count; ++i) {
        const Prime prime = prime_of(context.precomputed(), sink.chain, i);
        const Word* digit_row = scratch.data();
        if (x_ntt != nullptr && std::find(group.indices.begin(), group.indices.end(), i) != group.indices.end()) {
            digit_row = x_ntt->row(i);
        } else {
            lift_row(prime, digits, group.count, partition, i, scratch.data(), n, context.log_coeff_count());
        }
        multiply_into(sink, prime, digit_row, k0->row(i), k1->row(i), i, first, n);
    }
}

void accumulate_lifted_digits(const DigitRowSink& sink, const std::vector<PolyInterface*>& digits,
                              const std::vector<PrimeGroup>& groups) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    std::vector<PolynomialView*> k0;
    std::vector<PolynomialView*> k1;
    int used = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        k0.push_back(context.view(&sink.key, Data::digit_polynomial_index(groups[g].digit_index, 0), sink.chain));
        k1.push_back(context.view(&sink.key, Data::digit_polynomial_index(groups[g].digit_index, 1), sink.chain));
        if (groups[g].count > 0) ++used;
    }
    // Both accumulators' blocks stay in the first cache levels over every digit.
    constexpr int block = row_block;
    for (int i = 0; i < sink.prime_count; ++i) {
        const Prime prime = prime_of(context.precomputed(), sink.chain, i);
        Word* a0 = sink.a0->row(i);
        Word* a1 = sink.a1->row(i);
        for (int start = 0; start < n; start += block) {
            const int count = std::min(block, n - start);
            bool first = true;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                if (groups[g].count == 0) continue;
                const Word* d = digits[g]->row(i) + start;
                if (first) {
                    cpu_mont_mult(d, k0[g]->row(i) + start, a0 + start, prime.q, prime.k, count);
                    cpu_mont_mult(d, k1[g]->row(i) + start, a1 + start, prime.q, prime.k, count);
                } else {
                    cpu_mont_mult_add(d, k0[g]->row(i) + start, a0 + start, prime.twice_q, prime.q, prime.k, count);
                    cpu_mont_mult_add(d, k1[g]->row(i) + start, a1 + start, prime.twice_q, prime.q, prime.k, count);
                }
                first = false;
            }
            if (used > 1) {
                cpu_reduce_2q_to_q(a0 + start, a0 + start, prime.q, count);
                cpu_reduce_2q_to_q(a1 + start, a1 + start, prime.q, count);
            }
        }
    }
}

void lift_group_digit(CKKSEngineContext& context, PolyInterface* digits, int k,
                      const CKKSPartitionParameters2D& partition, int chain, PolyInterface* out) {
    const int m = context.prime_count_of_chain(chain, true);
    for (int i = 0; i < m; ++i) {
        lift_row(prime_of(context.precomputed(), chain, i), digits, k, partition, i, out->row(i),
                 context.coeff_count(), context.log_coeff_count());
    }
}

}  // namespace tamrel::fhe::detail
