// Whitewater descriptor conversions: the default fillers, state resolution, capacity and
// boundary clamps, non-finite descriptor floats, the emission gates and the air settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ondrix_core.h"
#include "whitewater/whitewater_config.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

OndrixWhitewaterDesc default_desc() {
  OndrixWhitewaterDesc d;
  ondrix_default_whitewater_desc(&d);
  return d;
}

struct States {
  int bubble, foam, spray, mask;
};

States states_of(const WhitewaterConfig& c) { return {c.bubble_enabled, c.foam_enabled, c.spray_enabled, c.states_mask}; }

TEST(WhitewaterConfig, DefaultFillersWriteTheWholeRecord) {
  OndrixWhitewaterDesc d;
  std::memset(&d, 0xAB, sizeof(d));
  ondrix_default_whitewater_desc(&d);
  EXPECT_EQ(d.struct_size, 296u);
  EXPECT_EQ(d.api_version, ONDRIX_API_VERSION);
  EXPECT_EQ(d.max_particles, 2000000);
  EXPECT_EQ(d.base_seed, 20261124u);
  EXPECT_EQ(d.download_channels, 0x4BFu);
  EXPECT_EQ(d.states_mask, 7u);
  EXPECT_FLOAT_EQ(d.particle_radius, 0.009f);
  EXPECT_FLOAT_EQ(d.mist_air_follow_min, 0.065f);
  EXPECT_FLOAT_EQ(d.reserved_3, -0.55f);
  EXPECT_EQ(d.reserved_4, 0.0f);
  EXPECT_FLOAT_EQ(d.bubble_age_rate, 1.55f);
  EXPECT_FLOAT_EQ(d.spray_scale, 1.0f);
  EXPECT_EQ(d.random_seed, 0);

  OndrixAirAdvectDesc a;
  std::memset(&a, 0xAB, sizeof(a));
  ondrix_default_air_advect_desc(&a);
  EXPECT_EQ(a.struct_size, 32u);
  EXPECT_EQ(a.enabled, 0);
  EXPECT_EQ(a.grid_scale, 2);
  EXPECT_FLOAT_EQ(a.entrainment, 8.0f);
  EXPECT_FLOAT_EQ(a.advect_strength, 4.0f);
  EXPECT_FLOAT_EQ(a.dissipation, 0.5f);
  EXPECT_EQ(a.pressure_iters, 20);
  EXPECT_FLOAT_EQ(a.vorticity, 0.35f);

  OndrixWWEmitControlDesc e;
  std::memset(&e, 0xAB, sizeof(e));
  ondrix_default_ww_emit_control_desc(&e);
  EXPECT_EQ(e.struct_size, 32u);
  EXPECT_EQ(e.curvature_min, 0.0f);
  EXPECT_EQ(e.curvature_max, 5.0f);
  EXPECT_EQ(e.curvature_weight, 0.0f);
  EXPECT_EQ(e.speed_gate_min, 0.0f);
  EXPECT_EQ(e.speed_gate_max, 0.0f);
  EXPECT_FLOAT_EQ(e.noise_size, 0.25f);
  EXPECT_EQ(e.noise_contrast, 0.0f);

  // Null records are ignored.
  ondrix_default_whitewater_desc(nullptr);
  ondrix_default_air_advect_desc(nullptr);
  ondrix_default_ww_emit_control_desc(nullptr);
}

struct DescCase {
  std::string name;
  std::function<void(OndrixWhitewaterDesc&)> edit;
  std::function<void(const WhitewaterConfig&)> check;
};

