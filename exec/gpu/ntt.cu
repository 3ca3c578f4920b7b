#include "exec/gpu/ntt.cuh"

#include "exec/gpu/launch.cuh"
#include "params/montgomery_ops.hpp"

namespace tamrel::fhe::gpu {

// Butterfly k of the stage: group j = k >> s, pair (p, p + h) with p = 2h·j + (k mod h), twiddle j of the
// stage's run for row r.
__global__ void ntt_cuda_kernel(Word* const* in, Word* const* out, const Word* twiddles, const Word* twice_q,
                                const Word* q, const Word* k, int h, int s, int n) {
    const int r = static_cast<int>(blockIdx.x);
    const Word* src = in[r];
    Word* dst = out[r];
    const Word* w = twiddles + static_cast<std::size_t>(r) * static_cast<std::size_t>(n - 1);
    const int step = static_cast<int>(blockDim.x * gridDim.y);
    for (int b = static_cast<int>(blockIdx.y * blockDim.x + threadIdx.x); b < n / 2; b += step) {
        const int j = b >> s;
        const int p = 2 * h * j + (b & (h - 1));
        Word u = src[p];
        Word v = src[p + h];
        ntt_butterfly(u, v, w[j], twice_q[r], q[r], k[r]);
        dst[p] = u;
        dst[p + h] = v;
    }
}

__global__ void intt_cuda_kernel(Word* const* in, Word* const* out, const Word* twiddles, const Word* twice_q,
                                 const Word* q, const Word* k, int h, int s, int, int n) {
    const int r = static_cast<int>(blockIdx.x);
    const Word* src = in[r];
    Word* dst = out[r];
    const Word* w = twiddles + static_cast<std::size_t>(r) * static_cast<std::size_t>(n - 1);
    const int step = static_cast<int>(blockDim.x * gridDim.y);
    for (int b = static_cast<int>(blockIdx.y * blockDim.x + threadIdx.x); b < n / 2; b += step) {
        const int j = b >> s;
        const int p = 2 * h * j + (b & (h - 1));
        Word u = src[p];
        Word v = src[p + h];
        intt_butterfly(u, v, w[j], twice_q[r], q[r], k[r]);
        dst[p] = u;
        dst[p + h] = v;
    }
}

void launch_ntt_cuda_kernel(Word* const* in, Word* const* out, const Word* twiddles, const Word* twice_q,
                            const Word* q, const Word* k, int rows, int n, int log_n, int threads, int grid_multiplier,
                            const CudaStream::Impl* stream) {
    if (rows <= 0) return;
    const dim3 grid(static_cast<unsigned>(rows), static_cast<unsigned>(grid_multiplier), 1);
    for (int i = 0; i < log_n; ++i) {
        launch_and_check(ntt_cuda_kernel, grid, dim3(static_cast<unsigned>(threads), 1, 1), 0, stream,
                         i == 0 ? in : out, out, twiddles + ((1 << i) - 1), twice_q, q, k, n >> (i + 1),
                         log_n - 1 - i, n);
    }
}

void launch_intt_cuda_kernel(Word* const* in, Word* const* out, const Word* inverse_twiddles, const Word* twice_q,
                             const Word* q, const Word* k, int rows, int n, int log_n, int threads,
                             int grid_multiplier, const CudaStream::Impl* stream) {
    if (rows <= 0) return;
    const dim3 grid(static_cast<unsigned>(rows), static_cast<unsigned>(grid_multiplier), 1);
    for (int i = 0; i < log_n; ++i) {
        launch_and_check(intt_cuda_kernel, grid, dim3(static_cast<unsigned>(threads), 1, 1), 0, stream,
                         i == 0 ? in : out, out, inverse_twiddles + (n - (n >> i)), twice_q, q, k, 1 << i, i,
                         n >> (i + 1), n);
    }
}

}  // namespace tamrel::fhe::gpu
