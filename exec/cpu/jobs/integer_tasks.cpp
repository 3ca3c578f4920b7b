/*
 * Runs the copy, fill, scalar-add and reordering tasks, each by one call on the slice its job
 * prepared.
 */
#include "velmora/exec/cpu/jobs/integer_tasks.hpp"

#include <cstring>

#include "velmora/exec/cpu/kernels/conversions.hpp"
#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/params/slot_kernels.hpp"

namespace tamrel::fhe {

bool AddScalarTask::run() {
    // AddScalarJob makes this task even for n <= 0, when there is no word 0 to add to.
    if (count > 0) cpu_add_scalar(in[0], out, scalar, count);
    return true;
}

bool CopyTask::run() {
    // memmove allows overlapping slices, and the test on count keeps a negative value from
    // becoming a huge size_t.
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
