// GPU force set of a fluid: its curve force (basic or pro, as segments with seven profile
// tables for the pro curve), two vector-field slots (VEL and FORCE) and up to 32 force items
// on the device, each validated and sanitised on upload, plus the by-value view of all of it
// (GpuForcesView) that the FLIP and whitewater force kernels receive as a kernel argument.
//
// Guarantees: positions on the device and in the view are grid-relative (the domain minimum
// is subtracted at upload for segments and items, when the view is built for fields and the
// global vortex); a rejected upload changes nothing, and a failed one leaves every buffer
// that an earlier view points to allocated (new buffers are allocated before old ones are
// freed), so a view kept after a failure stays readable. Uploads end with a stream
// synchronisation: the caller's arrays may be reused at once.
//
// src/core/forces/ holds this force set and its device evaluation (ondrix_gpu_forces_eval.cuh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ondrix_core.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"

// Vector-field slots.
constexpr int kVectorFieldVel = 0;
constexpr int kVectorFieldForce = 1;

// Item types (OndrixForceItem.type); other values are dropped at upload.
enum GpuForceType : uint32_t { kGpuForceWind = 0, kGpuForceVortex = 1, kGpuForcePointGravity = 2, kGpuForceCurlNoise = 3 };

constexpr int kMaxGpuForceItems = 32;
// Largest voxel count of one vector-field slot (2^26).
constexpr uint64_t kMaxVectorFieldVoxels = 67108864ull;

// One curve segment (the same record on host and device). Radii are 0 where a point gives
// none; the basic curve has zero velocities, u_a 0 and u_b 1.
struct CurveForceSegment {
  float a[3];
  float radius_a;
  float b[3];
  float radius_b;
  float dir[3];  // unit vector from a to b
  float length;
  float vel_a[3];
  float u_a;     // curve parameter at a
  float vel_b[3];
  float u_b;
};
static_assert(sizeof(CurveForceSegment) == 80, "curve segment record");

// The seven profile tables of the pro curve, in the order of OndrixCurveForceProDesc.
enum CurveLut : int {
  kLutGlobal = 0,
  kLutFollow = 1,
  kLutSuction = 2,
  kLutOrbit = 3,
  kLutVel = 4,
  kLutRadiusAlong = 5,
  kLutForceAlong = 6,
};
constexpr int kCurveLutCount = 7;
constexpr int kCurveLutSize = 64;
struct CurveProLuts {
  float table[kCurveLutCount][kCurveLutSize];
};
static_assert(sizeof(CurveProLuts) == 1792, "profile tables");

// One force item on the device: OndrixForceItem sanitised, `use_bounds` one byte.
struct GpuForceItem {
  uint32_t type;
  float pos[3];  // grid-relative
  float dir[3];  // unit
  uint8_t use_bounds;
  uint8_t reserved_0[3];
  float bounds_radius;
  float strength;
  float drag;
  float radius;
  float core_radius;
  int32_t falloff;  // 0 constant, 1 linear, 2 inverse square
  float suction;
  float freq;
  float speed;
  int32_t octaves;
  uint32_t affect_flip;  // 0 or 1
  uint32_t affect_ww;    // 1 when it acts on whitewater with a scale above 0
  float ww_scale;
};
static_assert(sizeof(GpuForceItem) == 84, "force item record");

// One vector-field slot inside the view.
struct VectorFieldView {
  uint8_t active;
  int32_t nx, ny, nz;
  float origin[3];  // grid-relative minimum corner
  float inv_dx;
  float bounds_min[3];
  float bounds_max[3];
  const float4* data;  // x, y, z, w per voxel, x fastest
};

// Everything the force kernels read, by value. Device pointers refer to the OndrixGpuForces
// that built it and stay valid until the next change of that set.
struct GpuForcesView {
  uint8_t apply_flip;  // some force acts on FLIP particles
  uint8_t apply_ww;    // some force acts on whitewater particles
  uint8_t global_affect_flip;
  uint8_t global_affect_ww;
  float global_ww_scale;
  float wind_velocity[3];
  float wind_drag;
  float drag_coeff;
  float noise_amplitude;
  float noise_frequency;
  float noise_speed;
  int32_t noise_octaves;
  float vortex_strength;
  float vortex_center[3];  // grid-relative
  float vortex_axis[3];    // unit
  float vortex_radius;
  float vortex_suction;
  uint8_t enable_vdb_fields;
  float vdb_force_scale;
  float vdb_vel_blend;
  uint8_t curve_enabled;
  float curve_follow;
  float curve_suction;
  float curve_orbit;
  float curve_radius;
  float curve_max_speed;
  int32_t num_segments;
  float curve_bbox_min[3];  // grid-relative box of every point the curve can reach
  float curve_bbox_max[3];
  const CurveForceSegment* segments;
  uint8_t curve_pro_active;
  uint8_t curve_pro;
  uint8_t curve_treat_as_wind;
  uint8_t curve_has_point_velocity;
  uint8_t curve_affect_flip;
  uint8_t curve_affect_ww;
  float curve_ww_scale;
  float curve_air_resistance;
  float curve_pro_follow;
  float curve_pro_suction;
  float curve_pro_orbit;
  float curve_inherit_vel;
  float curve_influence_radius;
  float curve_pro_max_speed;
  float curve_max_point_speed;
  const CurveProLuts* curve_luts;
  VectorFieldView vel_field;
  VectorFieldView force_field;
  int32_t num_items;
  uint8_t items_affect_flip;
  uint8_t items_affect_ww;
  uint8_t items_ww_wind;
  float items_max_wind_speed;
  float items_max_accel;
  float items_ww_wind_velocity[3];
  float items_ww_wind_drag;
  const GpuForceItem* items;
};

