// The FLIP solver against its collider mesh channel, driven as a fluid drives it: a resting
// pool around a static mesh obstacle stays at rest, a thin paddle turning in a pool lets no
// particle through, and the collider friction damps only the tangential velocity relative to
// the mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#include "colliders/mesh_fixtures.h"

namespace {

using namespace flip_test;
using mc_test::Mesh;
using mc_test::Vec;

// A solver whose collider channel is `collider`, as a fluid installs it.
struct MeshPool {
  explicit MeshPool(const SimConfig& c) {
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    collider.set_domain_min(origin);
    solver.init(c);
    solver.collider_updater = collider.make_updater();
  }
  void load(const Mesh& m, float shell = 0.0f) {
    OndrixColliderMeshDesc d = mc_test::desc_of(m);
    d.shell_thickness = shell;
    char message[256] = {};
    ASSERT_TRUE(collider.set_mesh(&d, nullptr, 0, solver.stream, message, sizeof message)) << message;
    solver.sync_mesh_collider_buffers(false);
  }
  void frame0() {
    collider.reset_history();
    solver.prepare_frame0_mesh_collider();
  }
  StepStats step(int frame, float dt = 1.0f / 24.0f) {
    StepStats st{};
    solver.step_frame(dt, frame, st);
    int bad = -1;
    EXPECT_TRUE(solver.verify_finite_and_bounds(bad)) << "frame " << frame;
    return st;
  }
  OndrixGpuCollider collider;  // outlives the solver's use of it
  FlipSolver solver;
};

// A pool resting around a static obstacle is at rest within a second: below 0.05 m/s, the
// bound of the resting pool without obstacles, and no worse than around the static hull in
// the same place. The obstacles: a pillar standing on the floor, and a box floating at the
// surface, whose bottom face covers the liquid beneath it.
TEST(FlipMeshCollider, HydrostaticPoolAroundAStaticObstacle) {
  const int frames = 24;
  SimConfig c = empty_config(16, 0.05f);
  const float fill[6] = {0.0f, 0.8f, 0.0f, 0.4f, 0.0f, 0.8f};
  std::copy(fill, fill + 6, c.fill_box);
  c.density_correction = 0;
  SimConfig h = c;
  h.collider = default_moving_collider();
  h.collider.enabled = 1;
  h.collider.length = 0.4f;
  h.collider.beam = 0.1f;
  h.collider.draft = 0.2f;
  h.collider.start_position[0] = 0.4f;
  h.collider.start_position[1] = 0.42f;
  h.collider.start_position[2] = 0.4f;
  h.collider.cruise_speed = 0.0f;
  FlipSolver hull;
  hull.init(h);
  StepStats around_hull{};
  for (int f = 1; f <= frames; ++f) hull.step_frame(1.0f / 24.0f, f, around_hull);
  struct Case {
    const char* name;
    Vec lo, hi;
  };
  for (const Case& k : {Case{"pillar", {0.31, -0.05, 0.28}, {0.52, 0.63, 0.49}},
                        Case{"floating box", {0.31, 0.2, 0.28}, {0.52, 0.63, 0.49}}}) {
    SCOPED_TRACE(k.name);
    MeshPool p(c);
    p.load(mc_test::box(k.lo, k.hi));
    p.frame0();
    StepStats mesh{};
    for (int f = 1; f <= frames; ++f) {
      mesh = p.step(f);
      EXPECT_EQ(mesh.particles_inside_hull, 0) << "frame " << f;
    }
    std::printf("max speed after %d frames: %.3f m/s around the %s, %.3f m/s around the hull\n", frames,
                mesh.max_speed, k.name, around_hull.max_speed);
    EXPECT_LT(mesh.max_speed, 0.05f);
    EXPECT_LE(mesh.max_speed, around_hull.max_speed);
  }
}

// A thin open paddle turning about the vertical through the pool's middle, sent each frame:
// no particle passes through the blade in 48 frames (a particle that changes sides away from
// the blade's edges went through it).
TEST(FlipMeshCollider, NoParticleCrossesATurningThinPaddle) {
  const float dx = 0.075f, dt = 1.0f / 24.0f, omega = 1.5f;
  SimConfig c = empty_config(16, dx);
  const float fill[6] = {0.0f, 1.2f, 0.0f, 0.45f, 0.0f, 1.2f};
  std::copy(fill, fill + 6, c.fill_box);
  c.track_particle_ids = 1;
  MeshPool p(c);
  const Vec axis{0.6, 0.0, 0.6};
  const double half_len = 0.4, y0 = 0.0, y1 = 0.7;
  auto paddle = [&](int frame) {
    const double a = omega * dt * frame;
    Mesh m;
    for (const double s : {-half_len, half_len})
      for (const double y : {y0, y1}) m.add_vertex(axis[0] + s * std::cos(a), y, axis[2] - s * std::sin(a));
    m.tri = {0, 1, 3, 0, 3, 2};
    return m;
  };
  // Blade coordinates at frame f: along the blade and across it.
  auto blade = [&](int frame, float x, float z, double& along, double& across) {
    const double a = omega * dt * frame, rx = x - axis[0], rz = z - axis[2];
    along = rx * std::cos(a) - rz * std::sin(a);
    across = rx * std::sin(a) + rz * std::cos(a);
  };
  p.load(paddle(0));
  p.frame0();
  std::map<uint64_t, double> side;  // id -> across at the previous frame, for particles beside the blade
  auto record = [&](int frame, int& crossed) {
    const Particles q = download(p.solver);
    const std::vector<uint64_t> ids = ids_of(p.solver, 0, p.solver.num_particles);
    std::map<uint64_t, double> now;
    for (size_t i = 0; i < q.size(); ++i) {
      double along, across;
      blade(frame, q.x[i], q.z[i], along, across);
      if (std::fabs(along) > half_len - dx || q.y[i] > y1 - dx) continue;
      now[ids[i]] = across;
      const auto before = side.find(ids[i]);
      if (before != side.end() && (before->second < 0) != (across < 0)) ++crossed;
    }
    side.swap(now);
  };
  int crossed = 0;
  record(0, crossed);
  for (int f = 1; f <= 48; ++f) {
    p.load(paddle(f));
    p.step(f, dt);
    record(f, crossed);
  }
  EXPECT_EQ(crossed, 0);
  EXPECT_GT(side.size(), 500u);  // the blade stood in the liquid throughout
}

// Collider friction against the mesh: within 0.75 dx of a moving face, the tangential
// velocity relative to the face is damped by 0.35 friction (1 - d / 0.75 dx) over a frame and
// the normal part is untouched.
TEST(FlipMeshCollider, FrictionDampsTheTangentialRelativeVelocity) {
  const float dx = 0.1f, dt = 0.04f;
  SimConfig c = empty_config(16, dx);
  c.wall_friction = 1.0f;
  MeshPool p(c);
  const Vec lo{0.53, 0.52, 0.51}, hi{1.07, 1.08, 1.09};
  // The box moves along +z at 0.5 m/s: two uploads a frame apart.
  p.load(mc_test::box({lo[0], lo[1], lo[2] - 0.02}, {hi[0], hi[1], hi[2] - 0.02}));
  p.collider.begin_frame(dt, p.solver.stream, nullptr);
  p.collider.end_frame(p.solver.stream, nullptr);
  p.load(mc_test::box(lo, hi));
  float speed = 0.0f;
  p.collider.begin_frame(dt, p.solver.stream, &speed);
  ASSERT_NEAR(speed, 0.5f, 1e-4f);
  const float gap = 0.03f;  // outside the +x face
  Particles q;
  q.add(float(hi[0]) + gap, 0.8f, 0.8f, -0.2f, 1.0f, 0.0f);
  upload(p.solver, q);
  const SubstepContext s = p.solver.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
  p.solver.ensure_collider_buffers(true, true);
  p.collider.update_at_alpha(1.0f, dt, c.nx, c.ny, c.nz, dx, false, 0.0f, p.solver.d_collider_sdf,
                             p.solver.d_collider_vel_x, p.solver.d_collider_vel_y, p.solver.d_collider_vel_z,
                             p.solver.stream, &p.solver.collider_view);
  p.solver.apply_wall_friction(s);
  const Particles r = download(p.solver);
  const float f = 0.35f * (1.0f - gap / (0.75f * dx));
  // Relative velocity (-0.2, 1, -0.5): the normal (x) part stays, the tangential part shrinks.
  EXPECT_NEAR(r.vx[0], -0.2f, 1e-5f);
  EXPECT_NEAR(r.vy[0], 1.0f - f * 1.0f, 1e-4f);
  EXPECT_NEAR(r.vz[0], 0.0f - f * (0.0f - 0.5f), 1e-4f);
}

// A particle that the grid carries through a thin shell within one advection sub-step ends
// the sub-step where it started, its velocity into the shell removed.
TEST(FlipMeshCollider, AdvectionDoesNotCrossAThinShell) {
  const float dx = 0.1f, dt = 0.02f;
  SimConfig c = empty_config(16, dx);
  MeshPool p(c);
  Mesh wall;
  for (const double y : {0.3, 1.3})
    for (const double z : {0.3, 1.3}) wall.add_vertex(0.5, y, z);
  wall.tri = {0, 1, 3, 0, 3, 2};
  p.load(wall);
  FlipSolver& s = p.solver;
  s.ensure_collider_buffers(true, true);
  p.collider.begin_frame(dt, s.stream, nullptr);
  p.collider.update_at_alpha(1.0f, dt, c.nx, c.ny, c.nz, dx, false, 0.0f, s.d_collider_sdf, s.d_collider_vel_x,
                             s.d_collider_vel_y, s.d_collider_vel_z, s.stream, &s.collider_view);
  ASSERT_EQ(s.collider_view.thin_shell, 1);
  // Every face known; the grid moves everything along +x at 10 m/s (0.2 m in the sub-step).
  write(s, s.d_u, std::vector<float>((size_t)s.num_u_faces, 10.0f));
  write(s, s.d_v, std::vector<float>((size_t)s.num_v_faces, 0.0f));
  write(s, s.d_w, std::vector<float>((size_t)s.num_w_faces, 0.0f));
  write(s, s.d_u_valid, std::vector<uint8_t>((size_t)s.num_u_faces, 3));
  write(s, s.d_v_valid, std::vector<uint8_t>((size_t)s.num_v_faces, 3));
  write(s, s.d_w_valid, std::vector<uint8_t>((size_t)s.num_w_faces, 3));
  Particles q;
  q.add(0.45f, 0.8f, 0.8f, 10.0f, 0.0f, 0.0f);  // in front of the shell
  q.add(0.45f, 1.45f, 0.8f, 10.0f, 0.0f, 0.0f);  // beside it: passes
  upload(s, q);
  s.last_max_speed = 0.001f;  // one sub-step
  const SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
  ASSERT_TRUE(ctx.mesh_collider_active);
  s.advect_particles(ctx);
  const Particles r = download(s);
  EXPECT_EQ(r.x[0], 0.45f);
  EXPECT_EQ(r.vx[0], 0.0f);
  EXPECT_NEAR(r.x[1], 0.65f, 1e-5f);
  EXPECT_EQ(r.vx[1], 10.0f);
}

}  // namespace
