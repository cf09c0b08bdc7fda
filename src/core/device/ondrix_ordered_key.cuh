// Order-preserving integer keys of floats, so that float minima can be taken with one signed
// 32-bit atomicMin. key(+0) = key(-0) = 0; positive floats keep their bits; negative floats
// have their magnitude bits flipped, so that signed integer order equals float order. The
// same map decodes a key (zero decodes as +0).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/device/ondrix_gpu.cuh"

namespace ordered_key_detail {

__host__ __device__ inline int32_t bits_of(float f) {
#if defined(__CUDA_ARCH__)
  return __float_as_int(f);
#else
  int32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
#endif
}

__host__ __device__ inline float float_of(int32_t b) {
#if defined(__CUDA_ARCH__)
  return __int_as_float(b);
#else
  float f;
  std::memcpy(&f, &b, sizeof(f));
  return f;
#endif
}

}  // namespace ordered_key_detail

__host__ __device__ inline int32_t ordered_key_of(float f) {
  if (f == 0.0f) return 0;
  const int32_t b = ordered_key_detail::bits_of(f);
  return b < 0 ? (b ^ 0x7FFFFFFF) : b;
}

__host__ __device__ inline float float_of_ordered_key(int32_t key) {
  return ordered_key_detail::float_of(key < 0 ? (key ^ 0x7FFFFFFF) : key);
}
