// Tests of the initial fill: the default dam-break block on a 0.04 m grid, reproducibility
// from the seed, jitter bounds, the top-face rule of the presets, the narrow-band interior,
// the hull cut and the upload of the fill by init.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"

using namespace flip_test;

namespace {

struct Fill {
  std::vector<float> x, y, z;
  int64_t nominal = 0, lattice = 0;
};

Fill run_fill(const SimConfig& c) {
  FlipSolver s;
  s.config = c;
  Fill f;
  s.generate_initial_particles_host(f.x, f.y, f.z);
  f.nominal = s.nominal_particle_count;
  f.lattice = s.nominal_lattice_count;
  return f;
}

// The default block {0, 0.576, 0, 0.8, 0, 0.96} in a 1.2 m cube of 0.04 m cells.
SimConfig dam_break_config() {
  SimConfig c;
  c.nx = c.ny = c.nz = 30;
  c.voxel_size_dx = 0.04f;
  c.jitter = 0.0f;
  c.surface_density_scale = 1.0f;
  c.surface_oversampling = 1.0f;
  return c;
}

TEST(FlipInitialFill, DefaultBlockOnCoarseGrid) {
  const Fill f = run_fill(dam_break_config());
  ASSERT_EQ(f.x.size(), 55680u);
  EXPECT_EQ(f.nominal, 55680);
  EXPECT_EQ(f.lattice, 55680);
  // Without jitter every particle sits on a sub-cell centre; none beyond the block's x face.
  for (size_t i = 0; i < f.x.size(); ++i) {
    const float sx = f.x[i] / 0.02f - 0.5f, sy = f.y[i] / 0.02f - 0.5f;
    ASSERT_NEAR(sx, std::round(sx), 1e-3f);
    ASSERT_NEAR(sy, std::round(sy), 1e-3f);
    ASSERT_LE(f.x[i], 0.576f);
  }
  EXPECT_FLOAT_EQ(f.x.front(), 0.02f * 0.5f);
}

TEST(FlipInitialFill, SeedReproducesAndJitterStaysInTheBox) {
  SimConfig c = dam_break_config();
  c.jitter = 0.85f;
  c.surface_density_scale = 1.5f;
  const Fill a = run_fill(c), b = run_fill(c);
  ASSERT_GT(a.x.size(), 55680u);  // surface extras
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.z, b.z);
  const float m = 0.002f;
  for (size_t i = 0; i < a.x.size(); ++i) {
    ASSERT_GE(a.x[i], m);
    ASSERT_LE(a.x[i], 0.576f);
    ASSERT_GE(a.y[i], m);
    ASSERT_LE(a.y[i], 0.8f);
    ASSERT_GE(a.z[i], m);
    ASSERT_LE(a.z[i], 0.96f);
  }
  // Every bit of the seed changes the placement, also bits that the generator's constant
  // high word has set (seeds 0 and 1 included).
  for (uint32_t bit : {0u, 1u, 2u, 31u}) {
    SimConfig other = c;
    other.seed = c.seed ^ (1u << bit);
    EXPECT_NE(run_fill(other).x, a.x) << "seed bit " << bit;
  }
}

TEST(FlipInitialFill, TopFaceRuleOfThePresets) {
  SimConfig c = dam_break_config();
  c.fill_box[3] = 0.78f;  // the top sub-cells (centre 0.79) lie above the box
  const Fill dam = run_fill(c);
  EXPECT_EQ(dam.x.size(), 55680u);  // folded back under the surface
  EXPECT_LE(*std::max_element(dam.y.begin(), dam.y.end()), 0.78f);
  c.init_preset = "ondrix_tank";
  const Fill tank = run_fill(c);
  // No x rule; the 15 x 24 cells of the top layer lose their four upper sub-cells.
  EXPECT_EQ(tank.x.size(), 57600u - 1440u);
  EXPECT_LE(*std::max_element(tank.y.begin(), tank.y.end()), 0.78f);
}

TEST(FlipInitialFill, EmptyBoxGivesNothing) {
  SimConfig c = dam_break_config();
  c.fill_box[2] = c.fill_box[3] = 0.3f;
  const Fill f = run_fill(c);
  EXPECT_TRUE(f.x.empty());
  EXPECT_EQ(f.nominal, 0);
  EXPECT_EQ(f.lattice, 0);
}

TEST(FlipInitialFill, NarrowBandSkipsTheDeepInterior) {
  SimConfig c;
  c.nx = c.ny = c.nz = 16;
  c.voxel_size_dx = 0.1f;
  c.narrow_band = 1;
  c.jitter = 0.0f;
  c.surface_density_scale = 1.0f;
  const float box[6] = {0.0f, 1.6f, 0.0f, 1.0f, 0.0f, 1.6f};  // only the top face is open
  std::copy(box, box + 6, c.fill_box);
  const Fill f = run_fill(c);
  // Rows j = 6..9 lie within 4.02 cells of the top face; rows 0..5 are virtual.
  EXPECT_EQ(f.x.size(), 4u * 256u * 8u);
  EXPECT_EQ(f.nominal, 10 * 256 * 8);
  EXPECT_EQ(f.lattice, 10 * 256 * 8);
  EXPECT_GE(*std::min_element(f.y.begin(), f.y.end()), 0.6f);
}

TEST(FlipInitialFill, HullCutsItsVolumeOut) {
  SimConfig c = dam_break_config();
  c.collider = default_moving_collider();
  c.collider.enabled = 1;
  c.collider.length = 0.5f;
  c.collider.beam = 0.15f;
  c.collider.draft = 0.2f;
  c.collider.start_position[0] = 0.3f;
  c.collider.start_position[1] = 0.5f;
  c.collider.start_position[2] = 0.5f;
  const Fill f = run_fill(c);
  ASSERT_LT(f.x.size(), 55680u);
  const RigidPose pose = c.collider.eval_pose(0.0f);
  for (size_t i = 0; i < f.x.size(); ++i)
    ASSERT_GE(c.collider.sdf_world_pose(f.x[i], f.y[i], f.z[i], pose), 0.08f * 0.04f);
}

TEST(FlipInitialFill, InitUploadsTheFillAtRestWithIds) {
  SimConfig c = dam_break_config();
  c.track_particle_ids = 1;
  FlipSolver s;
  s.init(c);
  ASSERT_EQ(s.num_particles, 55680);
  EXPECT_EQ(s.reference_particle_count, 55680);
  EXPECT_GE(s.capacity, 55680 + 65536);
  const Particles p = download(s);
  const Fill f = run_fill(c);
  EXPECT_EQ(p.x, f.x);
  EXPECT_EQ(p.z, f.z);
  for (float v : p.vy) ASSERT_EQ(v, 0.0f);
  std::vector<uint32_t> lo(s.num_particles), hi(s.num_particles);
  ASSERT_EQ(cudaMemcpy(lo.data(), s.d_id_lo, lo.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(hi.data(), s.d_id_hi, hi.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(lo.front(), 1u);
  EXPECT_EQ(lo.back(), 55680u);
  EXPECT_EQ(hi.back(), 0u);
  uint64_t next = 0;
  ASSERT_EQ(cudaMemcpy(&next, s.d_next_id, 8, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(next, 55681u);
  // Cells whose centre lies inside the block are liquid: 14 x 20 x 24 (the last x layer's
  // centre, 0.58, is outside).
  EXPECT_EQ(s.reference_liquid_cells, 14 * 20 * 24);
  EXPECT_EQ(s.liquid_cells, s.reference_liquid_cells);
}

}  // namespace
