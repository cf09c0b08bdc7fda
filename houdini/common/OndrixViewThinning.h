// Viewport thinning on the host, for particles read from .oxc frames: the same selection the
// core's viewport download makes on the GPU with its default seed, so that a cached frame
// shows the particles the live viewport showed and a particle stays selected from frame to
// frame. A particle survives when the top 24 bits of a SplitMix64 hash of its id (salted with
// the default seed) fall under a threshold of 2^24 times the kept share. Beside it: the keys
// of particles written without ids, and the shrinking of a whitewater particle's scale over
// the last 15 % of its life, both as the core's download computes them.
#pragma once

#include <cmath>
#include <cstdint>

namespace Maelo_Ondrix {

// Threshold that keeps every particle (the hash test is skipped).
constexpr uint32_t kViewKeepAll = 1u << 24;

// The 24-bit keep threshold for a viewport percentage: k = percent / 100 in single precision
// (not a number as 0) clamped to [0, 1]; 0 keeps none, 1 (or keepAll) every particle, else
// floor(k * 2^24) computed in double precision.
inline uint32_t viewKeepThreshold(float percent, bool keepAll) {
  if (keepAll) return kViewKeepAll;
  const float k = percent * 0.01f;
  if (!(k > 0.0f)) return 0;
  if (k >= 1.0f) return kViewKeepAll;
  const double t = std::floor(static_cast<double>(k) * 16777216.0);
  return t >= 16777216.0 ? kViewKeepAll : static_cast<uint32_t>(t);
}

// Top 24 bits of the SplitMix64 finaliser of id XOR the default seed's hash (the seed
// 0x13579BDF times 0x9E3779B97F4A7C15), arithmetic modulo 2^64.
inline uint32_t viewIdHash24(uint64_t id) {
  uint64_t z = (id ^ 0x8b83222db525cd4bull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z = z ^ (z >> 31);
  return static_cast<uint32_t>(z >> 40);
}

inline bool viewKeepsId(uint64_t id, uint32_t threshold) {
  return threshold >= kViewKeepAll || viewIdHash24(id) < threshold;
}

// Keys of particles stored without ids: FLIP by index + 1, whitewater by 10^12 + 1 + index,
// so that the two kinds never share a key.
inline uint64_t flipKeyForIndex(uint64_t index) { return index + 1; }
inline uint64_t wwKeyForIndex(uint64_t index) { return 1000000000001ull + index; }

// Share of its radius a whitewater particle shows at age over life u (clamped to [0, 1]): 1 up
// to 85 % of its life, then a smooth step down to 0.05 at its end.
inline float wwLifeFade(float age, float life) {
  float u = life > 0.0f ? age / life : 1.0f;
  u = u > 0.0f ? (u < 1.0f ? u : 1.0f) : 0.0f;
  if (u <= 0.85f) return 1.0f;
  float w = (1.0f - u) / 0.15f;
  w = w > 0.0f ? w : 0.0f;
  return 0.05f + 0.95f * w * w * (3.0f - 2.0f * w);
}

}  // namespace Maelo_Ondrix
