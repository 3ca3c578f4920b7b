/*
 * Forwards each primitive of the matrix scheme to job builders of a CUDA queue and then drains
 * that queue, so a call that returns normally leaves no job of its own behind. Where a row length
 * matters, it is either handed to the queue as a number, resolved to a full-row or short-row
 * builder by with_length, or chosen by a flag that selects a member function. Two operations also
 * need device scratch, which they hold until the queue has run. Each primitive first returns on
 * count <= 0, so an empty call queues nothing, allocates nothing and does not reach the argument
 * checks that throw.
 */
#include "velmora/matrix/gpu_runner_4d.hpp"

#include <stdexcept>

#include "velmora/core/polynomial_4d_cuda.hpp"
#include "velmora/exec/cpu/jobs/layout_jobs.hpp"

namespace tamrel::fhe {
namespace {

// The queue's builders take mutable pointers while the primitives take const references, for
// outputs as well as inputs. The cast only bridges the two signatures: which operand is written is
// decided by its position in the builder call, so a swapped argument would compile without
// complaint.
PolyInterface* ptr(const PolyInterface& p) { return const_cast<PolyInterface*>(&p); }

}  // namespace

// Only the address of the queue is kept. The two logarithms serve nothing but the size of the
// scratch polynomials and must describe the same ring as the queue, whose own row lengths drive
// everything else.
GpuRunner4D::GpuRunner4D(CudaJobQueue4D& queue, int log_dimension, int log_depth_count)
    : queue_(&queue), log_dimension_(log_dimension), log_depth_count_(log_depth_count) {}

// Hands the builder for this row length to build, then runs what build queued. The two builders
// may differ in type, which is why callers pass generic lambdas taking auto&. Callers must not
// call run() again, and since the length is already settled by the choice of builder, the lambdas
// do not pass it on.
template <class F>
void GpuRunner4D::with_length(int length, F&& build) const {
    // Full rows are tested first. For example, with dimension 16, height 8 and depth 5, a length
    // of 640 takes this branch, 5 x 16 = 80 takes the short one, and 320 throws.
    if (length == queue_->coeff_count()) {
        build(*queue_);
    } else if (length == queue_->short_row_length()) {
        build(queue_->short_rows());
    } else {
        // Thrown before build is called, so a rejected length leaves no new job in the queue.
        throw std::logic_error("the GPU queue runs full or short rows only");
    }
    run();
}

// Allocates count full rows shaped like the operands: the height is half the dimension and the
// depth is one more than a power of two. With log_dimension 4 and log_depth_count 2 that gives 16
// x 8 x 5 = 640 words a row. The row count is narrowed to eight bits, so callers must stay within
// 255 rows. The result owns its memory and has to outlive the run of each job that uses it.
std::unique_ptr<Polynomial4D> GpuRunner4D::scratch(int count) const {
    const int dimension = 1 << log_dimension_;
    return Polynomial4DCUDA::allocate(0, static_cast<std::uint8_t>(count), DataFlag{}, dimension, dimension / 2,
                                      (1 << log_depth_count_) + 1, *queue_->current_stream());
}

void GpuRunner4D::mont_enter(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k,
                             int count, int length, int src_first, int dst_first) const {
    if (count <= 0) return;
    // The length goes to the queue as a plain number here, so the full-or-short check of
    // with_length does not apply to this primitive.
    queue_->mont_enter(ptr(src), ptr(dst), factor, q, k, count, length, src_first, dst_first);
    run();
}

void GpuRunner4D::make_signed(const Poly& src, const Poly& dst, const Word* q, const Word* half, int count,
                              int length) const {
    if (count <= 0) return;
    queue_->make_signed(ptr(src), ptr(dst), q, half, count, length);
    run();
}

void GpuRunner4D::add_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count) const {
    if (count <= 0) return;
    queue_->add_tiled(ptr(a), ptr(b), ptr(out), bound, count);
    run();
}

void GpuRunner4D::reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count, int length) const {
    if (count <= 0) return;
    // This builder takes first-row arguments, but the primitive has none, so both operands start
    // at row 0.
    with_length(length, [&](auto& b) { b.reduce_2q_to_q(ptr(src), ptr(dst), q, count, 0, 0); });
}

void GpuRunner4D::sub_tiled(const Poly& a, const Poly& b, const Poly& out, const Word* bound, int count, int a_first,
                            int b_index, int out_first) const {
    if (count <= 0) return;
    queue_->sub_tiled(ptr(a), ptr(b), ptr(out), bound, count, a_first, b_index, out_first);
    run();
}

