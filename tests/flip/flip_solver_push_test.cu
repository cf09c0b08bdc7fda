// Position push of the density correction, the narrow-band level-set shift by the same
// potential, and the once-per-frame separation of crowded particles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "flip_density_support.h"

namespace {

using namespace flip_test;

// An over-dense cell inside a pool: the push carries particles away from it and leaves every
// velocity as it was.
TEST_F(DensityRig, PushMovesParticlesOutOfAnOverDenseCellAndKeepsVelocities) {
  SimConfig c = config();
  Particles p;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 7; ++j)
      for (int i = 0; i < 8; ++i) fill_cell(p, i, j, k, 8);
  const float cx = 3.5f * kDx, cy = 3.5f * kDx, cz = 3.5f * kDx;
  for (int q = 0; q < 8; ++q)  // eight extra particles a quarter cell off the centre of (3, 3, 3)
    p.add(cx + ((q & 1) ? 0.25f : -0.25f) * kDx, cy + ((q & 2) ? 0.25f : -0.25f) * kDx,
          cz + ((q & 4) ? 0.25f : -0.25f) * kDx);
  for (size_t q = 0; q < p.size(); ++q) {
    p.vx[q] = 0.3f + 0.001f * (float)(q % 7);
    p.vy[q] = -0.2f;
    p.vz[q] = 0.1f;
  }
  start(c, p);
  set_pool(7);
  const SubstepContext x = context();
  ASSERT_TRUE(pressure_phase(x));
  ASSERT_TRUE(s.density_push);
  s.apply_position_push(x);
  const Particles after = download(s);
  ASSERT_EQ(after.size(), p.size());
  float moved = 0.0f;
  for (size_t q = 0; q < p.size(); ++q) {
    ASSERT_EQ(after.vx[q], p.vx[q]);
    ASSERT_EQ(after.vy[q], p.vy[q]);
    ASSERT_EQ(after.vz[q], p.vz[q]);
    const float d[3] = {after.x[q] - p.x[q], after.y[q] - p.y[q], after.z[q] - p.z[q]};
    for (float v : d) ASSERT_LE(std::fabs(v), 0.5f * kDx + 1e-6f);
    moved = std::max(moved, std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]));
    const float r[3] = {p.x[q] - cx, p.y[q] - cy, p.z[q] - cz};
    const float r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    if (r2 > 0.0f && r2 < 2.5f * kDx * kDx)  // the extra particles and the neighbour cells' centres
      EXPECT_GT(d[0] * r[0] + d[1] * r[1] + d[2] * r[2], 0.0f) << "particle " << q;
  }
  EXPECT_GT(moved, 1e-3f * kDx);

  // Without a density solve in the substep nothing moves.
  s.density_push = false;
  s.apply_position_push(x);
  const Particles again = download(s);
  for (size_t q = 0; q < p.size(); ++q) ASSERT_EQ(again.y[q], after.y[q]);
}

// A potential falling by `a` per row moves deep particles up by a (limited to half a cell);
// a particle in the bottom row sees the closed floor's zero on its lower face.
TEST_F(DensityRig, PushFollowsThePotentialDropAcrossFaces) {
  struct Case {
    float a, deep, bottom;
  } cases[] = {{0.125f * kDx, 0.125f * kDx, 0.0625f * kDx}, {0.8f * kDx, 0.5f * kDx, 0.4f * kDx}};
  for (const Case& k : cases) {
    s.destroy();
    Particles p;
    p.add(2.5f * kDx, 2.5f * kDx, 3.5f * kDx, 1.0f, 2.0f, 3.0f);  // deep
    p.add(4.5f * kDx, 0.5f * kDx, 4.5f * kDx);                      // bottom row
    start(config(), p);
    set_pool(7);
    const SubstepContext x = context();
    pressure_phase(x);  // no correction here: the operator diagonal is what the push needs
    std::vector<float> q((size_t)s.num_cells);
    for (int kk = 0; kk < 8; ++kk)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) q[(size_t)cell(i, j, kk)] = -k.a * (float)j;
    set_potential(q);
    s.density_push = true;
    s.apply_position_push(x);
    const Particles after = download(s);
    EXPECT_FLOAT_EQ(after.x[0], p.x[0]);
    EXPECT_FLOAT_EQ(after.y[0], p.y[0] + k.deep);
    EXPECT_FLOAT_EQ(after.z[0], p.z[0]);
    EXPECT_FLOAT_EQ(after.y[1], p.y[1] + k.bottom);
    EXPECT_EQ(after.vy[0], 2.0f);
  }
}

