// SimConfig: the complete, self-contained configuration of one FLIP solver, with the shape
// emitters, shape sinks and procedural forces it carries. Default construction writes every
// default; a fluid builds one from its descriptor and bound objects (build_sim_config), the
// solver keeps its own copy. Positions inside it are grid-relative: world minus domain_min.
//
// EmitterSet, SinkSet, ForceSet and the hull (MovingCollider) are passed by value to kernels,
// so their field order and widths are part of the host/device contract.
#pragma once

#include <cstdint>
#include <string>

#include "core/colliders/moving_collider.cuh"
#include "whitewater/whitewater_config.h"

// Shape of an emitter or sink: 0 box, 1 sphere, 2 cylinder, 3 drain (emitters treat it as a
// cylinder). The `shape` words below hold these values.
constexpr uint32_t kShapeBox = 0;
constexpr uint32_t kShapeSphere = 1;
constexpr uint32_t kShapeCylinder = 2;
constexpr uint32_t kShapeDrain = 3;

// Most emitters, sinks and procedural forces one configuration holds.
constexpr int kMaxConfigItems = 8;

// One continuous shape emitter. Active at frame f when start_frame <= f and (end_frame < 0
// or end_frame >= f); the same rule holds for sinks and forces.
struct FluidEmitter {
  uint32_t shape = kShapeCylinder;
  float center[3] = {0.0f, 0.0f, 0.0f};
  float half_extents[3] = {0.1f, 0.1f, 0.1f};  // box half sizes; sphere radius x; cylinder radius x, half length y
  float axis[3] = {1.0f, 0.0f, 0.0f};
  float velocity[3] = {0.0f, 0.0f, 0.0f};      // m/s
  int32_t start_frame = 0;
  int32_t end_frame = -1;                       // < 0: no end
  float jitter = 0.5f;
  float velocity_blend = 0.35f;                 // per-frame pull of particles inside toward velocity
};

struct EmitterSet {
  int32_t count = 0;  // valid records, 0..8; all eight are always default-initialised
  FluidEmitter items[kMaxConfigItems];
};

// One shape sink; shape 3 is the drain (outer radius x, half height y, inner radius z).
struct SinkShape {
  uint32_t shape = kShapeCylinder;
  float center[3] = {0.0f, 0.0f, 0.0f};
  float half_extents[3] = {0.2f, 0.05f, 0.15f};
  float axis[3] = {0.0f, 1.0f, 0.0f};
  int32_t start_frame = 0;
  int32_t end_frame = -1;
};

struct SinkSet {
  int32_t count = 0;
  SinkShape items[kMaxConfigItems];
};

// Procedural force kinds.
constexpr uint32_t kForceNone = 0;
constexpr uint32_t kForceWind = 1;
constexpr uint32_t kForceVortex = 2;

struct ProceduralForce {
  uint32_t kind = kForceNone;
  int32_t start_frame = 0;
  int32_t end_frame = -1;
  float center[3] = {0.0f, 0.0f, 0.0f};
  float axis[3] = {0.0f, 1.0f, 0.0f};
  float wind_velocity[3] = {0.0f, 0.0f, 0.0f};
  float strength = 0.0f;      // wind relaxation rate or vortex tangential strength
  float radius = 0.0f;        // 0: unbounded
  float core_radius = 0.2f;
  float half_height = 0.0f;   // 0: unbounded
  float falloff = 1.2f;
  float suction = 0.0f;
  float lift = 0.0f;
  float y_min = -1e6f;        // active height band, grid-relative
  float y_max = 1e6f;
};

struct ForceSet {
  int32_t count = 0;
  ProceduralForce items[kMaxConfigItems];
};

// The disabled hull of a default configuration (start position not shifted).

// Members marked "carried" are copied along and read by nothing.
struct SimConfig {
  SimConfig();

