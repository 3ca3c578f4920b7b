#include "exec/gpu/queue/cuda_job_queue.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "exec/cpu/device_jobs.hpp"

namespace tamrel::fhe {

CudaJobQueue::CudaJobQueue(CudaStream* current_stream, int threads_per_block, int grid_size_multiplier,
                           int log_coeff_count, int log_fft_size)
    : current_stream_(current_stream),
      threads_per_block_(threads_per_block),
      grid_size_multiplier_(grid_size_multiplier),
      coeff_count_(1 << log_coeff_count),
      log_coeff_count_(log_coeff_count),
      fft_size_(1 << log_fft_size),
      log_fft_size_(log_fft_size) {}

CudaJobQueue::~CudaJobQueue() { entries_.clear(); }

void CudaJobQueue::push(std::unique_ptr<Job> job) {
    if (!job->has_cuda_form()) throw std::runtime_error("the GPU queue cannot run a job that has no GPU form");
    if (current_stream_ == nullptr) throw std::runtime_error("the GPU queue has no current stream");
    auto* releaser = dynamic_cast<ReleaseJobInterface*>(job.get());
    entries_.push_back(Entry{std::move(job), current_stream_, releaser});
}

void CudaJobQueue::max_absolute(DoublePolyInterface* in, double* out) {
    push(std::make_unique<MaxAbsoluteJob>(in, out, fft_size_));
}

void CudaJobQueue::extract_double_diagonals(const double* matrix, double* out, int giant, int baby) {
    push(std::make_unique<ExtractDoubleDiagonalsJob>(matrix, out, giant, baby));
}

void CudaJobQueue::extract_complex_double_diagonals(const Complex* matrix, Complex* out, int giant, int baby) {
    push(std::make_unique<ExtractComplexDoubleDiagonalsJob>(matrix, out, giant, baby));
}

void CudaJobQueue::fill_double(double* out, int n, int first, double value) {
    push(std::make_unique<FillDoubleJob>(out, n, first, value));
}

void CudaJobQueue::fill_complex_double(Complex* out, int n, int first, double real, double imaginary) {
    push(std::make_unique<FillComplexDoubleJob>(out, n, first, real, imaginary));
}

void CudaJobQueue::release(std::unique_ptr<ReleaseJobInterface> job) {
    try {
        entries_.reserve(entries_.size() + 1);
    } catch (...) {
        job->disown_payload();  // jobs queued before may still read it: leak rather than free it early
        throw;
    }
    ReleaseJobInterface* releaser = job.get();
    entries_.push_back(Entry{std::move(job), current_stream_, releaser});
}

void CudaJobQueue::run_all() {
    if (entries_.empty()) return;
    std::vector<CudaStream*> launched;  // distinct streams, in first-use order
    try {
        for (Entry& e : entries_) {
            if (e.releaser != nullptr) continue;  // freed below, once every stream has finished
            e.job->run_cuda(threads_per_block_, grid_size_multiplier_, e.stream);
            if (std::find(launched.begin(), launched.end(), e.stream) == launched.end()) launched.push_back(e.stream);
        }
        std::sort(launched.begin(), launched.end());
        for (CudaStream* stream : launched) stream->synchronize();
    } catch (...) {
        abandon(launched);
        throw;
    }
    // Every kernel of the flush has finished: no stream can still read what the releases free.
    for (Entry& e : entries_) {
        if (e.releaser != nullptr) e.releaser->release();
    }
    entries_.clear();
}

void CudaJobQueue::abandon(const std::vector<CudaStream*>& launched) noexcept {
    // Wait for what was launched before its operands go; a stream that fails here has nothing left to wait for.
    for (CudaStream* stream : launched) {
        if (cudaStreamSynchronize(stream->handle()) != cudaSuccess) (void)cudaGetLastError();
    }
    entries_.clear();  // unrun jobs go without running; release jobs free their payloads as they are deleted
}

}  // namespace tamrel::fhe
