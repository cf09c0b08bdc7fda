// Appending new FLIP particles from device threads: a thread buffers a few candidates, claims
// that many slots behind the live particles with one atomic add on the solver's emit counter,
// and writes only the slots below the capacity, with fresh 64-bit ids (one atomic add on the
// id counter per claim) and age 0 when those channels exist. The counter may pass the
// capacity; the host reads it back and clamps the particle count.
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"

// Most candidates a thread buffers before it claims slots.
constexpr int kAppendBuffer = 8;

// Where appended particles go. `next_id` is null when the id channels are absent.
struct ParticleAppendTarget {
  int* counter;
  int capacity;
  unsigned long long* next_id;
  float *x, *y, *z, *u, *v, *w;
  uint32_t *id_lo, *id_hi;
  float* age;
};

// True once the counter has reached the capacity (a relaxed read of a counter other blocks
// add to: threads use it to skip work before they claim, the claim itself decides).
__device__ inline bool append_target_full(const ParticleAppendTarget& T) {
  return atomicLoadRelaxed(T.counter) >= T.capacity;
}

// Claims slots for the `k` buffered particles (positions pos[r], velocities vel[r * vel_stride],
// so a stride of 0 gives all of them one velocity) and writes those that fit. Returns how many
// were written; `more` becomes false once the counter has reached the capacity.
__device__ inline int append_particles(const ParticleAppendTarget& T, const float (*pos)[3], const float* vel,
                                       int vel_stride, int k, bool& more) {
  more = true;
  if (k <= 0) return 0;
  const int base = atomicAdd(T.counter, k);
  const int take = base < T.capacity ? min(k, T.capacity - base) : 0;
  more = base + take < T.capacity;
  const bool ids = take >= 1 && T.id_lo != nullptr && T.id_hi != nullptr && T.next_id != nullptr;
  unsigned long long first = 0;
  if (ids) first = atomicAdd(T.next_id, (unsigned long long)take);
  for (int r = 0; r < take; ++r) {
    const int s = base + r;
    const float* q = vel + r * vel_stride;
    T.x[s] = pos[r][0];
    T.y[s] = pos[r][1];
    T.z[s] = pos[r][2];
    T.u[s] = q[0];
    T.v[s] = q[1];
    T.w[s] = q[2];
    if (ids) {
      const unsigned long long id = first + (unsigned long long)r;
      T.id_lo[s] = (uint32_t)(id & 0xFFFFFFFFull);
      T.id_hi[s] = (uint32_t)(id >> 32);
    }
    if (T.age != nullptr) T.age[s] = 0.0f;
  }
  return take;
}