TEST(WhitewaterConfig, DescriptorConversions) {
  const WhitewaterConfig t;
  const std::vector<DescCase> cases = {
      {"defaults",
       [](OndrixWhitewaterDesc&) {},
       [&](const WhitewaterConfig& c) {
         EXPECT_EQ(c.enabled, 1);
         EXPECT_EQ(c.capacity, 2000000);
         const States s = states_of(c);
         EXPECT_TRUE(s.bubble && s.foam && s.spray);
         EXPECT_EQ(s.mask, 7);
         EXPECT_EQ(c.emit_curvature_max, 5.0f);
         EXPECT_EQ(c.birth_noise_size, 0.25f);
         EXPECT_EQ(c.emit_speed_gate_min, 0.0f);
         EXPECT_EQ(c.origin[0], 0.0f);
         EXPECT_EQ(c.boundary_mode, 0);
         EXPECT_EQ(c.random_seed, 0u);
         EXPECT_FLOAT_EQ(c.mist_drag, 1.2f);
         EXPECT_FLOAT_EQ(c.damping_rate_b, 7.5f);
       }},
      {"max_particles 0", [](OndrixWhitewaterDesc& d) { d.max_particles = 0; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.capacity, 2000000); }},
      {"max_particles -5", [](OndrixWhitewaterDesc& d) { d.max_particles = -5; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.capacity, 2000000); }},
      {"max_particles 500", [](OndrixWhitewaterDesc& d) { d.max_particles = 500; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.capacity, 1024); }},
      {"max_particles 30000000", [](OndrixWhitewaterDesc& d) { d.max_particles = 30000000; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.capacity, 20000000); }},
      {"max_particles above 2^32 is bounded before narrowing",
       [](OndrixWhitewaterDesc& d) { d.max_particles = (int64_t(1) << 32) + 100; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.capacity, 20000000); }},
      {"mask 5 wins over enable ints",
       [](OndrixWhitewaterDesc& d) {
         d.states_mask = 5;
         d.enable_spray = d.enable_foam = d.enable_bubbles = 0;
       },
       [](const WhitewaterConfig& c) {
         const States s = states_of(c);
         EXPECT_TRUE(s.bubble && !s.foam && s.spray);
         EXPECT_EQ(s.mask, 5);
       }},
      {"mask 7 defers to enable ints (foam off)", [](OndrixWhitewaterDesc& d) { d.enable_foam = 0; },
       [](const WhitewaterConfig& c) {
         const States s = states_of(c);
         EXPECT_TRUE(s.bubble && !s.foam && s.spray);
         EXPECT_EQ(s.mask, 5);
       }},
      {"mask 8 gives no state", [](OndrixWhitewaterDesc& d) { d.states_mask = 8; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(states_of(c).mask, 0); }},
      {"mask 0 with api_version gives no state", [](OndrixWhitewaterDesc& d) { d.states_mask = 0; },
       [](const WhitewaterConfig& c) {
         const States s = states_of(c);
         EXPECT_TRUE(!s.bubble && !s.foam && !s.spray);
         EXPECT_EQ(s.mask, 0);
       }},
      {"mask 0 without api_version uses enable ints",
       [](OndrixWhitewaterDesc& d) {
         d.states_mask = 0;
         d.api_version = 0;
         d.enable_bubbles = 0;
       },
       [](const WhitewaterConfig& c) {
         const States s = states_of(c);
         EXPECT_TRUE(!s.bubble && s.foam && s.spray);
         EXPECT_EQ(s.mask, 6);
       }},
      {"boundary -3", [](OndrixWhitewaterDesc& d) { d.boundary_mode = -3; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.boundary_mode, 0); }},
      {"boundary 9", [](OndrixWhitewaterDesc& d) { d.boundary_mode = 9; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.boundary_mode, 4); }},
      {"emission_scale NaN", [](OndrixWhitewaterDesc& d) { d.emission_scale = kNaN; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.emission_scale, 1.0f); }},
      {"emission_scale 500", [](OndrixWhitewaterDesc& d) { d.emission_scale = 500.0f; },
       [](const WhitewaterConfig& c) { EXPECT_EQ(c.emission_scale, 200.0f); }},
      {"foam_scale -1, spray_scale 80, bubbles_scale inf",
       [](OndrixWhitewaterDesc& d) {
         d.foam_scale = -1.0f;
         d.spray_scale = 80.0f;
         d.bubbles_scale = kInf;
       },
       [](const WhitewaterConfig& c) {
         EXPECT_EQ(c.foam_scale, 0.0f);
         EXPECT_EQ(c.spray_scale, 50.0f);
         EXPECT_EQ(c.bubbles_scale, 1.0f);
       }},
      {"look-development clamps",
       [](OndrixWhitewaterDesc& d) {
         d.mist_drag = 9.0f;
         d.cellular_strength = -1.0f;
         d.repellent_radius_dx = 0.1f;
         d.foam_relaxation = 4.0f;
         d.erosion_rate = 5.0f;
         d.curl_turbulence = -2.0f;
         d.surface_lock_strength = 3.0f;
         d.fractal_noise_scale = 0.0f;
       },
       [](const WhitewaterConfig& c) {
         EXPECT_EQ(c.mist_drag, 5.0f);
         EXPECT_EQ(c.cellular_strength, 0.0f);
         EXPECT_EQ(c.repellent_radius_dx, 0.5f);
         EXPECT_EQ(c.foam_relaxation, 1.5f);
         EXPECT_EQ(c.erosion_rate, 3.0f);
         EXPECT_EQ(c.curl_turbulence, 0.0f);
         EXPECT_EQ(c.surface_lock_strength, 1.0f);
         EXPECT_FLOAT_EQ(c.fractal_noise_scale, 0.1f);
       }},
      // Non-finite descriptor floats count as the field's default, copied or clamped.
      {"non-finite floats give the defaults",
       [](OndrixWhitewaterDesc& d) {
         d.mist_drag = kNaN;
         d.particle_radius = kInf;
         d.noise_speed = -kInf;
         d.damping_rate_a = kNaN;
         d.foam_life_max = kNaN;
         d.surface_lock_strength = kNaN;
         d.reserved_1 = kNaN;
       },
       [&](const WhitewaterConfig& c) {
         EXPECT_EQ(c.mist_drag, t.mist_drag);
         EXPECT_EQ(c.particle_radius, t.particle_radius);
         EXPECT_EQ(c.noise_speed, t.noise_speed);
         EXPECT_EQ(c.damping_rate_a, t.damping_rate_a);
         EXPECT_EQ(c.foam_life_max, t.foam_life_max);
         EXPECT_EQ(c.surface_lock_strength, t.surface_lock_strength);
         EXPECT_EQ(c.reserved_1, t.reserved_1);
       }},
      {"copied fields and the user seed",
       [](OndrixWhitewaterDesc& d) {
         d.emit_rate = 7.5f;
         d.surface_band = 1.25f;
         d.random_seed = -1;
         d.enable = 0;
       },
       [](const WhitewaterConfig& c) {
         EXPECT_EQ(c.emit_rate, 7.5f);
         EXPECT_EQ(c.surface_band, 1.25f);
         EXPECT_EQ(c.random_seed, 0xFFFFFFFFu);
         EXPECT_EQ(c.enabled, 0);
       }},
  };
  for (const DescCase& k : cases) {
    SCOPED_TRACE(k.name);
    OndrixWhitewaterDesc d = default_desc();
    k.edit(d);
    k.check(build_ww_config(d));
  }
}

