// GPU force set of a fluid: the global force settings, modular force items, curve forces and
// vector-field slots on the device, and the by-value view of them that the FLIP force kernel
// reads. So far it carries the state that the fluid's lifecycle and telemetry use (its
// initial settings, allocation sizes, the curve origin); uploads and evaluation come with
// the force set's own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ondrix_core.h"
#include "core/ondrix_gpu.cuh"

// The view stored in the solver; rebuilt whenever the force set changes.
struct GpuForcesView {
  uint32_t apply_flip;          // any force acts on FLIP particles
  uint32_t global_affect_flip;  // the global group acts on FLIP particles
  float wind_velocity[3];       // grid frame
  float wind_drag;
  float drag_coeff;
  float vortex_center[3];       // grid-relative
  int32_t num_segments;
  const void* segments;
  int32_t num_items;
  const void* items;
};

class OndrixGpuForces {
 public:
  OndrixGpuForces() = default;
  OndrixGpuForces(const OndrixGpuForces&) = delete;
  OndrixGpuForces& operator=(const OndrixGpuForces&) = delete;
  ~OndrixGpuForces() { release(); }

  // The view over the current device arrays with the global settings, positions relative
  // to `origin`.
  GpuForcesView build_view(const OndrixForcesDesc& desc, const float origin[3]) const;
  // Re-uploads the host force items relative to `origin`.
  void upload_force_array_host(const float origin[3], int device, cudaStream_t stream, char* message,
                               size_t message_size);
  // Device bytes: 80 per allocated curve segment, 1792 with profile tables, 16 per voxel of
  // each vector-field slot, 84 per allocated force item.
  uint64_t device_bytes() const;
  // Frees device and host arrays. Never fails.
  void release() noexcept;

  // Pro-curve settings at creation.
  uint32_t treat_as_wind = 1, affect_flip = 1, affect_ww = 1;
  float ww_scale = 1.0f, air_resistance = 4.0f, follow = 10.0f, suction = 5.0f, orbit = 0.0f;
  float inherit_vel = 0.0f, influence_radius = 0.25f, max_speed = 0.0f, radius_along_max = 1.0f;

  // Curve segments: world end points on the host (two per segment), grid-relative on the
  // device at `curve_origin`.
  std::vector<float> host_segments;
  void* d_segments = nullptr;
  int32_t num_segments = 0;
  int32_t segment_capacity = 0;
  float curve_origin[3] = {0.0f, 0.0f, 0.0f};
  void* d_luts = nullptr;                  // profile tables of the pro curve
  uint64_t vector_field_voxels[2] = {0, 0};  // VEL and FORCE slots
  std::vector<OndrixForceItem> host_items;
  int32_t items_capacity = 0;
};
