#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/cuda_stream.hpp"
#include "core/polynomial.hpp"
#include "exec/cpu/job.hpp"
#include "exec/cpu/job_builders.hpp"
#include "exec/cpu/release_job.hpp"
#include "exec/cpu/task.hpp"

namespace tamrel::fhe {

/// The executor of the CKKS engine in "gpu" mode. Builders make a job and queue it with the current stream
/// (the current lane's); nothing reaches the device until run_all, which launches every job on its own stream
/// in submission order and waits once for each stream used.
///
/// Temporaries handed to `release` are freed only after every stream of the flush has finished, so memory
/// read on one stream is never freed under it from another. A failed flush drops what is queued: it waits for
/// the work already launched, frees the released temporaries and forgets the rest, so the next flush never
/// relaunches a job whose operands are gone.
///
/// The builders are the CKKS executor vocabulary (job_builders.hpp), shared with the job graph; a job without a
/// GPU form is refused when it is queued.
///
/// Used by one host thread; takes no lock.
class CudaJobQueue : public CkksJobBuilders<CudaJobQueue> {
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
        release(std::make_unique<ReleaseJob<T>>(payload));
    }
    /// The same for a release job already made; on a failure its payload is leaked, never freed early.
    void release(std::unique_ptr<ReleaseJobInterface> job);

    /// Launches every queued job on its stream in submission order, synchronises each stream used once (in
    /// ascending address order), then frees the released temporaries and deletes the jobs. An empty queue
    /// does nothing. On a failure the queue is emptied as described above and the exception propagates.
    void run_all();

    /// *out (host memory) = the largest magnitude of the L values of `in`, written when the flush returns.
    void max_absolute(DoublePolyInterface* in, double* out);

    /// The giant·baby rotated diagonals of a square device matrix of side giant·baby, into `out` (side² values).
    void extract_double_diagonals(const double* matrix, double* out, int giant, int baby);
    void extract_complex_double_diagonals(const Complex* matrix, Complex* out, int giant, int baby);
    /// The n values of the device array `out` from `first` on set to `value`.
    void fill_double(double* out, int n, int first, double value);
    void fill_complex_double(Complex* out, int n, int first, double real, double imaginary);

    /// One FFT of length L over the inverse root table: the GPU form of the inverse transform.
    void ifft(Complex* in, Complex* out, const Complex* inverse_roots) { this->fft(in, out, inverse_roots); }

    /// Sampling draws from the device copies of the stream states and of the Gaussian table.
    static constexpr bool device_side = true;

private:
    friend class JobBuilders<CudaJobQueue>;
    friend class CkksJobBuilders<CudaJobQueue>;

    // What the builders hand their jobs to; the queue has no stages.
    void take_job(std::unique_ptr<Job> job, std::uint8_t) { push(std::move(job)); }
    // Sampling on the device needs no pairing of streams and workers.
    void check_stream_count(const RandomContext&) const {}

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

extern template class JobBuilders<CudaJobQueue>;
extern template class CkksJobBuilders<CudaJobQueue>;

}  // namespace tamrel::fhe
