#include "velmora/ckks/context/key_switching_rows.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/context/deferred.hpp"
#include "velmora/exec/cpu/executors/lifted_rows.hpp"
#include "velmora/exec/cpu/jobs/item_job.hpp"
#include "velmora/exec/cpu/kernels/key_switch_kernels.hpp"
#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/exec/cpu/kernels/ntt.hpp"

namespace tamrel::fhe::detail {

namespace {

using Word = std::uint64_t;

// Scratch rows for one key switch: `per_slot` rows for every slot, taken once, slot after slot in `rows`. The
// handles free (and wipe) them when dropped: at once in "cpu" mode, after the switch's job in "parallel" mode.
std::vector<Deferred<Polynomial>> take_scratch(CKKSEngineContext& context, int per_slot, int slots,
                                               std::vector<Word*>& rows) {
    std::vector<Deferred<Polynomial>> scratch;
    if (per_slot <= 0) return scratch;
    for (int slot = 0; slot < slots; ++slot) {
        scratch.push_back(context.defer(context.new_polynomial(0, per_slot, DataFlag::none)));
        for (int u = 0; u < per_slot; ++u) rows.push_back(scratch.back()->row(u));
    }
    return scratch;
}

KeyRows key_rows(CKKSEngineContext& context, const KeySwitchingKey& key, int chain,
                 const std::vector<int>& digit_indices) {
    KeyRows rows;
    for (int d : digit_indices) {
        rows.k0.push_back(context.view(&key, Data::digit_polynomial_index(d, 0), chain));
        rows.k1.push_back(context.view(&key, Data::digit_polynomial_index(d, 1), chain));
    }
    return rows;
}

KeyRows key_rows(const DigitRowSink& sink, const std::vector<int>& digit_indices) {
    return key_rows(sink.context, sink.key, sink.chain, digit_indices);
}

void multiply_into(const DigitRowSink& sink, const Prime& prime, const Word* const* digit_rows, int digits,
                   const KeyRows& keys, int i, int begin, int end, bool reduce, bool residues = false) {
    const Products one{&keys, sink.a0, sink.a1};
    multiply_into(&one, 1, prime, digit_rows, digits, i, begin, end, reduce, residues);
}

// What the items of one switch share: the sink, the key rows of the digits in use, and per slot `per_slot`
// scratch rows (from take_scratch, when asked for) with as many row pointers, all taken before the first item
// runs.
struct SwitchRows {
    SwitchRows(const DigitRowSink& s, const std::vector<int>& digit_indices, int per_slot_rows, int slots)
        : sink(s),
          p(s.context.precomputed()),
          keys(key_rows(s, digit_indices)),
          n(s.context.coeff_count()),
          log_n(s.context.log_coeff_count()),
          per_slot(per_slot_rows),
          pointers(static_cast<std::size_t>(std::max(1, per_slot_rows * slots))) {}

    Word* scratch_row(int slot, int u) const { return scratch[static_cast<std::size_t>(slot * per_slot + u)]; }
    const Word** digit_rows(int slot) { return pointers.data() + static_cast<std::size_t>(slot * per_slot); }

