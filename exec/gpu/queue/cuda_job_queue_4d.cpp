#include "velmora/exec/gpu/queue/cuda_job_queue_4d.hpp"

#include "velmora/exec/cpu/jobs/job_builders_impl.hpp"
#include "velmora/exec/cpu/jobs/sampling_jobs_4d.hpp"

namespace tamrel::fhe {

template class JobBuilders<CudaJobQueue4D>;

CudaJobQueue4D::CudaJobQueue4D(CudaStream* current_stream, int threads_per_block, int log_dimension, int log_height,
                               int log_depth_count)
    : CudaJobQueueBase(current_stream, threads_per_block, 1),
      full_{log_dimension, log_height, (1 << log_depth_count) + 1},
      short_{log_dimension, 0, (1 << log_depth_count) + 1},
      short_rows_([this](std::unique_ptr<Job> job, std::uint8_t) { push(std::move(job)); }, short_.row_length()) {}

void CudaJobQueue4D::mont_mat_mul(PolyInterface* x, PolyInterface* y, PolyInterface* out, const Word* q,
                                  const Word* twice_q, const Word* k, int limbs) {
    queue<MontMatMulJob>(x, y, out, q, twice_q, k, limbs, full_);
}

void CudaJobQueue4D::mont_mult_tiled_by_height(PolyInterface* x, PolyInterface* y, PolyInterface* out, const Word* q,
                                               const Word* k, int limbs, int offset_x, int offset_y) {
    queue<MontMultTiledByHeightJob>(x, y, out, q, k, limbs, full_, offset_x, offset_y);
}

void CudaJobQueue4D::copy_tiled_by_height(PolyInterface* in, PolyInterface* out, int limbs, int offset_in,
                                          int offset_out) {
    queue<CopyTiledByHeightJob>(in, out, limbs, full_, offset_in, offset_out);
}

void CudaJobQueue4D::transpose_matrix(PolyInterface* in, PolyInterface* out, int limbs) {
    queue<TransposeMatrixJob>(in, out, limbs, full_);
}

void CudaJobQueue4D::width_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                             const std::int32_t* sign, int limbs) {
    queue<WidthRotatePolynomialJob>(in, out, index, sign, limbs, full_);
}

void CudaJobQueue4D::width_rotate_polynomial_short(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                                   const std::int32_t* sign, int limbs) {
    queue<WidthRotatePolynomialJob>(in, out, index, sign, limbs, short_);
}

void CudaJobQueue4D::height_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* offset,
                                              const std::int32_t* sign, int limbs) {
    queue<HeightRotatePolynomialJob>(in, out, offset, sign, limbs, full_);
}

void CudaJobQueue4D::depth_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                             int limbs) {
    queue<DepthRotatePolynomialJob>(in, out, index, limbs, full_);
}

void CudaJobQueue4D::depth_rotate_polynomial_short(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                                   int limbs) {
    queue<DepthRotatePolynomialJob>(in, out, index, limbs, short_);
}

void CudaJobQueue4D::width_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                               const Word* q, const Word* k, int limbs, int offset_in, int offset_out) {
    queue<WidthNTTJob>(in, out, twiddles, twice_q, q, k, limbs, full_, full_.log_width, full_.log_height, offset_in,
                       offset_out);
}

void CudaJobQueue4D::width_intt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                                const Word* q, const Word* k, int limbs, int offset_in, int offset_out) {
    queue<WidthINTTJob>(in, out, twiddles, twice_q, q, k, limbs, full_, full_.log_width, full_.log_height, offset_in,
                        offset_out);
}

void CudaJobQueue4D::width_ntt_short(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                     const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                     int offset_out) {
    queue<WidthNTTJob>(in, out, twiddles, twice_q, q, k, limbs, short_, short_.log_width, 0, offset_in, offset_out);
}

void CudaJobQueue4D::width_intt_short(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                      const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                      int offset_out) {
    queue<WidthINTTJob>(in, out, twiddles, twice_q, q, k, limbs, short_, short_.log_width, 0, offset_in, offset_out);
}

void CudaJobQueue4D::width_ntt_length2(PolyInterface* in, PolyInterface* out, const Word* twiddle,
                                       const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                       int offset_out) {
    queue<WidthNTTJob>(in, out, twiddle, twice_q, q, k, limbs, full_, 1, full_.log_width + full_.log_height - 1,
                       offset_in, offset_out);
}

void CudaJobQueue4D::width_intt_length2(PolyInterface* in, PolyInterface* out, const Word* twiddle,
                                        const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                        int offset_out) {
    queue<WidthINTTJob>(in, out, twiddle, twice_q, q, k, limbs, full_, 1, full_.log_width + full_.log_height - 1,
                        offset_in, offset_out);
}

void CudaJobQueue4D::height_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                const Word* first_twist, const Word* second_twist, const Word* twice_q, const Word* q,
                                const Word* k, int limbs) {
    queue<HeightNTTJob>(in, out, twiddles, first_twist, second_twist, twice_q, q, k, limbs, full_);
}

void CudaJobQueue4D::height_intt(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                 const Word* first_twist, const Word* second_twist, const Word* twice_q,
                                 const Word* q, const Word* k, int limbs) {
    queue<HeightINTTJob>(in, out, twiddles, first_twist, second_twist, twice_q, q, k, limbs, full_);
}

void CudaJobQueue4D::depth_ntt(PolyInterface* in, PolyInterface* out, PolyInterface* work,
                               const Word* forward_twiddles, const Word* inverse_twiddles, const Word* scale,
                               const Word* factors, const std::int32_t* index, const std::int32_t* permutation,
                               const Word* twice_q, const Word* q, const Word* k, int limbs, bool short_rows) {
    queue<DepthNTTJob>(in, out, work, forward_twiddles, inverse_twiddles, scale, factors, index, permutation, twice_q,
                       q, k, limbs, short_rows ? short_ : full_);
}

void CudaJobQueue4D::depth_intt(PolyInterface* in, PolyInterface* out, PolyInterface* work,
                                const Word* forward_twiddles, const Word* inverse_twiddles, const Word* scale,
                                const Word* factors, const std::int32_t* index, const std::int32_t* permutation,
                                const Word* twice_q, const Word* q, const Word* k, int limbs, bool short_rows) {
    queue<DepthINTTJob>(in, out, work, forward_twiddles, inverse_twiddles, scale, factors, index, permutation,
                        twice_q, q, k, limbs, short_rows ? short_ : full_);
}

void CudaJobQueue4D::uniform_distribution(const RandomContext& context, Polynomial4D* out, Word range,
                                          std::int32_t offset, int row_out, bool short_rows) {
    queue<UniformDistribution4DJob>(context, out, range, offset, row_out,
                                    short_rows ? short_.row_length() : full_.row_length(), true);
}

void CudaJobQueue4D::uniform_distribution_tiled_by_height(const RandomContext& context, Polynomial4D* out,
                                                          Polynomial4D* work, Word range, std::int32_t offset,
                                                          bool short_rows) {
    queue<UniformDistributionTiledByHeightJob>(context, out, work, range, offset, short_.row_length(),
                                               short_rows ? 0 : full_.log_height);
}

void CudaJobQueue4D::discrete_gaussian(const RandomContext& context, Polynomial4D* out, bool short_rows) {
    queue<DiscreteGaussian4DJob>(context, out, short_rows ? short_.row_length() : full_.row_length(), true);
}

}  // namespace tamrel::fhe
