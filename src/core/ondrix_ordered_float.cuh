// Float bits on host and device, and order-preserving integer keys for floats:
// key(f) = bits(f) when those bits read as a signed 32-bit integer are >= 0, else
// bits(f) XOR 0x7FFFFFFF; -0 is stored as +0. Signed integer comparison (and so atomicMin /
// atomicMax on int) then orders keys like the floats, and the same map decodes a key. NaN
// keys sort beyond the infinities and are not meant to be stored.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/ondrix_gpu.cuh"

__host__ __device__ inline uint32_t float_bits(float f) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(f);
#else
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
#endif
}

__host__ __device__ inline float float_from_bits(uint32_t bits) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(bits);
#else
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
#endif
}

__host__ __device__ inline int32_t ordered_float_key(float f) {
  if (f == 0.0f) return 0;
  const int32_t bits = int32_t(float_bits(f));
  return bits >= 0 ? bits : bits ^ 0x7FFFFFFF;
}

__host__ __device__ inline float ordered_float_value(int32_t key) {
  return float_from_bits(uint32_t(key >= 0 ? key : key ^ 0x7FFFFFFF));
}
