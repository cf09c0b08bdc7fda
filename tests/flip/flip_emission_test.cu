// Tests of the shape emitters: octant fill without jitter, partial cells at the shape's edge,
// sphere and cylinder shapes, the capacity limit with its ids, frame ranges, fresh ids and
// ages, the velocity blend, collider and sink rejection, seeded determinism, the oversampled
// per-cell targets, and a continuous emitter draining through an open floor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "core/device/flip_hash.cuh"
#include "flip/flip_shapes.cuh"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_sink_shapes.cuh"
#include "flip_test_support.h"

using namespace flip_test;

namespace {

using Point = std::array<float, 3>;

constexpr float kDt = 1.0f / 24.0f;

FluidEmitter box_emitter(float cx, float cy, float cz, float half, int start_frame = 1) {
  FluidEmitter e;
  e.shape = kShapeBox;
  e.center[0] = cx;
  e.center[1] = cy;
  e.center[2] = cz;
  for (float& h : e.half_extents) h = half;
  e.jitter = 0.0f;
  e.velocity_blend = 0.0f;
  e.start_frame = start_frame;
  return e;
}

std::vector<Point> points(const Particles& p, size_t from = 0) {
  std::vector<Point> v;
  for (size_t i = from; i < p.size(); ++i) v.push_back({p.x[i], p.y[i], p.z[i]});
  std::sort(v.begin(), v.end());
  return v;
}

// Octant centres of an n^3 grid that lie inside the emitter and the domain margin, sorted.
std::vector<Point> octant_centres_inside(const FluidEmitter& e, int n, float dx) {
  const float h = 0.5f * dx, m = std::min(0.002f, 0.1f * dx);
  std::vector<Point> v;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (int o = 0; o < 8; ++o) {
          const int idx[3] = {i, j, k};
          Point p;
          bool ok = true;
          for (int a = 0; a < 3; ++a) {
            p[a] = h * ((float)((o >> a) & 1) + 0.5f) + (float)idx[a] * dx;
            ok = ok && p[a] >= m && p[a] <= n * dx - m;
          }
          if (ok && flip_shapes::emitter_distance(e, p[0], p[1], p[2]) <= 0.0f) v.push_back(p);
        }
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FlipEmissionHash, MixerAndNumbers) {
  EXPECT_EQ(hash32(0u), 0u);
  EXPECT_EQ(hash32(1u), 0x688990C0u);
  EXPECT_EQ(hash32(0x12345678u), 0xF5E71C96u);
  EXPECT_EQ(hash32(0xFFFFFFFFu), 0x6768824Au);
  EXPECT_EQ(hash_key_cell(5u, 77u), 0x1A9D0395u);
  EXPECT_EQ(hash_unit(0u), 0.0f);
  EXPECT_EQ(hash_unit(0xFFFFFFFFu), 16777215.0f / 16777216.0f);
  EXPECT_EQ(hash_symmetric(0u), -1.0f);
  EXPECT_EQ(hash_symmetric(0x80000000u), 0.0f);
}

// An 8^3 grid of 0.1 m cells, no initial liquid, emitters set by each test.
class FlipEmission : public ::testing::Test {
 protected:
  SimConfig config(std::initializer_list<FluidEmitter> emitters) {
    SimConfig c = empty_config(8, 0.1f);
    c.emitters.count = 0;
    for (const FluidEmitter& e : emitters) c.emitters.items[c.emitters.count++] = e;
    return c;
  }
  int emit(int frame, int substep = 0) { return s.emit_particles(frame, substep, 0.0f, kDt, kDt); }
  FlipSolver s;
};

TEST_F(FlipEmission, BoxWithoutJitterFillsEachFreeOctantCentreOnce) {
  // The box [0.17, 0.63] covers cells 2..5 whole and the inner half of cells 1 and 6: ten
  // octant centres per axis.
  FluidEmitter e = box_emitter(0.4f, 0.4f, 0.4f, 0.23f);
  e.velocity[0] = 0.5f;
  e.velocity[1] = -1.0f;
  s.init(config({e}));
  ASSERT_EQ(s.num_particles, 0);  // starts at frame 1: init emits nothing
  EXPECT_EQ(emit(1), 1000);
  EXPECT_EQ(s.num_particles, 1000);
  const Particles p = download(s);
  const std::vector<Point> expected = octant_centres_inside(e, 8, 0.1f);
  ASSERT_EQ(expected.size(), 1000u);
  const std::vector<Point> got = points(p);
  for (size_t i = 0; i < got.size(); ++i)
    for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[i][a], expected[i][a], 1e-6f) << i;
  for (size_t i = 0; i < p.size(); ++i) {
    ASSERT_EQ(p.vx[i], 0.5f);
    ASSERT_EQ(p.vy[i], -1.0f);
    ASSERT_EQ(p.vz[i], 0.0f);
  }
  // Every octant is taken now: a later substep adds nothing.
  EXPECT_EQ(emit(1, 1), 0);
  EXPECT_EQ(s.num_particles, 1000);
}