// Collider variant: a particle inside the resting hull leaves it to the skin of 0.08 dx even
// with no potential drop; a particle outside stays where it is.
TEST_F(DensityRig, PushCarriesParticlesOutOfTheHull) {
  SimConfig c = empty_config(16, 0.5f);
  c.reseed = 0;
  c.collider = default_moving_collider();
  c.collider.enabled = 1;
  c.collider.cruise_speed = 0.0f;
  const float origin[3] = {4.0f, 1.5f, 4.0f};
  std::copy(origin, origin + 3, c.collider.start_position);
  Particles p;
  p.add(origin[0], origin[1], origin[2], 0.5f, 0.0f, 0.0f);  // inside
  p.add(1.25f, 1.25f, 1.25f);                                  // far outside
  start(c, p);
  std::vector<float> phi((size_t)s.num_cells, -1.0f);
  set_phi(phi);
  const SubstepContext x = context();
  ASSERT_TRUE(x.hull_enabled);
  s.compute_face_weights(x.middle_pose, false);
  pressure_phase(x);
  set_potential(std::vector<float>((size_t)s.num_cells, 0.0f));
  s.density_push = true;
  ASSERT_LT(c.collider.sdf_world_pose(origin[0], origin[1], origin[2], x.middle_pose), 0.0f);
  s.apply_position_push(x);
  const Particles after = download(s);
  EXPECT_GE(c.collider.sdf_world_pose(after.x[0], after.y[0], after.z[0], x.middle_pose), 0.08f * 0.5f - 1e-3f);
  EXPECT_EQ(after.vx[0], 0.5f);
  EXPECT_EQ(after.x[1], 1.25f);
  EXPECT_EQ(after.y[1], 1.25f);
  EXPECT_EQ(after.z[1], 1.25f);
}

// Narrow band: the level set moves with the face displacement (deep rows of a linear level
// set drop by a), cells inside the collider keep their value.
TEST_F(DensityRig, LevelSetShiftMovesTheSurfaceAndKeepsColliderCells) {
  SimConfig c = config();
  c.narrow_band = 1;
  start(c);
  std::vector<float> phi0((size_t)s.num_cells), q((size_t)s.num_cells, 0.0f);
  const float a = 0.25f * kDx;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        phi0[(size_t)cell(i, j, k)] = (j + 0.5f) * kDx - 5.0f * kDx;  // liquid in rows 0..4
        if (j < 5) q[(size_t)cell(i, j, k)] = -a * (float)j;
      }
  set_phi(phi0);
  SubstepContext x = context();
  s.build_pressure_rhs(x);
  int iters = 0;
  float residual = 0.0f;
  s.solve_pressure(x, false, iters, residual);
  set_potential(q);

  // A mesh collider covering the cells with i <= 1.
  std::vector<float> sdf((size_t)s.num_cells);
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) sdf[(size_t)cell(i, j, k)] = i <= 1 ? -kDx : kDx;
  float* d_sdf = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_sdf), 4 * sdf.size()), cudaSuccess);
  sync();
  ASSERT_EQ(cudaMemcpy(d_sdf, sdf.data(), 4 * sdf.size(), cudaMemcpyHostToDevice), cudaSuccess);
  reset_mesh_collider_view(&s.collider_view);
  s.collider_view.active = 1;
  const float box[6] = {0.0f, 8 * kDx, 0.0f, 8 * kDx, 0.0f, 8 * kDx};
  std::memcpy(s.collider_view.aabb, box, sizeof box);
  s.collider_view.sdf = d_sdf;
  x.mesh_collider_active = true;
  x.collider_present = true;

  s.density_push = true;
  s.nb_shift_level_set(x);
  const std::vector<float> phi1 = phi();
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        const size_t at = (size_t)cell(i, j, k);
        if (i <= 1) EXPECT_EQ(phi1[at], phi0[at]) << i << " " << j << " " << k;
        else if (j >= 1 && j <= 3) EXPECT_NEAR(phi1[at], phi0[at] - a, 1e-6f) << i << " " << j << " " << k;
      }
  // No density solve: no shift.
  s.density_push = false;
  set_phi(phi0);
  s.nb_shift_level_set(x);
  EXPECT_EQ(phi(), phi0);
  reset_mesh_collider_view(&s.collider_view);
  cudaFree(d_sdf);
}

