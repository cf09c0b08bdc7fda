// Whitewater motion models and collider queries, driven through a test kernel on small
// liquid grids: the steady rise of bubbles, foam following a uniform flow and falling
// where no liquid velocity exists, the projection of foam onto the surface and its
// collider guard, the push out of the hull and of a mesh box (the liquid's collider or the
// whitewater's own; no way out of a box on a closed floor), and the collider velocity of a
// turning hull.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cuda_host/kernel_test_support.cuh"
#include "test_support.h"
#include "whitewater/whitewater_motion.cuh"
#include "whitewater_test_support.h"

using kernel_tests::DeviceArray;
using ww_test::DeviceGrids;
using ww_test::HostGrids;

namespace {

// `steps` substeps of the state's motion model for every particle, each followed (with
// `advance`) by a plain position step p += v dt.
__global__ void k_test_motion(int n, WwMotionParams P, WwMotionParticle* parts, int steps, bool advance) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  WwMotionParticle m = parts[i];
  for (int s = 0; s < steps; ++s) {
    m.phi = ww_liquid::phi_at_point(P.g.phi, m.p[0], m.p[1], m.p[2], P.nx, P.ny, P.nz, P.dx);
    const WwContact c = ww_contact(P, m.p, m.phi);
    if (m.new_state == 0) ww_motion_bubble(P, m, c);
    if (m.new_state == 1) ww_motion_foam(P, m, c);
    if (m.new_state == 2) ww_motion_spray(P, m, c);
    if (advance)
      for (int a = 0; a < 3; ++a) m.p[a] += m.v[a] * P.dt;
    m.old_state = m.new_state;
  }
  parts[i] = m;
}

// One projection pass per launch for every point.
__global__ void k_test_project(int n, WwMotionParams P, float* xyz, float sigma, float lift) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  ww_project_to_surface_c1_col(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], P.nx, P.ny, P.nz, P.dx, P.g.phi, P.collider,
                               P.pose, P.hull_box, P.meshes, P.collider_present, sigma, 0.5f, 1, lift);
}

// Push out of the colliders; writes position and velocity back, and (when given) whether the
// particle got out.
__global__ void k_test_push(int n, WwMotionParams P, float* xyz, float* vel, float h, float mu, int* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float p[3] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]};
  const float L[3] = {P.nx * P.dx, P.ny * P.dx, P.nz * P.dx};
  const bool got_out = ww_push_outside_colliders(P.nx, P.ny, P.nz, P.dx, P.collider, P.pose, P.meshes, P.face_mask,
                                                 0.08f * P.dx, ww_motion::face_margin(P.dx), L[0], L[1], L[2], p,
                                                 &vel[3 * i], &vel[3 * i + 1], &vel[3 * i + 2], P.hull_box, 1000 + i,
                                                 77u * i, h, mu);
  for (int a = 0; a < 3; ++a) xyz[3 * i + a] = p[a];
  if (out != nullptr) out[i] = got_out ? 1 : 0;
}

// Nearest collider: distance, normal and velocity (7 floats per point).
__global__ void k_test_nearest(int n, WwMotionParams P, const float* xyz, float* out) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float d, nn[3], uc[3];
  const bool hit = ww_query_nearest_collider(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], P.nx, P.ny, P.nz, P.dx,
                                             P.collider, P.pose, P.hull_box, P.meshes, 1.5f * P.dx, d, nn, uc);
  out[8 * i] = hit ? 1.0f : 0.0f;
  out[8 * i + 1] = d;
  for (int a = 0; a < 3; ++a) {
    out[8 * i + 2 + a] = nn[a];
    out[8 * i + 5 + a] = uc[a];
  }
}

constexpr int kN = 16;
constexpr float kDx = 0.05f;
constexpr float kG = -9.81f;

WwMotionParams params(const DeviceGrids& g, const WhitewaterConfig& cfg, float dt) {
  WwMotionParams P{};
  P.nx = P.ny = P.nz = kN;
  P.dx = kDx;
  P.dt = dt;
  P.t = 0.5f;
  P.gravity = kG;
  P.cfg = cfg;
  P.collider = MovingCollider{};
  P.pose = RigidPose{};
  reset_mesh_collider_view(&P.meshes.liquid);
  reset_mesh_collider_view(&P.meshes.own.view);
  P.collider_present = false;
  P.g = g.view();
  P.air = AirFieldView{};
  P.face_mask = 0;
  return P;
}