TEST_F(FlipEmission, SphereAndCylinderFillOnlyTheirShapes) {
  FluidEmitter sphere = box_emitter(0.4f, 0.35f, 0.45f, 0.0f);
  sphere.shape = kShapeSphere;
  sphere.half_extents[0] = 0.26f;
  FluidEmitter cylinder = box_emitter(0.4f, 0.4f, 0.4f, 0.0f);
  cylinder.shape = kShapeCylinder;
  cylinder.half_extents[0] = 0.12f;  // radius
  cylinder.half_extents[1] = 0.3f;   // half length
  cylinder.axis[0] = 1.0f;
  cylinder.axis[1] = 1.0f;
  cylinder.axis[2] = 0.0f;
  FluidEmitter drain_as_cylinder = cylinder;  // emitters read every other shape as a cylinder
  drain_as_cylinder.shape = kShapeDrain;
  drain_as_cylinder.axis[0] = drain_as_cylinder.axis[1] = 0.0f;  // no axis: along y
  for (const FluidEmitter& e : {sphere, cylinder, drain_as_cylinder}) {
    SCOPED_TRACE(e.shape);
    s.init(config({e}));
    const std::vector<Point> expected = octant_centres_inside(e, 8, 0.1f);
    ASSERT_GT(expected.size(), 100u);
    EXPECT_EQ(emit(1), (int)expected.size());
    const std::vector<Point> got = points(download(s));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      for (int a = 0; a < 3; ++a) ASSERT_NEAR(got[i][a], expected[i][a], 1e-6f) << i;
  }
}

TEST_F(FlipEmission, CapacityTakesExactlyWhatFitsAndHandsOutIdsOnlyForThose) {
  SimConfig c = config({box_emitter(0.4f, 0.4f, 0.4f, 0.3f)});
  c.fallback_particle_cap = 100;
  c.track_particle_ids = 1;
  s.init(c);
  ASSERT_EQ(s.capacity, 100);
  Particles p;
  for (int i = 0; i < 97; ++i) p.add(0.05f, 0.05f, 0.05f);  // one corner cell, outside the emitter
  upload(s, p);
  ASSERT_EQ(s.num_particles, 97);
  EXPECT_EQ(emit(1), 3);
  EXPECT_EQ(s.num_particles, s.capacity);
  std::vector<uint64_t> ids = ids_of(s, 97, 100);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{98, 99, 100}));
  EXPECT_EQ(next_id(s), 101u);
  // The device counter was clamped back: a full solver adds nothing more.
  EXPECT_EQ(emit(1, 1), 0);
  EXPECT_EQ(s.num_particles, 100);
}

TEST_F(FlipEmission, EmitsOnlyWithinItsFrameRange) {
  FluidEmitter ranged = box_emitter(0.4f, 0.4f, 0.4f, 0.1f, 3);
  ranged.end_frame = 5;
  FluidEmitter open_ended = box_emitter(0.4f, 0.4f, 0.4f, 0.1f, 3);
  open_ended.end_frame = -1;
  s.init(config({ranged}));
  for (int frame = 1; frame <= 7; ++frame) {
    s.num_particles = 0;  // an empty region at every frame
    EXPECT_EQ(emit(frame) > 0, frame >= 3 && frame <= 5) << frame;
  }
  s.init(config({open_ended}));
  EXPECT_EQ(emit(2), 0);
  EXPECT_EQ(emit(100000), 64);
  // Active at frame 0: init emits it once.
  s.init(config({box_emitter(0.4f, 0.4f, 0.4f, 0.1f, 0)}));
  EXPECT_EQ(s.num_particles, 64);
  EXPECT_EQ(s.reference_particle_count, 64);
}