// Separation with one particle per cell as the target (pushed above 5 in a cell): two
// coincident particles separate along the diagonals of their index bits, a cell holding five
// or fewer particles or lying within half a cell of the surface keeps its particles exactly
// where they were (the zero push moves nothing), and the pass runs only on the frame's last
// substep in full volume without the hull, with reseeding off or a mesh collider active.
class Separation : public DensityRig {
 protected:
  void SetUp() override {
    SimConfig c = config();
    c.particles_per_cell = 1;
    Particles p;
    const float h = 0.4f * kDx;
    auto centre = [](int i) { return (i + 0.5f) * kDx; };
    const float C = centre(3);
    const int corner[4][3] = {{-1, -1, -1}, {1, 1, -1}, {1, -1, 1}, {-1, 1, 1}};
    p.add(C + corner[0][0] * h, C + corner[0][1] * h, C + corner[0][2] * h);  // 0
    p.add(C + corner[1][0] * h, C + corner[1][1] * h, C + corner[1][2] * h);  // 1
    p.add(C, C, C);                                                           // 2: index bits 010
    p.add(C + corner[2][0] * h, C + corner[2][1] * h, C + corner[2][2] * h);  // 3
    p.add(C + corner[3][0] * h, C + corner[3][1] * h, C + corner[3][2] * h);  // 4
    p.add(C, C, C);                                                           // 5: index bits 101
    // Five particles in cell (5, 5, 5), two of them within the push radius: not enough.
    for (int q = 0; q < 5; ++q) p.add(centre(5) + 0.02f * kDx * q, centre(5), centre(5));
    // Six in cell (1, 1, 1), one cell under the surface: too shallow.
    for (int q = 0; q < 6; ++q) p.add(centre(1) + 0.02f * kDx * q, centre(1), centre(1));
    start(c, p);
    before = p;
    std::vector<float> phi((size_t)s.num_cells, -2.0f * kDx);
    phi[(size_t)cell(1, 1, 1)] = -0.5f * kDx;
    set_phi(phi);
  }
  // Puts every particle back where SetUp placed it.
  void upload_back() {
    s.upload_extra_particles(before.x.data(), before.y.data(), before.z.data(), before.vx.data(), before.vy.data(),
                             before.vz.data(), nullptr, nullptr, (int32_t)before.size(), true);
    ASSERT_EQ(s.num_particles, (int)before.size());
  }
  // Particles that moved.
  std::vector<int> moved() const {
    const Particles after = download(s);
    std::vector<int> m;
    for (size_t q = 0; q < after.size(); ++q)
      if (after.x[q] != before.x[q] || after.y[q] != before.y[q] || after.z[q] != before.z[q]) m.push_back((int)q);
    return m;
  }
  Particles before;
};

TEST_F(Separation, CoincidentParticlesSplitAlongTheirIndexDiagonalsAndZeroPushesStayPut) {
  s.separate_particles(context());
  EXPECT_EQ(moved(), (std::vector<int>{2, 5}));
  // 0.05 r per axis with r = 0.28 dx, through the 10-bit packing.
  const double push = 0.05 * 0.28 * kDx;
  const double field = std::round((push / (0.25 * kDx) + 1.0) * 511.5);
  const double decoded = 0.25 * kDx * (field / 511.5 - 1.0);
  const Particles after = download(s);
  const float sign2[3] = {-1.0f, 1.0f, -1.0f}, sign5[3] = {1.0f, -1.0f, 1.0f};
  const float* b2[3] = {&before.x[2], &before.y[2], &before.z[2]};
  const float a2[3] = {after.x[2], after.y[2], after.z[2]};
  const float a5[3] = {after.x[5], after.y[5], after.z[5]};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(a2[a] - *b2[a], sign2[a] * decoded, 1e-6);
    EXPECT_NEAR(a5[a] - *b2[a], sign5[a] * decoded, 1e-6);
  }
}

