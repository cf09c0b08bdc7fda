// Whole-substep behaviour of the FLIP phases on small grids: a reduced dam break stays finite,
// bounded and converged; a resting pool stays at rest; a free-falling block follows g t; the
// projection leaves interior liquid cells divergence free; open faces and sinks remove
// liquid (with the exact boundary cases); a moving hull keeps the liquid out of itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "flip/flip_solver.cuh"
#include "flip_test_support.h"
#include "pressure/mg_pcg.cuh"

namespace {

using namespace flip_test;

// Steps `frames` frames and checks after each: particles finite and inside, residual within
// tolerance on every substep unless the iteration cap was hit or the solve stopped at float's
// floor (then within a hundred times the tolerance). Returns the cap hits.
int64_t run_checked(FlipSolver& s, int frames, float dt_frame, std::vector<StepStats>* out = nullptr) {
  const int64_t cap0 = s.pcg_cap_hits;
  for (int f = 1; f <= frames; ++f) {
    const int64_t before = s.pcg_cap_hits, floors = s.pcg_floor_stops;
    StepStats st{};
    s.step_frame(dt_frame, f, st);
    int bad = -1;
    EXPECT_TRUE(s.verify_finite_and_bounds(bad)) << "frame " << f;
    EXPECT_EQ(bad, 0) << "frame " << f;
    const float tol = s.config.pressure_tolerance;
    if (s.pcg_cap_hits == before) EXPECT_LE(st.pcg_residual_max, s.pcg_floor_stops == floors ? tol : 100.0f * tol) << "frame " << f;
    if (out != nullptr) out->push_back(st);
  }
  return s.pcg_cap_hits - cap0;
}

TEST(FlipPhases, ReducedDamBreakStaysFiniteBoundedAndConverged) {
  SimConfig c;  // the default dam break on a coarse grid of about the same domain
  c.nx = 32;
  c.ny = 22;
  c.nz = 16;
  c.voxel_size_dx = 0.06f;
  c.reseed = 0;  // the particle count stays constant only without reseeding
  FlipSolver s;
  s.init(c);
  const int n0 = s.num_particles;
  ASSERT_GT(n0, 5000);
  std::vector<StepStats> st;
  const int64_t caps = run_checked(s, 12, 1.0f / 24.0f, &st);
  for (const StepStats& f : st) EXPECT_EQ(f.particle_count, n0);
  int substeps = 0;
  for (const StepStats& f : st) substeps += f.substeps;
  EXPECT_LE(caps, substeps / 10);
  // The column has collapsed: the liquid spread along the floor towards +X.
  const Particles p = download(s);
  EXPECT_GT(*std::max_element(p.x.begin(), p.x.end()), 0.6f * c.nx * c.voxel_size_dx);
}

TEST(FlipPhases, HydrostaticPoolStaysAtRest) {
  // The transfer and projection alone keep a resting pool at rest from the start. With the
  // density correction on, its push first evens out the density of the initial fill, which
  // stirs the pool slightly; it is at rest again after two seconds.
  struct Case {
    bool density_correction;
    int frames;
  };
  for (const Case& k : {Case{false, 24}, Case{true, 48}}) {
    SCOPED_TRACE(k.density_correction ? "density correction on" : "density correction off");
    SimConfig c = empty_config(16, 0.05f);
    const float box[6] = {0.0f, 0.8f, 0.0f, 0.4f, 0.0f, 0.8f};
    std::copy(box, box + 6, c.fill_box);
    c.density_correction = k.density_correction ? 1 : 0;
    FlipSolver s;
    s.init(c);
    const float top0 = [&] {
      const Particles p = download(s);
      return *std::max_element(p.y.begin(), p.y.end());
    }();
    std::vector<StepStats> st;
    run_checked(s, k.frames, 1.0f / 24.0f, &st);
    EXPECT_LT(st.back().max_speed, 0.05f);
    const Particles p = download(s);
    const float top = *std::max_element(p.y.begin(), p.y.end());
    EXPECT_NEAR(top, top0, c.voxel_size_dx);
    EXPECT_NEAR((float)st.back().liquid_cells / (16.0f * 16.0f), 8.0f, 1.0f);
  }
}

TEST(FlipPhases, FreeFallFollowsGravity) {
  SimConfig c = empty_config(24, 0.05f);
  const float box[6] = {0.4f, 0.8f, 0.7f, 1.1f, 0.4f, 0.8f};
  std::copy(box, box + 6, c.fill_box);
  FlipSolver s;
  s.init(c);
  const int frames = 4;
  const float dt_frame = 1.0f / 24.0f;
  run_checked(s, frames, dt_frame);
  const Particles p = download(s);
  double mean = 0.0;
  for (float v : p.vy) mean += v;
  mean /= (double)p.size();
  const double expect = (double)c.gravity_y * frames * dt_frame;
  EXPECT_NEAR(mean, expect, 1e-3 * std::fabs(expect));
}

// Divergence of the interior liquid cells (all six neighbours liquid) of one face set.
double interior_divergence_norm(const FlipSolver& s, const float* du, const float* dv, const float* dw) {
  const int nx = s.config.nx, ny = s.config.ny, nz = s.config.nz;
  std::vector<float> u(s.num_u_faces), v(s.num_v_faces), w(s.num_w_faces), phi(s.num_cells);
  EXPECT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  cudaMemcpy(u.data(), du, u.size() * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(v.data(), dv, v.size() * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(w.data(), dw, w.size() * 4, cudaMemcpyDeviceToHost);
  cudaMemcpy(phi.data(), s.d_phi, phi.size() * 4, cudaMemcpyDeviceToHost);
  auto liquid = [&](int i, int j, int k) {
    return i >= 0 && j >= 0 && k >= 0 && i < nx && j < ny && k < nz && phi[(k * ny + j) * nx + i] < 0.0f;
  };
  double sum = 0.0;
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        if (!liquid(i, j, k) || !liquid(i - 1, j, k) || !liquid(i + 1, j, k) || !liquid(i, j - 1, k) ||
            !liquid(i, j + 1, k) || !liquid(i, j, k - 1) || !liquid(i, j, k + 1))
          continue;
        const double d = u[(k * ny + j) * (nx + 1) + i + 1] - u[(k * ny + j) * (nx + 1) + i] +
                         v[(k * (ny + 1) + j + 1) * nx + i] - v[(k * (ny + 1) + j) * nx + i] +
                         w[((k + 1) * ny + j) * nx + i] - w[(k * ny + j) * nx + i];
        sum += d * d;
      }
  return std::sqrt(sum);
}

TEST(FlipPhases, ProjectionLeavesInteriorCellsDivergenceFree) {
  SimConfig c = empty_config(20, 0.05f);
  const float box[6] = {0.0f, 0.5f, 0.0f, 0.8f, 0.0f, 1.0f};
  std::copy(box, box + 6, c.fill_box);
  FlipSolver s;
  s.init(c);
  StepStats st{};
  for (int f = 1; f <= 6; ++f) s.step_frame(1.0f / 24.0f, f, st);  // a moving, splashing column
  int iters, em, sr, br, sp, rr, we, wr;
  float res;
  double wall, gpu;
  s.step_substep(0.25f, 0.01f, 1.0f / 24.0f, 7, 1, false, false, 0.0f, 0.5f, iters, res, em, sr, br, sp, rr, we, wr,
                 wall, gpu);
  ASSERT_GT(iters, 0);
  EXPECT_LE(res, c.pressure_tolerance);
  const double before = interior_divergence_norm(s, s.d_u_old, s.d_v_old, s.d_w_old);
  const double after = interior_divergence_norm(s, s.d_u, s.d_v, s.d_w);
  ASSERT_GT(before, 1e-3);
  EXPECT_LE(after, 10.0 * c.pressure_tolerance * before + 1e-6);
}

// Steps until the solver is empty or `frames` have passed; the count never rises and every
// loss is reported as a boundary removal. Returns the particles left.
int drain(FlipSolver& s, int frames) {
  int prev = s.num_particles;
  for (int f = 1; f <= frames && s.num_particles > 0; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 24.0f, f, st);
    EXPECT_LE(s.num_particles, prev);
    EXPECT_EQ(prev - s.num_particles, st.boundary_removed);
    EXPECT_EQ(st.sink_removed, 0);
    prev = s.num_particles;
  }
  return s.num_particles;
}

TEST(FlipPhases, OpenFaceDrainsTankMonotonically) {
  SimConfig c = empty_config(16, 0.05f);
  c.closed_boundaries_mask = 63u & ~1u;  // -X open
  const float box[6] = {0.0f, 0.4f, 0.0f, 0.5f, 0.0f, 0.8f};
  std::copy(box, box + 6, c.fill_box);
  {
    // Under gravity the tank empties through the open face. A film thinner than a cell keeps
    // spreading along the frictionless floor and leaves over tens of seconds; after ten
    // seconds under 2 % is left, all of it lying on the floor.
    FlipSolver s;
    s.init(c);
    const int n0 = s.num_particles;
    ASSERT_GT(n0, 0);
    EXPECT_LT(drain(s, 240), n0 / 50);
    const Particles p = download(s);
    for (size_t i = 0; i < p.size(); ++i) ASSERT_LT(p.y[i], 0.5f * c.voxel_size_dx) << i;
  }
  {
    // Without gravity a tank streaming towards the open face leaves it completely.
    c.gravity_y = 0.0f;
    FlipSolver s;
    s.init(c);
    Particles q = download(s);
    for (float& v : q.vx) v = -1.0f;
    s.upload_extra_particles(q.x.data(), q.y.data(), q.z.data(), q.vx.data(), q.vy.data(), q.vz.data(), nullptr,
                             nullptr, (int32_t)q.size(), true);
    EXPECT_EQ(drain(s, 24), 0);
  }
}

TEST(FlipPhases, BoxSinkRemovesTheLiquidInsideIt) {
  SimConfig c = empty_config(16, 0.05f);
  const float box[6] = {0.0f, 0.8f, 0.0f, 0.4f, 0.0f, 0.8f};
  std::copy(box, box + 6, c.fill_box);
  c.sinks.count = 1;
  SinkShape& k = c.sinks.items[0];
  k.shape = kShapeBox;
  k.center[0] = 0.6f;
  k.center[1] = 0.2f;
  k.center[2] = 0.4f;
  k.half_extents[0] = k.half_extents[1] = k.half_extents[2] = 0.1f;
  k.start_frame = 1;
  k.end_frame = -1;
  FlipSolver s;
  s.init(c);
  const int n0 = s.num_particles;
  StepStats st{};
  s.step_frame(1.0f / 24.0f, 1, st);
  EXPECT_GT(st.sink_removed, 0);
  EXPECT_EQ(st.boundary_removed, 0);
  EXPECT_EQ(s.num_particles, n0 - st.sink_removed);
  const Particles p = download(s);
  for (size_t i = 0; i < p.size(); ++i) {
    const bool inside = std::fabs(p.x[i] - 0.6f) <= 0.1f && std::fabs(p.y[i] - 0.2f) <= 0.1f &&
                        std::fabs(p.z[i] - 0.4f) <= 0.1f;
    ASSERT_FALSE(inside) << i;
  }
}

TEST(FlipPhases, OpenBoundaryEdgeCases) {
  struct Case {
    unsigned mask;
    float x;
    int removed;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {{62u, -1e-6f, 1}, {62u, 0.0f, 0}, {63u, -1e-6f, 0}, {63u, 0.0f, 0}, {62u, nan, 1}};
  for (const Case& k : cases) {
    SimConfig c = empty_config(8, 0.1f);
    c.closed_boundaries_mask = k.mask;
    FlipSolver s;
    s.init(c);
    Particles p;
    p.add(k.x, 0.4f, 0.4f);
    p.add(0.4f, 0.4f, 0.4f);
    upload(s, p);  // the upload clamps into the domain: place the first particle exactly
    ASSERT_EQ(cudaMemcpy(s.d_pos_x, &k.x, 4, cudaMemcpyHostToDevice), cudaSuccess);
    int sink = -1, boundary = -1;
    s.apply_sinks_and_open_boundaries(1, sink, boundary);
    EXPECT_EQ(sink, 0);
    EXPECT_EQ(boundary, k.removed) << "mask " << k.mask << " x " << k.x;
    EXPECT_EQ(s.num_particles, 2 - k.removed);
    EXPECT_EQ(download(s).x.back(), 0.4f);
  }
}

TEST(FlipPhases, MovingHullKeepsLiquidOut) {
  SimConfig c = hull_pool_config();
  FlipSolver s;
  s.init(c);
  std::vector<StepStats> st;
  run_checked(s, 10, 1.0f / 24.0f, &st);
  const RigidPose end = c.collider.eval_pose(10.0f / 24.0f);
  EXPECT_GT(end.position[0], 0.75f);  // the hull ploughed through a good part of the pool
  for (const StepStats& f : st) EXPECT_LE(f.particles_inside_hull, f.particle_count / 1000 + 5);
}

}  // namespace

namespace {

using namespace flip_test;

std::vector<float> read(const FlipSolver& s, const float* d, int n) {
  std::vector<float> v((size_t)n);
  EXPECT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(v.data(), d, v.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

TEST(FlipTransfer, EmptyAndSingleParticleGrids) {
  SimConfig c = empty_config(12, 0.1f);
  FlipSolver s;
  s.init(c);
  SubstepContext ctx = s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f);
  s.build_brick_index_and_maybe_sort(true, 0);
  EXPECT_EQ(s.count_active_bricks(), 0);
  s.transfer_particles_to_grid(ctx);
  s.normalize_transferred_velocities(ctx);
  for (float v : read(s, s.d_u, s.num_u_faces)) ASSERT_EQ(v, 0.0f);
  for (float v : read(s, s.d_phi, s.num_cells)) ASSERT_FLOAT_EQ(v, 0.3f);

  // One particle at a cell centre with velocity (1, 2, 3): the faces around it carry its
  // velocity after normalisation; the distance is -r at its cell, dx - r next door and 3 dx
  // beyond the neighbouring cells.
  Particles p;
  p.add(0.55f, 0.55f, 0.55f, 1.0f, 2.0f, 3.0f);
  upload(s, p);
  s.build_brick_index_and_maybe_sort(false, 0);
  EXPECT_EQ(s.count_active_bricks(), 1);
  s.transfer_particles_to_grid(ctx);
  s.normalize_transferred_velocities(ctx);
  const std::vector<float> u = read(s, s.d_u, s.num_u_faces), v = read(s, s.d_v, s.num_v_faces);
  const std::vector<float> phi = read(s, s.d_phi, s.num_cells);
  EXPECT_FLOAT_EQ(u[(5 * 12 + 5) * 13 + 5], 1.0f);
  EXPECT_FLOAT_EQ(u[(5 * 12 + 5) * 13 + 6], 1.0f);
  EXPECT_FLOAT_EQ(v[(5 * 13 + 5) * 12 + 5], 2.0f);
  const float r = c.particle_diameter_dx * 0.1f;
  EXPECT_NEAR(phi[(5 * 12 + 5) * 12 + 5], -r, 1e-6f);
  EXPECT_NEAR(phi[(5 * 12 + 5) * 12 + 6], 0.1f - r, 1e-6f);
  EXPECT_FLOAT_EQ(phi[(5 * 12 + 5) * 12 + 8], 0.3f);
}

TEST(FlipTransfer, StashZeroesClosedWallsAndKeepsTheirTransferredValue) {
  SimConfig c = empty_config(8, 0.1f);
  FlipSolver s;
  s.init(c);
  Particles p;
  p.add(0.02f, 0.45f, 0.45f, -1.0f, 0.0f, 0.0f);
  upload(s, p);
  SubstepContext ctx = s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f);
  s.build_brick_index_and_maybe_sort(false, 0);
  s.transfer_particles_to_grid(ctx);
  s.normalize_transferred_velocities(ctx);
  s.stash_and_enforce_walls(ctx);
  const int f = (4 * 8 + 4) * 9 + 0;  // the -X wall face beside the particle
  EXPECT_EQ(read(s, s.d_u, s.num_u_faces)[f], 0.0f);
  EXPECT_FLOAT_EQ(read(s, s.d_u_old, s.num_u_faces)[f], -1.0f);
  std::vector<uint8_t> flags(s.num_u_faces);
  ASSERT_EQ(cudaMemcpy(flags.data(), s.d_u_valid, flags.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(flags[f], 3);
}

}  // namespace

namespace {

using namespace flip_test;

// Grid-to-particle transfer next to a closed wall: a particle 0.3 dx from -X never moves
// towards the wall faster than the grid does. Pure FLIP (blend 0); v and w faces unknown, so
// those components stay as they were.
TEST(FlipGridToParticle, WallClampNextToClosedWall) {
  struct Case {
    float pic, old, expect;
  };
  const Case cases[] = {{-0.5f, 1.0f, -0.5f}, {0.5f, 3.0f, 0.0f}, {0.5f, -1.0f, 1.0f}};
  for (const Case& k : cases) {
    SimConfig c = empty_config(8, 0.1f);
    c.flip_pic_blend = 0.0f;
    FlipSolver s;
    s.init(c);
    Particles p;
    p.add(0.03f, 0.45f, 0.45f, -0.5f, 0.25f, 0.0f);
    upload(s, p);
    s.fill_float(s.num_u_faces, s.d_u, k.pic);
    s.fill_float(s.num_u_faces, s.d_u_old, k.old);
    ASSERT_EQ(cudaMemsetAsync(s.d_u_valid, 3, s.num_u_faces, s.stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(s.d_v_valid, 0, s.num_v_faces, s.stream), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(s.d_w_valid, 0, s.num_w_faces, s.stream), cudaSuccess);
    s.transfer_grid_to_particles(s.make_substep_context(0.0f, 0.01f, 0.04f, 1, 0, false, true, 0.0f, 1.0f));
    const Particles q = download(s);
    EXPECT_FLOAT_EQ(q.vx[0], k.expect) << "pic " << k.pic << " old " << k.old;
    EXPECT_EQ(q.vy[0], 0.25f);
    EXPECT_EQ(q.vz[0], 0.0f);
  }
}

}  // namespace

namespace {

using namespace flip_test;

// Advection through a solid-body rotation about the vertical line through the grid's centre:
// particles from the slow middle out to the fast rim come back to their radius and advance by
// the same angle, whatever number of sub-steps their own speed asks for; a particle at rest
// on the axis stays. Both integrators.
TEST(FlipAdvection, RotationTurnsEveryParticleByTheSameAngle) {
  const float dx = 0.1f, dt = 0.2f, omega = 4.0f, cx = 0.8f, cz = 0.8f;
  for (const char* scheme : {"grid_rk3", "ballistic_blend"}) {
    SimConfig c = empty_config(16, dx);
    c.advection_scheme = scheme;
    FlipSolver s;
    s.init(c);
    std::vector<float> u((size_t)s.num_u_faces), w((size_t)s.num_w_faces);
    for (int k = 0; k < 16; ++k)
      for (int j = 0; j < 16; ++j)
        for (int i = 0; i <= 16; ++i) u[((size_t)k * 16 + j) * 17 + i] = -omega * ((k + 0.5f) * dx - cz);
    for (int k = 0; k <= 16; ++k)
      for (int j = 0; j < 16; ++j)
        for (int i = 0; i < 16; ++i) w[((size_t)k * 16 + j) * 16 + i] = omega * ((i + 0.5f) * dx - cx);
    write(s, s.d_u, u);
    write(s, s.d_v, std::vector<float>((size_t)s.num_v_faces, 0.0f));
    write(s, s.d_w, w);
    write(s, s.d_u_valid, std::vector<uint8_t>((size_t)s.num_u_faces, 3));
    write(s, s.d_v_valid, std::vector<uint8_t>((size_t)s.num_v_faces, 3));
    write(s, s.d_w_valid, std::vector<uint8_t>((size_t)s.num_w_faces, 3));
    write(s, s.d_phi, std::vector<float>((size_t)s.num_cells, -1.0f));  // deep liquid: ballistic follows the grid
    Particles p;
    const float radii[] = {0.0f, 0.05f, 0.15f, 0.3f, 0.45f, 0.6f};
    for (const float r : radii) p.add(cx + r, 0.75f, cz, 0.0f, 0.0f, omega * r);
    upload(s, p);
    s.last_max_speed = omega * 0.6f;  // 12 sub-steps for the rim, fewer inside
    s.advect_particles(s.make_substep_context(0.0f, dt, dt, 1, 0, false, true, 0.0f, 1.0f));
    const Particles q = download(s);
    // In x-z the field turns (x, z) about (cx, cz) by +omega t (from +x towards +z).
    const float ang = omega * dt;
    for (size_t n = 0; n < q.size(); ++n) {
      const float r = radii[n];
      // A slow particle takes few long steps, so its turn is less exact than the rim's; still a
      // small fraction of a cell, where a step too many or too few would be off by several.
      const float tol = scheme[0] == 'g' ? 0.01f * dx : 0.05f * dx;  // RK3 / midpoint
      EXPECT_NEAR(q.x[n], cx + r * std::cos(ang), tol) << scheme << " radius " << r;
      EXPECT_NEAR(q.z[n], cz + r * std::sin(ang), tol) << scheme << " radius " << r;
      EXPECT_EQ(q.y[n], 0.75f) << scheme << " radius " << r;
    }
  }
}

}  // namespace
