// The whitewater particle store: allocation and teardown (also after a failing allocation),
// compaction order, configuration changes that drop states, per-state counts, the two
// diagnostics and the profiling switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/api/ondrix_core_internal.h"
#include "test_support.h"
#include "whitewater/whitewater_solver.cuh"
#include "whitewater_test_support.h"

namespace {

using ww_test::Particles;

// Every test works on the one solver here, which gives back its device memory before the base
// fixture's teardown runs.
class WhitewaterStore : public ondrix_test::DeviceLayerTest {
 protected:
  void TearDown() override {
    solver.destroy();
    // The environment belongs to the whole process: a value left set by a test that stopped early
    // would switch profiling on in the tests after it.
    unsetenv("ONDRIX_WW_PROFILE");
    DeviceLayerTest::TearDown();
  }
  // The grid is a cube of n cells a side, by default 8 * 0.5 = 4 units. The seed 7 is the one
  // CapacityAndByteEstimate expects to find mixed into solver.seed.
  void init(const WhitewaterConfig& c, int n = 8, float dx = 0.5f) { solver.init(n, n, n, dx, -9.81f, 7u, c, nullptr); }
  WhitewaterSolver solver;
};

// Usage is total minus free, so two readings can be compared for equality. The query is checked
// with EXPECT because ASSERT cannot be used in a function that returns a value.
size_t used_device_memory() {
  size_t free_bytes = 0, total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  return total - free_bytes;
}

TEST_F(WhitewaterStore, CapacityAndByteEstimate) {
  WhitewaterConfig c = ww_test::enabled_config(100);
  init(c);
  ASSERT_TRUE(solver.allocated());
  // A request for 100 particles is expected to come out as a store of 1024, and the byte count
  // below rests on that number.
  EXPECT_EQ(solver.capacity, 1024);
  EXPECT_EQ(solver.seed, 7u ^ 0x77771234u);
  EXPECT_EQ(solver.next_id, kWhitewaterFirstId);
  EXPECT_GE(solver.scan_temp_bytes, 256u);
  // With 1024 slots the fixed part is 62 * 1024 + 28 = 63516 bytes. The scan scratch is read back
  // from the solver, since its size is only known here to be at least 256 bytes. A new
  // per-particle channel changes the 62.
  EXPECT_EQ(solver.alloc_bytes, solver.scan_temp_bytes + 62u * 1024u + 28u);

  // A disabled configuration allocates nothing until a later enabled one.
  solver.destroy();
  c.enabled = 0;
  init(c);
  EXPECT_FALSE(solver.allocated());
  // The capacity is settled even while nothing is allocated, which lets update_config allocate
  // later without another init.
  EXPECT_EQ(solver.capacity, 1024);
  c.enabled = 1;
  solver.update_config(c);
  EXPECT_TRUE(solver.allocated());
}

TEST_F(WhitewaterStore, CompactionKeepsSurvivorsInOrderWithTheirIds) {
  init(ww_test::enabled_config());
  Particles p;
  // Odd particles get life 0 and even ones 1 + i, so exactly 500 of the 1000 are dead and every
  // survivor has a life of its own to be recognised by.
  for (int i = 0; i < 1000; ++i) p.add(0.01f * i, 1.0f, 2.0f, (uint8_t)(i % 3), (i % 2) ? 0.0f : 1.0f + i, 5000 + i);
  ww_test::upload(solver, p);
  EXPECT_EQ(solver.compact_dead(), 500);
  ASSERT_EQ(solver.live_count, 500);
  const Particles q = ww_test::download(solver);
  // Survivor k must be source particle 2k: k = 3 is particle 6, with id 5006, life 7 and state 0.
  // A compaction that kept the right set in another order fails here.
  for (int k = 0; k < 500; ++k) {
    const int i = 2 * k;
    ASSERT_EQ(q.id(k), 5000u + i) << k;
    EXPECT_EQ(q.px[k], p.px[i]);
    EXPECT_EQ(q.life_left[k], p.life_left[i]);
    EXPECT_EQ(q.state[k], p.state[i]);
    EXPECT_EQ(q.seed[k], p.seed[i]);
  }

  // Nothing dead: nothing moves. All dead: the range empties.
  EXPECT_EQ(solver.compact_dead(), 0);
  EXPECT_EQ(solver.live_count, 500);
  Particles dead;
  for (int i = 0; i < 40; ++i) dead.add(1.0f, 1.0f, 1.0f, 1, 0.0f, i);
  ww_test::upload(solver, dead);
  EXPECT_EQ(solver.compact_dead(), 40);
  EXPECT_EQ(solver.live_count, 0);

  // The host download has the live range of the ten channels it names.
  Particles one;
  one.add(1.5f, 2.5f, 3.5f, 2, 0.75f, 9);
  ww_test::upload(solver, one);
  std::vector<float> x, y, z, vx, vy, vz, ll, life;
  std::vector<uint8_t> st;
  std::vector<uint32_t> seeds;
  solver.download_particles(x, y, z, vx, vy, vz, ll, life, st, seeds);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(z[0], 3.5f);
  // add was given no velocity, so 0.3 is the value the test helper fills in for vz.
  EXPECT_EQ(vz[0], 0.3f);
  EXPECT_EQ(ll[0], 0.75f);
  EXPECT_EQ(st[0], 2);
  EXPECT_EQ(seeds[0], one.seed[0]);
}

TEST_F(WhitewaterStore, DisallowingAStateRemovesExactlyItsParticles) {
  WhitewaterConfig c = ww_test::enabled_config();
  init(c);
  Particles p;
  // States cycle 0, 1, 2, which gives 100 particles of each. Index 4 has state 4 % 3 = 1, so the
  // one dead particle is foam.
  for (int i = 0; i < 300; ++i) p.add(0.1f, 0.2f, 0.3f, (uint8_t)(i % 3), i == 4 ? 0.0f : 1.0f, 100 + i);
  ww_test::upload(solver, p);
  int spray, foam, bubble;
  solver.count_states(spray, foam, bubble);
  EXPECT_EQ(spray, 100);
  EXPECT_EQ(foam, 99);  // particle 4 (foam) is dead
  EXPECT_EQ(bubble, 100);

  // A disallowed state counts 0 even while its particles are still in the store.
  solver.config.spray_enabled = 0;
  solver.count_states(spray, foam, bubble);
  EXPECT_EQ(spray, 0);
  EXPECT_EQ(bubble, 100);

  // Foam is the state left out, and the new configuration also brings back the spray switched off
  // by hand above. The 100 foam slots go, dead one included, so 200 remain in their old order.
  c.states_mask = ONDRIX_WW_STATES_BUBBLES | ONDRIX_WW_STATES_SPRAY;
  solver.update_config(c);
  ASSERT_EQ(solver.live_count, 200);
  const Particles q = ww_test::download(solver);
  size_t k = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 1) continue;
    ASSERT_EQ(q.id(k), 100u + i);
    EXPECT_NE(q.state[k], 1);
    ++k;
  }

  // No state allowed: the range empties at once and no kernel touches the particles.
  c.states_mask = 8;
  // The value 8 shares no bit with the three states, whose bits together make 7.
  solver.update_config(c);
  EXPECT_EQ(solver.live_count, 0);
  // The 200 slots now lie past the live range, so they are read straight from the device array:
  // lives still positive show that the range was shortened without killing anything.
  const std::vector<float> life = ww_test::get(solver.d_life_left, 200);
  for (float l : life) ASSERT_GT(l, 0.0f);
  solver.count_states(spray, foam, bubble);
  EXPECT_EQ(spray + foam + bubble, 0);
}

