// Allocation calls in each shape the compiler gives the library's: through an inlined
// forwarder from a header, from a function inlined into its one caller, through a typed
// wrapper from outside src/, and copied by an unrolled loop. The coverage test names them.
#include "cuda_host/cuda_host.h"

#include "slab.h"
#include "typed_alloc.h"

namespace coverage_fixture {

void DeviceScratchSlab::ensure(size_t bytes) {
  if (bytes <= capacity) return;
  if (ptr != nullptr) cudaFree(ptr);
  ptr = nullptr;
  capacity = 0;
  if (cudaMalloc(&ptr, bytes) == cudaSuccess) capacity = bytes;
}

namespace {

__attribute__((always_inline)) inline void two_buffers(DeviceScratchSlab& a, DeviceScratchSlab& b, size_t n) {
  grown<float>(a, n);  // site: inlined into its one caller
  grown<int>(b, n);    // site: inlined into its one caller, apart from the line before
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void coverage_fixture_run(size_t n) {
  DeviceScratchSlab s[8];
  grown<float>(s[0], n);  // site: through the forwarder
  grown<int>(s[1], n);    // site: through the forwarder, apart from the line before
  two_buffers(s[2], s[3], n);  // site: the caller of two
  float* f = nullptr;
  int* i = nullptr;
  typed_alloc(&f, n);  // site: through the typed wrapper
  typed_alloc(&i, n);  // site: through the typed wrapper, apart from the line before
#pragma GCC unroll 4
  for (int k = 4; k < 8; ++k) grown<double>(s[k], n + k);  // site: one, however many copies
  for (DeviceScratchSlab& slab : s) cudaFree(slab.ptr);
  cudaFree(f);
  cudaFree(i);
}

}  // namespace coverage_fixture
