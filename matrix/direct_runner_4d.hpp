#pragma once

// The in-thread executor of the matrix scheme: each primitive runs at once on the calling thread, one row (one
// prime) after the other. Per-row constants are arrays positioned at the first prime of the call: entry i serves
// the i-th row processed. Full rows hold N = dimension x height x depth_size words; short rows (the key layout)
// S = depth_size x dimension words. No operation checks its arguments; count <= 0 does nothing.

#include <cstdint>
#include <functional>
#include <vector>

#include "velmora/core/polynomial.hpp"
#include "velmora/exec/cpu/executors/job_graph_4d.hpp"

namespace tamrel::fhe {

class DecodeParameters2D;

class DirectRunner4D {
public:
    using Word = std::uint64_t;
    using Poly = PolyInterface;

    DirectRunner4D(int log_dimension, int log_depth_count);

    /// With a job graph, every primitive runs its rows as one row job of the graph (each row on a worker, after
    /// the graph's pending jobs) and returns when they have run; the words are those of the calling thread.
    /// Null: the calling thread. The graph must outlive its use here.
    void set_job_graph(JobGraph4D* graph) noexcept { graph_ = graph; }
    JobGraph4D* job_graph() const noexcept { return graph_; }

    int coefficient_count() const noexcept { return coefficient_count_; }
    int short_coefficient_count() const noexcept { return short_coefficient_count_; }

    // Element-wise.
    void mont_enter(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k, int count,
                    int length, int src_first = 0, int dst_first = 0) const;
    void make_signed(const Poly& src, const Poly& dst, const Word* q, const Word* half, int count, int length) const;
    void add_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count) const;
    void reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    void sub_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count, int a_first,
                   int b_index, int out_first) const;
    void mont_mult(const Poly& a, const Poly& b, const Poly& out, const Word* q, const Word* k, int count,
                   int length, int a_first = 0, int b_first = 0) const;
    /// out (full) = a (full) · b (short), every word of a height run multiplied by the same short word.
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
    void mont_sub_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor, const Word* bound,
                        const Word* q, const Word* k, int count, int a_first, int b_first, int out_first,
                        bool reduce) const;
    void mont_sub_tiled_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor, const Word* bound,
                              const Word* q, const Word* k, int count, int a_first, int b_index, int out_first) const;
    void mont_enter_exit(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k,
                         int count, int length, int src_first = 0, int dst_first = 0) const;
    void mont_add_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound, const Word* q,
                                 int count, int length, int a_first = 0, int b_first = 0, int out_first = 0) const;
    void make_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    void tile_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int src_index,
                                      int dst_first, int length) const;
    void negate_make_unsigned(const Poly& src, const Poly& dst, const Word* q, int count, int length) const;
    /// The key-switching inner product: acc0 (+)= x · w0 and acc1 (+)= x · w1 over full rows of x, the key rows
    /// full or (short_key) short and tiled over the height. Below 2q.
    void mont_mult_add_pair(const Poly& x, const Poly& w0, const Poly& w1, const Poly& acc0, const Poly& acc1,
                            const Word* bound, const Word* q, const Word* k, int count, bool short_key,
                            bool accumulate) const;
    /// Per row, slice and half: out = X · Yᵀ for the w x height blocks (w = dimension/2), below 2q.
    void mont_mat_mul(const Poly& x, const Poly& y, const Poly& out, const Word* q, const Word* bound, const Word* k,
                      int count) const;

    // Transforms; src may equal dst. Tables are per-prime blocks starting at the call's first prime.
    void width_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* bound, const Word* q,
                   const Word* k, int count, bool short_rows, bool inverse, int src_first = 0,
                   int dst_first = 0) const;
    /// One butterfly between the two halves of every slice.
    void width_length2(const Poly& src, const Poly& dst, const Word* twiddle, const Word* bound, const Word* q,
                       const Word* k, int count, bool inverse) const;
    void height_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* first_twist,
                    const Word* second_twist, const Word* bound, const Word* q, const Word* k, int count,
                    bool inverse) const;
    void depth_ntt(const Poly& src, const Poly& dst, const Word* forward_twiddles, const Word* inverse_twiddles,
                   const Word* rader_scale, const Word* kernel, const std::int32_t* gather,
                   const std::int32_t* scatter, const Word* bound, const Word* q, const Word* k, int count,
                   bool short_rows, bool inverse) const;

    // Layout.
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

    // Host conversions of encoding and decoding.
    /// Rounds N doubles to the nearest integer, halves away from zero, as signed words of row 0.
    void round(const double* values, const Poly& poly) const;
    void cast_int64_to_double(const Poly& poly, double* values) const;
    double max_absolute(const double* values) const;
    void double_to_rns(const double* values, const Poly& poly, const Word* q, int count, int first_row = 0) const;
    void rns_to_double(const Poly& poly, double* values, const Word* q, const DecodeParameters2D& constants,
                       int count) const;

private:
    // body(i) for the rows i < count, row i writing row first + i of out.
    template <class Body>
    void each_row(int count, const Poly& out, int first, Body&& body) const {
        if (graph_ == nullptr || count <= 1) {
            for (int i = 0; i < count; ++i) body(i);
            return;
        }
        std::vector<const void*> outputs;
        outputs.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) outputs.push_back(out.row(first + i));
        const std::function<void(int)> run = body;
        graph_->run_rows(count, run, {}, out.data(), outputs);
    }

    JobGraph4D* graph_ = nullptr;
    int log_dimension_, dimension_, log_height_, height_, log_depth_count_, depth_size_, rader_length_;
    int coefficient_count_, short_coefficient_count_;
};

}  // namespace tamrel::fhe
