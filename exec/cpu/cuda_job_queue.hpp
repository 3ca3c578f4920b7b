#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cuda_stream.hpp"
#include "core/polynomial.hpp"
#include "exec/cpu/job.hpp"
#include "exec/cpu/release_job.hpp"
#include "exec/cpu/task.hpp"

namespace tamrel::fhe {

class RandomContext;

/// The executor of the CKKS engine in "gpu" mode. Builders make a job and queue it with the current stream
/// (the current lane's); nothing reaches the device until run_all, which launches every job on its own stream
/// in submission order and waits once for each stream used.
///
/// Temporaries handed to `release` are freed only after every stream of the flush has finished, so memory
/// read on one stream is never freed under it from another. A failed flush drops what is queued: it waits for
/// the work already launched, frees the released temporaries and forgets the rest, so the next flush never
/// relaunches a job whose operands are gone.
///
/// Used by one host thread; takes no lock.
class CudaJobQueue {
public:
    /// N = 2^log_coeff_count, L = 2^log_fft_size.
    CudaJobQueue(CudaStream* current_stream, int threads_per_block, int grid_size_multiplier, int log_coeff_count,
                 int log_fft_size);
    CudaJobQueue(const CudaJobQueue&) = delete;
    CudaJobQueue& operator=(const CudaJobQueue&) = delete;
    /// Jobs still queued are deleted without running; the temporaries released to the queue are freed.
    /// Destroy the queue before the streams its entries name.
    ~CudaJobQueue();

    CudaStream* current_stream() const { return current_stream_; }
    /// Jobs queued from now on run on `stream`; entries already queued keep theirs.
    void set_current_stream(CudaStream* stream) { current_stream_ = stream; }

    int threads_per_block() const { return threads_per_block_; }
    int grid_size_multiplier() const { return grid_size_multiplier_; }
    int coeff_count() const { return coeff_count_; }
    int log_coeff_count() const { return log_coeff_count_; }
    int fft_size() const { return fft_size_; }
    int log_fft_size() const { return log_fft_size_; }
    /// Entries queued and not yet run.
    std::size_t size() const { return entries_.size(); }

    /// Queues `job` with the current stream. Throws std::runtime_error for a job without a GPU form or when
    /// there is no current stream; the job is then deleted.
    void push(std::unique_ptr<Job> job);

    /// Frees `payload` (null accepted) once every job queued so far has finished on the device.
    template <class T>
    void release(T* payload) {
        entries_.reserve(entries_.size() + 1);  // once the release job owns the payload, queuing cannot fail
        auto job = std::make_unique<ReleaseJob<T>>(payload);
        ReleaseJobInterface* releaser = job.get();
        entries_.push_back(Entry{std::move(job), current_stream_, releaser});
    }

    /// Launches every queued job on its stream in submission order, synchronises each stream used once (in
    /// ascending address order), then frees the released temporaries and deletes the jobs. An empty queue
    /// does nothing. On a failure the queue is emptied as described above and the exception propagates.
    void run_all();

    // Builders: the operation names of the executor vocabulary, with the job graph's argument lists. The
    // row length n is N unless the operation takes it; per-limb tables are the device copies, positioned at
    // the job's first prime.

    void mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k, int limbs,
                   int offset_a, int offset_b);
    void mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q, const Word* q,
                       const Word* k, int limbs, int offset_a, int offset_b);
    void mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k, int limbs,
                    int n, int offset_in, int offset_out);
    void mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int row_in, int offset_out);
    void mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                         int limbs, int offset_in, int offset_out);
    void mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                        const Word* k, int limbs);
    void mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                              const Word* q, const Word* k, int limbs, int row_in, int offset_out);
    void mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs, int row_in,
                                             int offset_out);
    void mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                              const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a, int row_b,
                              int offset_out);
    void mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                       const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                       int offset_b, int offset_out);
    void mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs);
    void add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs);
    void sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                   int offset_a, int row_b, int offset_out);
    void mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs, int offset_a, int offset_b, int offset_out);
    void mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs);
    void reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                        int offset_out);
    void make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs, int n);
    void tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs);
    void make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n);
    void tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                      int row_in, int offset_out);
    void negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs);
    void concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                   int limbs);
    void get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in);

    void copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out);
    void zero_fill(PolyInterface* out, int limbs, int n, int first_row);
    /// `source` is host memory holding the rows back to back.
    void copy_to_polynomial(const Word* source, PolyInterface* out, int limbs);
    void add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalars, int limbs);
    void rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                           const std::int32_t* sign, int limbs);
    void permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs);
    void decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs);
    void compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs);

    void ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
             const Word* k, int limbs, int offset_in, int offset_out);
    void intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
              const Word* q, const Word* k, int limbs, int offset_in, int offset_out);

    void power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n);
    void power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift);
    void power_of_two_mask(PolyInterface* in, PolyInterface* out, int k);
    void power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k);
    void power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n, int row_in);
    void power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m, int row_in,
                                int row_out);
    void power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                               int row_b);
    void power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* multiplier,
                                     Word m, Word offset, int row_a, int row_b, int row_out);
    /// Row 0 of `out` = rows first_row .. of `in` (one, two or three limbs) lifted modulo *m.
    void power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                       const Word* half_q, int first_row);
    void power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row);
    void power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row);
    /// Row 0 = trunc(row 0·scale), N words.
    void apply_scale(PolyInterface* in, PolyInterface* out, long double scale);
    void cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs);
    void round(DoublePolyInterface* in, PolyInterface* out, int limbs);
    /// Residues of the rounded values into rows first_row .. first_row + limbs − 1.
    void double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs, int first_row);
    void cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out, long double scale);

    /// Draws from the context's device copy of the stream states.
    void uniform_distribution(const RandomContext& context, PolyInterface* out, Word range, std::int32_t offset,
                              int row_out);
    void discrete_gaussian(const RandomContext& context, Polynomial* out);

    /// One FFT of length L; `ifft` is the same job with the inverse root table.
    void fft(Complex* in, Complex* out, const Complex* roots);
    void ifft(Complex* in, Complex* out, const Complex* inverse_roots) { fft(in, out, inverse_roots); }

    void pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index);
    void pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index);
    void bit_reversal_permute(Complex* in, Complex* out);
    void apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle);
    void apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle);
    void permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor);
    void permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index, double factor);
    void normalize(double* in, double* out);

private:
    struct Entry {
        std::unique_ptr<Job> job;
        CudaStream* stream;
        ReleaseJobInterface* releaser;  // the same job seen as a release; null for other jobs
    };

    void abandon(const std::vector<CudaStream*>& launched) noexcept;

    CudaStream* current_stream_;
    int threads_per_block_;
    int grid_size_multiplier_;
    int coeff_count_;
    int log_coeff_count_;
    int fft_size_;
    int log_fft_size_;
    std::vector<Entry> entries_;
};

}  // namespace tamrel::fhe
