#!/usr/bin/env bash
# Compiles the device sources with nvcc for sm_75 and links the benchmark programs against the CUDA runtime;
# nothing runs (there may be no GPU).
set -euo pipefail
cd "$(dirname "$0")/.."
cuda_home=${CUDA_HOME:-/usr/local/cuda}
cmake -S . -B build/cuda -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_CUDA=ON \
  -DCMAKE_CUDA_COMPILER="$cuda_home/bin/nvcc" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build build/cuda -j "${VELMORA_JOBS:-$(nproc)}"
