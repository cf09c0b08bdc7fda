// Narrow-band mode of the FLIP solver: whole runs (a reduced dam break, a resting pool) and
// the narrow-band phases on hand-made fields: the sub-step count and its fast path, grid
// advection through an open side, hole filling, the blend of particle and grid velocities,
// and the level set inside a collider (rebuild, solid extrapolation, depth offset).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip/flip_solver_narrow_band.cuh"
#include "flip_test_support.h"

namespace {

using namespace flip_test;

// Narrow band of width 4 cells (keep 3.5, outer 5.5): the values derived from a band of 4.
void set_band(SimConfig& c) {
  c.narrow_band = 1;
  c.nb_band_width = 4.0f;
  c.nb_keep_width = 3.5f;
  c.nb_outer_width = 5.5f;
}

int cell(const SimConfig& c, int i, int j, int k) { return (k * c.ny + j) * c.nx + i; }

TEST(FlipNarrowBand, ReducedDamBreakStaysFiniteAndInside) {
  SimConfig c;  // the default dam break on a coarse grid of about the same domain
  c.nx = 32;
  c.ny = 22;
  c.nz = 16;
  c.voxel_size_dx = 0.06f;
  set_band(c);
  FlipSolver s;
  s.init(c);
  const int ref = s.reference_liquid_cells;
  const int n0 = s.num_particles;
  ASSERT_GT(ref, 1500);
  ASSERT_GT(n0, 5000);
  std::printf("reference liquid cells %d, particles %d\n", ref, n0);
  int lowest = ref, highest = ref;
  for (int f = 1; f <= 30; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    int bad = -1;
    ASSERT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f << ": " << bad << " bad particles";
    std::printf("frame %2d: liquid cells %d (%+.1f %%), max speed %.2f m/s\n", f, st.liquid_cells,
                100.0 * (st.liquid_cells - ref) / ref, st.max_speed);
    lowest = std::min(lowest, st.liquid_cells);
    highest = std::max(highest, st.liquid_cells);
  }
  // Reseeding refills the band where the surface stretches and the volume correction pulls
  // the count back; on this coarse grid the particle surface starts 8 % above the fill box's
  // and the count stays within 10 % of it (without reseeding it lost 38 % by frame 30).
  EXPECT_GT(lowest, ref * 9 / 10);
  EXPECT_LT(highest, ref * 11 / 10);
  // The column has collapsed: the liquid spread along the floor towards +X.
  const Particles p = download(s);
  EXPECT_GT(*std::max_element(p.x.begin(), p.x.end()), 0.6f * c.nx * c.voxel_size_dx);
}

TEST(FlipNarrowBand, HydrostaticPoolStaysAtRest) {
  SimConfig c = empty_config(16, 0.05f);
  set_band(c);
  const float box[6] = {0.0f, 0.8f, 0.0f, 0.5f, 0.0f, 0.8f};
  std::copy(box, box + 6, c.fill_box);
  FlipSolver s;
  s.init(c);
  const int ref = s.reference_liquid_cells;
  ASSERT_EQ(ref, 16 * 16 * 10);
  for (int f = 1; f <= 24; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    int bad = -1;
    ASSERT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f;
    // The start-up transient of the seeding dies out as in full-volume mode.
    if (f > 20) EXPECT_LT(st.max_speed, 0.05f) << "frame " << f;
    EXPECT_NEAR(st.liquid_cells, ref, 16 * 16 / 2) << "frame " << f;
  }
  // The interior below the band still reads deep liquid and the air above stays air.
  const std::vector<float> phi = read(s, s.d_phi, (size_t)s.num_cells);
  EXPECT_LT(phi[cell(c, 8, 1, 8)], -4.0f * c.voxel_size_dx);
  EXPECT_GT(phi[cell(c, 8, 14, 8)], 2.0f * c.voxel_size_dx);
}

// A hull ploughing through a narrow-band pool, with the level set lowered inside it around
// the pressure phase: particles stay finite, inside the domain and out of the hull, and the
// liquid volume holds.
TEST(FlipNarrowBand, MovingHullInAPool) {
  SimConfig c = hull_pool_config();
  set_band(c);
  c.collider_phi_depth = 1.5f;
  FlipSolver s;
  s.init(c);
  const int ref = s.reference_liquid_cells;
  for (int f = 1; f <= 10; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    int bad = -1;
    ASSERT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f;
    EXPECT_LE(st.particles_inside_hull, st.particle_count / 1000 + 5) << "frame " << f;
    EXPECT_NEAR(st.liquid_cells, ref, ref / 10) << "frame " << f;
  }
  EXPECT_GT(c.collider.eval_pose(10.0f / 24.0f).position[0], 0.75f);
}

TEST(FlipNarrowBand, SubStepCountFastPathAndRedistanceConstants) {
  SimConfig c = empty_config(16, 0.05f);
  set_band(c);
  const RigidPose still{};
  MeshColliderView view;
  reset_mesh_collider_view(&view);
  struct Case {
    float last_speed, dt;
    unsigned mask;
    int count;
    bool fast;
  } cases[] = {
      {0.1f, 0.02f, 63u, 1, true},    // gravity bound 0.41 m/s moves 0.16 cells
      {0.1f, 0.02f, 62u, 1, false},   // an open wall turns the fast path off
      {3.0f, 0.02f, 63u, 2, false},   // 1.2 cells: two sub-steps
      {100.0f, 0.02f, 63u, 16, false} // capped at 16
  };
  for (const Case& k : cases) {
    const flip_nb::AdvectionSteps r =
        flip_nb::advection_steps(c, k.dt, 1.0f / 24.0f, k.last_speed, false, still, false, view, k.mask);
    EXPECT_EQ(r.count, k.count) << k.last_speed;
    EXPECT_EQ(r.fast_path, k.fast) << k.last_speed << " mask " << k.mask;
  }
  // A collider mesh surface faster than the liquid raises the bound.
  view.max_speed = 3.0f;
  EXPECT_EQ(flip_nb::advection_steps(c, 0.02f, 1.0f / 24.0f, 0.1f, false, still, true, view, 63u).count, 2);

  // The band arrays end where the particle binning starts.
  FlipSolver s;
  s.init(c);
  const flip_nb::Workspace ws = flip_nb::workspace(s);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ws.u_adv), s.d_workspace);
  EXPECT_EQ(ws.cell_flags + ((s.num_cells + 255) & ~255), s.d_workspace + s.nb_bin_offset);

  EXPECT_FLOAT_EQ(flip_nb::redistance_width(c), 7.5f);
  EXPECT_EQ(flip_nb::eikonal_steps(7.5f), 12);
  EXPECT_EQ(flip_nb::eikonal_steps(10.0f), 14);
}

