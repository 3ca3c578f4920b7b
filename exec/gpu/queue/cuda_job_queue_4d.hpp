#pragma once

// The executor of the matrix-scheme core in "gpu" mode: the queueing, streams and releases of the CKKS queue
// (CudaJobQueueBase), the residue builders over full rows of N = D·W·H words and, through short_rows(), over
// short rows of D·W words (the key layout), and the matrix-scheme operations: the matrix product, the
// tiled-by-height forms, the layout moves, the axis transforms and the samplers. The grid multiplier is 1.

#include <cstdint>
#include <memory>

#include "velmora/core/polynomial_4d.hpp"
#include "velmora/exec/cpu/jobs/device_jobs_4d.hpp"
#include "velmora/exec/cpu/jobs/job_builders.hpp"
#include "velmora/exec/cpu/jobs/short_row_builders_4d.hpp"
#include "velmora/exec/gpu/queue/cuda_job_queue_base.hpp"

namespace tamrel::fhe {

class CudaJobQueue4D;
class RandomContext;

class CudaJobQueue4D : public CudaJobQueueBase, public JobBuilders<CudaJobQueue4D> {
public:
    /// W = 2^log_dimension, H = 2^log_height, D = 2^log_depth_count + 1.
    CudaJobQueue4D(CudaStream* current_stream, int threads_per_block, int log_dimension, int log_height,
                   int log_depth_count);

    int coeff_count() const { return full_.row_length(); }
    int short_row_length() const { return short_.row_length(); }
    ShortRowBuilders4D& short_rows() { return short_rows_; }

    using CudaJobQueueBase::release;

    // Products and copies over the layout; per-prime tables at the first prime of the call (device copies).
    void mont_mat_mul(PolyInterface* x, PolyInterface* y, PolyInterface* out, const Word* q, const Word* twice_q,
                      const Word* k, int limbs);
    /// y in the key layout, each of its words serving a height run of x.
    void mont_mult_tiled_by_height(PolyInterface* x, PolyInterface* y, PolyInterface* out, const Word* q,
                                   const Word* k, int limbs, int offset_x, int offset_y);
    void copy_tiled_by_height(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out);
    void transpose_matrix(PolyInterface* in, PolyInterface* out, int limbs);
    void width_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                 const std::int32_t* sign, int limbs);
    void width_rotate_polynomial_short(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                                       const std::int32_t* sign, int limbs);
    void height_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* offset,
                                  const std::int32_t* sign, int limbs);
    void depth_rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs);
    void depth_rotate_polynomial_short(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs);

    // Axis transforms (src may equal dst). Twiddles: W − 1 per prime for the width, H − 1 for the height.
    void width_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                   const Word* k, int limbs, int offset_in, int offset_out);
    void width_intt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                    const Word* k, int limbs, int offset_in, int offset_out);
    void width_ntt_short(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                         const Word* q, const Word* k, int limbs, int offset_in, int offset_out);
    void width_intt_short(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q,
                          const Word* q, const Word* k, int limbs, int offset_in, int offset_out);
    /// One butterfly between the two halves of every slice; one twiddle per prime.
    void width_ntt_length2(PolyInterface* in, PolyInterface* out, const Word* twiddle, const Word* twice_q,
                           const Word* q, const Word* k, int limbs, int offset_in, int offset_out);
    void width_intt_length2(PolyInterface* in, PolyInterface* out, const Word* twiddle, const Word* twice_q,
                            const Word* q, const Word* k, int limbs, int offset_in, int offset_out);
    void height_ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* first_twist,
                    const Word* second_twist, const Word* twice_q, const Word* q, const Word* k, int limbs);
    void height_intt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* first_twist,
                     const Word* second_twist, const Word* twice_q, const Word* q, const Word* k, int limbs);
    /// `work` (the operand's shape, device) is scratch; the factors are the Rader kernel by residue and the
    /// permutation the inverse residues of the generator.
    void depth_ntt(PolyInterface* in, PolyInterface* out, PolyInterface* work, const Word* forward_twiddles,
                   const Word* inverse_twiddles, const Word* scale, const Word* factors, const std::int32_t* index,
                   const std::int32_t* permutation, const Word* twice_q, const Word* q, const Word* k, int limbs,
                   bool short_rows = false);
    void depth_intt(PolyInterface* in, PolyInterface* out, PolyInterface* work, const Word* forward_twiddles,
                    const Word* inverse_twiddles, const Word* scale, const Word* factors, const std::int32_t* index,
                    const std::int32_t* permutation, const Word* twice_q, const Word* q, const Word* k, int limbs,
                    bool short_rows = false);

    // Samplers, from the device copy of the context's streams (RandomContext::to_device first).
    /// Uniform values in [offset, offset + range) into row `row_out`: N words, D·W with `short_rows`.
    void uniform_distribution(const RandomContext& context, Polynomial4D* out, Word range, std::int32_t offset,
                              int row_out, bool short_rows = false);
    /// D·W draws, each written H times in a row into row 0 (once with `short_rows`); `work` holds the draws.
    void uniform_distribution_tiled_by_height(const RandomContext& context, Polynomial4D* out, Polynomial4D* work,
                                              Word range, std::int32_t offset, bool short_rows = false);
    /// Discrete Gaussian values into row 0: N words, D·W with `short_rows`.
    void discrete_gaussian(const RandomContext& context, Polynomial4D* out, bool short_rows = false);

private:
    friend class JobBuilders<CudaJobQueue4D>;
    void take_job(std::unique_ptr<Job> job, std::uint8_t) { push(std::move(job)); }
    template <class J, class... A>
    void queue(A&&... args) {
        push(std::make_unique<J>(std::forward<A>(args)...));
    }

    RowShape4D full_;
    RowShape4D short_;
    ShortRowBuilders4D short_rows_;
};

extern template class JobBuilders<CudaJobQueue4D>;

}  // namespace tamrel::fhe