TEST_F(FlipEmission, EmittedParticlesGetFreshIdsAndAgeZero) {
  SimConfig c = config({box_emitter(0.4f, 0.4f, 0.4f, 0.1f)});
  c.track_particle_ids = 1;
  s.init(c);
  Particles p;
  for (int i = 0; i < 10; ++i) p.add(0.05f, 0.05f + 0.01f * i, 0.05f);
  upload(s, p);
  // Stale ages in the free slots must be overwritten.
  ASSERT_EQ(cudaMemset(s.d_age + 10, 0x7F, 4 * 100), cudaSuccess);
  ASSERT_EQ(emit(1), 64);
  std::vector<uint64_t> ids = ids_of(s, 10, 74);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 11 + i);
  EXPECT_EQ(next_id(s), 75u);
  std::vector<float> age(64);
  ASSERT_EQ(cudaMemcpy(age.data(), s.d_age + 10, 64 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (float a : age) EXPECT_EQ(a, 0.0f);
}

TEST_F(FlipEmission, VelocityBlendPullsParticlesInsideTowardTheEmitterVelocity) {
  struct Case {
    float blend;
    int substeps;
    float expected_fraction;  // of the way to the emitter velocity after one frame
  };
  const Case cases[] = {{1.0f, 4, 1.0f}, {0.35f, 4, 0.35f}, {0.35f, 1, 0.35f}, {0.0f, 4, 0.0f}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.blend);
    FluidEmitter e = box_emitter(0.4f, 0.4f, 0.4f, 0.2f);
    e.velocity[0] = 2.0f;
    e.velocity[2] = -4.0f;
    e.velocity_blend = k.blend;
    s.init(config({e}));
    Particles p;
    p.add(0.41f, 0.42f, 0.43f, 0.0f, 1.0f, 0.0f);  // inside the shape
    p.add(0.65f, 0.4f, 0.4f, 0.0f, 1.0f, 0.0f);    // near (in the launch box) but outside the shape
    upload(s, p);
    for (int i = 0; i < k.substeps; ++i)
      s.emit_particles(1, i, i * kDt / k.substeps, kDt / k.substeps, kDt);
    const Particles q = download(s);
    const float f = k.expected_fraction;
    EXPECT_NEAR(q.vx[0], 2.0f * f, 1e-5f);
    EXPECT_NEAR(q.vy[0], 1.0f - f, 1e-5f);
    EXPECT_NEAR(q.vz[0], -4.0f * f, 1e-5f);
    EXPECT_EQ(q.vx[1], 0.0f);
    EXPECT_EQ(q.vy[1], 1.0f);
  }
}

// A distance grid of the plane x = x0 (negative below it) as a mesh-channel view.
struct PlaneGrid {
  PlaneGrid(int n, float dx, float x0) {
    std::vector<float> h((size_t)n * n * n);
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) h[((size_t)k * n + j) * n + i] = (i + 0.5f) * dx - x0;
    EXPECT_EQ(cudaMalloc(&d, h.size() * 4), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d, h.data(), h.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    reset_mesh_collider_view(&view);
    view.active = 1;
    view.sdf = static_cast<const float*>(d);
    view.box_min_x = view.box_min_y = view.box_min_z = 0;
    view.box_max_x = view.box_max_y = view.box_max_z = n - 1;
    view.box_dim_x = view.box_dim_y = view.box_dim_z = n;
    const float aabb[6] = {0.0f, n * dx, 0.0f, n * dx, 0.0f, n * dx};
    std::copy(aabb, aabb + 6, view.aabb);
  }
  ~PlaneGrid() { cudaFree(d); }
  void* d = nullptr;
  MeshColliderView view;
};