TEST_F(Separation, RunsOnlyUnderItsConditions) {
  struct Case {
    const char* name;
    bool is_last, narrow_band, hull, reseed, mesh;
    bool runs;
  } cases[] = {
      {"last substep", true, false, false, false, false, true},
      {"not the last substep", false, false, false, false, false, false},
      {"narrow band", true, true, false, false, false, false},
      {"hull enabled", true, false, true, false, false, false},
      {"reseeding without a mesh collider", true, false, false, true, false, false},
      {"reseeding with a mesh collider", true, false, false, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    upload_back();
    s.config.narrow_band = k.narrow_band ? 1 : 0;
    s.config.reseed = k.reseed ? 1 : 0;
    SubstepContext x = context(0.01f, k.is_last);
    x.hull_enabled = k.hull;
    reset_mesh_collider_view(&s.collider_view);
    if (k.mesh) {
      s.collider_view.active = 1;  // no distance grid: far from everything
      x.mesh_collider_active = x.collider_present = true;
    }
    s.separate_particles(x);
    EXPECT_EQ(!moved().empty(), k.runs);
  }
  s.config.narrow_band = 0;
  s.config.reseed = 0;
  s.config.density_correction = 0;
  upload_back();
  s.separate_particles(context());
  EXPECT_TRUE(moved().empty());
}

// A crowded neighbourhood: twelve particles in each of 3x3x3 deep cells, so that every one of
// them has far more neighbours than the 64 the walk visits. Which 64 it visits follows the
// order of the cell lists that the atomic scatter built, so the pushes, and which particles
// find a neighbour close enough to move at all, differ between execution orders. What holds
// in every order is checked: only particles of over-full deep cells move, none by more than
// the cap of 0.06 dx (plus half a step of the 10-bit packing per axis), a good share of them
// do, and the cluster spreads out.
TEST_F(DensityRig, CrowdedSeparationStaysWithinItsBoundsInAnyOrder) {
  SimConfig c = config();
  c.particles_per_cell = 1;
  Particles p;
  uint32_t state = 12345u;
  auto jitter = [&state]() {
    state = state * 1664525u + 1013904223u;
    return 0.1f + 0.8f * (float)(state >> 8) / 16777216.0f;
  };
  for (int k = 2; k <= 4; ++k)
    for (int j = 2; j <= 4; ++j)
      for (int i = 2; i <= 4; ++i)
        for (int q = 0; q < 12; ++q) p.add((i + jitter()) * kDx, (j + jitter()) * kDx, (k + jitter()) * kDx);
  const size_t crowded = p.size();
  for (int q = 0; q < 5; ++q) p.add((6.3f + 0.1f * q) * kDx, 6.5f * kDx, 6.5f * kDx);  // not over-full
  start(c, p);
  set_phi(std::vector<float>((size_t)s.num_cells, -2.0f * kDx));
  s.separate_particles(context());
  const Particles after = download(s);
  ASSERT_EQ(after.size(), p.size());
  const double bound = 0.06 * kDx + std::sqrt(3.0) * 0.5 * (0.25 * kDx / 511.5) + 1e-7;
  const double centre = 3.5 * kDx;
  size_t moved = 0;
  double spread_before = 0.0, spread_after = 0.0;
  for (size_t q = 0; q < p.size(); ++q) {
    const double d[3] = {after.x[q] - p.x[q], after.y[q] - p.y[q], after.z[q] - p.z[q]};
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    EXPECT_LE(len, bound) << "particle " << q;
    if (q >= crowded) {
      EXPECT_EQ(len, 0.0) << "particle " << q;
      continue;
    }
    moved += len > 0.0 ? 1 : 0;
    spread_before += std::hypot(p.x[q] - centre, p.y[q] - centre, p.z[q] - centre);
    spread_after += std::hypot(after.x[q] - centre, after.y[q] - centre, after.z[q] - centre);
  }
  EXPECT_GT(moved, crowded / 5);
  EXPECT_GT(spread_after, spread_before);
}

}  // namespace
