/*
 * Turns one element-wise operation over residue rows into CPU tasks and runs them.
 * ElementJob::make_tasks cuts the rows by limb and chunk and builds an ElementTask per slice, with
 * pointers moved to the slice and the limb's constants read out of the tables; ElementTask::run
 * then picks the kernel by op. The row maps a, b and o choose the rows, and writes_by_row hands
 * the same maps to reads_own_rows, so the two methods must stay in step.
 */
#include "velmora/exec/cpu/jobs/element_job.hpp"

#include "velmora/exec/cpu/kernels/montgomery.hpp"

namespace tamrel::fhe {

// The CPU body of each element-wise operation: one row kernel call on the slice. The GPU body of the same
// operation is its line of `VELMORA_ELEMENT_OPS` in exec/gpu/montgomery.cuh; both give the same words.
bool ElementTask::run() {
    const Word* x = in[0];
    // Null when the task has one input, so an op whose case passes y must be built with two.
    const Word* y = in.size() > 1 ? in[1] : nullptr;
    switch (op) {
        case ElementOp::mont_mult: cpu_mont_mult(x, y, out, q, k, count); break;
        case ElementOp::mont_mult_add: cpu_mont_mult_add(x, y, out, twice_q, q, k, count); break;
        case ElementOp::mont_enter: cpu_mont_enter(x, out, c, q, k, count); break;
        case ElementOp::mont_enter_exit: cpu_mont_enter_exit(x, out, c, q, k, count); break;
        case ElementOp::mont_enter_exit_reduce_2q_to_q:
            cpu_mont_enter_exit_reduce_2q_to_q(x, out, c, q, k, count);
            break;
        case ElementOp::mont_enter_add: cpu_mont_enter_add(x, out, c, twice_q, q, k, count); break;
        case ElementOp::mont_enter_add_reduce_2q_to_q:
            cpu_mont_enter_add_reduce_2q_to_q(x, out, c, twice_q, q, k, count);
            break;
        case ElementOp::mont_sub_enter: cpu_mont_sub_enter(x, y, out, c, twice_q, q, k, count); break;
        case ElementOp::mont_sub_enter_reduce_2q_to_q:
            cpu_mont_sub_enter_reduce_2q_to_q(x, y, out, c, twice_q, q, k, count);
            break;
        // Plain add and subtract take twice_q alone, so their jobs can leave the q and k tables
        // null.
        case ElementOp::mont_add: cpu_mont_add(x, y, out, twice_q, count); break;
        case ElementOp::mont_sub: cpu_mont_subtract(x, y, out, twice_q, count); break;
        case ElementOp::mont_add_reduce_2q_to_q: cpu_mont_add_reduce_2q_to_q(x, y, out, twice_q, q, count); break;
        case ElementOp::mont_sub_reduce_2q_to_q: cpu_mont_sub_reduce_2q_to_q(x, y, out, twice_q, q, count); break;
        case ElementOp::reduce_2q_to_q: cpu_reduce_2q_to_q(x, out, q, count); break;
        // Here c follows q, while the mont_enter cases pass it first; both are plain words, so a
        // swap would still compile.
        case ElementOp::make_signed: cpu_make_signed(x, out, q, c, count); break;
        case ElementOp::make_unsigned: cpu_make_unsigned(x, out, q, count); break;
        case ElementOp::make_unsigned_reduce_2q_to_q: cpu_make_unsigned_reduce_2q_to_q(x, out, q, count); break;
        case ElementOp::negate_make_unsigned: cpu_negate_make_unsigned(x, out, q, count); break;
        case ElementOp::get_rounder: cpu_get_rounder(x, out, c, count); break;
        case ElementOp::concatenate_make_unsigned: cpu_concatenate_make_unsigned(x, y, out, q, count); break;
    }
    return true;
}

namespace {

// A null table reads as 0, which lets a job leave out constants its op does not use.
Word entry(const Word* table, int i) { return table != nullptr ? table[i] : 0; }

}  // namespace

// Constants go by limb, not by mapped row: if b.row(2) is 5, y is row 5 but q is still
// tables.q[2].
std::vector<std::unique_ptr<Task>> ElementJob::make_tasks(int chunk) const {
    return cut_by_limb_and_chunk(limbs, n, chunk, [&](int i, int s, int m) -> std::unique_ptr<Task> {
        const Word* y = in.size() > 1 ? in[1]->row(b.row(i)) + s : nullptr;
        // A nonzero scalar replaces the c table for all limbs; 0 means that c[i] is used.
        return std::make_unique<ElementTask>(op, in[0]->row(a.row(i)) + s, y, out->row(o.row(i)) + s,
                                             scalar != 0 ? scalar : entry(tables.c, i), entry(tables.twice_q, i),
                                             entry(tables.q, i),
                                             entry(tables.k, i), m);
    });
}

// With one input the answer rests on the map a alone.
bool ElementJob::writes_by_row() const {
    const auto written = [&](int i) { return o.row(i); };
    return reads_own_rows(0, limbs, [&](int i) { return a.row(i); }, written) &&
           (in.size() < 2 || reads_own_rows(1, limbs, [&](int i) { return b.row(i); }, written));
}

}  // namespace tamrel::fhe