WwMotionParticle particle(float x, float y, float z, uint8_t state, uint32_t seed) {
  WwMotionParticle m{};
  m.p[0] = x, m.p[1] = y, m.p[2] = z;
  m.life_left = 3.0f;
  m.life_span = 4.0f;
  m.density = 0.5f;
  m.seed = seed;
  m.r = ww_rng::particle_rand(seed);
  m.s = 0.5f;
  m.q = 1.0f;
  m.old_state = m.new_state = state;
  return m;
}

std::vector<WwMotionParticle> run(const WwMotionParams& P, const std::vector<WwMotionParticle>& in, int steps,
                                  bool advance) {
  DeviceArray<WwMotionParticle> d(in);
  ONDRIX_LAUNCH(k_test_motion, (unsigned)((in.size() + 63) / 64), 64, 0, nullptr)
  ((int)in.size(), P, d.get(), steps, advance);
  EXPECT_EQ(kernel_tests::finish_launch(), cudaSuccess);
  return d.download();
}

HostGrids still_liquid(float level) {
  return HostGrids(
      kN, kDx, [=](float, float y, float) { return y - level; },
      [](float, float, float, float a[3]) { a[0] = a[1] = a[2] = 0.0f; });
}

class WhitewaterMotion : public ondrix_test::DeviceLayerTest {};

TEST_F(WhitewaterMotion, BubblesReachTheirSteadyRiseSpeed) {
  const HostGrids h = still_liquid(10.0f);  // liquid everywhere
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  const float dt = 1.0f / 240.0f;
  const WwMotionParams P = params(g, cfg, dt);
  std::vector<WwMotionParticle> b;
  for (int i = 0; i < 2000; ++i)
    b.push_back(particle(0.1f + 0.6f * ((i * 37) % 101) / 101.0f, 0.15f, 0.1f + 0.6f * ((i * 53) % 97) / 97.0f, 0,
                         0x9E3779B9u * (i + 1)));
  const std::vector<WwMotionParticle> out = run(P, b, 120, true);
  double mean = 0.0;
  for (const WwMotionParticle& m : out) mean += m.v[1];
  mean /= (double)out.size();
  const double steady = cfg.noise_speed * dt / (1.0 - std::exp(-cfg.damping_rate_b * dt));
  EXPECT_NEAR(steady, cfg.noise_speed / cfg.damping_rate_b, 0.02);
  // The per-particle factors 0.72 to 1.28 average to 1; the wobble averages out.
  EXPECT_NEAR(mean / steady, 1.0, 0.05) << "mean " << mean << " steady " << steady;
  RecordProperty("mean_rise_over_steady", std::to_string(mean / steady));
  for (const WwMotionParticle& m : out) {
    ASSERT_GT(m.v[1], 0.5 * steady);
    ASSERT_LT(m.v[1], 1.6 * steady);
  }
}

TEST_F(WhitewaterMotion, FoamFollowsAUniformFlowAtItsTwoBlendRates) {
  const float U[3] = {1.0f, 0.0f, 0.5f};
  const HostGrids h(
      kN, kDx, [](float, float y, float) { return y - 0.4f; },
      [&](float, float, float, float a[3]) {
        for (int q = 0; q < 3; ++q) a[q] = U[q];
      });
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  cfg.turbulence_amplitude = 0.0f;
  const float dt = 1.0f / 120.0f;
  const WwMotionParams P = params(g, cfg, dt);
  const std::vector<WwMotionParticle> f = {particle(0.3f, 0.4f, 0.3f, 1, 5u), particle(0.5f, 0.4f, 0.42f, 1, 6u)};
  for (int steps : {1, 5, 20}) {
    const std::vector<WwMotionParticle> out = run(P, f, steps, false);
    const double decay = std::exp(-1.5 * cfg.damping_rate_a * dt * steps);
    for (const WwMotionParticle& m : out) {
      EXPECT_NEAR(m.v[0], U[0] * (1.0 - decay), 1e-5) << steps;
      EXPECT_NEAR(m.v[2], U[2] * (1.0 - decay), 1e-5) << steps;
      EXPECT_NEAR(m.v[1], 0.0, 1e-6) << steps;  // the surface normal takes the liquid's
    }
  }
}

