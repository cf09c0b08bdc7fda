// Tests of host particle uploads (margin clamp, velocities, ids continued, restarted or
// taken from the caller, replace against append, the capacity cut and its report, a refused
// allocation that leaves the particles as they were) and of the frame-0 collider cull
// (distance threshold, everything inside, hull and mesh channel).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/fields/ondrix_cell_sample.cuh"
#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#if defined(ONDRIX_BACKEND_HOST)
#include "cuda_host/test_api.h"
#endif

using namespace flip_test;

namespace {

std::vector<uint64_t> ids_of(const FlipSolver& s) { return flip_test::ids_of(s, 0, s.num_particles); }

int32_t upload_positions(FlipSolver& s, const Particles& p, bool replace, const uint64_t* ids = nullptr,
                         const float* ages = nullptr) {
  return s.upload_extra_particles(p.x.data(), p.y.data(), p.z.data(), nullptr, nullptr, nullptr, ids, ages,
                                  (int32_t)p.size(), replace);
}

TEST(FlipUpload, PositionsAreClampedIntoTheDomainMargin) {
  FlipSolver s;
  s.init(empty_config(8, 0.1f));  // 0.8 m; margin min(0.1 dx, 0.002) = 0.002
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  const Case cases[] = {{-1.0f, 0.002f}, {0.0f, 0.002f}, {0.4f, 0.4f}, {0.8f, 0.798f},
                        {5.0f, 0.798f},  {-inf, 0.002f}, {inf, 0.798f}, {nan, 0.002f}};
  Particles p;
  for (const Case& c : cases) p.add(c.in, 0.4f, c.in);
  ASSERT_EQ(upload_positions(s, p, false), (int32_t)p.size());
  const Particles q = download(s);
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_FLOAT_EQ(q.x[i], cases[i].out) << cases[i].in;
    EXPECT_FLOAT_EQ(q.z[i], cases[i].out) << cases[i].in;
  }
  // On a fine grid the margin is 0.1 dx.
  FlipSolver f;
  f.init(empty_config(8, 0.01f));  // margin 0.001, upper bound 0.079
  Particles r;
  r.add(-1.0f, 1.0f, 0.04f);
  ASSERT_EQ(upload_positions(f, r, false), 1);
  const Particles g = download(f);
  EXPECT_FLOAT_EQ(g.x[0], 0.001f);
  EXPECT_FLOAT_EQ(g.y[0], 0.079f);
  EXPECT_FLOAT_EQ(g.z[0], 0.04f);
}

#if defined(ONDRIX_BACKEND_HOST)
// An upload whose kernel (the ids and ages of tracked particles) the device refuses for its
// configuration (blocks of 256 threads where it takes 128) fails with the CUDA error and
// leaves nothing on the thread; with the limits back the same upload lands.
TEST(FlipUpload, ALaunchRefusedForItsConfigurationFailsTheUpload) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits small_blocks = defaults;
  small_blocks.max_threads_per_block = 128;
  SimConfig c = empty_config(8, 0.1f);
  c.track_particle_ids = 1;
  FlipSolver s;
  s.init(c);
  Particles p;
  p.add(-1.0f, 0.4f, 0.4f);
  t::set_device_limits(0, small_blocks);
  try {
    upload_positions(s, p, false);
    ADD_FAILURE() << "no exception";
  } catch (const OndrixCudaError& e) {
    EXPECT_EQ(e.code, cudaErrorInvalidConfiguration) << e.what();
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  t::set_device_limits(0, defaults);
  ASSERT_EQ(upload_positions(s, p, true), 1);
  EXPECT_FLOAT_EQ(download(s).x[0], 0.002f);
  EXPECT_EQ(ids_of(s), std::vector<uint64_t>{1});
}
#endif