TEST_F(FlipEmission, CollidersAndActiveSinksBlockCandidates) {
  const FluidEmitter e = box_emitter(0.4f, 0.4f, 0.4f, 0.3f);
  const int full = (int)octant_centres_inside(e, 8, 0.1f).size();  // 1728
  SinkShape sphere;
  sphere.shape = kShapeSphere;
  sphere.center[0] = sphere.center[1] = sphere.center[2] = 0.4f;
  sphere.half_extents[0] = 0.15f;
  PlaneGrid plane(8, 0.1f, 0.4f);

  // Shape sink active at frame 1: nothing inside it (distance <= 0).
  SimConfig c = config({e});
  c.sinks.count = 1;
  c.sinks.items[0] = sphere;
  s.init(c);
  const int with_sink = emit(1);
  EXPECT_LT(with_sink, full);
  for (const Point& p : points(download(s)))
    ASSERT_GT(flip_sink::sink_distance(sphere, p[0], p[1], p[2]), 0.0f);
  // The same sink from frame 5 on does not block at frame 1.
  c.sinks.items[0].start_frame = 5;
  s.init(c);
  EXPECT_EQ(emit(1), full);

  // Collider mesh: candidates closer than 0.1 dx to the plane x = 0.4, or behind it, are
  // rejected; the octant centres at x = 0.425 (0.25 dx away) stay.
  s.init(config({e}));
  s.collider_view = plane.view;
  const int beside_collider = emit(1);
  EXPECT_EQ(beside_collider, full / 2);
  for (const Point& p : points(download(s))) ASSERT_GT(p[0], 0.41f);

  // Hull: candidates within 0.1 dx of it, at its pose at the emission time, are rejected.
  SimConfig ch = config({e});
  ch.collider.enabled = 1;
  ch.collider.length = 0.5f;
  ch.collider.beam = 0.15f;
  ch.collider.draft = 0.1f;
  ch.collider.deck_height_stern = ch.collider.deck_height_bow = 0.1f;
  ch.collider.start_position[0] = 0.2f;
  ch.collider.start_position[1] = 0.4f;
  ch.collider.start_position[2] = 0.4f;
  ch.collider.cruise_speed = 1.0f;
  s.init(ch);
  const float t = 0.2f;
  const RigidPose pose = ch.collider.eval_pose(t);
  EXPECT_LT(s.emit_particles(1, 0, t, kDt, kDt), full);
  for (const Point& p : points(download(s)))
    ASSERT_GT(ch.collider.sdf_world_pose(p[0], p[1], p[2], pose), 0.01f);

  // Sink mesh: only with enable_sink; strict inside (< 0).
  SimConfig cs = config({e});
  cs.enable_sink = 1;
  s.init(cs);
  s.sink_view = plane.view;
  EXPECT_EQ(emit(1), full / 2);
  cs.enable_sink = 0;
  s.init(cs);
  s.sink_view = plane.view;
  EXPECT_EQ(emit(1), full);
}

TEST_F(FlipEmission, PlacementDependsOnlyOnSeedFrameSubstepAndOccupancy) {
  FluidEmitter e = box_emitter(0.4f, 0.4f, 0.4f, 0.25f);
  e.jitter = 0.6f;
  auto run = [&](int frame, int substep, uint32_t seed) {
    SimConfig c = config({e});
    c.seed = seed;
    s.init(c);
    s.emit_particles(frame, substep, 0.0f, kDt, kDt);
    return points(download(s));
  };
  const std::vector<Point> a = run(2, 1, 7);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(run(2, 1, 7), a);  // bit-identical
  EXPECT_NE(run(2, 2, 7), a);
  EXPECT_NE(run(3, 1, 7), a);
  EXPECT_NE(run(2, 1, 8), a);
  // Jittered candidates outside the shape are rejected.
  for (const Point& p : a) ASSERT_LE(flip_shapes::emitter_distance(e, p[0], p[1], p[2]), 0.0f);
}

TEST_F(FlipEmission, CandidatesStayInsideTheDomainMargin) {
  // An emitter larger than the domain with full jitter: candidates reach the walls, and
  // those closer than min(0.002, 0.1 dx) are rejected.
  for (float dx : {0.1f, 0.01f}) {
    SCOPED_TRACE(dx);
    FluidEmitter e = box_emitter(4.0f * dx, 4.0f * dx, 4.0f * dx, 10.0f * dx);
    e.jitter = 1.0f;
    SimConfig c = empty_config(8, dx);
    c.emitters.count = 1;
    c.emitters.items[0] = e;
    s.init(c);
    const int added = emit(1);
    EXPECT_GT(added, 3000);  // only octants next to a wall lose candidates
    EXPECT_LT(added, 8 * 8 * 8 * 8);
    const float m = std::min(0.002f, 0.1f * dx), top = 8 * dx - m;
    for (const Point& p : points(download(s)))
      for (float v : p) ASSERT_TRUE(v >= m && v <= top) << v;
  }
}