TEST_F(WhitewaterMotion, FoamWithoutLiquidVelocityFallsAtAThirdOfGravity) {
  HostGrids h = still_liquid(0.4f);
  std::fill(h.fu.begin(), h.fu.end(), 0);
  std::fill(h.fv.begin(), h.fv.end(), 0);
  std::fill(h.fw.begin(), h.fw.end(), 0);
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  cfg.turbulence_amplitude = 0.0f;
  const float dt = 0.01f;
  const WwMotionParams P = params(g, cfg, dt);
  const std::vector<WwMotionParticle> out = run(P, {particle(0.3f, 0.45f, 0.3f, 1, 9u)}, 4, false);
  EXPECT_NEAR(out[0].v[1], 4 * 0.35f * kG * dt, 1e-5f);
  EXPECT_EQ(out[0].v[0], 0.0f);
}

TEST_F(WhitewaterMotion, SprayWithoutAirKeepsItsTurbulentLiftSmall) {
  const HostGrids h = still_liquid(0.1f);
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  cfg.curl_turbulence = 3.0f;
  const float dt = 0.01f;
  WwMotionParams P = params(g, cfg, dt);
  P.gravity = 0.0f;  // only the turbulence acts
  std::vector<WwMotionParticle> s;
  for (int i = 0; i < 200; ++i) {
    WwMotionParticle m = particle(0.05f + 0.003f * i, 0.5f, 0.3f, 2, 11u * i + 1);
    m.s = 1.0f;  // fine mist: strong drag toward the target
    m.q = 0.3f;
    s.push_back(m);
  }
  const std::vector<WwMotionParticle> out = run(P, s, 200, false);
  bool moved = false;
  for (const WwMotionParticle& m : out) {
    ASSERT_GE(m.v[1], -0.2f - 1e-5f);
    ASSERT_LE(m.v[1], 0.1f + 1e-5f);
    moved = moved || std::fabs(m.v[0]) > 0.05f;
  }
  EXPECT_TRUE(moved);
  // Without curl turbulence the spray has no turbulent target at all.
  cfg.curl_turbulence = 0.0f;
  P.cfg = cfg;
  for (const WwMotionParticle& m : run(P, s, 50, false)) {
    ASSERT_EQ(m.v[0], 0.0f);
    ASSERT_EQ(m.v[1], 0.0f);
  }
}

TEST_F(WhitewaterMotion, ProjectionMovesFoamTowardTheLiftedSurfaceNeverIntoAHull) {
  // A tilted surface: phi = (y - 0.4) + 0.5 (x - 0.4).
  const HostGrids h(
      kN, kDx, [](float x, float y, float) { return (y - 0.4f) + 0.5f * (x - 0.4f); },
      [](float, float, float, float a[3]) { a[0] = a[1] = a[2] = 0.0f; });
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  WwMotionParams P = params(g, cfg, 0.01f);
  const float lift = 0.1f * kDx;
  auto phi = [](const float* p) { return (p[1] - 0.4f) + 0.5f * (p[0] - 0.4f); };
  std::vector<float> pts = {0.4f, 0.4f + 1.2f * kDx, 0.3f, 0.4f, 0.4f - 1.5f * kDx, 0.3f, 0.4f, 0.4f + 3.0f * kDx, 0.3f};
  DeviceArray<float> d(pts);
  std::vector<float> prev = pts;
  for (int pass = 0; pass < 12; ++pass) {
    ONDRIX_LAUNCH(k_test_project, 1, 32, 0, nullptr)(3, P, d.get(), 0.55f, lift);
    ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
    const std::vector<float> now = d.download();
    for (int i = 0; i < 2; ++i)
      ASSERT_LE(std::fabs(phi(&now[3 * i]) - lift), std::fabs(phi(&prev[3 * i]) - lift) + 1e-6f) << pass;
    prev = now;
  }
  EXPECT_NEAR(phi(&prev[0]), lift, 0.05f * kDx);
  EXPECT_NEAR(phi(&prev[3]), lift, 0.05f * kDx);
  EXPECT_EQ(prev[7], pts[7]);  // beyond 2.25 cells from the surface nothing moves

  // A hull whose side lies just past the points in +x: steps never carry them toward it.
  MovingCollider hull = default_moving_collider();
  hull.enabled = 1;
  hull.start_position[0] = 0.4f + 0.5f * hull.length + 0.5f * kDx;
  hull.start_position[1] = 0.4f;
  hull.start_position[2] = 0.3f;
  P.collider = hull;
  P.pose = hull.eval_pose(0.0f);
  hull_world_box(hull, P.pose, 2.5f * kDx, P.hull_box);
  P.collider_present = true;
  std::vector<float> near = {0.4f, 0.4f - 1.0f * kDx, 0.3f};
  DeviceArray<float> dn(near);
  for (int pass = 0; pass < 6; ++pass) {
    ONDRIX_LAUNCH(k_test_project, 1, 32, 0, nullptr)(1, P, dn.get(), 0.55f, 0.0f);
    ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
  }
  const std::vector<float> moved = dn.download();
  EXPECT_GT(moved[1], near[1]);         // up toward the surface
  EXPECT_LE(moved[0], near[0] + 1e-6f);  // never toward the hull
  EXPECT_GT(hull.sdf_world_pose(moved[0], moved[1], moved[2], P.pose), 0.0f);
}

