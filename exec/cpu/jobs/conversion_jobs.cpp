/*
 * Cuts conversion jobs into CPU tasks and runs those tasks. A job's make_tasks stores row pointers
 * or pointer tables, constants and a range in each task; run later does a short loop or one kernel
 * call and returns true. The two casts between rows and consecutive values get pointers already
 * advanced plus a count, while the other tasks get unadvanced pointers plus [start, end). The
 * scaled residue conversion alone has two cuts, chosen by its slice.
 */
#include "velmora/exec/cpu/jobs/conversion_jobs.hpp"

#include <algorithm>
#include <cmath>

#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"

namespace tamrel::fhe {

bool CastInt64ToDoubleTask::run() {
    const Word* src = in[0];
    // Without the signed cast a word of 2^64 − 1 would become about 1.8e19 instead of −1.
    for (int i = 0; i < count; ++i) out[i] = static_cast<double>(static_cast<std::int64_t>(src[i]));
    return true;
}

bool RoundTask::run() {
    const double* src = in[0];
    // Negative results are stored in two's complement: −2.5 rounds to −3 and is kept as 2^64 − 3.
    // The rounded value must fit a signed 64-bit integer, or the result of llround is unspecified.
    for (int i = 0; i < count; ++i) out[i] = static_cast<Word>(std::llround(src[i]));
    return true;
}

bool DoubleToRNSTask::run() {
    cpu_double_to_rns(in[0], out, moduli, limbs, start, end);
    return true;
}

bool DoubleToRNSWithScaleTask::run() {
    cpu_double_to_rns_with_scale_single(in[0], out, q, start, end, scale);
    return true;
}

bool DoubleToRNSWithScaleSliceTask::run() {
    cpu_double_to_rns_with_scale(in[0], out, q, limbs, start, end, scale);
    return true;
}

bool RNSToDoubleTask::run() {
    cpu_rns_to_double(in[0], out, moduli, modulus_product, threshold, multipliers, montgomery_constant, limbs, start,
                      end);
    return true;
}

bool RNSToDoubleWithPowerOfTwoTask::run() {
    cpu_rns_to_double_with_power_of_two(in[0], out, moduli, modulus_product, multipliers, montgomery_constant,
                                        row_count, start, end);
    return true;
}

bool PowerOfTwoFrom1RNSChainTask::run() {
    cpu_power_of_two_from_1_rns_chain(in[0], out, m, q, half, start, end);
    return true;
}

// run has a body only for two and three limbs, each bound to its own kernel; another limb count
// needs its own specialisation.
template <>
bool PowerOfTwoFromRNSChainsTask<2>::run() {
    cpu_power_of_two_from_2_rns_chains(in[0], out, m, moduli, montgomery_constants, half_moduli, constants,
                                       multipliers, start, end);
    return true;
}

template <>
bool PowerOfTwoFromRNSChainsTask<3>::run() {
    cpu_power_of_two_from_3_rns_chains(in[0], out, m, moduli, montgomery_constants, half_moduli, constants,
                                       multipliers, start, end);
    return true;
}

namespace {

// Widened before multiplying, because row 32768 with n 65536 is 2^31, one past the largest 32-bit
// int.
std::size_t at(int row, int n) { return static_cast<std::size_t>(row) * static_cast<std::size_t>(n); }

}  // namespace

template <>
std::vector<std::unique_ptr<Task>> CastInt64ToDoubleJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // Both pointers are advanced here, so the task counts from 0: with n = 8, row 2 and s = 4,
        // the output starts at element 20.
        return std::make_unique<CastInt64ToDoubleTask>(in[0]->row(i) + s, out->row(0) + at(i, n) + s, m);
    });
}

template <>
std::vector<std::unique_ptr<Task>> RoundJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<RoundTask>(in[0]->row(0) + at(i, n) + s, out->row(i) + s, m);
    });
}

std::vector<std::unique_ptr<Task>> DoubleToRNSJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        // The row table starts at first_row, whereas moduli is passed from its beginning.
        return std::make_unique<DoubleToRNSTask>(in[0]->row(0), out->row_pointers(first_row), moduli, limbs, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> DoubleToRNSWithScaleJob::make_tasks(int chunk) const {
    if (slice > 0) {
        // A cut by position does not depend on limbs, so without this return there would be tasks
        // with no rows, whose output() still reads the first row pointer.
        if (limbs <= 0) return {};
        // The smaller bound wins: slice 256 with chunk 1024 asks for pieces of 256 positions.
        return cut_by_chunk(n, std::min(slice, chunk), [&](int s, int m) -> std::unique_ptr<Task> {
            return std::make_unique<DoubleToRNSWithScaleSliceTask>(in[0]->row(0), out->row_pointers(0), scale, q,
                                                                   limbs, s, s + m);
        });
    }
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // Each limb scales the values again, but writes through its own row pointer, so different
        // rows form separate chains.
        return std::make_unique<DoubleToRNSWithScaleTask>(in[0]->row(0), out->row(i), scale, q[i], s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> RNSToDoubleJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        // Every task copies the two BigInts, but moduli and multipliers stay plain pointers, so
        // those tables must outlive the tasks.
        return std::make_unique<RNSToDoubleTask>(in[0]->row_pointers(0), out->row(0), moduli, modulus_product,
                                                 threshold, multipliers, montgomery_constant, limbs, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> RNSToDoubleWithPowerOfTwoJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<RNSToDoubleWithPowerOfTwoTask>(in[0]->row_pointers(0), out->row(0), moduli,
                                                               modulus_product, multipliers, montgomery_constant,
                                                               row_count, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> PowerOfTwoFrom1RNSChainJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        // Input is taken from first_row on, yet the result goes to row 0. m, q and half are passed
        // as pointers and must stay valid until the tasks have run.
        return std::make_unique<PowerOfTwoFrom1RNSChainTask>(in[0]->row_pointers(first_row), out->row(0), m, q, half,
                                                             s, s + count);
    });
}

template <int Limbs>
std::vector<std::unique_ptr<Task>> PowerOfTwoFromRNSChainsJob<Limbs>::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoFromRNSChainsTask<Limbs>>(this->in[0]->row_pointers(first_row),
                                                                    this->out->row(0), m, moduli,
                                                                    montgomery_constants, half_moduli, constants,
                                                                    multipliers, s, s + count);
    });
}

// The body of make_tasks is visible only in this file, so the classes derived from these two bases
// rely on the instantiations here. run_cuda is not generated by them, as the header declares
// specialisations for both limb counts.
template class PowerOfTwoFromRNSChainsJob<2>;
template class PowerOfTwoFromRNSChainsJob<3>;

}  // namespace tamrel::fhe