void GpuRunner4D::mont_mult(const Poly& a, const Poly& b, const Poly& out, const Word* q, const Word* k, int count,
                            int length, int a_first, int b_first) const {
    if (count <= 0) return;
    with_length(length, [&](auto& e) { e.mont_mult(ptr(a), ptr(b), ptr(out), q, k, count, a_first, b_first); });
}

// Multiplies full rows of a by short rows of b. With dimension 16, height 8 and depth 5, the 80
// words of a short row each serve 8 of the 640 words of a full row.
void GpuRunner4D::mont_mult_tiled_by_height(const Poly& a, const Poly& b, const Poly& out, const Word* q,
                                            const Word* k, int count, int a_first, int b_first) const {
    if (count <= 0) return;
    queue_->mont_mult_tiled_by_height(ptr(a), ptr(b), ptr(out), q, k, count, a_first, b_first);
    run();
}

void GpuRunner4D::mont_enter_tiled(const Poly& src, const Poly& dst, const Word* factor, const Word* q,
                                   const Word* k, int count, int src_index, int dst_first) const {
    if (count <= 0) return;
    queue_->mont_enter_tiled(ptr(src), ptr(dst), factor, q, k, count, src_index, dst_first);
    run();
}

void GpuRunner4D::mont_enter_tiled_add(const Poly& src, const Poly& acc, const Word* factor, const Word* bound,
                                       const Word* q, const Word* k, int count, int src_index, int dst_first,
                                       bool reduce) const {
    if (count <= 0) return;
    // The reduced and the unreduced sum are separate jobs with the same arguments, so the flag
    // only picks the builder. Both update acc in place, and its previous contents are an input.
    if (reduce) {
        queue_->mont_enter_tiled_add_reduce_2q_to_q(ptr(src), ptr(acc), factor, bound, q, k, count, src_index,
                                                    dst_first);
    } else {
        queue_->mont_enter_tiled_add(ptr(src), ptr(acc), factor, bound, q, k, count, src_index, dst_first);
    }
    run();
}

void GpuRunner4D::mont_sub_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound,
                                          const Word* q, int count, int length) const {
    if (count <= 0) return;
    with_length(length, [&](auto& e) { e.mont_sub_reduce_2q_to_q(ptr(a), ptr(b), ptr(out), bound, q, count); });
}

void GpuRunner4D::mont_mult_add(const Poly& a, const Poly& b, const Poly& acc, const Word* bound, const Word* q,
                                const Word* k, int count, int length, int a_first, int b_first) const {
    if (count <= 0) return;
    with_length(length,
                [&](auto& e) { e.mont_mult_add(ptr(a), ptr(b), ptr(acc), bound, q, k, count, a_first, b_first); });
}

void GpuRunner4D::mont_sub_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor,
                                 const Word* bound, const Word* q, const Word* k, int count, int a_first, int b_first,
                                 int out_first, bool reduce) const {
    if (count <= 0) return;
    // Checked after the count, so an empty call with reduce false returns quietly instead of
    // throwing. Nothing has been queued when this throws.
    if (!reduce) throw std::logic_error("the GPU queue has no unreduced subtract-and-enter");
    queue_->mont_sub_enter_reduce_2q_to_q(ptr(a), ptr(b), ptr(out), factor, bound, q, k, count, a_first, b_first,
                                          out_first);
    run();
}

void GpuRunner4D::mont_sub_tiled_enter(const Poly& a, const Poly& b, const Poly& out, const Word* factor,
                                       const Word* bound, const Word* q, const Word* k, int count, int a_first,
                                       int b_index, int out_first) const {
    if (count <= 0) return;
    queue_->mont_sub_tiled_enter(ptr(a), ptr(b), ptr(out), factor, bound, q, k, count, a_first, b_index, out_first);
    run();
}

void GpuRunner4D::mont_enter_exit(const Poly& src, const Poly& dst, const Word* factor, const Word* q, const Word* k,
                                  int count, int length, int src_first, int dst_first) const {
    if (count <= 0) return;
    with_length(length,
                [&](auto& e) { e.mont_enter_exit(ptr(src), ptr(dst), factor, q, k, count, src_first, dst_first); });
}

void GpuRunner4D::mont_add_reduce_2q_to_q(const Poly& a, const Poly& b, const Poly& out, const Word* bound,
                                          const Word* q, int count, int length, int a_first, int b_first,
                                          int out_first) const {
    if (count <= 0) return;
    with_length(length, [&](auto& e) {
        e.mont_add_reduce_2q_to_q(ptr(a), ptr(b), ptr(out), bound, q, count, a_first, b_first, out_first);
    });
}

