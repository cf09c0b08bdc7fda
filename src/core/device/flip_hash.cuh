// Hashes behind every random number that the solver places on the device (emission and the
// frame-0 seeding of mesh sources). A number depends only on a 32-bit key and a cell index,
// never on a sequential generator, so placement is reproducible whatever order threads run in.
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"

// Golden-ratio constant used to spread seeds and keys.
constexpr uint32_t kHashGolden = 0x9E3779B9u;

// Integer mixer: xor-shift and multiply rounds, products modulo 2^32.
__host__ __device__ inline uint32_t hash32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Hash of a key at a cell (linear cell index).
__host__ __device__ inline uint32_t hash_key_cell(uint32_t key, uint32_t cell) { return hash32(hash32(key) ^ cell); }

// Uniform number in [0, 1) from the top 24 bits of a hash.
__host__ __device__ inline float hash_unit(uint32_t h) { return (float)(h >> 8) * (1.0f / 16777216.0f); }

// Uniform number in [0, 1) from three keys: hash(hash(a * golden + b) ^ c). Reseeding draws
// its removals and candidate positions with it.
__host__ __device__ inline float hash_uniform3(uint32_t a, uint32_t b, uint32_t c) {
  return hash_unit(hash32(hash32(a * kHashGolden + b) ^ c));
}

// Symmetric number in [-1, 1).
__host__ __device__ inline float hash_symmetric(uint32_t h) { return 2.0f * (hash_unit(h) - 0.5f); }
