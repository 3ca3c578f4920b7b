#pragma once

// Pieces shared by the evaluation operations: the per-unit loops over the context's lanes and the check routines
// that several operation families reuse (a subtraction checks as the addition of the same operand kinds).

#include <memory>
#include <string>
#include <vector>

#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/engine/engine_internals.hpp"

namespace tamrel::fhe::detail {

/// Unit i from `make(i)` for i in [0, count), one lane per unit, then one flush; a new text owns the units.
template <class Make>
std::unique_ptr<LongText<UnitCiphertext>> per_unit(CKKSEngine& engine, int count, Make&& make) {
    CKKSEngineContext& context = engine.context();
    std::vector<std::unique_ptr<UnitCiphertext>> units;
    units.reserve(static_cast<std::size_t>(count));
    context.reset_lane();
    for (int i = 0; i < count; ++i) {
        units.push_back(make(i));
        context.next_lane();
    }
    context.execute();
    return std::make_unique<LongText<UnitCiphertext>>(std::move(units));
}

/// Two ciphertexts, one call: codes 26, 27, 16, 9, 13.
void check_ciphertexts_for_addition(CKKSEngine& engine, const std::string& op, TextInterface& a, TextInterface& b);
/// The ciphertext (26, 27, 16), the plaintext (27), the pair (13).
void check_plaintext_for_addition(CKKSEngine& engine, const std::string& op, TextInterface& c, TextInterface& p);
/// The ciphertext of a vector, buffer or scalar sum (26, 27).
void check_values_for_addition(CKKSEngine& engine, const std::string& op, TextInterface& c);

}  // namespace tamrel::fhe::detail

namespace tamrel::fhe {

template <class Unit, class Convert>
LongText<Unit>* CKKSEngine::convert_text(LongText<Unit>* x, bool keep, Convert convert) {
    std::vector<std::unique_ptr<Unit>> units;
    units.reserve(static_cast<std::size_t>(x->size()));
    context_->reset_lane();
    for (int i = 0; i < x->size(); ++i) {
        units.push_back(convert((*x)[i]));
        context_->next_lane();
    }
    auto converted = std::make_unique<LongText<Unit>>(std::move(units));
    return keep ? keep_temporary_text(std::move(converted)) : converted.release();
}

}  // namespace tamrel::fhe
