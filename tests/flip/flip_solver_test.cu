// Tests of the FLIP solver state: limits and their messages, bricks, the capacity rule,
// workspace layout and its growth for colliders, the memory report, teardown, a failed
// initialisation that leaves the solver empty, the runtime update of an uninitialised solver,
// removal of particles by keep flags, and arrays read together that come together or not at
// all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#include "pressure/mg_pcg.cuh"
#if defined(ONDRIX_BACKEND_HOST)
#include "cuda_host/test_api.h"
#endif

using namespace flip_test;

namespace {

std::string init_error(const SimConfig& c) {
  FlipSolver s;
  try {
    s.init(c);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

uint64_t r256(uint64_t n) { return (n + 255) & ~uint64_t(255); }

TEST(FlipSolverLimits, MessagesCarryTheOffendingValues) {
  SimConfig c = empty_config();
  c.nx = c.ny = c.nz = 1291;  // 2,151,685,171 cells
  EXPECT_EQ(init_error(c), "Grid dimensions exceed 32-bit index limit (2151685171 cells)");
  // Cells fit, u faces do not: the message still names the cell count.
  c.nx = 2147483647;
  c.ny = c.nz = 1;
  EXPECT_EQ(init_error(c), "Grid dimensions exceed 32-bit index limit (2147483647 cells)");
  c.nx = 0;
  EXPECT_EQ(init_error(c), "Grid dimensions exceed 32-bit index limit (0 cells)");

  int32_t dims[4];
  try {
    flip_brick_counts(100000, 100000, 100000, dims);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Brick count 15625000000000 exceeds 32-bit index limit");
  }
  try {
    flip_check_initial_particle_count(2147483648ull);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initial particle count exceeds 32-bit index limit");
  }
  EXPECT_NO_THROW(flip_check_initial_particle_count(2147483647ull));
  SimConfig plain = empty_config();
  try {
    flip_particle_capacity(plain, 2000000000, 2000000000, 0, 512);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Particle capacity 2300065536 exceeds 32-bit index limit");
  }
  std::vector<mg::Level> levels;
  try {
    mg::build_level_list(1291, 1291, 1291, levels);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MG level 0 cell count 2151685171 exceeds 32-bit index limit");
  }
}

TEST(FlipSolverState, BricksOfFourCellsPerAxis) {
  FlipSolver s;
  s.init(empty_config(8));
  EXPECT_EQ(s.bricks_x, 2);
  EXPECT_EQ(s.num_bricks, 8);
  s.init(empty_config(9));
  EXPECT_EQ(s.bricks_x, 3);
  EXPECT_EQ(s.bricks_z, 3);
  EXPECT_EQ(s.num_bricks, 27);
  EXPECT_EQ(s.num_cells, 729);
  EXPECT_EQ(s.num_u_faces, 10 * 9 * 9);
}

TEST(FlipSolverState, CapacityRule) {
  SimConfig c = empty_config();
  // No particles, no emitters.
  EXPECT_EQ(flip_particle_capacity(c, 0, 0, 0, 4096), 65536);
  // Full volume, no oversampling, no emission, no caps.
  EXPECT_EQ(flip_particle_capacity(c, 100000, 100000, 100000, 4096), 180536);
  // Never below the initial count.
  SimConfig capped = c;
  capped.max_particles = 5000;
  EXPECT_EQ(flip_particle_capacity(capped, 10000, 10000, 10000, 4096), 10000);
  // A continuous emitter on a tiny grid still reserves 262,144.
  SimConfig emit = c;
  emit.emit_mode = 1;
  EXPECT_EQ(flip_particle_capacity(emit, 0, 0, 0, 512), 262144);
  // Above the floor the reserve is ppc * cells * 1.5, at most 20 million.
  EXPECT_EQ(flip_particle_capacity(emit, 0, 0, 0, 100000), 1200000);
  EXPECT_EQ(flip_particle_capacity(emit, 0, 0, 0, 10000000), 20000000);
  // Fallback cap limits the result, but not below the initial count.
  SimConfig fallback = emit;
  fallback.fallback_particle_cap = 70000;
  EXPECT_EQ(flip_particle_capacity(fallback, 1000, 1000, 1000, 100000), 70000);
  EXPECT_EQ(flip_particle_capacity(fallback, 90000, 90000, 90000, 100000), 90000);
  // Narrow band: 3.5 N0 + 2^20 limits the volume estimate; an explicit cap wins.
  SimConfig nb = c;
  nb.narrow_band = 1;
  EXPECT_EQ(flip_particle_capacity(nb, 1000, 0, 0, 4096), 1000 * 7 / 2 + 1048576);
  EXPECT_EQ(flip_particle_capacity(nb, 1000000, 1000000, 1000000, 4096), 1215536);
  nb.max_particles_set = 1;
  nb.max_particles = 300000;
  EXPECT_EQ(flip_particle_capacity(nb, 1000, 1000, 1000, 4096), 300000);

  FlipSolver s;
  s.init(c);
  EXPECT_EQ(s.num_particles, 0);
  EXPECT_EQ(s.capacity, 65536);
}

TEST(FlipSolverState, WorkspaceLayoutAndCollider) {
  FlipSolver s;
  SimConfig c = empty_config(12);
  s.init(c);
  const uint64_t C = s.num_cells, N = s.capacity;
  EXPECT_EQ(s.mg_workspace_offset, r256(4 * C));
  EXPECT_EQ(s.particle_scratch_bytes, r256(N) + 2 * r256(4 * N) + r256(s.scan_keep_temp_bytes) + 3 * r256(4 * C));
  EXPECT_EQ(s.mg_scratch_bytes, s.mg_workspace_offset + mg::workspace_bytes(s.mg->levels, false));
  EXPECT_EQ(s.nb_bin_offset, 0u);
  EXPECT_EQ(s.oversample_scratch_bytes, 0u);
  uint64_t largest = s.bin_scratch_bytes;
  for (uint64_t v : {s.mg_scratch_bytes, s.face_scratch_bytes, s.particle_scratch_bytes, s.cell_scan_scratch_bytes})
    largest = std::max(largest, v);
  EXPECT_EQ(s.workspace_bytes, largest);
  EXPECT_GE(s.scan_bricks_temp_bytes, 256u);
  EXPECT_GE(s.scan_cells_temp_bytes, 256u);
  EXPECT_EQ(s.mg_has_collider, 0);
  EXPECT_EQ(s.d_u_weight, nullptr);
  EXPECT_EQ(s.mg_levels(), static_cast<int>(s.mg->levels.size()));

  // Adding a collider binds the pressure solver with face weights, all open.
  s.ensure_collider_buffers(true, true);
  EXPECT_EQ(s.mg_has_collider, 1);
  EXPECT_EQ(s.mg_scratch_bytes, s.mg_workspace_offset + mg::workspace_bytes(s.mg->levels, true));
  EXPECT_GE(s.workspace_bytes, s.mg_scratch_bytes);
  ASSERT_NE(s.d_u_weight, nullptr);
  ASSERT_NE(s.d_collider_sdf, nullptr);
  std::vector<float> w(s.num_w_faces);
  ASSERT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(w.data(), s.d_w_weight, w.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (float v : w) ASSERT_EQ(v, 1.0f);

  const VramBreakdown b = s.vram_breakdown();
  EXPECT_EQ(b.capacity, s.capacity);
  EXPECT_EQ(b.num_cells, s.num_cells);
  EXPECT_DOUBLE_EQ(b.particles_mib, 24.0 * N / 1048576.0);
  EXPECT_DOUBLE_EQ(b.cell_arrays_mib, (8.0 * C + 20 + 4 * 4.0 * C) / 1048576.0);
  EXPECT_DOUBLE_EQ(b.mg_scalars_mib, 256.0 / 1048576.0);
  EXPECT_DOUBLE_EQ(b.workspace_mib, s.workspace_bytes / 1048576.0);
  const double faces = (double)s.num_u_faces + s.num_v_faces + s.num_w_faces;
  EXPECT_NEAR(b.total_mib,
              b.particles_mib + 9.0 * faces / 1048576.0 + b.face_weights_mib + b.cell_arrays_mib + b.mg_scalars_mib +
                  b.workspace_mib,
              1e-9);

  // Forced reset frees the collider grids and keeps the hull-less binding.
  s.sync_mesh_collider_buffers(true);
  EXPECT_EQ(s.d_collider_sdf, nullptr);
  EXPECT_EQ(s.mg_has_collider, 0);
  EXPECT_EQ(s.collider_view.box_max_x, -1);
}

TEST(FlipSolverState, NarrowBandBinsAfterItsOwnArrays) {
  SimConfig c = empty_config(12);
  c.narrow_band = 1;
  FlipSolver s;
  s.init(c);
  const uint64_t U = s.num_u_faces, V = s.num_v_faces, W = s.num_w_faces, C = s.num_cells;
  EXPECT_EQ(s.nb_bin_offset, r256(4 * V) + r256(4 * C) + r256(C) + r256(4 * W) + r256(4 * U));
  EXPECT_EQ(s.nb_bin_scratch_end, s.nb_bin_offset + s.bin_scratch_bytes);
  EXPECT_GE(s.workspace_bytes, s.nb_bin_scratch_end);
}

TEST(FlipSolverState, DestroyIsSafeTwiceAndUpdateInitialises) {
  FlipSolver zero;
  zero.destroy();
  zero.destroy();

  FlipSolver s;
  EXPECT_FALSE(s.initialized());
  s.update_runtime_config(empty_config(8));
  ASSERT_TRUE(s.initialized());
  EXPECT_NE(s.stream, nullptr);
  EXPECT_EQ(s.capacity, 65536);
  s.destroy();
  EXPECT_FALSE(s.initialized());
  EXPECT_EQ(s.d_workspace, nullptr);
  EXPECT_EQ(s.workspace_bytes, 0u);
  EXPECT_EQ(s.stream, nullptr);
  EXPECT_EQ(s.capacity, 65536);  // kept
  s.destroy();

  // A runtime update copies runtime fields and clamps them, but leaves the grid alone.
  s.init(empty_config(8));
  SimConfig u = empty_config(16);
  u.wall_friction = 3.0f;
  u.gravity_y = -1.0f;
  u.surface_tension = -2.0f;
  s.update_runtime_config(u);
  EXPECT_EQ(s.config.nx, 8);
  EXPECT_EQ(s.config.wall_friction, 1.0f);
  EXPECT_EQ(s.config.gravity_y, -1.0f);
  EXPECT_EQ(s.config.surface_tension, 0.0f);
}

#if defined(ONDRIX_BACKEND_HOST)
// Arrays that readers take together, testing one pointer for all (the three face weights,
// the collider channel's four grids, the emitter channel's four grids), are allocated
// together: when any allocation of a group is refused, none of the group is there, and the
// next call allocates the whole group (the weights filled open).
TEST(FlipSolverState, ArraysReadTogetherComeTogetherOrNotAtAll) {
  namespace t = cuda_host::testing;
  struct ClearInjection {
    ~ClearInjection() { t::fail_allocation_after(-1); }
  } clear;
  struct Group {
    const char* name;
    std::function<void(FlipSolver&)> grow;
    std::function<std::vector<float*>(const FlipSolver&)> arrays;
  };
  const std::vector<Group> groups = {
      {"face weights", [](FlipSolver& s) { s.ensure_collider_buffers(true, false); },
       [](const FlipSolver& s) { return std::vector<float*>{s.d_u_weight, s.d_v_weight, s.d_w_weight}; }},
      {"collider grids", [](FlipSolver& s) { s.ensure_collider_buffers(false, true); },
       [](const FlipSolver& s) {
         return std::vector<float*>{s.d_collider_sdf, s.d_collider_vel_x, s.d_collider_vel_y, s.d_collider_vel_z};
       }},
      {"emitter grids", [](FlipSolver& s) { s.ensure_emitter_buffers(); },
       [](const FlipSolver& s) {
         return std::vector<float*>{s.d_emitter_sdf, s.d_emitter_vel_x, s.d_emitter_vel_y, s.d_emitter_vel_z};
       }},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    FlipSolver s;
    s.init(empty_config(8));
    const size_t size = g.arrays(s).size();
    for (long long refused = 0; refused < (long long)size; ++refused) {
      SCOPED_TRACE(refused);
      t::fail_allocation_after(refused);
      try {
        g.grow(s);
        ADD_FAILURE() << "no exception";
      } catch (const OndrixCudaError& e) {
        EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
      }
      t::fail_allocation_after(-1);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      for (float* a : g.arrays(s)) EXPECT_EQ(a, nullptr);
      EXPECT_EQ(s.mg_has_collider, 0);
    }
    g.grow(s);
    for (float* a : g.arrays(s)) EXPECT_NE(a, nullptr);
    if (std::string(g.name) == "face weights") {
      EXPECT_EQ(s.mg_has_collider, 1);
      const std::vector<float> w = read(s, s.d_w_weight, (size_t)s.num_w_faces);
      EXPECT_EQ(std::count(w.begin(), w.end(), 1.0f), (long)w.size());
    }
  }
}
#endif

#if defined(ONDRIX_BACKEND_HOST)
// A refused allocation at any point of an initialisation leaves the solver empty, as destroy
// leaves it (not initialised, no array, no workspace size over a missing workspace, no stream
// or pressure solver), and the next initialisation builds it.
TEST(FlipSolverState, AFailedInitLeavesTheSolverEmpty) {
  namespace t = cuda_host::testing;
  struct ClearInjection {
    ~ClearInjection() { t::fail_allocation_after(-1); }
  } clear;
  SimConfig c = empty_config(8, 0.1f);
  c.track_particle_ids = 1;
  c.collider = default_moving_collider();
  c.collider.enabled = 1;
  const float box[6] = {0.0f, 0.8f, 0.0f, 0.3f, 0.0f, 0.8f};
  std::copy(box, box + 6, c.fill_box);
  FlipSolver s;
  const long long before = t::allocation_requests();
  s.init(c);
  const long long requests = t::allocation_requests() - before;
  ASSERT_GT(requests, 20);
  for (long long refused = 0; refused < requests; ++refused) {
    SCOPED_TRACE(refused);
    t::fail_allocation_after(refused);
    try {
      s.init(c);
      ADD_FAILURE() << "no exception";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    }
    t::fail_allocation_after(-1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_FALSE(s.initialized());
    for (const void* p : {(const void*)s.d_pos_x, (const void*)s.d_vel_z, (const void*)s.d_id_lo, (const void*)s.d_u,
                          (const void*)s.d_u_weight, (const void*)s.d_phi, (const void*)s.d_pressure,
                          (const void*)s.d_workspace, (const void*)s.d_poses, (const void*)s.h_poses,
                          (const void*)s.h_readback, (const void*)s.d_brick_counter, (const void*)s.mg,
                          (const void*)s.stream})
      EXPECT_EQ(p, nullptr);
    EXPECT_EQ(s.workspace_bytes, 0u);
    EXPECT_EQ(s.vram_breakdown().workspace_mib, 0.0);
  }
  s.init(c);
  EXPECT_TRUE(s.initialized());
  EXPECT_GT(s.num_particles, 0);
}
#endif

// Keep bytes written at a workspace offset, removal, survivors in order.
class FlipRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    SimConfig c = empty_config(8, 0.1f);
    c.track_particle_ids = 1;
    s.init(c);
    Particles p;
    for (int i = 0; i < 10; ++i) p.add(0.05f + 0.07f * i, 0.4f, 0.4f, (float)i, 0.0f, 0.0f);
    upload(s, p);
    ASSERT_EQ(s.num_particles, 10);
  }
  void write_keep(uint64_t offset, const std::vector<uint8_t>& keep) {
    ASSERT_EQ(cudaMemcpy(s.d_workspace + offset, keep.data(), keep.size(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<uint32_t> ids() {
    std::vector<uint32_t> lo(s.num_particles);
    if (!lo.empty())
      EXPECT_EQ(cudaMemcpy(lo.data(), s.d_id_lo, lo.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return lo;
  }
  FlipSolver s;
};

TEST_F(FlipRemoval, SurvivorsKeepTheirOrder) {
  write_keep(0, {1, 0, 1, 1, 0, 0, 1, 0, 1, 1});
  EXPECT_EQ(s.remove_particles_by_keep_flags(0), 4);
  ASSERT_EQ(s.num_particles, 6);
  const Particles p = download(s);
  const float expect[6] = {0, 2, 3, 6, 8, 9};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p.vx[i], expect[i]);
    EXPECT_FLOAT_EQ(p.x[i], 0.05f + 0.07f * expect[i]);
  }
  const std::vector<uint32_t> lo = ids();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lo[i], (uint32_t)expect[i] + 1);
}

TEST_F(FlipRemoval, AllOrNothing) {
  write_keep(0, std::vector<uint8_t>(10, 1));
  EXPECT_EQ(s.remove_particles_by_keep_flags(0), 0);
  EXPECT_EQ(s.num_particles, 10);
  write_keep(0, std::vector<uint8_t>(10, 0));
  EXPECT_EQ(s.remove_particles_by_keep_flags(0), 10);
  EXPECT_EQ(s.num_particles, 0);
  EXPECT_EQ(s.remove_particles_by_keep_flags(0), 0);
}

TEST_F(FlipRemoval, BaseOffsetLeavesTheStartOfTheWorkspaceAlone) {
  // Reseeding keeps the density-correction potential (offset 0) and the pressure solver's
  // level-0 diagonal (the first cell array of its part) and puts its keep bytes after them.
  const uint64_t cell_bytes = r256(4ull * (uint64_t)s.num_cells);
  const uint64_t kept = s.mg_workspace_offset + cell_bytes;
  const uint64_t base = s.mg_workspace_offset + 2 * cell_bytes;
  std::vector<uint8_t> before(kept);
  for (size_t i = 0; i < before.size(); ++i) before[i] = (uint8_t)(i * 7 + 3);
  ASSERT_EQ(cudaMemcpy(s.d_workspace, before.data(), kept, cudaMemcpyHostToDevice), cudaSuccess);
  // That layout ends exactly at the particle scratch size, inside the workspace.
  EXPECT_EQ(base + s.removal_layout_bytes(), s.particle_scratch_bytes);
  write_keep(base, {0, 1, 1, 1, 1, 1, 1, 1, 1, 0});
  EXPECT_EQ(s.remove_particles_by_keep_flags(base), 2);
  EXPECT_EQ(s.num_particles, 8);
  EXPECT_EQ(download(s).vx.front(), 1.0f);
  EXPECT_EQ(ids().back(), 9u);
  std::vector<uint8_t> after(kept);
  ASSERT_EQ(cudaMemcpy(after.data(), s.d_workspace, kept, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(after, before);
  // A layout that would run past the workspace is refused.
  EXPECT_THROW(s.remove_particles_by_keep_flags(s.workspace_bytes), std::runtime_error);
}

}  // namespace
