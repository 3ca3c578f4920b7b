#include "ckks/context/key_switching_rows.hpp"

#include <algorithm>

#include "ckks/context/context.hpp"
#include "exec/cpu/key_switch_kernels.hpp"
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

// Scratch rows for one key switch, taken once and freed (wiped) on every path out.
class Rows {
public:
    Rows(int count, int n)
        : n_(static_cast<std::size_t>(n)),
          data_(count > 0 ? allocate_row<Word>(n_ * static_cast<std::size_t>(count)) : nullptr) {}
    ~Rows() { free_row(data_); }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    Word* row(int i) const { return data_ + n_ * static_cast<std::size_t>(i); }

private:
    std::size_t n_;
    Word* data_;
};

// Row blocks small enough that a block of every row a pass touches stays in the first cache levels.
constexpr int row_block = 2048;

// The key rows of every digit in use, in digit order.
struct KeyRows {
    std::vector<PolynomialView*> k0;
    std::vector<PolynomialView*> k1;
};

KeyRows key_rows(const DigitRowSink& sink, const std::vector<int>& digit_indices) {
    KeyRows rows;
    for (int d : digit_indices) {
        rows.k0.push_back(sink.context.view(&sink.key, Data::digit_polynomial_index(d, 0), sink.chain));
        rows.k1.push_back(sink.context.view(&sink.key, Data::digit_polynomial_index(d, 1), sink.chain));
    }
    return rows;
}

// Row i of every digit (digit_rows, in digit order) times its key pair, summed into rows i of a0 and a1 block by
// block: the first digit writes, the others add lazily, each block of the accumulators staying in cache over
// every digit. With `reduce` the sums are brought to [0, q).
void multiply_into(const DigitRowSink& sink, const Prime& prime, const std::vector<const Word*>& digit_rows,
                   const KeyRows& keys, int i, int n, bool reduce) {
    Word* a0 = sink.a0->row(i);
    Word* a1 = sink.a1->row(i);
    for (int start = 0; start < n; start += row_block) {
        const int count = std::min(row_block, n - start);
        for (std::size_t g = 0; g < digit_rows.size(); ++g) {
            cpu_mont_mult_add_pair(digit_rows[g] + start, keys.k0[g]->row(i) + start, keys.k1[g]->row(i) + start,
                                   a0 + start, a1 + start, prime.twice_q, prime.q, prime.k, count, 1, g > 0);
        }
        if (reduce) {
            cpu_reduce_2q_to_q(a0 + start, a0 + start, prime.q, count);
            cpu_reduce_2q_to_q(a1 + start, a1 + start, prime.q, count);
        }
    }
}

// Row i of a group's lifted digit: v_0 entered, plus each further v_t times its product constant, transformed.
// bounds[t]: twice the prime of v_t, whose words lie below it.
void lift_row(const Prime& prime, PolyInterface* digits, const PrimeGroup& group,
              const CKKSPartitionParameters2D& partition, const Word* bounds, int i, Word* out, int n, int log_n) {
    constexpr int run = 32;
    const Word* rows[run];
    Word constants[run];
    // Groups are far shorter than a run; longer ones are summed run after run, with the same words.
    for (int start = 0; start < group.count; start += run) {
        const int count = std::min(run, group.count - start);
        for (int t = 0; t < count; ++t) {
            rows[t] = digits->row(start + t);
            constants[t] = start + t == 0 ? prime.square : partition.row_b_at(start + t - 1, false)[i];
        }
        if (start == 0) {
            cpu_mont_enter_sum(rows, constants, count, out, prime.twice_q, prime.q, prime.k, n, bounds);
        } else {
            for (int t = 0; t < count; ++t) {
                cpu_mont_enter_add(rows[t], out, constants[t], prime.twice_q, prime.q, prime.k, n);
            }
        }
    }
    cpu_ntt(out, out, prime.twiddles, prime.twice_q, prime.q, prime.k, n, log_n);
}

// Twice each prime of a group: its mixed-radix digits lie below them.
std::vector<Word> digit_bounds(const CKKSPrecomputedParameters& p, int chain, const PrimeGroup& group) {
    std::vector<Word> bounds;
    for (int t : group.indices) bounds.push_back(2 * p.moduli(chain, false, t)[0]);
    return bounds;
}

}  // namespace

