/*
 * Carries out arithmetic modulo a power of two on single rows. Each job's make_tasks cuts n words
 * into chunks and builds tasks that hold pointers to their part of the rows, and a task's run then
 * hands that part to one kernel. The polynomials and multiplier words must therefore outlive the
 * tasks. writes_by_row reports on the same row choice that make_tasks uses, so the two must change
 * together.
 */
#include "velmora/exec/cpu/jobs/power_of_two_jobs.hpp"

#include "velmora/exec/cpu/kernels/conversions.hpp"

namespace tamrel::fhe {

bool PowerOfTwoLeftShiftTask::run() {
    // With k = 4 and shift = 2, 7 becomes 28 and then 12.
    cpu_power_of_two_left_shift(in[0], out, k, shift, count);
    return true;
}

bool PowerOfTwoRightShiftTask::run() {
    // Needs no k, as the sign is kept: −5 shifted by 1 gives −3.
    cpu_power_of_two_right_shift(in[0], out, shift, count);
    return true;
}

bool PowerOfTwoMaskTask::run() {
    cpu_power_of_two_mask(in[0], out, k, count);
    return true;
}

bool PowerOfTwoGetRounderTask::run() {
    // With k = 4, 11 gives 1 and 5 gives 0.
    cpu_power_of_two_get_rounder(in[0], out, k, count);
    return true;
}

bool PowerOfTwoEnterTask::run() {
    cpu_power_of_two_enter(in[0], out, multiplier, m, count);
    return true;
}

bool PowerOfTwoEnterAddTask::run() {
    // Reads out too, so a second run would add again: with m = 16, c = 5, in = 7 and out = 14, 35
    // mod 16 = 3 and the result is 1.
    cpu_power_of_two_enter_add(in[0], out, multiplier, m, count);
    return true;
}

bool PowerOfTwoSubtractTask::run() {
    // With m = 16 and offset = 16, a = 3 and b = 21 give 3 + 16 − 5 = 14; offset must be a
    // multiple of m to leave the residue unchanged.
    cpu_power_of_two_subtract(in[0], in[1], out, m, offset, count);
    return true;
}

bool PowerOfTwoSubtractEnterTask::run() {
    cpu_power_of_two_subtract_enter(in[0], in[1], out, multiplier, m, offset, count);
    return true;
}

namespace {

// Turns a fixed row into a function that ignores its limb argument: same(3)(0) is 3.
const auto same = [](int row) { return [row](int) { return row; }; };

}  // namespace

std::vector<std::unique_ptr<Task>> PowerOfTwoLeftShiftJob::make_tasks(int chunk) const {
    // Here m is the chunk's word count and s its first word, not the modulus.
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoLeftShiftTask>(in[0]->row(0) + s, out->row(0) + s, k, shift, m);
    });
}
bool PowerOfTwoLeftShiftJob::writes_by_row() const { return reads_own_rows(0, 1, same(0), same(0)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoRightShiftJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoRightShiftTask>(in[0]->row(0) + s, out->row(0) + s, shift, m);
    });
}
bool PowerOfTwoRightShiftJob::writes_by_row() const { return reads_own_rows(0, 1, same(0), same(0)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoMaskJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoMaskTask>(in[0]->row(0) + s, out->row(0) + s, k, m);
    });
}
bool PowerOfTwoMaskJob::writes_by_row() const { return reads_own_rows(0, 1, same(0), same(0)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoGetRounderJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int m) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoGetRounderTask>(in[0]->row(0) + s, out->row(0) + s, k, m);
    });
}
bool PowerOfTwoGetRounderJob::writes_by_row() const { return reads_own_rows(0, 1, same(0), same(0)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoEnterJob::make_tasks(int chunk) const {
    // The word count is called count because m is the job's modulus here.
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoEnterTask>(in[0]->row(row_in) + s, out->row(0) + s, multiplier, m, count);
    });
}
bool PowerOfTwoEnterJob::writes_by_row() const { return reads_own_rows(0, 1, same(row_in), same(0)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoEnterAddJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoEnterAddTask>(in[0]->row(row_in) + s, out->row(row_out) + s, multiplier, m,
                                                        count);
    });
}
bool PowerOfTwoEnterAddJob::writes_by_row() const { return reads_own_rows(0, 1, same(row_in), same(row_out)); }

std::vector<std::unique_ptr<Task>> PowerOfTwoSubtractJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoSubtractTask>(in[0]->row(0) + s, in[1]->row(row_b) + s, out->row(0) + s, m,
                                                        offset, count);
    });
}
// Both operands must pass, each checked with its own row against output row 0.
bool PowerOfTwoSubtractJob::writes_by_row() const {
    return reads_own_rows(0, 1, same(0), same(0)) && reads_own_rows(1, 1, same(row_b), same(0));
}

std::vector<std::unique_ptr<Task>> PowerOfTwoSubtractEnterJob::make_tasks(int chunk) const {
    return cut_by_chunk(n, chunk, [&](int s, int count) -> std::unique_ptr<Task> {
        return std::make_unique<PowerOfTwoSubtractEnterTask>(in[0]->row(row_a) + s, in[1]->row(row_b) + s,
                                                             out->row(row_out) + s, multiplier, m, offset, count);
    });
}
bool PowerOfTwoSubtractEnterJob::writes_by_row() const {
    return reads_own_rows(0, 1, same(row_a), same(row_out)) && reads_own_rows(1, 1, same(row_b), same(row_out));
}

}  // namespace tamrel::fhe
