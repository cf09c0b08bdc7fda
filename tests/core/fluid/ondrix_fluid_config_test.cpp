// Descriptor translation: the default configuration, grid sizing and clamps, narrow-band
// widths, wall masks and particle caps from the descriptor, and tanks, emitters, sinks,
// hulls and procedural forces taken from bound objects.
#include <cmath>
#include <functional>
#include <limits>

#include "fluid/fluid_test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

class FluidConfigTest : public DeviceLayerTest {
 protected:
  static OndrixFlipSolverDesc defaults() {
    OndrixFlipSolverDesc d;
    ondrix_default_flip_solver_desc(&d);
    return d;
  }
  static SimConfig build(const OndrixFlipSolverDesc& d, const OndrixSource_t* s = nullptr,
                         const OndrixCollider_t* c = nullptr, const OndrixForce_t* f = nullptr) {
    OndrixFluid_t fluid(d);
    return build_sim_config(&fluid, s, c, f);
  }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST_F(FluidConfigTest, DefaultRecordAndDefaultDescriptor) {
  const SimConfig plain;
  EXPECT_EQ(plain.max_substeps, 2);
  EXPECT_EQ(plain.nx * plain.ny * plain.nz, 96 * 64 * 48);
  EXPECT_EQ(plain.init_preset, "dam_break");
  EXPECT_EQ(plain.collider.enabled, 0u);
  EXPECT_FLOAT_EQ(plain.collider.length, 4.4f);
  EXPECT_FLOAT_EQ(plain.collider.start_position[2], 8.0f);
  EXPECT_EQ(plain.emitters.count, 0);
  for (const FluidEmitter& e : plain.emitters.items) EXPECT_FLOAT_EQ(e.velocity_blend, 0.35f);
  for (const SinkShape& s : plain.sinks.items) EXPECT_FLOAT_EQ(s.half_extents[2], 0.15f);
  for (const ProceduralForce& f : plain.forces.items) EXPECT_FLOAT_EQ(f.y_min, -1e6f);

  const SimConfig c = build(defaults());
  EXPECT_EQ(c.nx, 96);
  EXPECT_EQ(c.ny, 64);
  EXPECT_EQ(c.nz, 48);
  EXPECT_FLOAT_EQ(c.voxel_size_dx, 0.02f);
  EXPECT_EQ(c.max_substeps, 12);
  EXPECT_EQ(c.init_preset, "dam_break");
  const float box[6] = {0, 0.576f, 0, 0.8f, 0, 0.96f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(c.fill_box[i], box[i]);
  EXPECT_EQ(c.closed_boundaries_mask, 63u);
  EXPECT_EQ(c.track_particle_ids, 1);
  EXPECT_EQ(c.ww.enabled, 0);
  EXPECT_EQ(c.advection_scheme, "grid_rk3");
  EXPECT_EQ(c.max_particles_set, 0);
  EXPECT_FLOAT_EQ(c.narrow_band_min_depth_m, 0.08f);
}

// One descriptor edit and what the configuration must hold afterwards.
struct DescCase {
  const char* name;
  std::function<void(OndrixFlipSolverDesc&)> edit;
  std::function<void(const SimConfig&)> check;
};

TEST_F(FluidConfigTest, DescriptorValuesAreClampedNeverRejected) {
  const DescCase cases[] = {
      {"0.3 m at dx 0.1 is the 8-cell minimum", [](auto& d) { d.domain_max[0] = 0.3f; d.voxel_size_dx = 0.1f; },
       [](const SimConfig& c) { EXPECT_EQ(c.nx, 8); EXPECT_EQ(c.ny, 13); }},
      {"negative dx becomes 1e-4", [](auto& d) { d.voxel_size_dx = -1.0f; d.domain_max[0] = 0.01f; },
       [](const SimConfig& c) { EXPECT_FLOAT_EQ(c.voxel_size_dx, 1e-4f); EXPECT_EQ(c.nx, 100); }},
      {"non-finite extents stay inside int32", [](auto& d) { d.domain_max[0] = kNaN; d.domain_max[1] = kInf; d.domain_min[2] = -kInf; },
       [](const SimConfig& c) { EXPECT_EQ(c.nx, 8); EXPECT_EQ(c.ny, 2147483647); EXPECT_EQ(c.nz, 2147483647); }},
      {"inverted axis is the minimum", [](auto& d) { d.domain_min[2] = 5.0f; },
       [](const SimConfig& c) { EXPECT_EQ(c.nz, 8); }},
      {"second mask 63 defers to the first", [](auto& d) { d.closed_boundaries_mask = 5; d.closed_boundaries_mask2 = 63; },
       [](const SimConfig& c) { EXPECT_EQ(c.closed_boundaries_mask, 5u); }},
      {"second mask wins otherwise", [](auto& d) { d.closed_boundaries_mask = 5; d.closed_boundaries_mask2 = 12 | 64; },
       [](const SimConfig& c) { EXPECT_EQ(c.closed_boundaries_mask, 12u); }},
      {"advection mode 1", [](auto& d) { d.advection_mode = 1; },
       [](const SimConfig& c) { EXPECT_EQ(c.advection_scheme, "ballistic_blend"); }},
      {"advection mode 2", [](auto& d) { d.advection_mode = 2; },
       [](const SimConfig& c) { EXPECT_EQ(c.advection_scheme, "grid_rk3"); }},
      {"band 4 defers to nb_band_width 6",
       [](auto& d) { d.narrow_band_min_depth_m = 0; d.nb_band_width = 6; },
       [](const SimConfig& c) {
         EXPECT_FLOAT_EQ(c.nb_band_width, 6.0f); EXPECT_FLOAT_EQ(c.nb_keep_width, 5.5f); EXPECT_FLOAT_EQ(c.nb_outer_width, 7.5f);
       }},
      {"band 0.5 is the 2-cell floor", [](auto& d) { d.narrow_band_min_depth_m = 0; d.narrow_band_width_voxels = 0.5f; },
       [](const SimConfig& c) {
         EXPECT_FLOAT_EQ(c.nb_band_width, 2.0f); EXPECT_FLOAT_EQ(c.nb_keep_width, 1.5f); EXPECT_FLOAT_EQ(c.nb_outer_width, 3.5f);
       }},
      {"depth 0.2 m at dx 0.02", [](auto& d) { d.narrow_band_min_depth_m = 0.2f; },
       [](const SimConfig& c) {
         EXPECT_NEAR(c.nb_band_width, 10.0f, 1e-4); EXPECT_NEAR(c.nb_keep_width, 9.5f, 1e-4); EXPECT_NEAR(c.nb_outer_width, 11.5f, 1e-4);
       }},
      {"band never exceeds the smallest extent", [](auto& d) { d.narrow_band_min_depth_m = 5.0f; },
       [](const SimConfig& c) { EXPECT_NEAR(c.nb_band_width, 48.0f, 1e-3); }},
      {"explicit cap 10 becomes 1024", [](auto& d) { d.max_flip_particles = 10; },
       [](const SimConfig& c) { EXPECT_EQ(c.max_particles, 1024); EXPECT_EQ(c.max_particles_set, 1); }},
      {"explicit cap beyond int32", [](auto& d) { d.max_flip_particles = 1ll << 40; },
       [](const SimConfig& c) { EXPECT_EQ(c.max_particles, 2147483647); }},
      {"scalar clamps",
       [](auto& d) {
         d.cfl = kNaN; d.advect_cfl = 0.01f; d.fps = 0; d.min_substeps = 0; d.max_substeps = -3;
         d.extrap_iters_pre = -1; d.pressure_max_iters = 0; d.nb_margin = -1; d.phi_smooth_iters = -2;
         d.velocity_smoothing = -1; d.wall_friction = 3; d.ghost_theta_min = 0.1f; d.particles_per_cell = 0;
       },
       [](const SimConfig& c) {
         EXPECT_FLOAT_EQ(c.cfl, 0.05f); EXPECT_FLOAT_EQ(c.advect_cfl, 0.05f); EXPECT_EQ(c.fps, 1);
         EXPECT_EQ(c.min_substeps, 1); EXPECT_EQ(c.max_substeps, 1); EXPECT_EQ(c.extrap_iters_pre, 0);
         EXPECT_EQ(c.pressure_max_iters, 1); EXPECT_FLOAT_EQ(c.nb_margin, 0); EXPECT_EQ(c.phi_smooth_iters, 0);
         EXPECT_FLOAT_EQ(c.velocity_smoothing, 0); EXPECT_FLOAT_EQ(c.wall_friction, 1);
         EXPECT_FLOAT_EQ(c.ghost_theta_min, 0.25f); EXPECT_EQ(c.particles_per_cell, 1);
       }},
      {"oversampling clamps",
       [](auto& d) { d.surface_oversampling = kInf; d.oversampling_bandwidth = 0.0f; d.max_flip_particles = 5000; },
       [](const SimConfig& c) { EXPECT_FLOAT_EQ(c.surface_oversampling, 1); EXPECT_FLOAT_EQ(c.oversampling_bandwidth, 1.5f); }},
      {"oversampling upper clamps",
       [](auto& d) { d.surface_oversampling = 20; d.oversampling_bandwidth = 9; d.max_flip_particles = 5000; },
       [](const SimConfig& c) { EXPECT_FLOAT_EQ(c.surface_oversampling, 16); EXPECT_FLOAT_EQ(c.oversampling_bandwidth, 4); }},
      {"no source, continuous mode: nothing filled", [](auto& d) { d.emit_mode = 1; d.max_flip_particles = 5000; },
       [](const SimConfig& c) {
         EXPECT_EQ(c.init_preset, "ondrix_custom");
         for (float v : c.fill_box) EXPECT_EQ(v, 0.0f);
       }},
  };
  for (const DescCase& k : cases) {
    SCOPED_TRACE(k.name);
    OndrixFlipSolverDesc d = defaults();
    k.edit(d);
    k.check(build(d));
  }
}

TEST_F(FluidConfigTest, SurfaceTensionComesFromTheFluid) {
  OndrixFluid_t fluid(defaults());
  fluid.surface_tension_enabled = true;
  fluid.surface_tension_sigma = 0.5f;
  fluid.surface_tension_mode = 3;
  const SimConfig c = build_sim_config(&fluid, nullptr, nullptr, nullptr);
  EXPECT_EQ(c.surface_tension_enabled, 1);
  EXPECT_FLOAT_EQ(c.surface_tension, 0.5f);
  EXPECT_EQ(c.st_curvature_smooth, 3);
}

OndrixEmitterDesc emitter(uint32_t shape, uint32_t continuous, float cx) {
  OndrixEmitterDesc e;
  ondrix_default_emitter_desc(&e);
  e.shape = shape;
  e.continuous = continuous;
  e.center[0] = cx;
  e.center[1] = 0.5f;
  e.center[2] = 0.5f;
  return e;
}

TEST_F(FluidConfigTest, InitialFillFromTankOrFirstBoxEmitter) {
  OndrixFlipSolverDesc d = defaults();
  d.domain_min[0] = 1.0f;  // grid x spans [1, 2.92] in world units
  d.domain_max[0] = 2.92f;

  OndrixSource_t tank_source;
  ondrix_default_tank_desc(&tank_source.tank);
  tank_source.tank_enabled = 1;
  tank_source.tank.tank_min_x = 0.5f;   // clipped to the grid's start
  tank_source.tank.tank_max_x = 2.0f;
  tank_source.tank.fill_min_y = 0.1f;
  tank_source.tank.fill_max_y = 9.0f;   // clipped to the grid's height
  tank_source.tank.tank_min_z = 0.2f;
  tank_source.tank.tank_max_z = 0.4f;
  tank_source.tank.jitter = 0.3f;
  tank_source.tank.seed = 7;
  SimConfig c = build(d, &tank_source);
  EXPECT_EQ(c.init_preset, "ondrix_tank");
  const float tank_box[6] = {0.0f, 1.0f, 0.1f, 1.28f, 0.2f, 0.4f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(c.fill_box[i], tank_box[i], 1e-6) << i;
  EXPECT_FLOAT_EQ(c.jitter, 0.3f);
  EXPECT_EQ(c.seed, 7u);

  // A disabled tank falls back to the first non-continuous box emitter; continuous ones and
  // a non-continuous sphere do not fill.
  OndrixSource_t box_source;
  box_source.tank = tank_source.tank;
  box_source.tank.enabled = 0;
  box_source.tank_enabled = 1;
  box_source.emitters.push_back(emitter(kShapeSphere, 0, 1.5f));
  box_source.emitters.push_back(emitter(kShapeBox, 1, 1.5f));
  OndrixEmitterDesc fill = emitter(kShapeBox, 0, 1.2f);  // half extents 0.25
  fill.seed = 99;
  fill.jitter = 0.0f;  // keeps the descriptor's jitter
  box_source.emitters.push_back(fill);
  c = build(d, &box_source);
  EXPECT_EQ(c.init_preset, "dam_break");
  const float fill_box[6] = {0.0f, 0.45f, 0.25f, 0.75f, 0.25f, 0.75f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(c.fill_box[i], fill_box[i], 1e-6) << i;
  EXPECT_EQ(c.seed, 99u);
  EXPECT_FLOAT_EQ(c.jitter, 0.85f);
  EXPECT_EQ(c.emitters.count, 1);  // only the continuous box

  OndrixSource_t sphere_only;
  sphere_only.emitters.push_back(emitter(kShapeSphere, 0, 1.5f));
  c = build(d, &sphere_only);
  EXPECT_EQ(c.init_preset, "ondrix_custom");
  for (float v : c.fill_box) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(c.emitters.count, 0);
}

TEST_F(FluidConfigTest, EmittersAndSinksBecomeGridRelativeRecords) {
  OndrixFlipSolverDesc d = defaults();
  d.domain_min[1] = -1.0f;
  d.domain_max[1] = 0.28f;
  d.max_flip_particles = 100000;  // keeps the automatic cap out of this case
  OndrixSource_t source;
  for (int i = 0; i < 9; ++i) {
    OndrixEmitterDesc e = emitter(i == 0 ? 5u : static_cast<uint32_t>(i % 4), 1, 0.1f * i);
    e.jitter = i == 1 ? 0.25f : 0.0f;
    e.velocity[2] = static_cast<float>(i);
    e.start_frame = i;
    source.emitters.push_back(e);
  }
  for (int i = 0; i < 3; ++i) {
    OndrixSinkDesc s;
    ondrix_default_sink_desc(&s);
    s.shape = i == 2 ? 9u : 3u;
    s.center[1] = 0.5f;
    s.end_frame = 10 + i;
    source.sinks.push_back(s);
  }
  const SimConfig c = build(d, &source);
  ASSERT_EQ(c.emitters.count, 8);  // the ninth is dropped
  const uint32_t shapes[8] = {0, 1, 2, 3, 0, 1, 2, 3};
  for (int i = 0; i < 8; ++i) {
    const FluidEmitter& e = c.emitters.items[i];
    EXPECT_EQ(e.shape, shapes[i]) << i;
    EXPECT_FLOAT_EQ(e.center[0], 0.1f * i);
    EXPECT_FLOAT_EQ(e.center[1], 1.5f);  // 0.5 - (-1)
    EXPECT_FLOAT_EQ(e.velocity[2], static_cast<float>(i));
    EXPECT_FLOAT_EQ(e.jitter, i == 1 ? 0.25f : 0.5f);
    EXPECT_EQ(e.start_frame, i);
    EXPECT_FLOAT_EQ(e.half_extents[0], 0.25f);
    EXPECT_FLOAT_EQ(e.velocity_blend, 0.35f);
  }
  ASSERT_EQ(c.sinks.count, 3);
  EXPECT_EQ(c.sinks.items[0].shape, 3u);
  EXPECT_EQ(c.sinks.items[2].shape, 0u);
  EXPECT_FLOAT_EQ(c.sinks.items[1].center[1], 1.5f);
  EXPECT_EQ(c.sinks.items[2].end_frame, 12);
  EXPECT_FLOAT_EQ(c.sinks.items[0].half_extents[1], 0.05f);
  EXPECT_EQ(c.init_preset, "ondrix_custom");  // no initial-fill entry
}

TEST_F(FluidConfigTest, HullAndProceduralForcesFromBoundObjects) {
  OndrixFlipSolverDesc d = defaults();
  d.domain_min[0] = 2.0f;
  d.domain_min[1] = 0.5f;
  d.domain_max[0] = 3.92f;
  d.domain_max[1] = 1.78f;

  OndrixCollider_t collider;
  collider.hull = default_moving_collider();
  EXPECT_FLOAT_EQ(build(d, nullptr, &collider).collider.start_position[0], 4.2f);  // no hull: default, unshifted
  collider.has_hull = 1;
  collider.hull.enabled = 1;
  collider.hull.cruise_speed = 2.0f;
  SimConfig c = build(d, nullptr, &collider);
  EXPECT_EQ(c.collider.enabled, 1u);
  EXPECT_FLOAT_EQ(c.collider.start_position[0], 2.2f);
  EXPECT_FLOAT_EQ(c.collider.start_position[1], 0.5f);
  EXPECT_FLOAT_EQ(c.collider.start_position[2], 8.0f);
  EXPECT_FLOAT_EQ(c.collider.cruise_speed, 2.0f);

  OndrixForce_t force;
  const uint32_t types[10] = {0, 1, 2, 3, 0, 1, 0, 1, 0, 1};
  for (uint32_t t : types) {
    OndrixProceduralForceDesc p;
    ondrix_default_procedural_force_desc(&p);
    p.type = t;
    p.center[0] = 2.5f;
    p.y_min = 1.0f;
    p.strength = static_cast<float>(t) + 0.5f;
    force.procedural_forces.push_back(p);
  }
  c = build(d, nullptr, nullptr, &force);
  ASSERT_EQ(c.forces.count, 8);  // type 3 takes no slot; the last entry no longer fits
  const uint32_t kinds[8] = {kForceWind, kForceVortex, kForceWind, kForceWind, kForceVortex, kForceWind, kForceVortex, kForceWind};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.forces.items[i].kind, kinds[i]) << i;
  const ProceduralForce& f = c.forces.items[1];
  EXPECT_FLOAT_EQ(f.center[0], 0.5f);
  EXPECT_FLOAT_EQ(f.y_min, 0.5f);
  EXPECT_FLOAT_EQ(f.y_max, 1e6f - 0.5f);
  EXPECT_FLOAT_EQ(f.strength, 1.5f);
  EXPECT_FLOAT_EQ(f.core_radius, 0.2f);
  EXPECT_FLOAT_EQ(f.axis[1], 1.0f);
}

TEST_F(FluidConfigTest, AutomaticParticleCapFollowsDeviceMemory) {
  struct CapCase {
    const char* name;
    size_t gib;
    bool fail_query;
    std::function<void(OndrixFlipSolverDesc&)> edit;
    int32_t max_particles;  // 0: no cap
    int32_t fallback_cap;
  };
  const CapCase cases[] = {
      {"no emission, no oversampling: nothing", 4, false, [](auto&) {}, 0, 0},
      {"small estimate, full volume: no cap", 24, false, [](auto& d) { d.emit_mode = 1; }, 0, 0},
      {"large estimate above the VRAM cap", 4, false,
       [](auto& d) { d.emit_mode = 1; d.voxel_size_dx = 0.01f; }, 10000000, 0},
      {"oversampled, no emission: fallback only", 24, false, [](auto& d) { d.surface_oversampling = 2; }, 0, 60000000},
      {"device smaller than the reserve", 2, false, [](auto& d) { d.surface_oversampling = 2; }, 0, 262144},
      {"oversampled emission with a small estimate", 4, false,
       [](auto& d) { d.surface_oversampling = 2; d.emit_mode = 1; d.domain_max[0] = d.domain_max[1] = d.domain_max[2] = 0.16f; },
       262144, 10000000},
      {"failed memory query uses the 8 GiB fallback", 4, true,
       [](auto& d) { d.emit_mode = 1; d.voxel_size_dx = 0.01f; }, 10000000, 0},
  };
  for (const CapCase& k : cases) {
    SCOPED_TRACE(k.name);
    cht::configure_devices({device("GPU", k.gib)});
    cht::fail_memory_info(k.fail_query ? cudaErrorUnknown : cudaSuccess);
    OndrixFlipSolverDesc d = defaults();
    k.edit(d);
    const SimConfig c = build(d);
    EXPECT_EQ(c.max_particles, k.max_particles);
    EXPECT_EQ(c.max_particles_set, k.max_particles != 0 ? 1 : 0);
    EXPECT_EQ(c.fallback_particle_cap, k.fallback_cap);
    cht::fail_memory_info(cudaSuccess);
  }
}

}  // namespace
