#pragma once

// Marks code that runs on the host and, when compiled by nvcc, on the device too. Scalar arithmetic is written
// once with it; under the host compiler (including the host runtime that stands in for a GPU) it expands to nothing.
#if defined(__CUDACC__)
#define TAMREL_HD __host__ __device__
#define TAMREL_DEVICE __device__
#else
#define TAMREL_HD
#define TAMREL_DEVICE
#endif

// True while compiling device code (nvcc's device pass); intrinsics and PTX go only behind it.
#if defined(__CUDA_ARCH__)
#define TAMREL_DEVICE_PASS 1
#else
#define TAMREL_DEVICE_PASS 0
#endif
