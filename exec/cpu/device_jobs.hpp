#pragma once

#include "core/polynomial.hpp"
#include "exec/cpu/job.hpp"

namespace tamrel::fhe {

// Jobs that only the GPU queue runs: "cpu" and "parallel" modes compute these steps in the calling thread.

/// *result (host memory) = the largest magnitude of the n values of row 0, NaN when one is NaN. The queue's run
/// waits for the value, so it is written when the flush returns.
class MaxAbsoluteJob final : public TypeConversionJob<DoublePolyInterface, double> {
public:
    MaxAbsoluteJob(DoublePolyInterface* input, double* result, int n) : TypeConversionJob({input}, result), n(n) {}
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    int n;
};

}  // namespace tamrel::fhe
