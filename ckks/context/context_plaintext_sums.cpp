// Sums of plaintext products accumulated in place, for the baby-step sums of hoisted linear transforms: one pass
// per product instead of a product unit, an addition and a release.

#include <algorithm>
#include <stdexcept>

#include "ckks/context/context.hpp"
#include "exec/cpu/key_switch_kernels.hpp"
#include "exec/cpu/montgomery.hpp"

namespace tamrel::fhe {

void CKKSEngineContext::multiply_plaintext_add(UnitCiphertext* acc, const UnitCiphertext* c, const UnitPlaintext* p) {
    acc->set_flags(acc->flags() | ((c->flags() | p->flags()) & DataFlag::complex));
    const int a = acc->chain_index();
    const int m = prime_count_of(acc);
    for (int i = 0; i < acc->polynomial_count(); ++i) {
        mont_mult_add(view(c, i, a), view(p, 0, a), view(acc, i), a, m);
    }
}

// The words then equal those of a chain of reduced additions.
void CKKSEngineContext::finish_plaintext_sum(UnitCiphertext* acc) {
    const int a = acc->chain_index();
    const int m = prime_count_of(acc);
    for (int i = 0; i < acc->polynomial_count(); ++i) reduce_2q_to_q(view(acc, i), view(acc, i), a, m);
}

namespace {

// Blocks small enough that a block of both sums stays in the first cache levels over every term.
constexpr int sum_block = 2048;

}  // namespace

std::unique_ptr<UnitCiphertext> CKKSEngineContext::plaintext_product_sum(
    const std::vector<const UnitCiphertext*>& c, const std::vector<const UnitPlaintext*>& p) {
    if (c.empty() || c.size() != p.size()) throw std::invalid_argument("plaintext_product_sum: term counts differ");
    if (graph_mode_ || gpu_mode_ || c[0]->polynomial_count() != 2) {
        auto acc = multiply_plaintext(c[0], p[0], false);
        for (std::size_t t = 1; t < c.size(); ++t) multiply_plaintext_add(acc.get(), c[t], p[t]);
        finish_plaintext_sum(acc.get());
        return acc;
    }
    // "cpu" mode: each block of both sums is built over every term, then reduced, while it is in cache; the
    // products are exact, so the reduced words are those of the whole-polynomial passes.
    const int a = c[0]->chain_index();
    DataFlag flags = product_flags(c[0]->flags() | p[0]->flags());
    for (std::size_t t = 1; t < c.size(); ++t) flags = flags | ((c[t]->flags() | p[t]->flags()) & DataFlag::complex);
    auto out = defer(new_unit_ciphertext(flags, a, 2));
    PolynomialView* o0 = view(out.get(), 0);
    PolynomialView* o1 = view(out.get(), 1);
    std::vector<PolynomialView*> c0, c1, diagonal;
    for (std::size_t t = 0; t < c.size(); ++t) {
        c0.push_back(view(c[t], 0, a));
        c1.push_back(view(c[t], 1, a));
        diagonal.push_back(view(p[t], 0, a));
    }
    const int n = coeff_count();
    for (int r = 0; r < prime_count_of(out.get()); ++r) {
        const Word q = precomputed_.moduli(a, false, r)[0];
        const Word k = precomputed_.montgomery_constants(a, false, r)[0];
        const Word twice_q = precomputed_.double_moduli(a, false, r)[0];
        Word* s0 = o0->row(r);
        Word* s1 = o1->row(r);
        for (int start = 0; start < n; start += sum_block) {
            const int count = std::min(sum_block, n - start);
            for (std::size_t t = 0; t < c.size(); ++t) {
                cpu_mont_mult_add_pair(diagonal[t]->row(r) + start, c0[t]->row(r) + start, c1[t]->row(r) + start,
                                       s0 + start, s1 + start, twice_q, q, k, count, 1, t > 0);
            }
            cpu_reduce_2q_to_q(s0 + start, s0 + start, q, count);
            cpu_reduce_2q_to_q(s1 + start, s1 + start, q, count);
        }
    }
    return std::unique_ptr<UnitCiphertext>(out.release());
}

}  // namespace tamrel::fhe
