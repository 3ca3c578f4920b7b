// The host forms of the key-switching row operations: each row of the extended chain lifted, transformed and
// multiplied into both accumulators while it is in cache. The direct runner runs the rows in order; the job
// graph hands them to its workers as one job whose rows the workers take in turn.

#include "velmora/exec/cpu/executors/key_switch_rows.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "velmora/exec/cpu/executors/direct_runner.hpp"
#include "velmora/exec/cpu/executors/job_graph.hpp"
#include "velmora/exec/cpu/kernels/key_switch_kernels.hpp"
#include "velmora/exec/cpu/kernels/ntt.hpp"
#include "velmora/params/precomputed_parameters.hpp"

namespace tamrel::fhe {

namespace detail {

using Word = std::uint64_t;

// The tables are positioned at prime i, so entry 0 is that prime's own constant, while the
// twiddles go on as a pointer to their whole table. The values follow the field order of Prime;
// the first four are all words, so a changed order would still compile.
Prime prime_of(const CKKSPrecomputedParameters& p, int chain, int i) {
    return {p.moduli(chain, false, i)[0], p.montgomery_constants(chain, false, i)[0],
            p.double_moduli(chain, false, i)[0], p.mont_enter_constants(chain, false, i)[0],
            p.ntt_twiddles(chain, false, i)};
}

// Forms, for row i and words begin to end, the sum over the digits of digit times key row, with k0
// going into a0 and k1 into a1 for every key. Words go in blocks of row_block, so that the same
// digit words serve all keys while still in cache. Within a block the digits go in runs of at most
// max_digits, the size of the pointer arrays. With no digits the accumulators are left untouched.
void multiply_into(const Products* products, int keys, const Prime& prime, const Word* const* digit_rows,
                   int digits, int i, int begin, int end, bool reduce, bool residues) {
    const Word* x[max_digits];
    const Word* k0[max_digits];
    const Word* k1[max_digits];
    for (int start = begin; start < end; start += row_block) {
        const int count = std::min(row_block, end - start);
        for (const Products* key = products; key != products + keys; ++key) {
            Word* a0 = key->a0->row(i);
            Word* a1 = key->a1->row(i);
            for (int done = 0; done < digits; done += max_digits) {
                const int run = std::min(max_digits, digits - done);
                for (int g = 0; g < run; ++g) {
                    const auto u = static_cast<std::size_t>(done + g);
                    x[g] = digit_rows[done + g] + start;
                    k0[g] = key->keys->k0[u]->row(i) + start;
                    k1[g] = key->keys->k1[u]->row(i) + start;
                }
                // The residue sum has no way to continue a partial sum, so it is used only when
                // one run holds all the digits.
                if (residues && run == digits) {
                    cpu_mont_mult_sum_pairs(x, k0, k1, run, a0 + start, a1 + start, prime.twice_q, prime.q, prime.k,
                                            count, reduce);
                } else {
                    // The flag done > 0 marks that earlier runs left a partial sum in the
                    // accumulators, and reduction is asked only of the last run. If max_digits
                    // were 4, 10 digits would go as runs of 4, 4 and 2, with only the third one
                    // reducing.
                    cpu_mont_mult_add_pairs(x, k0, k1, run, a0 + start, a1 + start, prime.twice_q, prime.q, prime.k,
                                            count, done > 0, reduce && done + run == digits);
                }
            }
        }
    }
}

namespace {

// Null operands are skipped because the ready transform x_ntt is optional.
std::vector<const void*> identities(std::initializer_list<const PolyInterface*> operands) {
    std::vector<const void*> out;
    for (const PolyInterface* x : operands) {
        if (x != nullptr) out.push_back(storage_identity(x));
    }
    return out;
}

}  // namespace

// Scratch of `per_slot` rows of N words for each of `slots` slots, slot after slot in `rows`.
std::vector<std::unique_ptr<Polynomial>> take_scratch(int per_slot, int slots, int n, std::vector<Word*>& rows) {
    std::vector<std::unique_ptr<Polynomial>> scratch;
    if (per_slot <= 0) return scratch;
    for (int slot = 0; slot < slots; ++slot) {
        // The row count is passed as one byte, so per_slot must not exceed 255.
        scratch.push_back(std::make_unique<Polynomial>(0, static_cast<std::uint8_t>(per_slot), DataFlag::none, n));
        // Row u of a slot lands at slot * per_slot + u, the index the item body uses: with 3 rows
        // per slot, row 1 of slot 2 is entry 7. The pointers own nothing, so the returned
        // polynomials must outlive their use.
        for (int u = 0; u < per_slot; ++u) rows.push_back(scratch.back()->row(u));
    }
    return scratch;
}

// Makes one item per prime: the item brings every digit to that prime, transforms it and adds up
// the key products. The body keeps its state through a shared pointer, but the scratch rows still
// belong to the caller, who must keep them until the items have run.
ItemWork prime_digit_items(const PrimeDigitProducts& work, std::vector<Word*> scratch, int slots, int n,
                           int log_n) {
    struct Shared {
        PrimeDigitProducts work;
        KeyRows keys;
        std::vector<Word*> scratch;
        std::vector<const Word*> pointers;
    };
    const int used = static_cast<int>(work.firsts.size());
    auto shared = std::make_shared<Shared>(
        Shared{work, KeyRows{work.k0, work.k1}, std::move(scratch),
               std::vector<const Word*>(static_cast<std::size_t>(std::max(1, used * slots)))});
    // Rows last to first: the special primes' rows lift every digit, so the longest items start first.
    auto body = [shared, used, n, log_n](int item, int slot) {
        const PrimeDigitProducts& w = shared->work;
        const CKKSPrecomputedParameters& p = *w.tables;
        // With 5 primes, item 0 does row 4 and item 4 does row 0.
        const int i = w.prime_count - 1 - item;
        const Prime prime = prime_of(p, w.chain, i);
        const Word** digit_rows = shared->pointers.data() + static_cast<std::size_t>(slot * used);
        for (int g = 0; g < used; ++g) {
            const int f = w.firsts[static_cast<std::size_t>(g)];
            // On its own prime a digit needs no lift, so a ready transform is used directly;
            // without one it is transformed like the others.
            if (i == f && w.x_ntt != nullptr) {
                digit_rows[g] = w.x_ntt->row(f);  // already the digit's transform
                continue;
            }
            Word* out = shared->scratch[static_cast<std::size_t>(slot * used + g)];
            // The bound describes the incoming words and so comes from the digit's prime f, while
            // the twiddles and moduli of the transform are those of the target prime i.
            const Word bound = 2 * p.moduli(w.chain, false, f)[0];
            cpu_ntt_entered(w.x_coefficients->row(f), out, prime.square, bound, prime.twiddles, prime.twice_q,
                            prime.q, prime.k, n, log_n);
            digit_rows[g] = out;
        }
        const Products one{&shared->keys, w.a0, w.a1};
        multiply_into(&one, 1, prime, digit_rows, used, i, 0, n, false, true);
    };
    ItemWork items;
    items.count = work.prime_count;
    items.body = std::move(body);
    items.reads = identities({work.x_coefficients, work.x_ntt});
    items.written = identities({work.a0, work.a1});
    return items;
}

ItemWork lifted_digit_items(const LiftedDigitProducts& work, int slots, int n) {
    struct Shared {
        LiftedDigitProducts work;
        std::vector<Products> products;
        std::vector<const Word*> pointers;
    };
    // The shared state is created first and filled in place, since each product points into its
    // copy of the keys; copying the state afterwards would leave those pointers aimed at the old
    // one.
    auto shared = std::make_shared<Shared>();
    shared->work = work;
    const int count = static_cast<int>(work.digits.size());
    for (std::size_t k = 0; k < work.keys.size(); ++k) {
        shared->products.push_back({&shared->work.keys[k], work.a0[k], work.a1[k]});
    }
    shared->pointers.resize(static_cast<std::size_t>(std::max(1, count * slots)));
    // Nothing to transform here: rows are cut in parts so that the workers finish together.
    const int parts = std::clamp(n / row_block, 1, 4);
    auto body = [shared, count, parts, n](int item, int slot) {
        const LiftedDigitProducts& w = shared->work;
        // With 4 parts, item 6 is part 2 of row 1 and covers words n/2 to 3n/4. The parts cover a
        // whole row only if their number divides n.
        const int i = item / parts;
        const int part = item % parts;
        const int length = n / parts;
        const Word** digit_rows = shared->pointers.data() + static_cast<std::size_t>(slot * count);
        for (int u = 0; u < count; ++u) digit_rows[u] = w.digits[static_cast<std::size_t>(u)]->row(i);
        // Reduced sums are their residues: the residue sums give the same words.
        multiply_into(shared->products.data(), static_cast<int>(shared->products.size()), prime_of(*w.tables, w.chain, i),
                      digit_rows, count, i, part * length, (part + 1) * length, count > 1, count > 1);
    };
    ItemWork items;
    items.count = work.prime_count * parts;
    items.body = std::move(body);
    for (PolyInterface* d : work.digits) items.reads.push_back(storage_identity(d));
    for (std::size_t k = 0; k < work.a0.size(); ++k) {
        items.written.push_back(storage_identity(work.a0[k]));
        items.written.push_back(storage_identity(work.a1[k]));
    }
    return items;
}

}  // namespace detail

// Rows run one after another, so one slot of scratch is enough; the local vector keeps it alive
// through run_items.
ItemRun DirectRunner::key_switch_prime_digits(const PrimeDigitProducts& work) const {
    std::vector<Word*> rows;
    const auto scratch = detail::take_scratch(static_cast<int>(work.firsts.size()), 1, coeff_count(), rows);
    return run_items(detail::prime_digit_items(work, std::move(rows), 1, coeff_count(), log_coeff_count()));
}

// Each slot gets its own scratch, as items run at the same time. The scratch is released only
// after the job is handed over, because release defers the deletion until the jobs submitted
// before it have run.
ItemRun JobGraph::key_switch_prime_digits(const PrimeDigitProducts& work) {
    std::vector<Word*> rows;
    auto scratch = detail::take_scratch(static_cast<int>(work.firsts.size()), item_slots(), coeff_count(), rows);
    const ItemRun run =
        run_items(detail::prime_digit_items(work, std::move(rows), item_slots(), coeff_count(), log_coeff_count()));
    // The rows go back (wiped) once the job has run.
    for (auto& polynomial : scratch) release(polynomial.release());
    return run;
}

}  // namespace tamrel::fhe