void accumulate_prime_digits(const DigitRowSink& sink, PolyInterface* x_coefficients, PolyInterface* x_ntt,
                             const std::vector<PrimeGroup>& groups) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    const int log_n = context.log_coeff_count();
    std::vector<int> digit_indices;
    std::vector<int> firsts;
    for (const PrimeGroup& group : groups) {
        if (group.count == 0) continue;
        digit_indices.push_back(group.digit_index);
        firsts.push_back(group.first_index);
    }
    const KeyRows keys = key_rows(sink, digit_indices);
    const int used = static_cast<int>(firsts.size());
    Rows scratch(used, n);
    std::vector<const Word*> digit_rows(static_cast<std::size_t>(used));
    const CKKSPrecomputedParameters& p = context.precomputed();
    for (int i = 0; i < sink.prime_count; ++i) {
        const Prime prime = prime_of(p, sink.chain, i);
        for (int g = 0; g < used; ++g) {
            const int f = firsts[static_cast<std::size_t>(g)];
            if (i == f && x_ntt != nullptr) {
                digit_rows[static_cast<std::size_t>(g)] = x_ntt->row(f);  // already the digit's transform
                continue;
            }
            const Word* source = x_coefficients->row(f);
            Word* out = scratch.row(g);
            const Word bound = 2 * p.moduli(sink.chain, false, f)[0];
            cpu_mont_enter_sum(&source, &prime.square, 1, out, prime.twice_q, prime.q, prime.k, n, &bound);
            cpu_ntt(out, out, prime.twiddles, prime.twice_q, prime.q, prime.k, n, log_n);
            digit_rows[static_cast<std::size_t>(g)] = out;
        }
        multiply_into(sink, prime, digit_rows, keys, i, n, false);
    }
}

void accumulate_group_digits(const DigitRowSink& sink, const std::vector<PolyInterface*>& digits,
                             const std::vector<PrimeGroup>& groups,
                             const std::vector<CKKSPartitionParameters2D>& partitions, PolyInterface* x_ntt) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    const int log_n = context.log_coeff_count();
    const CKKSPrecomputedParameters& p = context.precomputed();
    std::vector<std::size_t> used;
    std::vector<int> digit_indices;
    std::vector<std::vector<Word>> bounds;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].count == 0 || digits[g] == nullptr) continue;
        used.push_back(g);
        digit_indices.push_back(groups[g].digit_index);
        bounds.push_back(digit_bounds(p, sink.chain, groups[g]));
    }
    const KeyRows keys = key_rows(sink, digit_indices);
    Rows scratch(static_cast<int>(used.size()), n);
    std::vector<const Word*> digit_rows(used.size());
    for (int i = 0; i < sink.prime_count; ++i) {
        const Prime prime = prime_of(p, sink.chain, i);
        for (std::size_t u = 0; u < used.size(); ++u) {
            const PrimeGroup& group = groups[used[u]];
            if (x_ntt != nullptr && std::find(group.indices.begin(), group.indices.end(), i) != group.indices.end()) {
                digit_rows[u] = x_ntt->row(i);
                continue;
            }
            Word* out = scratch.row(static_cast<int>(u));
            lift_row(prime, digits[used[u]], group, partitions.at(used[u]), bounds[u].data(), i, out, n, log_n);
            digit_rows[u] = out;
        }
        multiply_into(sink, prime, digit_rows, keys, i, n, false);
    }
}

void accumulate_lifted_digits(const DigitRowSink& sink, const std::vector<PolyInterface*>& digits,
                              const std::vector<PrimeGroup>& groups) {
    CKKSEngineContext& context = sink.context;
    const int n = context.coeff_count();
    std::vector<std::size_t> used;
    std::vector<int> digit_indices;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].count == 0) continue;
        used.push_back(g);
        digit_indices.push_back(groups[g].digit_index);
    }
    const KeyRows keys = key_rows(sink, digit_indices);
    std::vector<const Word*> digit_rows(used.size());
    for (int i = 0; i < sink.prime_count; ++i) {
        for (std::size_t u = 0; u < used.size(); ++u) digit_rows[u] = digits[used[u]]->row(i);
        multiply_into(sink, prime_of(context.precomputed(), sink.chain, i), digit_rows, keys, i, n, used.size() > 1);
    }
}

void lift_group_digit(CKKSEngineContext& context, PolyInterface* digits, const PrimeGroup& group,
                      const CKKSPartitionParameters2D& partition, int chain, PolyInterface* out) {
    const int m = context.prime_count_of_chain(chain, true);
    const CKKSPrecomputedParameters& p = context.precomputed();
    const std::vector<Word> bounds = digit_bounds(p, chain, group);
    for (int i = 0; i < m; ++i) {
        lift_row(prime_of(p, chain, i), digits, group, partition, bounds.data(), i, out->row(i),
                 context.coeff_count(), context.log_coeff_count());
    }
}

}  // namespace tamrel::fhe::detail
