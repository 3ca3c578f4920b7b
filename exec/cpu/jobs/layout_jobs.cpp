/*
 * Cuts the copy, fill and reordering jobs into the tasks of integer_tasks.hpp. Most jobs leave the
 * cutting to cut_by_limb_and_chunk and only turn limb i, start s and length m into pointers;
 * AddScalarJob cuts its rows itself because its first slice needs a different task. What differs
 * between jobs is which side moves with the slice, and by how much.
 */
#include "velmora/exec/cpu/jobs/layout_jobs.hpp"

namespace tamrel::fhe {

std::vector<std::unique_ptr<Task>> CopyJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<CopyTask>(in[0]->row(i + offset_in) + s, out->row(i + offset_out) + s, m);
    });
}

std::vector<std::unique_ptr<Task>> ZeroFillJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<ZeroFillTask>(out->row(i + first_row) + s, m);
    });
}

std::vector<std::unique_ptr<Task>> CopyToPolynomialJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // The product is formed in size_t so that a large i·n does not overflow int; with n =
        // 65536, limb 3 starts at word 196608.
        return std::make_unique<CopyTask>(in[0] + static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + s,
                                          out->row(i) + s, m);
    });
}

std::vector<std::unique_ptr<Task>> AddScalarJob::make_tasks(int chunk) const {
    std::vector<std::unique_ptr<Task>> tasks;
    for (int i = 0; i < limbs; ++i) {
        const Word* source = in[0]->row(i);
        Word* target = out->row(i);
        // Only word 0 changes, so one slice adds and the others copy: n = 10 and chunk = 4 give an
        // add over words 0 to 3, then copies of 4 words at 4 and 2 words at 8. The chunk must be
        // positive for the loop to advance.
        tasks.push_back(std::make_unique<AddScalarTask>(source, target, scalars[i], std::min(n, chunk)));
        for (int s = chunk; s < n; s += chunk) {
            tasks.push_back(std::make_unique<CopyTask>(source + s, target + s, std::min(chunk, n - s)));
        }
    }
    return tasks;
}

std::vector<std::unique_ptr<Task>> RotatePolynomialJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // The output pointer stays at the row start because index holds whole-row positions. Tasks
        // of one limb write into the same row, so index must not name a position twice.
        return std::make_unique<RotatePolynomialTask>(in[0]->row(i) + s, out->row(i), index + s, sign + s, m);
    });
}

std::vector<std::unique_ptr<Task>> PermutePolynomialJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PermutePolynomialTask>(in[0]->row(i), out->row(i) + s, index + s, m);
    });
}

std::vector<std::unique_ptr<Task>> CompressPolynomialJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // Output word s comes from input word s·stride: with s = 4 and stride = 2 the slice reads
        // from word 8.
        return std::make_unique<CompressPolynomialTask>(in[0]->row(i) + static_cast<std::size_t>(s) * stride,
                                                        out->row(i) + s, m, stride);
    });
}

std::vector<std::unique_ptr<Task>> DecompressPolynomialJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        // Slices stay apart in the output, since each covers words s·factor up to (s + m)·factor.
        return std::make_unique<DecompressPolynomialTask>(in[0]->row(i) + s,
                                                          out->row(i) + static_cast<std::size_t>(s) * factor, m,
                                                          factor);
    });
}

}  // namespace tamrel::fhe
