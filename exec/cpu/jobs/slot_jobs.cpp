/*
 * Runs the double-domain steps of the slot transform on the CPU. A job cuts its n elements by
 * chunk, and each task passes its range to a kernel, viewing arrays of doubles as complex values
 * where needed. Most tasks keep the full array pointers and carry the range separately, because
 * the index table and the twist angle go by absolute position. Normalisation moves the pointers
 * instead, and bit reversal is not cut at all.
 */
#include "velmora/exec/cpu/jobs/slot_jobs.hpp"

#include "velmora/exec/cpu/kernels/fft.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {
namespace {

// Relies on a complex value being stored as two adjacent doubles, so the array must hold an even
// number of them.
Complex* as_complex(double* values) { return reinterpret_cast<Complex*>(values); }
const Complex* as_complex(const double* values) { return reinterpret_cast<const Complex*>(values); }
// The kernels take unsigned sizes; a negative int would turn into a huge one here.
std::size_t size_of(int value) { return static_cast<std::size_t>(value); }

}  // namespace

bool PrePermuteTask::run() {
    pre_permute(in[0], as_complex(out), index, size_of(size), size_of(start), size_of(end));
    return true;
}

bool PrePermuteComplexTask::run() {
    pre_permute_complex(in[0], as_complex(out), index, size_of(size), size_of(start), size_of(end));
    return true;
}

bool ApplyTwisterTask::run() {
    apply_twister(as_complex(in[0]), out, size_of(count), size_of(start), angle);
    return true;
}

bool ApplySkewerTask::run() {
    apply_skewer(in[0], as_complex(out), size_of(count), size_of(start), angle);
    return true;
}

bool PermuteAfterIfftToDoubleTask::run() {
    permute_after_ifft_to_double(as_complex(in[0]), out, index, size_of(size), size_of(start), size_of(end), factor);
    return true;
}

bool PermuteAfterIfftToComplexDoubleTask::run() {
    permute_after_ifft_to_complex_double(as_complex(in[0]), out, index, size_of(size), size_of(start), size_of(end),
                                         factor);
    return true;
}

bool NormalizeTask::run() {
    // cpu_normalize takes a single count that serves as length and divisor, so it fits only the
    // whole array. A slice of 4 values out of 8 must be divided by 8, not 4, and takes the loop
    // below.
    if (count == total) {
        cpu_normalize(as_complex(in[0]), as_complex(out), count);
        return true;
    }
    const double divisor = static_cast<double>(total);
    const Complex* src = as_complex(in[0]);
    Complex* dst = as_complex(out);
    for (int i = 0; i < count; ++i) dst[i] = Complex(src[i].real() / divisor, src[i].imag() / divisor);
    return true;
}

bool BitReversalPermuteTask::run() {
    cpu_bit_reversal_permute(in[0], out, count);
    return true;
}

std::vector<std::unique_ptr<Task>> PrePermuteJob::make_tasks(int chunk) const {
    // The cut gives a start s and a length m, while the task wants an exclusive end: s = 4096 and
    // m = 1024 become [4096, 5120).
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PrePermuteTask>(in[0]->row(0), out->row(0), index, size, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> PrePermuteComplexJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PrePermuteComplexTask>(in[0]->row(0), out->row(0), index, size, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> ApplyTwisterJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        // The twist and skew tasks take the length first and then the start, unlike the
        // permutation tasks, which take start and end. Both are ints, so a swap would compile.
        return std::make_unique<ApplyTwisterTask>(in[0], out, m, s, angle);
    });
}

std::vector<std::unique_ptr<Task>> ApplySkewerJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<ApplySkewerTask>(in[0]->row(0), out->row(0), m, s, angle);
    });
}

std::vector<std::unique_ptr<Task>> PermuteAfterIfftToDoubleJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        // The cut runs over all n FFT outputs, but size is n / 2: for n = 8, outputs whose index
        // is 4 or more are dropped.
        return std::make_unique<PermuteAfterIfftToDoubleTask>(in[0], out, index, n >> 1, factor, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> PermuteAfterIfftToComplexDoubleJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PermuteAfterIfftToComplexDoubleTask>(in[0], out, index, n >> 1, factor, s, s + m);
    });
}

std::vector<std::unique_ptr<Task>> NormalizeJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        // One complex value is two doubles, so s = 3 moves both pointers by 6. Widening before the
        // multiplication keeps 2s from overflowing an int.
        return std::make_unique<NormalizeTask>(in[0] + 2 * static_cast<std::size_t>(s),
                                               out + 2 * static_cast<std::size_t>(s), m, n);
    });
}

std::vector<std::unique_ptr<Task>> BitReversalPermuteJob::make_tasks(int) const {
    std::vector<std::unique_ptr<Task>> tasks;
    // A bit-reversed position can lie anywhere in the array (for n = 8, element 1 goes with 4), so
    // a range of the input has no matching range of the output.
    tasks.push_back(std::make_unique<BitReversalPermuteTask>(in[0], out, n));
    return tasks;
}

}  // namespace tamrel::fhe