TEST_F(WhitewaterStore, FiniteAndBoundsFollowTheBoundaryMode) {
  // L = 4 on every axis, so M = max(2 * 4, 20) = 20.
  struct Case {
    int mode;
    float y;
    float vx;
    int want_bad;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {ONDRIX_WW_BOUNDARY_OPEN, 9.0f, 0.0f, 0},       {ONDRIX_WW_BOUNDARY_KILL_OUTFLOW, 9.0f, 0.0f, 0},
      {ONDRIX_WW_BOUNDARY_CLOSED_BOX, 9.0f, 0.0f, 1}, {ONDRIX_WW_BOUNDARY_COLLIDE, 9.0f, 0.0f, 0},
      {ONDRIX_WW_BOUNDARY_KILL, 9.0f, 0.0f, 1},       {ONDRIX_WW_BOUNDARY_KILL_OUTFLOW, -0.5f, 0.0f, 1},
      {ONDRIX_WW_BOUNDARY_OPEN, 25.0f, 0.0f, 1},      {ONDRIX_WW_BOUNDARY_OPEN, 2.0f, nan, 1},
  };
  // Height 9 is above the 4-unit grid but inside the room that ends at 4 + 20 = 24, so just the
  // closed box and kill modes object. Height 25 is past the room as well. Kill outflow tolerates
  // the top alone, which makes -0.5 bad.
  for (const Case& k : cases) {
    WhitewaterConfig c = ww_test::enabled_config();
    c.boundary_mode = k.mode;
    solver.destroy();
    init(c, 4, 1.0f);
    Particles p;
    // A control well inside the grid: with it, a count of 1 has to come from the second particle.
    p.add(2.0f, 2.0f, 2.0f, 1, 1.0f);
    p.add(1.0f, k.y, 3.0f, 2, 1.0f);
    p.vx[1] = k.vx;
    ww_test::upload(solver, p);
    int bad = -1;
    EXPECT_EQ(solver.verify_finite_and_bounds(bad), k.want_bad == 0) << "mode " << k.mode << " y " << k.y;
    EXPECT_EQ(bad, k.want_bad) << "mode " << k.mode << " y " << k.y;
  }
}