TEST(WhitewaterConfig, EmitControlAndAirClamps) {
  OndrixWWEmitControlDesc e;
  ondrix_default_ww_emit_control_desc(&e);
  e.curvature_min = kNaN;
  e.curvature_max = -2.0f;
  e.curvature_weight = -1.0f;
  e.speed_gate_min = kInf;
  e.speed_gate_max = 3.0f;
  e.noise_size = 0.0f;
  e.noise_contrast = 3.0f;
  WhitewaterConfig c;
  const float origin[3] = {1.0f, -2.0f, 3.5f};
  apply_emit_ctrl_to_ww_config(e, origin, c);
  EXPECT_EQ(c.emit_curvature_min, 0.0f);
  EXPECT_EQ(c.emit_curvature_max, 5.0f);
  EXPECT_EQ(c.emit_curvature_weight, 0.0f);
  EXPECT_EQ(c.emit_speed_gate_min, 0.0f);
  EXPECT_EQ(c.emit_speed_gate_max, 3.0f);
  EXPECT_FLOAT_EQ(c.birth_noise_size, 0.001f);
  EXPECT_EQ(c.birth_noise_contrast, 1.0f);
  EXPECT_EQ(c.origin[1], -2.0f);
  e.noise_size = kNaN;
  e.noise_contrast = -0.5f;
  apply_emit_ctrl_to_ww_config(e, nullptr, c);
  EXPECT_EQ(c.birth_noise_size, 0.25f);
  EXPECT_EQ(c.birth_noise_contrast, 0.0f);
  EXPECT_EQ(c.origin[0], 0.0f);
  EXPECT_EQ(c.origin[1], 0.0f);
  EXPECT_EQ(c.origin[2], 0.0f);

  struct AirCase {
    int grid_scale, pressure_iters;
    float vorticity, entrainment;
    int want_downsample, want_iters;
    float want_vorticity, want_entrainment;
  };
  const AirCase air_cases[] = {
      {1, 250, kNaN, -3.0f, 2, 100, 0.35f, 0.0f},
      {7, -4, -1.0f, kInf, 4, 0, 0.0f, 8.0f},
      {3, 20, 0.5f, 2.0f, 3, 20, 0.5f, 2.0f},
  };
  for (const AirCase& k : air_cases) {
    OndrixAirAdvectDesc a;
    ondrix_default_air_advect_desc(&a);
    a.enabled = 5;
    a.grid_scale = k.grid_scale;
    a.pressure_iters = k.pressure_iters;
    a.vorticity = k.vorticity;
    a.entrainment = k.entrainment;
    a.dissipation = kNaN;
    a.advect_strength = -1.0f;
    const AirAdvectConfig ac = build_air_advect_config(a);
    EXPECT_EQ(ac.enabled, 1);
    EXPECT_EQ(ac.downsample, k.want_downsample);
    EXPECT_EQ(ac.pressure_iters, k.want_iters);
    EXPECT_EQ(ac.vorticity, k.want_vorticity);
    EXPECT_EQ(ac.entrainment, k.want_entrainment);
    EXPECT_EQ(ac.dissipation, 0.5f);
    EXPECT_EQ(ac.advect_strength, 0.0f);
  }
}