TEST_F(WhitewaterMotion, PushOutOfTheHullRemovesTheRelativeNormalVelocity) {
  const HostGrids h = still_liquid(0.3f);
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  WwMotionParams P = params(g, cfg, 0.01f);
  MovingCollider hull = default_moving_collider();
  hull.enabled = 1;
  hull.start_position[0] = 0.4f, hull.start_position[1] = 0.4f, hull.start_position[2] = 0.4f;
  hull.ramp_time = 0.5f;
  P.collider = hull;
  P.pose = hull.eval_pose(2.0f);  // cruising along +x
  hull_world_box(hull, P.pose, 2.5f * kDx, P.hull_box);
  P.collider_present = true;
  const float* o = P.pose.position;
  // Just inside the hull's side (z toward +beam) and under its keel, moving into it.
  std::vector<float> pts = {o[0], o[1] - 0.1f, o[2] + 0.3f, o[0] - 0.5f, o[1] - hull.draft + 0.01f, o[2]};
  std::vector<float> vel = {0.5f, 0.0f, -2.0f, 1.0f, 1.5f, 0.3f};
  for (int q = 0; q < 2; ++q) ASSERT_LT(hull.sdf_world_pose(pts[3 * q], pts[3 * q + 1], pts[3 * q + 2], P.pose), 0.0f);
  DeviceArray<float> dp(pts), dv(vel);
  const float step = 0.01f, mu = 10.0f;
  ONDRIX_LAUNCH(k_test_push, 1, 32, 0, nullptr)(2, P, dp.get(), dv.get(), step, mu, nullptr);
  ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
  const std::vector<float> p = dp.download(), v = dv.download();
  for (int q = 0; q < 2; ++q) {
    const float* x = &p[3 * q];
    EXPECT_GE(hull.sdf_world_pose(x[0], x[1], x[2], P.pose), 0.08f * kDx - 1e-4f) << q;
    float n[3];
    hull.normal_world_pose(x[0], x[1], x[2], P.pose, n[0], n[1], n[2]);
    const float rel[3] = {v[3 * q] - P.pose.velocity[0], v[3 * q + 1] - P.pose.velocity[1],
                          v[3 * q + 2] - P.pose.velocity[2]};
    EXPECT_NEAR(rel[0] * n[0] + rel[1] * n[1] + rel[2] * n[2], 0.0f, 0.02f) << q;
    // The tangential part decays by exp(-mu h); it does not grow.
    const float vin[3] = {vel[3 * q] - P.pose.velocity[0], vel[3 * q + 1] - P.pose.velocity[1],
                          vel[3 * q + 2] - P.pose.velocity[2]};
    EXPECT_LE(std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]),
              std::exp(-mu * step) * std::sqrt(vin[0] * vin[0] + vin[1] * vin[1] + vin[2] * vin[2]) + 1e-4f);
  }
}

