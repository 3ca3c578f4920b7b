/*
 * Turns each matrix-scheme operation into one job and hands it to the queue, so nothing is
 * computed at the call itself. The choice made here is the row shape: operations without an `n`
 * parameter use full rows, while those with one go through shape(), which maps a word count to the
 * full or the short shape before the job is made. Tables travel as raw pointers of like type, so a
 * swapped argument still compiles.
 */
#include "velmora/exec/gpu/queue/cuda_job_queue_4d.hpp"

#include <stdexcept>

#include "velmora/exec/cpu/jobs/job_builders_impl.hpp"
#include "velmora/exec/cpu/jobs/sampling_jobs_4d.hpp"

namespace tamrel::fhe {

// The header declares this instantiation extern, so other units link to the one made here.
template class JobBuilders<CudaJobQueue4D>;

// With log_dimension 3, log_height 2 and log_depth_count 2, W is 8, H is 4 and D is 5: a full row
// has 160 words and a short one, whose log height is 0, has 40.
CudaJobQueue4D::CudaJobQueue4D(CudaStream* current_stream, int threads_per_block, int log_dimension, int log_height,
                               int log_depth_count)
    : CudaJobQueueBase(current_stream, threads_per_block, 1),
      full_{log_dimension, log_height, (1 << log_depth_count) + 1},
      short_{log_dimension, 0, (1 << log_depth_count) + 1} {}

// Resolves a word count to a shape. With lengths 160 and 40, n = 0 or 160 gives full_, 40 gives
// short_, and 80 throws before the caller has queued anything.
const RowShape4D& CudaJobQueue4D::shape(int n) const {
    // With H = 1 both lengths agree and this test wins, which is harmless because the two shapes
    // are then equal.
    if (n <= 0 || n == full_.row_length()) return full_;
    if (n == short_.row_length()) return short_;
    throw std::logic_error("the GPU queue runs full or short rows only");
}

// q comes before twice_q here, while the transforms below take twice_q first.
void CudaJobQueue4D::mont_mat_mul(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q,
                                  const Word* twice_q, const Word* k, int limbs) {
    queue<MontMatMulJob>(a, b, out, q, twice_q, k, limbs, full_);
}

void CudaJobQueue4D::mont_mult_tiled_by_height(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q,
                                               const Word* k, int limbs, int offset_a, int offset_b) {
    queue<MontMultTiledByHeightJob>(a, b, out, q, k, limbs, full_, offset_a, offset_b);
}

void CudaJobQueue4D::copy_tiled_by_height(PolyInterface* in, PolyInterface* out, int limbs, int offset_in,
                                          int offset_out) {
    queue<CopyTiledByHeightJob>(in, out, limbs, full_, offset_in, offset_out);
}

void CudaJobQueue4D::transpose_matrix(PolyInterface* in, PolyInterface* out, int limbs) {
    queue<TransposeMatrixJob>(in, out, limbs, full_);
}

void CudaJobQueue4D::width_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                             const std::int32_t* sign, int limbs, int n) {
    queue<WidthRotatePolynomialJob>(in, out, index, sign, limbs, shape(n));
}

// There is no n: a short row has H = 1 and so nothing to rotate along the height.
void CudaJobQueue4D::height_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* offset,
                                              const std::int32_t* sign, int limbs) {
    queue<HeightRotatePolynomialJob>(in, out, offset, sign, limbs, full_);
}

void CudaJobQueue4D::depth_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                             int limbs, int n) {
    queue<DepthRotatePolynomialJob>(in, out, index, limbs, shape(n));
}

// The width transform runs over W words log H apart: H is 1 in the key layout.
void CudaJobQueue4D::width_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                               const Word* q, const Word* k, int limbs, int offset_in, int offset_out, int n) {
    const RowShape4D& s = shape(n);
    // After the shape come the log length and the log stride. For W = 8 and H = 4 a full row gives
    // 3 and 2, 8 words taken 4 apart; a short row gives 3 and 0, 8 adjacent words.
    queue<WidthNTTJob>(in, out, twiddles, twice_q, q, k, limbs, s, s.log_width, s.log_height, offset_in, offset_out);
}