void GpuRunner4D::make_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count,
                                               int length) const {
    if (count <= 0) return;
    queue_->make_unsigned_reduce_2q_to_q(ptr(src), ptr(dst), q, count, length);
    run();
}

void GpuRunner4D::tile_unsigned_reduce_2q_to_q(const Poly& src, const Poly& dst, const Word* q, int count,
                                               int src_index, int dst_first, int length) const {
    if (count <= 0) return;
    // The argument order changes here: the queue wants length before src_index and dst_first,
    // while this primitive takes it last. All of them are int, so the compiler would not catch a
    // mix-up.
    queue_->tile_unsigned_reduce_2q_to_q(ptr(src), ptr(dst), q, count, length, src_index, dst_first);
    run();
}

void GpuRunner4D::negate_make_unsigned(const Poly& src, const Poly& dst, const Word* q, int count, int length) const {
    if (count <= 0) return;
    with_length(length, [&](auto& e) { e.negate_make_unsigned(ptr(src), ptr(dst), q, count); });
}

// Computes both halves of the key-switching product in one run of the queue. A full-length key
// maps straight to a multiply or a multiply-add job, while a short key that accumulates takes two
// jobs per half and a scratch polynomial.
void GpuRunner4D::mont_mult_add_pair(const Poly& x, const Poly& w0, const Poly& w1, const Poly& acc0,
                                     const Poly& acc1, const Word* bound, const Word* q, const Word* k, int count,
                                     bool short_key, bool accumulate) const {
    if (count <= 0) return;
    if (!short_key) {
        // The pairs hold addresses, so no polynomial is copied, and w and acc are pointers inside
        // the loop. Both halves are queued before the single run.
        for (const auto& [w, acc] : {std::pair{&w0, &acc0}, std::pair{&w1, &acc1}}) {
            if (accumulate) {
                queue_->mont_mult_add(ptr(x), ptr(*w), ptr(*acc), bound, q, k, count, 0, 0);
            } else {
                // Without accumulate the product overwrites acc, so the caller need not clear it
                // first.
                queue_->mont_mult(ptr(x), ptr(*w), ptr(*acc), q, k, count, 0, 0);
            }
        }
        run();
        return;
    }
    // No fused tiled multiply-add on the device: the product, then the lazy sum (the same words).
    const auto product = accumulate ? scratch(count) : nullptr;
    // One scratch polynomial serves both halves, so order matters: multiply by w0, add into acc0,
    // then multiply by w1, add into acc1. If the second product were written before the first sum
    // had read its own, acc0 would receive x · w1. The scratch is null without accumulate, and
    // that branch does not touch it.
    for (const auto& [w, acc] : {std::pair{&w0, &acc0}, std::pair{&w1, &acc1}}) {
        if (accumulate) {
            queue_->mont_mult_tiled_by_height(ptr(x), ptr(*w), product.get(), q, k, count, 0, 0);
            queue_->mont_add(ptr(*acc), product.get(), ptr(*acc), bound, count);
        } else {
            queue_->mont_mult_tiled_by_height(ptr(x), ptr(*w), ptr(*acc), q, k, count, 0, 0);
        }
    }
    // Has to happen before the function returns, because product is freed at the end of this scope
    // while the queued jobs still refer to it.
    run();
}

void GpuRunner4D::mont_mat_mul(const Poly& x, const Poly& y, const Poly& out, const Word* q, const Word* bound,
                               const Word* k, int count) const {
    if (count <= 0) return;
    queue_->mont_mat_mul(ptr(x), ptr(y), ptr(out), q, bound, k, count);
    run();
}

void GpuRunner4D::width_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* bound, const Word* q,
                            const Word* k, int count, bool short_rows, bool inverse, int src_first,
                            int dst_first) const {
    if (count <= 0) return;
    // The four builders share one signature, so the two flags reduce to picking a member pointer
    // and the call is written once. Short and inverse, for instance, gives width_intt_short.
    auto build = short_rows ? (inverse ? &CudaJobQueue4D::width_intt_short : &CudaJobQueue4D::width_ntt_short)
                            : (inverse ? &CudaJobQueue4D::width_intt : &CudaJobQueue4D::width_ntt);
    (queue_->*build)(ptr(src), ptr(dst), twiddles, bound, q, k, count, src_first, dst_first);
    run();
}

