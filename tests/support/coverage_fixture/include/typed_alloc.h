// A typed allocation wrapper outside src/, as the device layer's headers have: a call inlined
// from it is named by its caller's line.
#pragma once

#include "cuda_host/cuda_host.h"

#include <cstddef>

template <class T>
__attribute__((always_inline)) inline cudaError_t typed_alloc(T** p, size_t count) {
  return cudaMalloc(reinterpret_cast<void**>(p), count * sizeof(T));
}