// Uniform level set in a resting closed box: far air and deep liquid take the band constants
// on the fast path; with an open wall every cell is traced and keeps its value.
TEST(FlipNarrowBand, AdvectionFastPathSetsBandConstants) {
  for (float value_cells : {2.97f, -7.46f}) {
    for (unsigned mask : {63u, 62u}) {
      SimConfig c = empty_config(8, 0.05f);
      set_band(c);
      c.closed_boundaries_mask = mask;
      FlipSolver s;
      s.init(c);
      const float dx = c.voxel_size_dx;
      write(s, s.d_phi, std::vector<float>((size_t)s.num_cells, value_cells * dx));
      SubstepContext ctx = s.make_substep_context(0.0f, 0.02f, 1.0f / 24.0f, 1, 0, false, true, 0.0f, 1.0f);
      s.nb_advect_level_set_and_faces(ctx);
      const std::vector<float> adv = read(s, flip_nb::workspace(s).phi_adv, (size_t)s.num_cells);
      const float expect = mask == 63u ? (value_cells > 0.0f ? 3.0f * dx : -7.5f * dx) : value_cells * dx;
      for (float v : adv) ASSERT_NEAR(v, expect, 1e-6f) << value_cells << " mask " << mask;
    }
  }
}

// Liquid flowing in through the open -X side at 1 m/s: cells whose departure point lies
// outside become air; interior faces carry the velocity, the open-side face keeps its own
// sample; v gains gravity and an upward push of 2 m/s^2; u is damped within one cell (the
// friction layer of this grid) of the floor.
TEST(FlipNarrowBand, AdvectionThroughAnOpenSide) {
  SimConfig c = empty_config(8, 0.05f);
  set_band(c);
  c.closed_boundaries_mask = 63u & ~1u;
  c.wall_friction = 0.2f;
  c.forces.count = 1;
  c.forces.items[0].kind = kForceWind;
  c.forces.items[0].axis[1] = 0.0f;  // no axis: pushes along +y
  c.forces.items[0].strength = 2.0f;
  FlipSolver s;
  s.init(c);
  const float dx = c.voxel_size_dx;
  write(s, s.d_phi, std::vector<float>((size_t)s.num_cells, -2.0f * dx));
  write(s, s.d_u, std::vector<float>((size_t)s.num_u_faces, 1.0f));
  write(s, s.d_u_valid, std::vector<uint8_t>((size_t)s.num_u_faces, 1));
  write(s, s.d_v_valid, std::vector<uint8_t>((size_t)s.num_v_faces, 1));
  write(s, s.d_w_valid, std::vector<uint8_t>((size_t)s.num_w_faces, 1));
  s.last_max_speed = 1.0f;
  const float dt = 0.04f;  // 0.8 cells: two sub-steps
  SubstepContext ctx = s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f);
  s.nb_advect_level_set_and_faces(ctx);
  const flip_nb::Workspace ws = flip_nb::workspace(s);
  const std::vector<float> adv = read(s, ws.phi_adv, (size_t)s.num_cells);
  const std::vector<float> u = read(s, ws.u_adv, (size_t)s.num_u_faces);
  const std::vector<float> v = read(s, ws.v_adv, (size_t)s.num_v_faces);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j) {
      EXPECT_FLOAT_EQ(adv[cell(c, 0, j, k)], 3.0f * dx);  // x 0.025 - 0.04 < 0
      EXPECT_NEAR(adv[cell(c, 1, j, k)], -2.0f * dx, 1e-6f);
      EXPECT_NEAR(adv[cell(c, 5, j, k)], -2.0f * dx, 1e-6f);
      if (k == 0 || k == 7 || j == 0 || j == 7) continue;  // damped next to the walls
      const int row = (k * 8 + j) * 9;
      EXPECT_FLOAT_EQ(u[row + 0], 1.0f);  // open side: its own sample
      EXPECT_FLOAT_EQ(u[row + 4], 1.0f);
      EXPECT_FLOAT_EQ(u[row + 8], 0.0f);  // closed +X wall
    }
  // Half a cell above the floor: f = 0.5, a = 0.1, one frame long.
  EXPECT_NEAR(u[(4 * 8 + 0) * 9 + 4], 0.9f, 1e-6f);
  EXPECT_NEAR(v[(4 * 9 + 4) * 8 + 4], dt * (c.gravity_y + 2.0f), 1e-6f);
  EXPECT_FLOAT_EQ(v[(4 * 9 + 0) * 8 + 4], 0.0f);  // closed floor
}