TEST_F(WhitewaterStore, ParticlesInsideTheHullOrTheMeshCollider) {
  init(ww_test::enabled_config(), 16, 0.5f);
  MovingCollider hull = default_moving_collider();
  hull.enabled = 1;
  hull.start_position[0] = 4.0f, hull.start_position[1] = 2.0f, hull.start_position[2] = 4.0f;
  const RigidPose pose = hull.eval_pose(0.0f);
  // A mesh view whose distance grid is negative in the cells of x < 1.
  std::vector<float> sdf(16 * 16 * 16);
  // The x index runs fastest. Cell centres give -0.75, -0.25, then 0.25, so the sign flips at x =
  // 1 and the particle at x = 0.4 is inside.
  for (int k = 0; k < 16; ++k)
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) sdf[(k * 16 + j) * 16 + i] = (i + 0.5f) * 0.5f - 1.0f;
  float* d_sdf = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_sdf), sdf.size() * sizeof(float)), cudaSuccess);
  ww_test::put(d_sdf, sdf);
  MeshColliderView view;
  reset_mesh_collider_view(&view);
  view.active = 1;
  view.sdf = d_sdf;
  view.aabb[0] = view.aabb[2] = view.aabb[4] = 0.0f;
  // The box spans the whole 16 * 0.5 = 8 unit grid, leaving the sign of the distance to decide.
  view.aabb[1] = view.aabb[3] = view.aabb[5] = 8.0f;

  Particles p;
  p.add(4.0f, 2.0f, 4.0f, 1, 1.0f);   // inside the hull
  p.add(4.0f, 2.0f, 4.0f, 1, 0.0f);   // inside, but dead
  p.add(0.4f, 5.0f, 5.0f, 2, 1.0f);   // inside the mesh
  p.add(7.0f, 6.0f, 7.0f, 0, 1.0f);   // outside both
  ww_test::upload(solver, p);
  MeshColliderView none;
  reset_mesh_collider_view(&none);
  // Hull and mesh each hold one live particle, so the four combinations must give 2, 1, 1 and 0.
  // The dead particle shares the hull particle's position and would raise the first two counts if
  // life were ignored.
  EXPECT_EQ(solver.count_particles_inside_hull(hull, pose, view), 2);
  EXPECT_EQ(solver.count_particles_inside_hull(hull, pose, none), 1);
  MovingCollider off = hull;
  off.enabled = 0;
  EXPECT_EQ(solver.count_particles_inside_hull(off, pose, view), 1);
  EXPECT_EQ(solver.count_particles_inside_hull(off, pose, none), 0);
  cudaFree(d_sdf);
}

TEST_F(WhitewaterStore, ProfilingSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool enabled;
  };
  const Case cases[] = {{"1", true}, {"10", true}, {"0", false}, {"true", false}, {nullptr, false}};
  for (const Case& k : cases) {
    if (k.value != nullptr) {
      setenv("ONDRIX_WW_PROFILE", k.value, 1);
    } else {
      unsetenv("ONDRIX_WW_PROFILE");
    }
    // The solver is initialised again over its previous state with no destroy between, so the
    // switch has to be read afresh each time, and the event handles of an earlier enabled pass
    // must be gone in a disabled one.
    init(ww_test::enabled_config());
    EXPECT_EQ(solver.profile_enabled != 0, k.enabled) << (k.value ? k.value : "unset");
    EXPECT_EQ(solver.profile_events[6] != nullptr, k.enabled);
  }
}

TEST_F(WhitewaterStore, DestroyIsRepeatableAndRestartsIdentifiers) {
  init(ww_test::enabled_config());
  // The counter is moved away from its start so that the check after destroy shows a real reset.
  solver.next_id += 12345;
  solver.live_count = 3;
  solver.destroy();
  solver.destroy();
  EXPECT_FALSE(solver.allocated());
  EXPECT_EQ(solver.next_id, kWhitewaterFirstId);
  EXPECT_EQ(solver.live_count, 0);
  EXPECT_EQ(solver.capacity, 0);
  EXPECT_EQ(solver.alloc_bytes, 0u);
  int bad = -1;
  // A destroyed store must still answer: no bad particles, with the count written over the -1, and
  // nothing to compact.
  EXPECT_TRUE(solver.verify_finite_and_bounds(bad));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(solver.compact_dead(), 0);
}

TEST_F(WhitewaterStore, DestroyAfterAFailedAllocationReturnsAllMemory) {
  const size_t before = used_device_memory();
  bool completed = false;
  // Pass 0 refuses the first allocation, pass 1 the second, and so on until init gets through, so
  // each allocation of init fails once. The limit of 64 ends the loop if init can never complete.
  for (long long successful = 0; !completed && successful < 64; ++successful) {
    cuda_host::testing::fail_allocation_after(successful);
    try {
      init(ww_test::enabled_config(2048));
      completed = true;
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    }
    // Injection is switched off before the teardown and the memory query, so the refusal stays
    // confined to init.
    cuda_host::testing::fail_allocation_after(-1);
    solver.destroy();
    ASSERT_EQ(used_device_memory(), before) << "after " << successful << " allocations";
  }
  EXPECT_TRUE(completed);
}

}  // namespace