  std::string init_preset = "dam_break";  // "dam_break", "ondrix_tank" or "ondrix_custom"
  std::string reserved_label = "m1_2";    // carried
  int32_t nx = 96, ny = 64, nz = 48;
  float voxel_size_dx = 0.02f;
  float domain_min[3] = {0.0f, 0.0f, 0.0f};
  uint32_t closed_boundaries_mask = 63;   // bit 0 -X .. bit 5 +Z, 1 = closed
  float fill_box[6] = {0.0f, 0.576f, 0.0f, 0.8f, 0.0f, 0.96f};  // x0 x1 y0 y1 z0 z1, grid-relative
  float gravity_y = -9.81f;
  float flip_pic_blend = 0.1f;
  uint8_t reserved_11 = 1;                // carried
  float velocity_smoothing_floor = 0.0f;
  float velocity_smoothing = 0.05f;
  float wall_friction = 0.05f;
  uint8_t surface_tension_enabled = 0;
  float surface_tension = 0.072f;
  int32_t st_curvature_smooth = 1;
  float cfl = 1.0f;
  float advect_cfl = 0.75f;
  int32_t min_substeps = 1;
  int32_t max_substeps = 2;
  int32_t extrap_iters_pre = 2;
  int32_t extrap_iters_post = 4;
  float particle_diameter_dx = 0.6f;
  float ghost_theta_min = 0.25f;
  float ghost_theta_bias = 0.0f;
  float collider_phi_depth = 0.0f;
  int32_t phi_smooth_iters = 0;
  float phi_smooth_strength = 0.05f;
  std::string advection_scheme = "grid_rk3";  // or "ballistic_blend"
  float collision_skin_dx = 0.22f;
  uint8_t reseed = 1;
  int32_t particles_per_cell = 8;
  float surface_density_scale = 1.5f;
  uint8_t surface_density_top_only = 0;
  float reseed_min_ratio = 0.5f;
  float reseed_max_ratio = 1.5f;
  float interior_density_scale = 1.0f;
  uint8_t reseed_force_full = 0;
  float surface_oversampling = 1.0f;
  float oversampling_bandwidth = 1.5f;
  int32_t max_particles = 0;              // meaningful only with max_particles_set
  uint8_t max_particles_set = 0;
  int32_t fallback_particle_cap = 0;
  float jitter = 0.85f;
  uint32_t seed = 20261121u;
  uint8_t narrow_band = 0;
  float nb_band_width = 4.0f;
  float nb_keep_width = 3.5f;
  float nb_outer_width = 5.0f;
  float nb_margin = 2.5f;
  float narrow_band_min_depth_m = 0.0f;
  uint8_t density_correction = 1;
  float density_relax_time = 0.05f;
  float density_max_excess = 0.45f;
  float density_max_deficit = 0.45f;
  float density_deadband = 0.08f;
  float fine_grid_cfl = 4.5f;
  int32_t pressure_max_iters = 80;
  float pressure_tolerance = 1e-5f;
  int32_t fps = 24;
  int32_t frame_count = 240;              // carried
  uint8_t reserved_flag_1 = 1;            // carried
  int32_t reserved_int_1 = 1;             // carried
  uint8_t reserved_flag_2 = 0;            // carried
  std::string output_dir = "runs/latest";           // carried
  std::string frames_dir = "frames";                // carried
  std::string reserved_str_1;                       // carried
  std::string overhead_frames_dir = "frames_overhead";  // carried
  std::string reserved_str_2;                       // carried
  int32_t reserved_frame_begin = 0;       // carried
  int32_t reserved_frame_end = -1;        // carried
  uint8_t reserved_flag_3 = 0;            // carried
  uint8_t profile_phases = 0;
  uint8_t sort_particles = 1;
  uint8_t track_particle_ids = 0;
  float particle_radius = 0.0f;           // m, 0 = automatic
  MovingCollider collider;                // analytic hull; disabled by default
  EmitterSet emitters;
  SinkSet sinks;
  ForceSet forces;
  uint8_t reserved_flag_4 = 0;            // carried
  int32_t emit_mode = 0;                  // 0 initial, 1 continuous
  uint8_t emit_active = 1;
  float emitter_vel_scale = 1.0f;
  float emitter_add_vel[3] = {0.0f, 0.0f, 0.0f};
  uint8_t use_point_vel = 1;
  uint8_t enable_sink = 1;
  uint8_t sink_kills_ww = 1;
  int32_t render_width = 1280;            // carried
  int32_t render_height = 720;            // carried
  int32_t render_mode = 2;                // carried
  float render_params[11] = {0.9995f, 1.1096f, 3.9814f, -8.3462f, 0.5689f, 50.0f,
                             41.421356f, 4.6f, 1.65f, 0.0f, 1.5f};  // carried
  uint8_t render_flags[4] = {0, 0, 0, 0};  // carried
  std::string camera_preset = "rear3q";     // carried
  float camera_pos[3] = {-10.5f, 6.4f, 4.4f};     // carried
  float camera_target[3] = {-2.2f, 0.0f, -0.2f};  // carried
  WhitewaterConfig ww;                     // a solver-owned whitewater; the fluid path keeps it disabled
  uint8_t reserved_flag_5 = 0;             // carried
  std::string ww_frames_dir = "frames_ww";  // carried
  std::string reserved_str_3;               // carried
  std::string reserved_str_4;               // carried
  int32_t reserved_int_2 = 0;              // carried
  int32_t reserved_int_3 = -1;             // carried
  int32_t reserved_int_4 = 1;              // carried
  std::string output_precision = "fp32";    // carried
  uint8_t reserved_flag_6 = 1;             // carried
};

// True when the emitter, sink or force record with these frames is active at `frame`.
inline bool config_item_active(int32_t start_frame, int32_t end_frame, int32_t frame) {
  return start_frame <= frame && (end_frame < 0 || end_frame >= frame);
}

// The configuration's shape sinks active at `frame`, in order.
inline SinkSet active_sink_set(const SimConfig& c, int32_t frame) {
  SinkSet set;
  set.count = 0;
  for (int i = 0; i < c.sinks.count && i < kMaxConfigItems; ++i) {
    const SinkShape& k = c.sinks.items[i];
    if (config_item_active(k.start_frame, k.end_frame, frame)) set.items[set.count++] = k;
  }
  return set;
}
