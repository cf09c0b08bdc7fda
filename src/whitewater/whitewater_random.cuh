// Reproducible random numbers of the whitewater kernels: the integer hash lowbias32, hashed
// uniforms rand(seed, salt, key), the 64-bit finaliser splitmix64, and a PCG32 stream
// (multiplier 6364136223846793005, xor-shift then rotate output) seeded per emission
// candidate. Every value depends only on its seeds and keys, never on thread order.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "core/device/flip_hash.cuh"

namespace ww_rng {

// The integer hash of the FLIP solver's placement (xor-shift and multiply rounds).
__host__ __device__ inline uint32_t lowbias32(uint32_t x) { return hash32(x); }

// Top 24 bits of a word as a float in [0, 1).
__host__ __device__ inline float unit_float(uint32_t bits) { return hash_unit(bits); }

// Uniform in [0, 1) from a seed, a salt naming the use, and a key (a cell or particle index):
// lowbias32(lowbias32(seed * 0x9E3779B9 + salt) ^ key).
__host__ __device__ inline float rand01(uint32_t seed, uint32_t salt, uint32_t key) {
  return hash_uniform3(seed, salt, key);
}

// Per-particle uniform drawn from its stored seed.
__host__ __device__ inline float particle_rand(uint32_t particle_seed) { return unit_float(lowbias32(particle_seed)); }

__host__ __device__ inline uint64_t splitmix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Pcg32 {
  uint64_t state = 0;
  uint64_t inc = 1;

  // The standard two-value seeding: initial state and stream selector.
  __host__ __device__ Pcg32(uint64_t init_state, uint64_t sequence) {
    state = 0;
    inc = (sequence << 1) | 1u;
    next();
    state += init_state;
    next();
  }
  __host__ __device__ uint32_t next() {
    const uint64_t old = state;
    state = old * 6364136223846793005ull + inc;
    const uint32_t xorshifted = (uint32_t)(((old >> 18) ^ old) >> 27);
    const uint32_t rot = (uint32_t)(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
  }
  __host__ __device__ float uniform() { return unit_float(next()); }
  // Standard normal by Box-Muller from two uniforms clamped to [1e-4, 0.9999].
  __host__ __device__ float normal() {
    const float u1 = fminf(fmaxf(uniform(), 1e-4f), 0.9999f);
    const float u2 = fminf(fmaxf(uniform(), 1e-4f), 0.9999f);
    return sqrtf(-2.0f * logf(u1)) * cosf(6.2831853f * u2);
  }
};

// A particle's own seed, from its identifier and the run's seeds (the solver's seed XOR the
// user's random seed): what a whitewater loaded back from a frame file, which holds the
// identifiers, gives each particle again.
__host__ __device__ inline uint32_t particle_seed(uint64_t id, uint32_t run_seed) {
  return (uint32_t)(splitmix64(id ^ ((uint64_t)run_seed << 32)) >> 32);
}

// Stream of one emission candidate: P mixes the seeds with the frame and substep, key names
// the candidate (cell, state, rank).
__host__ __device__ inline Pcg32 candidate_stream(uint64_t P, uint64_t key) {
  return Pcg32(splitmix64(key ^ (P * 0x9E3779B97F4A7C15ull)), splitmix64(P ^ 0xDA3E39CB94B95BDBull));
}

}  // namespace ww_rng
