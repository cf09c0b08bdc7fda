// The GPU force view in the FLIP solver: the body-force kernel adds gravity, the procedural
// forces and then the view's terms (only while the view's apply_flip is set), and the frame's
// speed bound takes the view's wind, accelerations, curve and item terms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/forces/ondrix_gpu_forces.cuh"
#include "core/forces/ondrix_gpu_forces_eval.cuh"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_forces.cuh"
#include "flip_test_support.h"

using namespace flip_test;

namespace {

class FlipGpuForces : public ::testing::Test {
 protected:
  void TearDown() override { forces.release(); }
  SubstepContext context(float dt) { return s.make_substep_context(0.4f, dt, 1.0f / 24.0f, 3, 0, false, true, 0.0f, 1.0f); }
  FlipSolver s;
  OndrixGpuForces forces;
  char msg[512] = {0};
};

TEST_F(FlipGpuForces, BodyForcesAddTheViewAfterGravityAndProceduralForces) {
  SimConfig c = empty_config(20, 0.05f);
  c.gravity_y = -9.81f;
  c.track_particle_ids = 1;
  c.forces.count = 1;
  c.forces.items[0].kind = kForceWind;
  c.forces.items[0].wind_velocity[0] = 1.0f;
  c.forces.items[0].strength = 10.0f;
  Particles p;
  p.add(0.3f, 0.4f, 0.5f, 0.1f, 0.2f, -0.3f);
  p.add(0.6f, 0.5f, 0.45f, -0.4f, 0.0f, 0.2f);
  s.init(c);
  upload(s, p);

  // Curl noise, a vortex and a point-gravity item: terms that read position, velocity and time.
  OndrixForcesDesc d;
  ondrix_default_forces_desc(&d);
  d.noise_amplitude = 2.0f;
  d.vortex_strength = 3.0f, d.vortex_radius = 1.0f;
  d.vortex_center[0] = 0.5f, d.vortex_center[2] = 0.5f;
  OndrixForceItem g;
  ondrix_default_force_item(&g);
  g.type = ONDRIX_FORCE_ITEM_POINT_GRAVITY, g.pos[0] = 0.5f, g.pos[1] = 0.5f, g.pos[2] = 0.5f;
  forces.host_items = {g};
  ASSERT_TRUE(forces.upload_force_array_host(nullptr, 0, nullptr, msg, sizeof(msg))) << msg;
  s.gpu_forces = forces.build_view(d, nullptr);
  ASSERT_EQ(s.gpu_forces.apply_flip, 1);

  const float dt = 0.01f;
  s.apply_body_forces(context(dt));
  const Particles q = download(s);
  const ForceSet active = flip_forces::active_procedural_forces(c, 3);
  for (size_t i = 0; i < p.size(); ++i) {
    float vx = p.vx[i], vy = p.vy[i] + c.gravity_y * dt, vz = p.vz[i];
    flip_forces::apply_procedural_forces(active, p.x[i], p.y[i], p.z[i], vx, vy, vz, dt);
    gpu_forces_eval::apply_gpu_forces(s.gpu_forces, gpu_forces_eval::flip_scales(s.gpu_forces), p.x[i], p.y[i],
                                      p.z[i], vx, vy, vz, dt, 0.4f);
    EXPECT_FLOAT_EQ(q.vx[i], vx) << i;
    EXPECT_FLOAT_EQ(q.vy[i], vy) << i;
    EXPECT_FLOAT_EQ(q.vz[i], vz) << i;
  }
  const std::vector<float> age = read(s, s.d_age, p.size());
  for (float a : age) EXPECT_FLOAT_EQ(a, dt);

  // With apply_flip clear nothing of the view acts, even where its settings would.
  s.gpu_forces.apply_flip = 0;
  s.upload_extra_particles(p.x.data(), p.y.data(), p.z.data(), p.vx.data(), p.vy.data(), p.vz.data(), nullptr,
                           nullptr, (int32_t)p.size(), true);
  s.apply_body_forces(context(dt));
  const Particles r = download(s);
  for (size_t i = 0; i < p.size(); ++i) {
    float vx = p.vx[i], vy = p.vy[i] + c.gravity_y * dt, vz = p.vz[i];
    flip_forces::apply_procedural_forces(active, p.x[i], p.y[i], p.z[i], vx, vy, vz, dt);
    EXPECT_FLOAT_EQ(r.vx[i], vx) << i;
    EXPECT_FLOAT_EQ(r.vy[i], vy) << i;
  }
}

TEST(FlipGpuForceSpeed, TermsOfTheView) {
  const float f = 1.0f / 24.0f;
  GpuForcesView base;
  std::memset(&base, 0, sizeof(base));
  base.apply_flip = 1;
  struct Case {
    const char* name;
    void (*set)(GpuForcesView&);
    float expected;
  };
  const Case cases[] = {
      {"nothing", [](GpuForcesView&) {}, 0.0f},
      {"not for FLIP", [](GpuForcesView& v) { v.apply_flip = 0, v.wind_drag = 1.0f, v.wind_velocity[0] = 9.0f; }, 0.0f},
      {"wind", [](GpuForcesView& v) { v.wind_drag = 1.0f, v.wind_velocity[0] = 3.0f, v.wind_velocity[2] = 4.0f; }, 5.0f},
      {"wind without drag", [](GpuForcesView& v) { v.wind_velocity[0] = 3.0f; }, 0.0f},
      {"noise and vortex", [](GpuForcesView& v) { v.noise_amplitude = -24.0f, v.vortex_strength = 48.0f, v.vortex_suction = -24.0f; },
       4.0f},
      {"pro wind mode",
       [](GpuForcesView& v) {
         v.num_segments = 2, v.curve_pro_active = v.curve_pro = v.curve_treat_as_wind = 1;
         v.curve_pro_follow = 1.0f, v.curve_pro_suction = -2.0f, v.curve_inherit_vel = 0.5f, v.curve_max_point_speed = 4.0f;
       },
       5.0f},
      {"pro acceleration mode, capped",
       [](GpuForcesView& v) {
         v.num_segments = 2, v.curve_pro_active = v.curve_pro = 1;
         v.curve_pro_follow = 240.0f, v.curve_pro_max_speed = 6.0f;
       },
       6.0f},
      {"basic curve",
       [](GpuForcesView& v) { v.num_segments = 1, v.curve_enabled = 1, v.curve_follow = 48.0f, v.curve_orbit = 24.0f; },
       3.0f},
      {"basic curve disabled", [](GpuForcesView& v) { v.num_segments = 1, v.curve_follow = 48.0f; }, 0.0f},
      {"items", [](GpuForcesView& v) { v.num_items = 1, v.items_max_wind_speed = 2.0f, v.items_max_accel = 72.0f; }, 3.0f},
  };
  for (const Case& c : cases) {
    GpuForcesView v = base;
    c.set(v);
    EXPECT_FLOAT_EQ(flip_forces::gpu_force_view_speed(v, f), c.expected) << c.name;
  }
  // The frame's bound takes the view's term by maximum.
  FlipSolver s;
  s.config = empty_config();
  s.gpu_forces = base;
  s.gpu_forces.num_items = 1;
  s.gpu_forces.items_max_wind_speed = 7.5f;
  EXPECT_FLOAT_EQ(s.frame_speed_bound(f, 1), 7.5f);
}

}  // namespace