// One vector-field slot on the device.
struct GpuVectorField {
  float4* d_data = nullptr;
  uint64_t capacity = 0;  // voxels allocated
  int32_t nx = 0, ny = 0, nz = 0;
  float voxel_size = 0.0f;
  float origin[3] = {0.0f, 0.0f, 0.0f};  // world minimum corner
  uint8_t present = 0;
};

// A failed upload of the force set, carrying the upload's own message; a CUDA failure keeps
// its code so that the C boundary maps it like any other CUDA error.
class GpuForcesUploadError : public OndrixCudaError {
 public:
  GpuForcesUploadError(cudaError_t code, std::string message)
      : OndrixCudaError(code, "src/core/forces/ondrix_gpu_forces", 0), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class OndrixGpuForces {
 public:
  OndrixGpuForces() = default;
  OndrixGpuForces(const OndrixGpuForces&) = delete;
  OndrixGpuForces& operator=(const OndrixGpuForces&) = delete;
  ~OndrixGpuForces() { release(); }

  // The uploading methods select `device`, work on `stream`, and on failure write one
  // message into `message` (nothing when it is null or `message_size` is 0) and return
  // false; `last_cuda_error` then holds the CUDA code of a failed CUDA call (cudaSuccess
  // for a refused input). `origin` is the domain minimum (null: 0).

  // Frees the curve: segments and tables, counts, box and curve flags. The pro settings
  // keep their values.
  void release_curve() noexcept;
  // Basic curve from `desc` (null, or no points or segments: releases the curve).
  bool set_curve(const OndrixCurveForceDesc* desc, const float* origin, int device, cudaStream_t stream,
                 char* message, size_t message_size);
  // Pro curve from `desc` (null, no points or segments, or `enabled` 0: releases the curve).
  bool set_curve_pro(const OndrixCurveForceProDesc* desc, const float* origin, int device, cudaStream_t stream,
                     char* message, size_t message_size);
  // Vector field of `slot` (kVectorFieldVel or kVectorFieldForce) from `desc` with an
  // optional per-voxel weight `mask` for the VEL slot (null desc or an empty grid clears).
  bool set_vector_field(int slot, const OndrixVectorFieldDesc* desc, const float* mask, int device,
                        cudaStream_t stream, char* message, size_t message_size);
  // Uploads `host_items` sanitised, dropping inert ones, and recomputes the item summaries.
  bool upload_force_array_host(const float* origin, int device, cudaStream_t stream, char* message,
                               size_t message_size);
  // Moves the curve to a new domain minimum when it differs from `curve_origin` by 1e-7 or
  // more on any axis (NaN counts as differing): uploads the world copy minus `origin`.
  bool reoffset_curve(const float* origin, cudaStream_t stream, char* message, size_t message_size);
  // The view of the current set with the fluid's global settings. Changes nothing.
  GpuForcesView build_view(const OndrixForcesDesc& desc, const float* origin) const;

  // Device bytes: 80 per allocated curve segment, 1792 with profile tables, 16 per voxel of
  // each vector-field slot, 84 per allocated force item.
  uint64_t device_bytes() const;
  // Frees every device and host array. Never fails.
  void release() noexcept;

  // ---- Curve ----
  CurveForceSegment* d_segments = nullptr;
  CurveProLuts* d_luts = nullptr;  // made by the first pro curve, then kept
  uint64_t segment_capacity = 0;
  int32_t num_segments = 0;
  float curve_bbox_min[3] = {0.0f, 0.0f, 0.0f};  // world box of the end points
  float curve_bbox_max[3] = {0.0f, 0.0f, 0.0f};
  float curve_origin[3] = {0.0f, 0.0f, 0.0f};    // domain minimum of the device segments
  float max_point_radius = 0.0f;
  // World copy of the device segments (both curve kinds), for moving the curve when the
  // domain minimum changes.
  std::vector<CurveForceSegment> host_segments;
  uint8_t curve_is_pro = 0, has_point_velocity = 0, treat_as_wind = 1, affect_flip = 1, affect_ww = 1;
  // Sanitised settings of the last pro curve.
  float ww_scale = 1.0f, air_resistance = 4.0f, follow = 10.0f, suction = 5.0f, orbit = 0.0f;
  float inherit_vel = 0.0f, influence_radius = 0.25f, max_speed = 0.0f;
  float radius_along_max = 1.0f;
  float max_point_speed = 0.0f;

  // ---- Vector fields ----
  GpuVectorField vel_field;
  GpuVectorField force_field;
  std::vector<float4> field_staging;

  // ---- Items ----
  std::vector<OndrixForceItem> host_items;  // the fluid's stored items, at most 32
  GpuForceItem* d_items = nullptr;
  uint64_t items_capacity = 0;  // 0 or 32
  int32_t num_items = 0;
  uint8_t items_affect_flip = 0, items_affect_ww = 0, items_ww_wind = 0;
  float items_max_wind_speed = 0.0f, items_max_accel = 0.0f;
  float items_ww_wind_velocity[3] = {0.0f, 0.0f, 0.0f};
  float items_ww_wind_drag = 0.0f;

  cudaError_t last_cuda_error = cudaSuccess;

 private:
  // Makes `world` (emptied) the current curve with its box, radius and origin.
  void commit_curve(std::vector<CurveForceSegment>& world, const float lo[3], const float hi[3], float max_radius,
                    const float* origin, bool pro);
  void clear_items() noexcept;
  void clear_field(GpuVectorField& field) noexcept;
};

// Sanitises one item into `out` relative to `origin`; false when the item is dropped.
bool sanitize_force_item(const OndrixForceItem& in, const float* origin, GpuForceItem* out);
