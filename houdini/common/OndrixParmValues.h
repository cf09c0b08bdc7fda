// Normalisation of parameter values before they reach the core: clamps that send a value
// that is not a number to their lower bound, max(0, x) that sends it to 0, the frame rate
// the core is given and the host frame of a time. One definition serves every caller, so that a value compared by the
// rebuild test and sent in a record is the same float.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace Maelo_Ondrix {

// v within [lo, hi], the lower bound applied first; NaN gives lo.
inline float clampOrLow(float v, float lo, float hi) {
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

inline long long clampOrLow(long long v, long long lo, long long hi) { return std::min(std::max(v, lo), hi); }

// v when it is above 0, else 0 (NaN included).
inline float positiveOrZero(float v) { return v > 0.0f ? v : 0.0f; }

// The size of whitewater birth noise: v when it is above 0.001 m, else 0.001 (NaN included).
inline float birthNoiseSize(float v) { return v > 0.001f ? v : 0.001f; }

// An oversampling factor: 1 when not finite or below 1, at most 16.
inline float oversamplingFactor(float v) { return std::isfinite(v) ? clampOrLow(v, 1.0f, 16.0f) : 1.0f; }

// A whitewater seed: negatives as 0, kept in the 32 bits of the core's field.
inline int32_t wwSeed(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(std::max(0LL, v))); }

// The whole frame rate handed to the core for the host's rate: max(1, lround(fps)). The value
// is bounded before the conversion, so NaN or an absurd rate gives 1 or the largest int.
inline int ondrixFrameRate(double fps) {
  if (!(fps >= 1.0)) return 1;
  if (fps >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::lround(fps));
}

// The host frame number of time t at fps frames per second: t * fps + 1 rounded to six
// decimals (which absorbs the error of t = (f - 1) / fps), then to the nearest integer; NaN
// gives 0, values beyond the int range its nearest end.
inline int32_t ondrixFrameAtTime(double t, double fps) {
  const double f = std::floor((t * fps + 1.0) * 1e6 + 0.5) / 1e6;
  if (!(f == f)) return 0;
  if (f >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (f <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(std::lround(f));
}

}  // namespace Maelo_Ondrix