// Air cell enclosed by liquid: filled at min(mean, -dx/4) inside and against a closed wall,
// not against an open wall nor when it lies 0.3 cells or more outside.
TEST(FlipNarrowBand, HoleFillingOfEnclosedAirCells) {
  struct Case {
    int i;
    unsigned mask;
    float value_cells;
    bool filled;
  } cases[] = {{4, 63u, 0.2f, true}, {0, 63u, 0.2f, true}, {0, 62u, 0.2f, false}, {4, 63u, 0.35f, false}};
  for (const Case& k : cases) {
    SimConfig c = empty_config(8, 0.1f);
    c.reseed = 0;
    c.closed_boundaries_mask = k.mask;
    FlipSolver s;
    s.init(c);
    const float dx = c.voxel_size_dx;
    std::vector<float> phi((size_t)s.num_cells, -0.5f * dx);
    const int at = cell(c, k.i, 4, 4);
    phi[at] = k.value_cells * dx;
    write(s, s.d_phi, phi);
    SubstepContext ctx = s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f);
    s.update_level_set(ctx);
    const std::vector<float> out = read(s, s.d_phi, (size_t)s.num_cells);
    EXPECT_FLOAT_EQ(out[at], k.filled ? -0.5f * dx : k.value_cells * dx) << "cell " << k.i << " mask " << k.mask;
  }
}

