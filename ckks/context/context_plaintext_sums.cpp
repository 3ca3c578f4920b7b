// Sums of plaintext products accumulated in place, for the baby-step sums of hoisted linear transforms: one pass
// per product instead of a product unit, an addition and a release.

#include "ckks/context/context.hpp"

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

}  // namespace tamrel::fhe
