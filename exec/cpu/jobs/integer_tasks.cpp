#include "velmora/exec/cpu/jobs/integer_tasks.hpp"

#include <cstring>

#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {

bool MontMultTask::run() {
    cpu_mont_mult(in[0], in[1], out, q, k, count);
    return true;
}

bool MontEnterTask::run() {
    cpu_mont_enter(in[0], out, c, q, k, count);
    return true;
}

bool MontEnterExitTask::run() {
    cpu_mont_enter_exit(in[0], out, c, q, k, count);
    return true;
}

bool MontEnterExitReduce2QToQTask::run() {
    cpu_mont_enter_exit_reduce_2q_to_q(in[0], out, c, q, k, count);
    return true;
}

bool MontEnterAddTask::run() {
    cpu_mont_enter_add(in[0], out, c, bound, q, k, count);
    return true;
}

bool MontEnterAddReduce2QToQTask::run() {
    cpu_mont_enter_add_reduce_2q_to_q(in[0], out, c, bound, q, k, count);
    return true;
}

bool MontMultAddTask::run() {
    cpu_mont_mult_add(in[0], in[1], out, bound, q, k, count);
    return true;
}

bool MontSubEnterTask::run() {
    cpu_mont_sub_enter(in[0], in[1], out, c, bound, q, k, count);
    return true;
}

bool MontSubEnterReduce2QToQTask::run() {
    cpu_mont_sub_enter_reduce_2q_to_q(in[0], in[1], out, c, bound, q, k, count);
    return true;
}

bool MontAddTask::run() {
    cpu_mont_add(in[0], in[1], out, bound, count);
    return true;
}

bool MontSubtractTask::run() {
    cpu_mont_subtract(in[0], in[1], out, bound, count);
    return true;
}

bool MontAddReduce2QToQTask::run() {
    cpu_mont_add_reduce_2q_to_q(in[0], in[1], out, bound, q, count);
    return true;
}

bool MontSubReduce2QToQTask::run() {
    cpu_mont_sub_reduce_2q_to_q(in[0], in[1], out, bound, q, count);
    return true;
}

bool Reduce2QToQTask::run() {
    cpu_reduce_2q_to_q(in[0], out, q, count);
    return true;
}

bool MakeSignedTask::run() {
    cpu_make_signed(in[0], out, q, half, count);
    return true;
}

bool MakeUnsignedTask::run() {
    cpu_make_unsigned(in[0], out, q, count);
    return true;
}

bool MakeUnsignedReduce2QToQTask::run() {
    cpu_make_unsigned_reduce_2q_to_q(in[0], out, q, count);
    return true;
}

bool NegateMakeUnsignedTask::run() {
    cpu_negate_make_unsigned(in[0], out, q, count);
    return true;
}

bool ConcatenateMakeUnsignedTask::run() {
    cpu_concatenate_make_unsigned(in[0], in[1], out, q, count);
    return true;
}

bool GetRounderTask::run() {
    cpu_get_rounder(in[0], out, threshold, count);
    return true;
}

bool AddScalarTask::run() {
    if (count > 0) cpu_add_scalar(in[0], out, scalar, count);
    return true;
}

bool CopyTask::run() {
    if (count > 0 && out != in[0]) std::memmove(out, in[0], sizeof(Word) * static_cast<std::size_t>(count));
    return true;
}

bool ZeroFillTask::run() {
    if (count > 0) std::memset(out, 0, sizeof(Word) * static_cast<std::size_t>(count));
    return true;
}

bool DecompressPolynomialTask::run() {
    cpu_decompress_polynomial(in[0], out, count, factor);
    return true;
}

bool CompressPolynomialTask::run() {
    cpu_compress_polynomial(in[0], out, count, stride);
    return true;
}

bool RotatePolynomialTask::run() {
    if (count > 0) rotate_polynomial(in[0], out, index, sign, static_cast<std::size_t>(count));
    return true;
}

bool PermutePolynomialTask::run() {
    if (count > 0) permute_polynomial(in[0], out, index, static_cast<std::size_t>(count));
    return true;
}

}  // namespace tamrel::fhe