// Blend of the transferred velocity (sum 2 w, weight w) with the advected one (5) at
// several depths of an interior u face.
TEST(FlipNarrowBand, BlendOfParticleAndAdvectedVelocities) {
  struct Case {
    float phi_cells, weight, u;
    uint8_t flag;
  } cases[] = {
      {-1.0f, 1.0f, 2.0f, 1},    // near the surface: the particle velocity
      {-1.0f, 0.0f, 0.0f, 0},    // ... and unknown without particles
      {-2.0f, 1.0f, 2.0f, 1},    // within K - 1 cells: the particle velocity
      {-3.0f, 0.25f, 4.25f, 1},  // half way: alpha = 0.5 * 0.5
      {-4.0f, 1.0f, 5.0f, 1},    // deeper than K: the advected velocity
  };
  for (const Case& k : cases) {
    SimConfig c = empty_config(8, 0.1f);
    set_band(c);
    FlipSolver s;
    s.init(c);
    const float dx = c.voxel_size_dx;
    write(s, s.d_phi, std::vector<float>((size_t)s.num_cells, k.phi_cells * dx));
    write(s, s.d_u, std::vector<float>((size_t)s.num_u_faces, 2.0f * k.weight));
    write(s, s.d_u_old, std::vector<float>((size_t)s.num_u_faces, k.weight));
    write(s, flip_nb::workspace(s).u_adv, std::vector<float>((size_t)s.num_u_faces, 5.0f));
    SubstepContext ctx = s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f);
    s.nb_blend_transferred_velocities(ctx);
    const int f = (4 * 8 + 4) * 9 + 4;
    EXPECT_NEAR(read(s, s.d_u, (size_t)s.num_u_faces)[f], k.u, 1e-5f) << k.phi_cells << " w " << k.weight;
    EXPECT_EQ(read(s, s.d_u_valid, (size_t)s.num_u_faces)[f], k.flag) << k.phi_cells << " w " << k.weight;
  }
}

// A solid block of 3x3x3 cells given to the collider channel as a distance grid.
struct BlockCollider {
  SimConfig c;
  FlipSolver s;
  float* sdf = nullptr;
  int lo = 4, hi = 6;  // cells lo..hi on every axis are inside

  explicit BlockCollider(float depth_cells = 0.0f) {
    c = empty_config(12, 0.1f);
    set_band(c);
    c.collider_phi_depth = depth_cells;
    s.init(c);
    const float dx = c.voxel_size_dx;
    std::vector<float> d((size_t)s.num_cells);
    for (int k = 0; k < 12; ++k)
      for (int j = 0; j < 12; ++j)
        for (int i = 0; i < 12; ++i) {
          const float p[3] = {(i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx};
          float e = -1e9f;
          for (float q : p) e = std::max(e, std::fabs(q - 0.55f) - 0.15f);
          d[(size_t)cell(c, i, j, k)] = e;
        }
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&sdf), d.size() * 4), cudaSuccess);
    write(s, sdf, d);
    reset_mesh_collider_view(&s.collider_view);
    s.collider_view.active = 1;
    s.collider_view.sdf = sdf;
    const float box[6] = {0.2f, 0.9f, 0.2f, 0.9f, 0.2f, 0.9f};
    std::copy(box, box + 6, s.collider_view.aabb);
  }
  ~BlockCollider() { cudaFree(sdf); }
  bool inside(int i, int j, int k) const { return i >= lo && i <= hi && j >= lo && j <= hi && k >= lo && k <= hi; }
  SubstepContext context() {
    SubstepContext ctx = s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f);
    ctx.mesh_collider_active = ctx.collider_present = true;
    std::copy(s.collider_view.aabb, s.collider_view.aabb + 6, ctx.collider_box);
    return ctx;
  }
};

