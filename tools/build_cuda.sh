#!/usr/bin/env bash
# Compiles the device sources with nvcc for sm_75 and links the benchmark programs against the CUDA runtime;
# nothing runs (there may be no GPU), so nothing is optimised: a compile and link check, 30% cheaper.
set -euo pipefail
cd "$(dirname "$0")/.."
cuda_home=${CUDA_HOME:-/usr/local/cuda}
cmake -S . -B build/cuda -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_CUDA_FLAGS_DEBUG=-O0 \
  -DVELMORA_CUDA=ON -DVELMORA_UNITY_BUILD=ON \
  -DCMAKE_CUDA_COMPILER="$cuda_home/bin/nvcc" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build build/cuda -j "${VELMORA_JOBS:-$(nproc)}"