void CudaJobQueue4D::width_intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles,
                                const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                int offset_out, int n) {
    const RowShape4D& s = shape(n);
    queue<WidthINTTJob>(in, out, inverse_twiddles, twice_q, q, k, limbs, s, s.log_width, s.log_height, offset_in,
                        offset_out);
}

// Reuses the width job with log length 1, a single butterfly, and log stride log W + log H − 1.
// For W = 8 and H = 4 that is 4, so words 16 apart are paired, the two halves of a 32-word slice.
void CudaJobQueue4D::width_ntt_length2(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                       const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                       int offset_out) {
    queue<WidthNTTJob>(in, out, twiddles, twice_q, q, k, limbs, full_, 1, full_.log_width + full_.log_height - 1,
                       offset_in, offset_out);
}

void CudaJobQueue4D::width_intt_length2(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles,
                                        const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_in,
                                        int offset_out) {
    // Length and stride match width_ntt_length2, so the inverse pairs the same words.
    queue<WidthINTTJob>(in, out, inverse_twiddles, twice_q, q, k, limbs, full_, 1,
                        full_.log_width + full_.log_height - 1, offset_in, offset_out);
}

void CudaJobQueue4D::height_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles,
                                const Word* first_twist, const Word* second_twist, const Word* twice_q, const Word* q,
                                const Word* k, int limbs) {
    queue<HeightNTTJob>(in, out, twiddles, first_twist, second_twist, twice_q, q, k, limbs, full_);
}

void CudaJobQueue4D::height_intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles,
                                 const Word* first_twist, const Word* second_twist, const Word* twice_q,
                                 const Word* q, const Word* k, int limbs) {
    queue<HeightINTTJob>(in, out, inverse_twiddles, first_twist, second_twist, twice_q, q, k, limbs, full_);
}

// Rader's method turns a transform of prime length D into a cyclic convolution of length D − 1, a
// power of two here: 4 for D = 5. The convolution itself goes forward and back, so both twiddle
// tables are needed in either direction.
void CudaJobQueue4D::depth_ntt(PolyInterface* in, PolyInterface* out, PolyInterface* work, const DepthTables4D& t,
                               const Word* twice_q, const Word* q, const Word* k, int limbs, int n) {
    queue<DepthNTTJob>(in, out, work, t.twiddles, t.inverse_twiddles, t.scale, t.factors, t.index, t.permutation,
                       twice_q, q, k, limbs, shape(n));
}

void CudaJobQueue4D::depth_intt(PolyInterface* in, PolyInterface* out, PolyInterface* work, const DepthTables4D& t,
                                const Word* twice_q, const Word* q, const Word* k, int limbs, int n) {
    queue<DepthINTTJob>(in, out, work, t.twiddles, t.inverse_twiddles, t.scale, t.factors, t.index, t.permutation,
                        twice_q, q, k, limbs, shape(n));
}

void CudaJobQueue4D::uniform_distribution(const RandomContext& context, Polynomial4D* out, Word range,
                                          std::int32_t offset, int row_out, int n) {
    // The job gets the resolved length, not n, so n = 0 asks for a full row and not for no draws.
    queue<UniformDistribution4DJob>(context, out, range, offset, row_out, shape(n).row_length(), true);
}

void CudaJobQueue4D::uniform_distribution_tiled_by_height(const RandomContext& context, Polynomial4D* out,
                                                          Polynomial4D* work, Word range, std::int32_t offset, int n) {
    // The number of draws stays at the short length; n decides only the repetition. With 40 draws
    // and H = 4, full rows pass log height 2 and fill 160 words, while short rows pass 0 and write
    // each draw once.
    queue<UniformDistributionTiledByHeightJob>(context, out, work, range, offset, short_.row_length(),
                                               shape(n).log_height);
}

void CudaJobQueue4D::discrete_gaussian(const RandomContext& context, Polynomial4D* out, int n) {
    queue<DiscreteGaussian4DJob>(context, out, shape(n).row_length(), true);
}

}  // namespace tamrel::fhe