// Inside the collider the rebuilt level set comes from the cells around it, whatever the
// advected and particle values there: the mean of the non-solid neighbours, and for the
// centre cell the mean of its refilled neighbours.
TEST(FlipNarrowBand, CellsInsideAColliderAreRefilledFromTheirNeighbours) {
  BlockCollider b;
  FlipSolver& s = b.s;
  const SimConfig& c = b.c;
  const float dx = c.voxel_size_dx;
  // Liquid below y = 0.6 m (advected and particle fields agree), odd values inside the block.
  std::vector<float> adv((size_t)s.num_cells), part((size_t)s.num_cells);
  for (int k = 0; k < 12; ++k)
    for (int j = 0; j < 12; ++j)
      for (int i = 0; i < 12; ++i) {
        const float d = std::min(std::max((j + 0.5f) * dx - 0.6f, -7.5f * dx), 3.0f * dx);
        adv[(size_t)cell(c, i, j, k)] = b.inside(i, j, k) ? -7.0f : d;
        part[(size_t)cell(c, i, j, k)] = b.inside(i, j, k) ? 5.0f : d;
      }
  write(s, flip_nb::workspace(s).phi_adv, adv);
  write(s, s.d_phi, part);
  SubstepContext ctx = b.context();
  s.nb_build_level_set(ctx);
  const std::vector<float> phi = read(s, s.d_phi, (size_t)s.num_cells);
  const std::vector<uint8_t> flags = read(s, flip_nb::workspace(s).cell_flags, (size_t)s.num_cells);
  auto mean_of = [&](int i, int j, int k, bool solid_neighbours) {
    const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    float sum = 0.0f;
    int n = 0;
    for (const auto& o : d) {
      if (b.inside(i + o[0], j + o[1], k + o[2]) != solid_neighbours) continue;
      sum += phi[(size_t)cell(c, i + o[0], j + o[1], k + o[2])];
      ++n;
    }
    return sum / (float)n;
  };
  for (int k = 0; k < 12; ++k)
    for (int j = 0; j < 12; ++j)
      for (int i = 0; i < 12; ++i) {
        const size_t at = (size_t)cell(c, i, j, k);
        ASSERT_EQ(flags[at] == flip_nb::kCellSolid, b.inside(i, j, k)) << i << " " << j << " " << k;
        if (!b.inside(i, j, k)) continue;
        const bool centre = i == 5 && j == 5 && k == 5;
        EXPECT_NEAR(phi[at], mean_of(i, j, k, centre), 1e-5f) << i << " " << j << " " << k;
      }
  // The liquid below the block is still liquid, the air above still air.
  EXPECT_LT(phi[(size_t)cell(c, 5, 2, 5)], 0.0f);
  EXPECT_GT(phi[(size_t)cell(c, 5, 9, 5)], 0.0f);
}

// A face next to the collider takes the particle velocity whenever particles reach it, even
// deep in the liquid; far from it a deep face keeps the advected velocity.
TEST(FlipNarrowBand, BlendNextToACollider) {
  BlockCollider b;
  FlipSolver& s = b.s;
  const float dx = b.c.voxel_size_dx;
  write(s, s.d_phi, std::vector<float>((size_t)s.num_cells, -5.0f * dx));
  write(s, s.d_u, std::vector<float>((size_t)s.num_u_faces, 0.2f));
  write(s, s.d_u_old, std::vector<float>((size_t)s.num_u_faces, 0.1f));
  write(s, flip_nb::workspace(s).u_adv, std::vector<float>((size_t)s.num_u_faces, 5.0f));
  SubstepContext ctx = b.context();
  s.nb_blend_transferred_velocities(ctx);
  const std::vector<float> u = read(s, s.d_u, (size_t)s.num_u_faces);
  EXPECT_FLOAT_EQ(u[(5 * 12 + 5) * 13 + 3], 2.0f);  // x 0.3: one cell from the block
  EXPECT_FLOAT_EQ(u[(5 * 12 + 5) * 13 + 11], 5.0f);  // x 1.1: outside the collider's box
}

// The depth offset lowers the level set inside the collider by the configured cells and the
// restore raises it back; at depth 0 neither changes anything.
TEST(FlipNarrowBand, ColliderDepthOffsetAndRestore) {
  for (float depth : {0.0f, 1.5f}) {
    BlockCollider b(depth);
    FlipSolver& s = b.s;
    const float dx = b.c.voxel_size_dx;
    std::vector<float> phi((size_t)s.num_cells);
    for (size_t q = 0; q < phi.size(); ++q) phi[q] = 0.01f * (float)(q % 17) - 0.08f;
    write(s, s.d_phi, phi);
    SubstepContext ctx = b.context();
    s.offset_level_set_in_colliders(ctx);
    const std::vector<float> lowered = read(s, s.d_phi, phi.size());
    s.nb_restore_level_set_in_colliders(ctx);
    const std::vector<float> restored = read(s, s.d_phi, phi.size());
    for (int k = 0; k < 12; ++k)
      for (int j = 0; j < 12; ++j)
        for (int i = 0; i < 12; ++i) {
          const size_t at = (size_t)cell(b.c, i, j, k);
          const float drop = b.inside(i, j, k) ? depth * dx : 0.0f;
          ASSERT_NEAR(lowered[at], phi[at] - drop, 1e-6f) << depth;
          ASSERT_NEAR(restored[at], phi[at], 1e-6f) << depth;
        }
  }
}

}  // namespace
