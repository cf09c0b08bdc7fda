// Noise of the whitewater kernels: a three-octave value noise on a hashed integer lattice
// (quintic fade, fixed rotation of the input), the birth-noise factor that modulates
// emission, and a divergence-free curl noise (central differences of a three-channel value
// noise) that drives spray turbulence, foam wander and bubble wobble.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "whitewater/whitewater_random.cuh"

namespace ww_noise {

__host__ __device__ inline float smooth01(float x) {
  const float t = fminf(fmaxf(x, 0.0f), 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Fixed rotation applied to noise inputs (rows), so that lattice axes do not line up with
// the grid.
__host__ __device__ inline void rotate(float x, float y, float z, float& rx, float& ry, float& rz) {
  rx = 0.6985024f * x - 0.4026883f * y + 0.5915547f * z;
  ry = 0.5263593f * x + 0.8491502f * y - 0.0434788f * z;
  rz = -0.4848096f * x + 0.3417411f * y + 0.8050917f * z;
}

__host__ __device__ inline float lattice(uint32_t seed, int32_t i, int32_t j, int32_t k) {
  const uint32_t h = seed ^ ((uint32_t)i * 73856093u) ^ ((uint32_t)j * 19349663u) ^ ((uint32_t)k * 83492791u);
  return ww_rng::unit_float(ww_rng::lowbias32(h));
}

__host__ __device__ inline float fade(float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); }

// Lattice cell of a coordinate, clamped before converting so that huge or NaN inputs stay
// defined (the pattern repeats far out, which no scene reaches).
__host__ __device__ inline int32_t lattice_floor(float x, float& frac) {
  const float f = floorf(x);
  const float c = fminf(fmaxf(f, -1073741824.0f), 1073741824.0f);  // NaN lands on the lower bound
  frac = (f == c) ? x - f : 0.0f;
  return (int32_t)c;
}

__host__ __device__ inline float value_noise(float x, float y, float z, uint32_t seed) {
  float fx, fy, fz;
  const int32_t i = lattice_floor(x, fx), j = lattice_floor(y, fy), k = lattice_floor(z, fz);
  const float ux = fade(fx), uy = fade(fy), uz = fade(fz);
  float c[2];
  for (int b = 0; b < 2; ++b) {
    const float x00 = lattice(seed, i, j, k + b) + ux * (lattice(seed, i + 1, j, k + b) - lattice(seed, i, j, k + b));
    const float x10 =
        lattice(seed, i, j + 1, k + b) + ux * (lattice(seed, i + 1, j + 1, k + b) - lattice(seed, i, j + 1, k + b));
    c[b] = x00 + uy * (x10 - x00);
  }
  return c[0] + uz * (c[1] - c[0]);
}

// Seed of the first octave for a user seed.
__host__ __device__ inline uint32_t base_seed(uint32_t random_seed) {
  return ww_rng::lowbias32(random_seed) ^ 0x5B3C91A7u;
}

// Three octaves (frequencies 1, 2.07, 4.2849; weights 0.55, 0.2475, 0.111375) at an already
// rotated point; about 0.45 on average.
__host__ __device__ inline float fractal(float x, float y, float z, uint32_t s0) {
  return 0.55f * value_noise(x, y, z, s0) +
         0.2475f * value_noise(2.07f * x, 2.07f * y, 2.07f * z, s0 + 0x517CC1B7u) +
         0.111375f * value_noise(4.2849f * x, 4.2849f * y, 4.2849f * z, s0 + 0xA2F9836Eu);
}

// Birth-noise factor of a world position: 1 at contrast 0; otherwise between 1 - contrast
// and 1, in blobs of about `size` metres.
__host__ __device__ inline float birth_noise(float wx, float wy, float wz, float size, float contrast,
                                             uint32_t random_seed) {
  if (!(contrast > 0.0f)) return 1.0f;
  const float inv = 1.0f / fmaxf(size, 0.001f);
  float qx, qy, qz;
  rotate(wx * inv, wy * inv, wz * inv, qx, qy, qz);
  const float n = fractal(qx, qy, qz, base_seed(random_seed));
  const float v = fminf(fmaxf((n * 1.1002613f - 0.5f) * 1.45f + 0.5f, 0.0f), 1.0f);
  return 1.0f + contrast * (smooth01((v - 0.22f) / 0.56f) - 1.0f);
}

// Seed of channel c (0, 1, 2) of the vector potential behind the curl noise.
__host__ __device__ inline uint32_t curl_channel_seed(uint32_t s0, int c) {
  return s0 ^ (c == 0 ? 0u : (c == 1 ? 0x68E31DA4u : 0xB5297A4Du));
}

// Curl of the three-channel potential (one fractal noise per channel, rotated input) at a
// noise-space point, by central differences of +-0.08 (scale 6.25). Divergence-free.
__host__ __device__ inline void curl_noise(float x, float y, float z, uint32_t random_seed, float& cx, float& cy,
                                           float& cz) {
  const uint32_t s0 = base_seed(random_seed);
  const float e = 0.08f, s = 6.25f;
  auto psi = [&](int c, float px, float py, float pz) {
    float rx, ry, rz;
    rotate(px, py, pz, rx, ry, rz);
    return fractal(rx, ry, rz, curl_channel_seed(s0, c));
  };
  const float dz_dy = (psi(2, x, y + e, z) - psi(2, x, y - e, z)) * s;
  const float dy_dz = (psi(1, x, y, z + e) - psi(1, x, y, z - e)) * s;
  const float dx_dz = (psi(0, x, y, z + e) - psi(0, x, y, z - e)) * s;
  const float dz_dx = (psi(2, x + e, y, z) - psi(2, x - e, y, z)) * s;
  const float dy_dx = (psi(1, x + e, y, z) - psi(1, x - e, y, z)) * s;
  const float dx_dy = (psi(0, x, y + e, z) - psi(0, x, y - e, z)) * s;
  cx = dz_dy - dy_dz;
  cy = dx_dz - dz_dx;
  cz = dy_dx - dx_dy;
}

}  // namespace ww_noise