TEST_F(WhitewaterMotion, PushOutOfAMeshBoxMovingWithItsVelocity) {
  const HostGrids h = still_liquid(0.3f);
  const DeviceGrids g(h);
  // A box 0.3 < x, y, z < 0.5 moving at (1, 0, 0.5): distance and velocity grids.
  std::vector<float> sdf((size_t)kN * kN * kN), vx(sdf.size(), 1.0f), vy(sdf.size(), 0.0f), vz(sdf.size(), 0.5f);
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const float c[3] = {(i + 0.5f) * kDx, (j + 0.5f) * kDx, (k + 0.5f) * kDx};
        float out = 0.0f, in = -1e9f;
        for (float x : c) {
          const float e = std::max(0.3f - x, x - 0.5f);
          out += e > 0.0f ? e * e : 0.0f;
          in = std::max(in, e);
        }
        sdf[h.idx(i, j, k)] = in > 0.0f ? std::sqrt(out) : in;
      }
  const ww_test::DeviceVec<float> dsdf(sdf), dvx(vx), dvy(vy), dvz(vz);
  MeshColliderView box = ww_test::no_mesh();
  box.active = 1;
  box.sdf = dsdf.p;
  box.vel_x = dvx.p, box.vel_y = dvy.p, box.vel_z = dvz.p;
  box.aabb[0] = box.aabb[2] = box.aabb[4] = 0.0f;
  box.aabb[1] = box.aabb[3] = box.aabb[5] = kN * kDx;
  // The liquid's collider or the whitewater's own: both keep the particles out alike.
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own collider" : "liquid's collider");
    WhitewaterConfig cfg;
    WwMotionParams P = params(g, cfg, 0.01f);
    (own ? P.meshes.own.view : P.meshes.liquid) = box;
    P.collider_present = true;
    // Inside the box near its +y face, moving down into it; near its -x face moving in +x.
    std::vector<float> pts = {0.41f, 0.48f, 0.4f, 0.31f, 0.42f, 0.38f};
    std::vector<float> vel = {0.0f, -3.0f, 0.0f, 2.5f, 0.0f, 0.5f};
    DeviceArray<float> dp(pts), dv(vel);
    ONDRIX_LAUNCH(k_test_push, 1, 32, 0, nullptr)(2, P, dp.get(), dv.get(), 0.01f, 5.0f, nullptr);
    ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
    const std::vector<float> p = dp.download(), v = dv.download();
    EXPECT_GT(p[1], 0.5f);  // out through +y
    EXPECT_NEAR(v[1], 0.0f, 0.05f);  // no relative normal velocity: the box has none in y
    EXPECT_LT(p[3], 0.3f);  // out through -x
    EXPECT_NEAR(v[3], 1.0f, 0.05f);  // relative normal velocity removed: it moves with the box
  }
}

// A box standing on the closed floor: a particle inside it just above the floor is pushed
// through the floor and put back by the floor's jitter, so it cannot get out; one by a side
// face gets out through that face.
TEST_F(WhitewaterMotion, NoWayOutOfABoxStandingOnAClosedFloor) {
  const HostGrids h = still_liquid(0.3f);
  const DeviceGrids g(h);
  // The box 0.3 < x, z < 0.5, 0 < y < 0.2.
  std::vector<float> sdf((size_t)kN * kN * kN);
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const float x = (i + 0.5f) * kDx, y = (j + 0.5f) * kDx, z = (k + 0.5f) * kDx;
        const float e[3] = {std::max(0.3f - x, x - 0.5f), std::max(-y, y - 0.2f), std::max(0.3f - z, z - 0.5f)};
        float out = 0.0f, in = -1e9f;
        for (float c : e) {
          out += c > 0.0f ? c * c : 0.0f;
          in = std::max(in, c);
        }
        sdf[h.idx(i, j, k)] = in > 0.0f ? std::sqrt(out) : in;
      }
  const ww_test::DeviceVec<float> dsdf(sdf);
  WhitewaterConfig cfg;
  WwMotionParams P = params(g, cfg, 0.01f);
  MeshColliderView& box = P.meshes.own.view;
  box.active = 1;
  box.sdf = dsdf.p;
  box.aabb[0] = box.aabb[2] = box.aabb[4] = 0.0f;
  box.aabb[1] = box.aabb[3] = box.aabb[5] = kN * kDx;
  P.collider_present = true;
  P.face_mask = 1u << 2;  // the floor
  std::vector<float> pts = {0.4f, 0.004f, 0.4f, 0.305f, 0.1f, 0.4f};
  DeviceArray<float> dp(pts), dv(std::vector<float>(6, 0.0f));
  DeviceArray<int> ok(std::vector<int>(2, -1));
  ONDRIX_LAUNCH(k_test_push, 1, 32, 0, nullptr)(2, P, dp.get(), dv.get(), 0.01f, 5.0f, ok.get());
  ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
  const std::vector<int> got_out = ok.download();
  const std::vector<float> p = dp.download();
  EXPECT_EQ(got_out[0], 0);
  EXPECT_GT(p[1], 0.0f);  // kept above the floor, inside the box
  EXPECT_EQ(got_out[1], 1);
  EXPECT_LT(p[3], 0.3f);  // out through -x
}