    DigitRowSink sink;
    const CKKSPrecomputedParameters& p;
    KeyRows keys;
    int n;
    int log_n;
    int per_slot;
    std::vector<Word*> scratch;
    std::vector<const Word*> pointers;
};

// Operand identities of a switch's job, for the graph's ordering.
std::vector<const void*> identities(std::initializer_list<const PolyInterface*> operands) {
    std::vector<const void*> out;
    for (const PolyInterface* x : operands) {
        if (x != nullptr) out.push_back(storage_identity(x));
    }
    return out;
}

}  // namespace

int item_slots(CKKSEngineContext& context) { return context.item_slots(); }

ItemRun run_items(CKKSEngineContext& context, int count, ItemBody body, std::vector<const void*> reads,
                  std::vector<const void*> written, bool barrier, const ItemRun& after, ItemJob::Need need,
                  ItemJob::Need within) {
    return context.run_items({count, std::move(body), std::move(reads), std::move(written), barrier, after,
                              std::move(need), std::move(within)});
}

ItemRun accumulate_group_digits(const DigitRowSink& sink, const std::vector<PolyInterface*>& digits,
                                const std::vector<PrimeGroup>& groups,
                                const std::vector<CKKSPartitionParameters2D>& partitions, PolyInterface* x_ntt,
                                const ItemRun& digits_from, PolyInterface* x_coefficients) {
    const CKKSPrecomputedParameters& p = sink.context.precomputed();
    struct Digit {
        PolyInterface* rows;
        PrimeGroup group;
        const CKKSPartitionParameters2D* partition;
        std::vector<Word> bounds;
    };
    std::vector<Digit> used;
    std::vector<int> digit_indices;
    std::vector<const void*> reads = identities({x_ntt, x_coefficients});
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].count == 0 || digits[g] == nullptr) continue;
        used.push_back({digits[g], groups[g], &partitions.at(g), digit_bounds(p, sink.chain, groups[g])});
        digit_indices.push_back(groups[g].digit_index);
        reads.push_back(storage_identity(digits[g]));
    }
    const int count = static_cast<int>(used.size());
    const int slots = item_slots(sink.context);
    // With one slot the rows run in turn: a row's digits are lifted with the next row's where both take the
    // exact sums, so that the mixed-radix digits are read once for the two; the next row finds them in a second
    // set of scratch rows.
    const bool pairs = sink.context.runs_items_in_order() && count <= max_digits;
    const int per_slot = pairs ? 2 * count : count;
    auto rows = std::make_shared<SwitchRows>(sink, digit_indices, per_slot, slots);
    const auto scratch = take_scratch(sink.context, per_slot, slots, rows->scratch);
    auto lifted_ahead = std::make_shared<std::vector<int>>(static_cast<std::size_t>(count), -1);
    auto lazy = std::make_shared<LazyDigits>(count);
    // Rows last to first, as above.
    auto body = [rows, used = std::move(used), count, x_ntt, x_coefficients, pairs, lifted_ahead, lazy](int item,
                                                                                                        int slot) {
        const DigitRowSink& s = rows->sink;
        const int i = s.prime_count - 1 - item;
        const Prime prime = prime_of(rows->p, s.chain, i);
        const Word** digit_rows = rows->digit_rows(slot);
        const bool owned = x_ntt != nullptr || x_coefficients != nullptr;
        for (int u = 0; u < count; ++u) {
            const Digit& digit = used[static_cast<std::size_t>(u)];
            const std::vector<int>& indices = digit.group.indices;
            const auto own = [&](int row) {
                return owned && std::find(indices.begin(), indices.end(), row) != indices.end();
            };
            if (own(i) && x_ntt != nullptr) {
                digit_rows[u] = x_ntt->row(i);
                continue;
            }
            if (own(i)) {
                // x's own row, below q, entered in one product where the lift sums every digit of the group.
                Word* out = rows->scratch_row(slot, u);
                cpu_ntt_entered(x_coefficients->row(i), out, prime.square, prime.twice_q, prime.twiddles,
                                prime.twice_q, prime.q, prime.k, rows->n, rows->log_n);
                digit_rows[u] = out;
                continue;
            }
            int& ahead = (*lifted_ahead)[static_cast<std::size_t>(u)];
            if (pairs && ahead == i) {
                digit_rows[u] = rows->scratch_row(slot, count + u);
                continue;
            }
            Word* out = rows->scratch_row(slot, u);
            const bool lazy_rows = (*lazy)(u, digit.rows, digit.group.count, rows->n);
            const int next = i - 1;
            bool both = false;
            if (pairs && next >= 0 && !own(next)) {
                const Prime primes[2] = {prime, prime_of(rows->p, s.chain, next)};
                const int at[2] = {i, next};
                Word* const outs[2] = {out, rows->scratch_row(slot, count + u)};
                both = lift_row_pair(primes, digit.rows, digit.group, *digit.partition, digit.bounds.data(), at, outs,
                                     rows->n, rows->log_n, lazy_rows);
                if (both) ahead = next;
            }
            if (!both) {
                lift_row(prime, digit.rows, digit.group, *digit.partition, digit.bounds.data(), i, out, rows->n,
                         rows->log_n, lazy_rows, true);
            }
            digit_rows[u] = out;
        }
        multiply_into(s, prime, digit_rows, count, rows->keys, i, 0, rows->n, false, true);
    };
    const int digit_items = digits_from.count;
    return run_items(sink.context, sink.prime_count, std::move(body), std::move(reads), identities({sink.a0, sink.a1}),
                     true, digits_from, [digit_items](int) { return std::pair{0, digit_items}; });
}

void accumulate_lifted_digits(CKKSEngineContext& context, int chain, int prime_count,
                              const std::vector<PolyInterface*>& digits, const std::vector<PrimeGroup>& groups,
                              const std::vector<KeySums>& sums) {
    LiftedDigitProducts work;
    work.tables = &context.precomputed();
    work.chain = chain;
    work.prime_count = prime_count;
    std::vector<int> digit_indices;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].count == 0) continue;
        work.digits.push_back(digits[g]);
        digit_indices.push_back(groups[g].digit_index);
    }
    for (const KeySums& s : sums) {
        work.keys.push_back(key_rows(context, *s.key, chain, digit_indices));
        work.a0.push_back(s.a0);
        work.a1.push_back(s.a1);
    }
    context.key_switch_lifted_digits(work);
}

void accumulate_lifted_digits(const DigitRowSink& sink, const std::vector<PolyInterface*>& digits,
                              const std::vector<PrimeGroup>& groups) {
    accumulate_lifted_digits(sink.context, sink.chain, sink.prime_count, digits, groups,
                             {{&sink.key, sink.a0, sink.a1}});
}

void lift_group_digits(CKKSEngineContext& context, const std::vector<PolyInterface*>& digits,
                       const std::vector<PrimeGroup>& groups,
                       const std::vector<CKKSPartitionParameters2D>& partitions, int chain,
                       const std::vector<PolyInterface*>& outputs, bool residues) {
    GroupDigitLifts work{&context.precomputed(), chain, context.prime_count_of_chain(chain, true), {}, residues};
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].count == 0 || digits[g] == nullptr || outputs[g] == nullptr) continue;
        work.lifts.push_back({digits[g], outputs[g], groups[g], &partitions.at(g)});
    }
    if (!work.lifts.empty()) context.lift_group_digits(work);
}

void divide_rows_by_special_primes(CKKSEngineContext& context, const std::vector<PolyInterface*>& ys,
                                   const std::vector<PolyInterface*>& works,
                                   const std::vector<PolyInterface*>& outs, int chain,
                                   const std::vector<const Word*>& constants,
                                   const std::vector<PolyInterface*>& addends, const ItemRun& rows_from) {
    SpecialPrimeDivision work;
    work.tables = &context.precomputed();
    work.chain = chain;
    work.rows = context.prime_count_of_chain(chain, true);
    work.own = context.prime_count_of_chain(chain);
    work.specials = context.special_prime_count();
    work.ys = ys;
    work.works = works;
    work.outs = outs;
    work.constants = constants;
    work.addends = addends;
    work.rows_from = rows_from;
    context.divide_by_special_primes(work);
}

}  // namespace tamrel::fhe::detail