void GpuRunner4D::width_length2(const Poly& src, const Poly& dst, const Word* twiddle, const Word* bound,
                                const Word* q, const Word* k, int count, bool inverse) const {
    if (count <= 0) return;
    // Both directions take first-row arguments, fixed to 0 here, so this step covers rows 0 to
    // count - 1 of src and dst.
    auto build = inverse ? &CudaJobQueue4D::width_intt_length2 : &CudaJobQueue4D::width_ntt_length2;
    (queue_->*build)(ptr(src), ptr(dst), twiddle, bound, q, k, count, 0, 0);
    run();
}

void GpuRunner4D::height_ntt(const Poly& src, const Poly& dst, const Word* twiddles, const Word* first_twist,
                             const Word* second_twist, const Word* bound, const Word* q, const Word* k, int count,
                             bool inverse) const {
    if (count <= 0) return;
    auto build = inverse ? &CudaJobQueue4D::height_intt : &CudaJobQueue4D::height_ntt;
    (queue_->*build)(ptr(src), ptr(dst), twiddles, first_twist, second_twist, bound, q, k, count);
    run();
}

void GpuRunner4D::depth_ntt(const Poly& src, const Poly& dst, const Word* forward_twiddles,
                            const Word* inverse_twiddles, const Word* rader_scale, const Word* kernel,
                            const std::int32_t* gather, const std::int32_t* scatter, const Word* bound, const Word* q,
                            const Word* k, int count, bool short_rows, bool inverse) const {
    if (count <= 0) return;
    // Working space for the transform, separate from src and dst. It has full rows even when
    // short_rows is set, and it is a local so that it stays alive until run() below has returned.
    const auto work = scratch(count);
    auto build = inverse ? &CudaJobQueue4D::depth_intt : &CudaJobQueue4D::depth_ntt;
    (queue_->*build)(ptr(src), ptr(dst), work.get(), forward_twiddles, inverse_twiddles, rader_scale, kernel, gather,
                     scatter, bound, q, k, count, short_rows);
    run();
}

void GpuRunner4D::zero_fill(const Poly& poly, int count, int length, int first) const {
    if (count <= 0) return;
    // Zeroing and copying are pushed as job objects built here, not through a builder method of
    // the queue. The queue takes ownership of the job, but the polynomial it points to remains the
    // caller's.
    queue_->push(std::make_unique<ZeroFillJob>(ptr(poly), count, length, first));
    run();
}

void GpuRunner4D::copy(const Poly& src, const Poly& dst, int count, int src_first, int dst_first, int length) const {
    if (count <= 0) return;
    // Any negative length, the default included, means a full row. A length of 0 is not replaced
    // and reaches the job as 0.
    queue_->push(std::make_unique<CopyJob>(ptr(src), ptr(dst), count, length < 0 ? queue_->coeff_count() : length,
                                           src_first, dst_first));
    run();
}

void GpuRunner4D::copy_tiled_by_height(const Poly& src, const Poly& dst, int count, int src_first,
                                       int dst_first) const {
    if (count <= 0) return;
    queue_->copy_tiled_by_height(ptr(src), ptr(dst), count, src_first, dst_first);
    run();
}

void GpuRunner4D::transpose_matrix(const Poly& src, const Poly& dst, int count) const {
    if (count <= 0) return;
    queue_->transpose_matrix(ptr(src), ptr(dst), count);
    run();
}

void GpuRunner4D::width_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                          const std::int32_t* factor, int count, bool short_rows) const {
    if (count <= 0) return;
    // Both forms take the index and factor tables alike; short_rows changes only which builder
    // reads them, so the tables must have been made for that row layout.
    auto build = short_rows ? &CudaJobQueue4D::width_rotate_polynomial_short : &CudaJobQueue4D::width_rotate_polynomial;
    (queue_->*build)(ptr(src), ptr(dst), index, factor, count);
    run();
}

void GpuRunner4D::height_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index,
                                           const std::int32_t* factor, int count) const {
    if (count <= 0) return;
    queue_->height_rotate_polynomial(ptr(src), ptr(dst), index, factor, count);
    run();
}

void GpuRunner4D::depth_rotate_polynomial(const Poly& src, const Poly& dst, const std::int32_t* index, int count,
                                          bool short_rows) const {
    if (count <= 0) return;
    // Unlike the width and height rotations, this one has no factor table: the builder gets the
    // index table alone.
    auto build = short_rows ? &CudaJobQueue4D::depth_rotate_polynomial_short : &CudaJobQueue4D::depth_rotate_polynomial;
    (queue_->*build)(ptr(src), ptr(dst), index, count);
    run();
}

}  // namespace tamrel::fhe