TEST_F(WhitewaterMotion, NearestColliderVelocityOnATurningHull) {
  const HostGrids h = still_liquid(0.3f);
  const DeviceGrids g(h);
  WhitewaterConfig cfg;
  WwMotionParams P = params(g, cfg, 0.01f);
  MovingCollider hull = default_moving_collider();
  hull.enabled = 1;
  hull.scripted_motion = 1;
  hull.start_position[0] = 0.4f, hull.start_position[1] = 0.4f, hull.start_position[2] = 0.4f;
  P.collider = hull;
  P.pose = hull.eval_pose(3.2f);  // in the turn
  ASSERT_EQ(P.pose.rotated, 1u);
  const float w2 = P.pose.angular_velocity[0] * P.pose.angular_velocity[0] +
                   P.pose.angular_velocity[1] * P.pose.angular_velocity[1] +
                   P.pose.angular_velocity[2] * P.pose.angular_velocity[2];
  ASSERT_GT(w2, 1e-3f);
  hull_world_box(hull, P.pose, 2.5f * kDx, P.hull_box);
  P.collider_present = true;
  // Points just off the hull: along the outward normal from points on its surface region.
  std::vector<float> pts;
  const float* o = P.pose.position;
  const float R0[3] = {P.pose.rotation[0], P.pose.rotation[3], P.pose.rotation[6]};  // local x in world
  for (float s : {-1.5f, 0.0f, 1.5f}) {
    float q[3] = {o[0] + s * R0[0], o[1] + s * R0[1] + 1.2f, o[2] + s * R0[2]};
    // Walk down to just above the deck.
    for (int it = 0; it < 400 && hull.sdf_world_pose(q[0], q[1], q[2], P.pose) > 0.5f * kDx; ++it) q[1] -= 0.005f;
    pts.insert(pts.end(), {q[0], q[1], q[2]});
  }
  DeviceArray<float> dp(pts);
  DeviceArray<float> out(std::vector<float>(8 * 3, 0.0f));
  ONDRIX_LAUNCH(k_test_nearest, 1, 32, 0, nullptr)(3, P, dp.get(), out.get());
  ASSERT_EQ(kernel_tests::finish_launch(), cudaSuccess);
  const std::vector<float> r = out.download();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(r[8 * i], 1.0f) << i;
    const float* x = &pts[3 * i];
    const float* V = P.pose.velocity;
    const float* w = P.pose.angular_velocity;
    const float d[3] = {x[0] - o[0], x[1] - o[1], x[2] - o[2]};
    const float want[3] = {V[0] + w[1] * d[2] - w[2] * d[1], V[1] + w[2] * d[0] - w[0] * d[2],
                           V[2] + w[0] * d[1] - w[1] * d[0]};
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r[8 * i + 5 + a], want[a], 1e-5f) << i << " " << a;
    EXPECT_NEAR(r[8 * i + 1], hull.sdf_world_pose(x[0], x[1], x[2], P.pose), 1e-6f);
  }
  // The ends of the hull move differently while it turns.
  EXPECT_GT(std::fabs(r[5] - r[8 * 2 + 5]) + std::fabs(r[7] - r[8 * 2 + 7]), 1e-3f);
}

}  // namespace