TEST(WhitewaterConfig, SyncStateFlags) {
  struct SyncCase {
    int mask;
    uint8_t spray, foam, bubble;
    int want_mask;
    uint8_t want_spray, want_foam, want_bubble;
  };
  const SyncCase cases[] = {
      {7, 1, 1, 1, 7, 1, 1, 1},    // agreeing: unchanged
      {7, 1, 0, 1, 5, 1, 0, 1},    // mask rebuilt from the bytes
      {2, 1, 1, 1, 2, 0, 1, 0},    // mask decides the bytes
      {15, 0, 1, 0, 2, 0, 1, 0},   // high bits dropped; 7 with a clear byte
      {8, 1, 1, 1, 0, 0, 0, 0},    // no low bit: no state
  };
  for (const SyncCase& k : cases) {
    WhitewaterConfig c;
    c.states_mask = k.mask;
    c.spray_enabled = k.spray;
    c.foam_enabled = k.foam;
    c.bubble_enabled = k.bubble;
    sync_ww_state_flags(c);
    EXPECT_EQ(c.states_mask, k.want_mask) << k.mask;
    EXPECT_EQ(c.spray_enabled, k.want_spray) << k.mask;
    EXPECT_EQ(c.foam_enabled, k.want_foam) << k.mask;
    EXPECT_EQ(c.bubble_enabled, k.want_bubble) << k.mask;
  }
}

}  // namespace
