// Viewport buffers and thinned particle downloads: the per-object device and host buffers
// that particle downloads fill (held by fluids and whitewater objects, grown on demand and
// freed with the object), the seeded id hash that picks a stable sample of particles, and
// the FLIP download that packs the requested channels on the GPU and copies them to the host.
#pragma once

#include <math.h>

#include <cstdint>

#include "core/device/ondrix_cuda_check.h"

struct OndrixFluid_t;

// Device pointers of the channels one download writes; null for an absent channel.
struct ViewportCopyTargets {
  float* pos = nullptr;
  float* color = nullptr;
  float* vel = nullptr;
  uint64_t* id = nullptr;
  float* age = nullptr;
  float* life = nullptr;
  float* pscale = nullptr;
  float* density = nullptr;
  float* vorticity = nullptr;
  uint8_t* state = nullptr;
};

struct ViewportBufferSet {
  ViewportBufferSet() = default;
  ViewportBufferSet(const ViewportBufferSet&) = delete;
  ViewportBufferSet& operator=(const ViewportBufferSet&) = delete;
  ~ViewportBufferSet() { release(); }

  // Frees every device and host buffer. Never fails.
  void release() noexcept;

  DeviceScratchSlab dev_pos, dev_color, dev_vel, dev_id, dev_age, dev_life, dev_pscale, dev_vorticity, dev_state,
      dev_density, dev_counter;
  PinnedHostSlab host_pos, host_color, host_vel, host_id, host_age, host_life, host_pscale, host_vorticity,
      host_state, host_density, host_counter;
};

// Makes the device and host buffer of every requested channel hold `count` elements and
// returns the device pointers. Density and state only with `whitewater_channels`, vorticity
// only with `allow_vorticity`. Throws on allocation failure.
ViewportCopyTargets vt_ensure_buffers(ViewportBufferSet& set, int64_t count, uint32_t flags, bool pinned,
                                      bool allow_vorticity, bool whitewater_channels);
// Queues one device-to-host copy per present channel, points the view at the host buffers
// and synchronises the stream. Nothing for count <= 0.
void vt_copy_d2h_and_sync(ViewportBufferSet& set, const ViewportCopyTargets& targets, int64_t count,
                          cudaStream_t stream, OndrixHostParticleView* view);

// ---- Selection -------------------------------------------------------------------------------

constexpr uint32_t kViewportKeepAll = 1u << 24;

// The thinning of one request over n particles: the hash threshold (kViewportKeepAll keeps
// everything, 0 nothing), the output capacity and whether anything is to be done.
struct ViewportSelection {
  bool full = false;        // every particle in solver order, no hash
  uint32_t threshold = 0;   // keep when hash < threshold
  int64_t capacity = 0;     // output slots of the thinning pass
};
ViewportSelection viewport_selection(int64_t n, float keep_ratio, int64_t max_points, bool full_download);

// Seed of the id hash: the 32-bit seed widened without sign, times the golden-ratio constant.
__host__ __device__ inline uint64_t viewport_seed_hash(uint32_t seed) {
  return static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull;
}
// Top 24 bits of SplitMix64 of id XOR the seed hash.
__host__ __device__ inline uint32_t viewport_id_hash24(uint64_t id, uint64_t seed_hash) {
  uint64_t z = (id ^ seed_hash) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z >> 40);
}

// Speed palette colour (0..1 per channel) of a particle; `color_mode` 1 tints by the height
// above `ref_height` (world y).
__host__ __device__ inline void viewport_flip_color(float speed, float speed_max, int color_mode, float world_y,
                                                    float ref_height, float rgb[3]) {
  float s = speed / fmaxf(speed_max, 1e-4f);
  s = fminf(fmaxf(s, 0.0f), 1.0f);
  float r, g, b;
  if (color_mode == 1) {
    const float h = fminf(fmaxf((world_y - ref_height - 0.03f) / 0.45f, 0.0f), 1.0f);
    const float c = fminf(1.0f, s + 0.14f * h);
    if (c < 0.3f) {
      const float u = c / 0.3f;
      r = 12.0f + 2.0f * u, g = 42.0f + 66.0f * u, b = 92.0f + 94.0f * u;
    } else if (c < 0.62f) {
      const float u = (c - 0.3f) / 0.32f;
      r = 14.0f + 28.0f * u, g = 108.0f + 90.0f * u, b = 186.0f + 52.0f * u;
    } else {
      const float u = (c - 0.62f) / 0.38f;
      r = 42.0f + 213.0f * u, g = 198.0f + 57.0f * u, b = 238.0f + 17.0f * u;
    }
  } else if (s < 0.3f) {
    const float u = s / 0.3f;
    r = 55.0f - 45.0f * u, g = 48.0f + 97.0f * u, b = 255.0f;
  } else if (s < 0.62f) {
    const float u = (s - 0.3f) / 0.32f;
    r = 10.0f - 10.0f * u, g = 145.0f + 79.0f * u, b = 255.0f - 13.0f * u;
  } else {
    const float u = (s - 0.62f) / 0.38f;
    r = 255.0f * u, g = 224.0f + 31.0f * u, b = 242.0f + 13.0f * u;
  }
  rgb[0] = r / 255.0f;
  rgb[1] = g / 255.0f;
  rgb[2] = b / 255.0f;
}

// ---- Downloads -------------------------------------------------------------------------------

// The FLIP download of a fluid into its viewport buffers; returns (and stores in the fluid's
// last_viewport_ms) the wall-clock milliseconds. Registry lock held; the solver initialised.
double ondrix_gpu_thin_flip(OndrixFluid_t* fluid, const OndrixViewportDownloadDesc& request,
                            OndrixHostParticleView* out);
