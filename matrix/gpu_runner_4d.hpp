#pragma once

// The core's primitives in "gpu" mode: the in-thread executor's vocabulary (same names and argument lists), each
// call queued on the CudaJobQueue4D and run at once. The core's temporaries live for the scope of one operation,
// so no primitive may still be pending when its operands go; waiting per primitive keeps that true, as the job
// graph's row jobs do. Operands are device polynomials; tables are device copies positioned at the first prime.

#include <cstdint>

#include "velmora/exec/gpu/queue/cuda_job_queue_4d.hpp"

namespace tamrel::fhe {

class GpuRunner4D {
public:
    using Word = std::uint64_t;
    using Poly = PolyInterface;

    /// The queue must outlive the runner; its current stream holds the scratch polynomials.
    GpuRunner4D(CudaJobQueue4D& queue, int log_dimension, int log_depth_count);

    void mont_enter(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k, int count,
                    int length, int src_first = 0, int dst_first = 0) const;
    void make_signed(const Poly& src, const Poly& dst, const Word* q, const Word* half, int count, int length) const;
    void add_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count) const;
    void reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    void sub_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count, int a_first,
                   int b_index, int out_first) const;
    void mont_mult(const Poly& a, const Poly& b, const Poly& out, const Word* q, const Word* k, int count,
                   int length, int a_first = 0, int b_first = 0) const;
    void mont_mult_tiled_by_height(const Poly& a, const Poly& b, const Poly& out, const Word* q, const Word* k,
                                   int count, int a_first = 0, int b_first = 0) const;
    void mont_enter_tiled(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k,
                          int count, int src_index, int dst_first) const;
    void mont_enter_tiled_add(const Poly& src, const Poly& acc, const Word* factor, const Word* bound, const Word* q,
                              const Word* k, int count, int src_index, int dst_first, bool reduce) const;
    void mont_sub_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound, const Word* q,
                                 int count, int length) const;
    void mont_mult_add(const Poly& a, const Poly& b, const Poly& acc, const Word* bound, const Word* q, const Word* k,
                       int count, int length, int a_first = 0, int b_first = 0) const;
    /// Only the reducing form has a device job: `reduce` false throws std::logic_error.
    void mont_sub_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor, const Word* bound,
                        const Word* q, const Word* k, int count, int a_first, int b_first, int out_first,
                        bool reduce) const;
    void mont_sub_tiled_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor, const Word* bound,
                              const Word* q, const Word* k, int count, int a_first, int b_index, int out_first) const;
    void mont_enter_exit(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k, int count,
                         int length, int src_first = 0, int dst_first = 0) const;
    void mont_add_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound, const Word* q,
                                 int count, int length, int a_first = 0, int b_first = 0, int out_first = 0) const;
    void make_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    void tile_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int src_index,
                                      int dst_first, int length) const;
    void negate_make_unsigned(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    void mont_mult_add_pair(const Poly& x, const Poly& w0, const Poly& w1, const Poly& acc0, const Poly& acc1,
                            const Word* bound, const Word* q, const Word* k, int count, bool short_key,
                            bool accumulate) const;
    void mont_mat_mul(const Poly& x, const Poly& y, const Poly& out, const Word* q, const Word* bound, const Word* k,
                      int count) const;

    void width_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* bound, const Word* q,
                   const Word* k, int count, bool short_rows, bool inverse, int src_first = 0,
                   int dst_first = 0) const;
    void width_length2(const Poly& src, const Poly& dst, const Word* twiddle, const Word* bound, const Word* q,
                       const Word* k, int count, bool inverse) const;
    void height_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* first_twist,
                    const Word* second_twist, const Word* bound, const Word* q, const Word* k, int count,
                    bool inverse) const;
    /// `kernel` is the Rader kernel by residue and `scatter` the inverse residues (the device forms).
    void depth_ntt(const Poly& src, const Poly& dst, const Word* forward_twiddles, const Word* inverse_twiddles,
                   const Word* rader_scale, const Word* kernel, const std::int32_t* gather,
                   const std::int32_t* scatter, const Word* bound, const Word* q, const Word* k, int count,
                   bool short_rows, bool inverse) const;

    void zero_fill(const Poly& poly, int count, int length, int first = 0) const;
    void copy(const Poly& src, const Poly& dst, int count, int src_first = 0, int dst_first = 0,
              int length = -1) const;
    void copy_tiled_by_height(const Poly& src, const Poly& dst, int count, int src_first = 0,
                              int dst_first = 0) const;
    void transpose_matrix(const Poly& src, const Poly& dst, int count) const;
    void width_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                 const std::int32_t* factor, int count, bool short_rows) const;
    void height_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                  const std::int32_t* factor, int count) const;
    void depth_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index, int count,
                                 bool short_rows) const;

private:
    // The residue builders of a row length: full rows or short rows; any other length throws.
    template <class F>
    void with_length(int length, F&& build) const;
    // Device scratch of `count` full rows on the queue's stream.
    std::unique_ptr<Polynomial4D> scratch(int count) const;
    void run() const { queue_->run_all(); }

    CudaJobQueue4D* queue_;
    int log_dimension_, log_depth_count_;
};

}  // namespace tamrel::fhe