TEST_F(FlipEmission, OversampledCellsFillToTheirTargets) {
  // 16^3 cells of 0.05 m, box [0.1, 0.7]: a cell on the box's face lies in the surface band
  // (ppc * oversampling = 16 particles), a deep cell gets ppc = 8.
  SimConfig c = empty_config(16, 0.05f);
  c.reseed = 1;
  c.surface_oversampling = 2.0f;
  c.particles_per_cell = 8;
  c.emitters.count = 1;
  c.emitters.items[0] = box_emitter(0.4f, 0.4f, 0.4f, 0.3f);
  s.init(c);
  ASSERT_GT(s.emit_particles(1, 0, 0.0f, kDt, kDt), 0);
  auto count_in_cell = [&](int i, int j, int k) {
    int n = 0;
    const Particles p = download(s);
    for (size_t q = 0; q < p.size(); ++q)
      if ((int)std::floor(p.x[q] / 0.05f) == i && (int)std::floor(p.y[q] / 0.05f) == j &&
          (int)std::floor(p.z[q] / 0.05f) == k)
        ++n;
    return n;
  };
  EXPECT_EQ(count_in_cell(2, 7, 7), 16);
  EXPECT_EQ(count_in_cell(7, 7, 7), 8);
  // Once particles exist the band follows the level set. With the whole grid deep inside the
  // liquid every target is ppc, which the per-cell counts already meet: nothing is added.
  std::vector<float> deep((size_t)s.num_cells, -1.0f);
  ASSERT_EQ(cudaMemcpy(s.d_phi, deep.data(), deep.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(s.emit_particles(1, 1, 0.0f, kDt, kDt), 0);
  // With the level set saying air everywhere, deep cells are raised to the band target.
  std::vector<float> air((size_t)s.num_cells, 1.0f);
  ASSERT_EQ(cudaMemcpy(s.d_phi, air.data(), air.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_GT(s.emit_particles(1, 2, 0.0f, kDt, kDt), 0);
  EXPECT_EQ(count_in_cell(2, 7, 7), 16);
  EXPECT_EQ(count_in_cell(7, 7, 7), 16);
}

// A continuous emitter pouring into a box whose floor is open: after the first fall the
// particles that leave through the floor balance those emitted, so the count levels off.
TEST(FlipEmissionFlow, ContinuousEmitterOverAnOpenFloorReachesASteadyCount) {
  SimConfig c = empty_config(16, 0.05f);
  c.closed_boundaries_mask = 63u & ~(1u << 2);  // -Y open
  c.max_substeps = 4;
  FluidEmitter e = box_emitter(0.4f, 0.65f, 0.4f, 0.1f);
  e.velocity[1] = -2.0f;
  e.velocity_blend = 1.0f;
  c.emitters.count = 1;
  c.emitters.items[0] = e;
  FlipSolver s;
  s.init(c);
  std::vector<int> counts;
  long long emitted_late = 0, drained_late = 0;
  for (int frame = 1; frame <= 24; ++frame) {
    StepStats st{};
    s.step_frame(kDt, frame, st);
    counts.push_back(s.num_particles);
    if (frame > 16) {
      emitted_late += st.emitted;
      drained_late += st.boundary_removed;
    }
  }
  ASSERT_LT(counts.back(), s.capacity);
  // Liquid keeps flowing: the emitter still adds and the floor still drains.
  EXPECT_GT(emitted_late, 0);
  EXPECT_GT(drained_late, 0);
  // Over the last third of a second the count moves by less than 10 % around its mean.
  const int lo = *std::min_element(counts.end() - 8, counts.end());
  const int hi = *std::max_element(counts.end() - 8, counts.end());
  EXPECT_GT(lo, 0);
  EXPECT_LT(hi - lo, 0.1 * (hi + lo) / 2) << lo << " .. " << hi;
}

}  // namespace
