// Order-preserving integer keys for floats: key(f) = bits(f) when those bits read as a signed
// 32-bit integer are >= 0, else bits(f) XOR 0x7FFFFFFF; -0 is stored as +0. Signed integer
// comparison (and so atomicMin / atomicMax on int) then orders keys like the floats, and the
// same map decodes a key. NaN keys sort beyond the infinities and are not meant to be stored.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ondrix_gpu.cuh"

__host__ __device__ inline int32_t ordered_float_key(float f) {
  if (f == 0.0f) return 0;
  int32_t bits;
#if defined(__CUDA_ARCH__)
  bits = __float_as_int(f);
#else
  std::memcpy(&bits, &f, sizeof bits);
#endif
  return bits >= 0 ? bits : bits ^ 0x7FFFFFFF;
}

__host__ __device__ inline float ordered_float_value(int32_t key) {
  const int32_t bits = key >= 0 ? key : key ^ 0x7FFFFFFF;
#if defined(__CUDA_ARCH__)
  return __int_as_float(bits);
#else
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
#endif
}