#if defined(ONDRIX_BACKEND_HOST)
// The temporary arrays of given ids and ages are allocated before anything is written: when
// either is refused, a replacing upload leaves the particles, their ids and the id counter as
// they were, and the same upload then lands.
TEST(FlipUpload, ARefusedAllocationLeavesTheParticlesAsTheyWere) {
  namespace t = cuda_host::testing;
  struct ClearInjection {
    ~ClearInjection() { t::fail_allocation_after(-1); }
  } clear;
  SimConfig c = empty_config(8, 0.1f);
  c.track_particle_ids = 1;
  FlipSolver s;
  s.init(c);
  Particles a;
  for (int i = 0; i < 6; ++i) a.add(0.1f + 0.1f * i, 0.3f, 0.3f, 1.0f, 2.0f, 3.0f);
  upload(s, a);
  const Particles before = download(s);
  Particles b;
  b.add(0.5f, 0.5f, 0.5f);
  b.add(0.6f, 0.5f, 0.5f);
  const uint64_t given[2] = {41, 9};
  const float ages[2] = {0.5f, 1.5f};
  for (long long refused : {0, 1}) {  // the ids' array, the ages' array
    SCOPED_TRACE(refused);
    t::fail_allocation_after(refused);
    try {
      upload_positions(s, b, true, given, ages);
      ADD_FAILURE() << "no exception";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    }
    t::fail_allocation_after(-1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(s.num_particles, 6);
    const Particles now = download(s);
    EXPECT_EQ(now.x, before.x);
    EXPECT_EQ(now.y, before.y);
    EXPECT_EQ(now.vx, before.vx);
    EXPECT_EQ(ids_of(s), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(next_id(s), 7u);
  }
  EXPECT_EQ(upload_positions(s, b, true, given, ages), 2);
  EXPECT_EQ(ids_of(s), (std::vector<uint64_t>{41, 9}));
  EXPECT_EQ(next_id(s), 42u);
  EXPECT_FLOAT_EQ(download(s).x[1], 0.6f);
}
#endif

TEST(FlipUpload, ReplaceAppendVelocitiesAndIds) {
  SimConfig c = empty_config(8, 0.1f);
  c.track_particle_ids = 1;
  FlipSolver s;
  s.init(c);
  Particles a;
  for (int i = 0; i < 5; ++i) a.add(0.1f + 0.1f * i, 0.3f, 0.3f, 1.0f, 2.0f, 3.0f);
  upload(s, a);  // append with velocities, no ids: 1..5
  EXPECT_EQ(ids_of(s), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(next_id(s), 6u);
  EXPECT_EQ(s.reference_particle_count, 0);  // only a replacing upload resets it

  // Appending continues the numbering; without velocities the new slots are at rest.
  Particles b;
  b.add(0.5f, 0.5f, 0.5f);
  b.add(0.6f, 0.5f, 0.5f);
  EXPECT_EQ(upload_positions(s, b, false), 2);
  EXPECT_EQ(ids_of(s), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  Particles q = download(s);
  EXPECT_EQ(q.vx[4], 1.0f);
  EXPECT_EQ(q.vx[5], 0.0f);
  EXPECT_EQ(q.vz[6], 0.0f);

  // Given ids and ages are taken; the counter moves past the largest given id.
  const uint64_t given[2] = {41, 9};
  const float ages[2] = {0.5f, 1.5f};
  EXPECT_EQ(upload_positions(s, b, false, given, ages), 2);
  EXPECT_EQ(ids_of(s).back(), 9u);
  EXPECT_EQ(next_id(s), 42u);
  std::vector<float> age(9);
  ASSERT_EQ(cudaMemcpy(age.data(), s.d_age, 9 * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(age[6], 0.0f);
  EXPECT_EQ(age[7], 0.5f);
  EXPECT_EQ(age[8], 1.5f);
  // Given ids below the counter leave it alone.
  const uint64_t small[2] = {2, 3};
  upload_positions(s, b, false, small);
  EXPECT_EQ(next_id(s), 44u);  // 42 + 2

  // Replacing writes from slot 0, restarts the numbering at 1 and resets the reference
  // counts; the slots of the old particles are overwritten, velocities at rest.
  s.reference_liquid_cells = 17;
  EXPECT_EQ(upload_positions(s, b, true), 2);
  EXPECT_EQ(s.num_particles, 2);
  EXPECT_EQ(s.reference_particle_count, 2);
  EXPECT_EQ(s.reference_liquid_cells, 0);
  EXPECT_EQ(ids_of(s), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(next_id(s), 3u);
  q = download(s);
  EXPECT_EQ(q.vx[0], 0.0f);
  EXPECT_FLOAT_EQ(q.x[1], 0.6f);

  // A replacing upload of nothing, or without positions, changes nothing.
  EXPECT_EQ(s.upload_extra_particles(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, true),
            0);
  EXPECT_EQ(s.upload_extra_particles(nullptr, b.y.data(), b.z.data(), nullptr, nullptr, nullptr, nullptr, nullptr, 2,
                                     true),
            0);
  EXPECT_EQ(s.num_particles, 2);
  EXPECT_EQ(s.upload_dropped_total, 0);
}

TEST(FlipUpload, WhatDoesNotFitIsCutAndReported) {
  SimConfig c = empty_config(8, 0.1f);
  c.fallback_particle_cap = 100;
  FlipSolver s;
  s.init(c);
  ASSERT_EQ(s.capacity, 100);
  Particles p;
  for (int i = 0; i < 150; ++i) p.add(0.1f + 0.004f * i, 0.3f, 0.3f);
  Particles half;
  for (int i = 0; i < 50; ++i) half.add(0.2f, 0.2f, 0.2f);
  ASSERT_EQ(upload_positions(s, half, false), 50);
  // 100 onto 50 free slots: 50 kept, 50 reported lost.
  Particles hundred = p;
  hundred.x.resize(100), hundred.y.resize(100), hundred.z.resize(100);
  EXPECT_EQ(upload_positions(s, hundred, false), 50);
  EXPECT_EQ(s.num_particles, 100);
  EXPECT_EQ(s.upload_dropped_total, 50);
  EXPECT_FLOAT_EQ(download(s).x[99], 0.1f + 0.004f * 49);
  // A full solver keeps nothing more and says so.
  EXPECT_EQ(upload_positions(s, half, false), 0);
  EXPECT_EQ(s.upload_dropped_total, 100);
  EXPECT_EQ(s.num_particles, 100);
  // Replacing starts from slot 0: 100 of 150 fit.
  EXPECT_EQ(upload_positions(s, p, true), 100);
  EXPECT_EQ(s.upload_dropped_total, 150);
  // A new initialisation starts a new count.
  s.init(c);
  EXPECT_EQ(s.upload_dropped_total, 0);
}

TEST(FlipUpload, LargeUploadIntoAnEmptyFluidKeepsTheCapacityAndReportsTheRest) {
  // No initial fill and no emitters: the capacity is the 65,536 floor, whatever is uploaded.
  FlipSolver s;
  s.init(empty_config(16, 0.05f));
  ASSERT_EQ(s.capacity, 65536);
  const int n = 100000;
  std::vector<float> x(n), y(n), z(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.05f + 0.7f * (float)(i % 100) / 100.0f;
    y[i] = 0.05f + 0.7f * (float)((i / 100) % 100) / 100.0f;
    z[i] = 0.05f + 0.7f * (float)(i / 10000) / 10.0f;
  }
  EXPECT_EQ(s.upload_extra_particles(x.data(), y.data(), z.data(), nullptr, nullptr, nullptr, nullptr, nullptr, n,
                                     false),
            65536);
  EXPECT_EQ(s.num_particles, 65536);
  EXPECT_EQ(s.upload_dropped_total, n - 65536);
}

// The plane x = 0.4 as the collider mesh channel's distance grid (negative below it).
class FlipCull : public ::testing::Test {
 protected:
  void SetUp() override {
    s.init(empty_config(8, 0.1f));
    host.resize(512);
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) host[(k * 8 + j) * 8 + i] = (i + 0.5f) * 0.1f - 0.4f;
    ASSERT_EQ(cudaMalloc(&grid, host.size() * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(grid, host.data(), host.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  void TearDown() override { cudaFree(grid); }
  void use_plane() {
    reset_mesh_collider_view(&s.collider_view);
    s.collider_view.active = 1;
    s.collider_view.sdf = static_cast<const float*>(grid);
    const float aabb[6] = {0.0f, 0.8f, 0.0f, 0.8f, 0.0f, 0.8f};
    std::copy(aabb, aabb + 6, s.collider_view.aabb);
  }
  FlipSolver s;
  std::vector<float> host;
  void* grid = nullptr;
};

TEST_F(FlipCull, KeepsOnlyParticlesFartherThanTheDistance) {
  Particles p;
  for (int i = 0; i < 8; ++i) p.add((i + 0.5f) * 0.1f, 0.4f, 0.4f, (float)i);  // at cell centres
  upload(s, p);
  // No hull and no active mesh channel: nothing is measured.
  EXPECT_EQ(s.cull_particles_inside_collider(0.01f), 0);
  EXPECT_EQ(s.num_particles, 8);
  use_plane();
  // Distances -0.35 .. 0.35 in steps of 0.1; the particle exactly at the threshold (the 5th,
  // 0.05 from the plane) is removed with the four below it.
  const float at_threshold = sample_cell_grid(host.data(), p.x[4], 0.4f, 0.4f, 8, 8, 8, 0.1f);
  EXPECT_NEAR(at_threshold, 0.05f, 1e-6f);
  EXPECT_EQ(s.cull_particles_inside_collider(at_threshold), 5);
  ASSERT_EQ(s.num_particles, 3);
  const Particles q = download(s);
  EXPECT_EQ(q.vx, (std::vector<float>{5.0f, 6.0f, 7.0f}));
  // Everything inside: the count drops to zero and the old count is returned.
  EXPECT_EQ(s.cull_particles_inside_collider(1.0f), 3);
  EXPECT_EQ(s.num_particles, 0);
  EXPECT_EQ(s.cull_particles_inside_collider(1.0f), 0);
}

TEST(FlipCullHull, HullIsPosedAtTimeZero) {
  SimConfig c = empty_config(40, 0.1f);  // 4 m
  c.collider.enabled = 1;
  c.collider.start_position[0] = 2.0f;
  c.collider.start_position[1] = 1.0f;
  c.collider.start_position[2] = 2.0f;
  c.collider.cruise_speed = 3.0f;  // moves later; the cull poses it at time 0
  FlipSolver s;
  s.init(c);
  Particles p;
  for (int k = 0; k < 20; ++k)
    for (int j = 0; j < 20; ++j)
      for (int i = 0; i < 20; ++i) p.add(0.1f + 0.2f * i, 0.1f + 0.2f * j, 0.1f + 0.2f * k);
  upload(s, p);
  const RigidPose pose = c.collider.eval_pose(0.0f);
  const float thr = 0.01f;
  int inside = 0;
  for (size_t i = 0; i < p.size(); ++i)
    if (!(c.collider.sdf_world_pose(p.x[i], p.y[i], p.z[i], pose) > thr)) ++inside;
  ASSERT_GT(inside, 0);
  EXPECT_EQ(s.cull_particles_inside_collider(thr), inside);
  EXPECT_EQ(s.num_particles, (int)p.size() - inside);
  const Particles q = download(s);
  for (size_t i = 0; i < q.size(); ++i) ASSERT_GT(c.collider.sdf_world_pose(q.x[i], q.y[i], q.z[i], pose), thr);
}

}  // namespace
