#!/usr/bin/env bash
# Sets up, then builds and runs every test: C++ (Release, then ASan+UBSan), the nvcc build, and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)

# No include runs up the layer order, and CMake's library dependencies follow the includes.
python3 tools/check_layers.py

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_PYTHON=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

# The installed package from outside the tree: find_package(velmora), one target, the C++ example.
rm -rf build/install build/find_package
cmake --install build/release --prefix build/install --component development
cmake -S examples/find_package -B build/find_package -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$PWD/build/install"
cmake --build build/find_package -j "$jobs"
build/find_package/main_road

# -O1 keeps the sanitized run of the key-switching tests short.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_PYTHON=OFF -DCMAKE_CXX_FLAGS=-O1
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The worker pool and job graph under ThreadSanitizer. Function entry/exit hooks stay off: the multi-versioned
# kernels dispatch before the sanitizer's runtime has started.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_THREAD_SANITIZE=ON -DVELMORA_BUILD_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS="-O1 --param=tsan-instrument-func-entry-exit=0"
cmake --build build/tsan -j "$jobs" --target velmora_tests
# Without address-space randomisation where allowed: the sanitizer's fixed shadow layout can clash with it.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
"${no_aslr[@]}" build/tsan/velmora_tests \
  --gtest_filter='JobGraph*:WorkerPool*:*Equivalence*:Sampling*:Transform*:Conversion*:Slot*'

if [ -x "${CUDA_HOME:-/usr/local/cuda}/bin/nvcc" ]; then
  tools/build_cuda.sh
fi

python3 -m pip install --no-build-isolation --quiet .
python3 -m pytest -q tests/python
python3 examples/main_road.py
