#!/usr/bin/env bash
# Builds the GPU library and its device tests with nvcc, then runs the checks that need no
# GPU (on a machine without one the library must answer that no device is present).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ONDRIX_CUDA_BUILD_DIR:-$here/build-cuda}
jobs=${ONDRIX_JOBS:-$(nproc)}
archs=${ONDRIX_CUDA_ARCHS:-"80-real;86-real;89"}

"$here/scripts/install_deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_BACKEND=cuda \
  "-DCMAKE_CUDA_ARCHITECTURES=$archs"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -L nodevice
