// Whitewater emission on small analytic liquid grids: when nothing is emitted, thinning to
// the free capacity, the emission mask, the first frames next to a collider, the whitewater's
// own collider where the liquid runs through it, the amount per
// simulated second across frame rates and substep counts (impacts included), determinism (same seed: the same
// particles in the same slots whatever order the threads ran in), the particles' values and
// the emission preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/api/ondrix_core_internal.h"
#include "test_support.h"
#include "whitewater/whitewater_solver.cuh"
#include "whitewater_test_support.h"

namespace {

using ww_test::DeviceGrids;
using ww_test::HostGrids;

constexpr int kN = 20;
constexpr float kDx = 0.05f;

// A crest rising along its normal at 4 m/s: surface y = 0.5 + 0.15 exp(-((x - 0.5) / 0.08)^2).
HostGrids rising_crest() {
  auto h = [](float x) { return 0.5f + 0.15f * std::exp(-std::pow((x - 0.5f) / 0.08f, 2.0f)); };
  auto dh = [&](float x) { return (h(x + 1e-3f) - h(x - 1e-3f)) / 2e-3f; };
  return HostGrids(
      kN, kDx, [&](float x, float y, float) { return (y - h(x)) / std::sqrt(1.0f + dh(x) * dh(x)); },
      [&](float x, float, float, float a[3]) {
        const float s = dh(x), l = std::sqrt(1.0f + s * s);
        a[0] = 4.0f * -s / l;
        a[1] = 4.0f / l;
        a[2] = 0.0f;
      });
}

// A flat sheet at y = 0.5 sheared at 40/s below its surface: u = 6 + 40 min(y - 0.5, 0).
HostGrids sheared_sheet() {
  return HostGrids(
      kN, kDx, [](float, float y, float) { return y - 0.5f; },
      [](float, float y, float, float a[3]) {
        a[0] = 6.0f + 40.0f * std::min(y - 0.5f, 0.0f);
        a[1] = 0.0f;
        a[2] = 0.0f;
      });
}

// Liquid below y = 0.6 streaming along x at 3 m/s.
HostGrids streaming_liquid() {
  return HostGrids(
      kN, kDx, [](float, float y, float) { return y - 0.6f; },
      [](float, float, float, float a[3]) {
        a[0] = 3.0f;
        a[1] = 0.0f;
        a[2] = 0.0f;
      });
}

// Distance to the slab 0.45 < x < 0.65 at the cell centres.
std::vector<float> slab_distance(const HostGrids& h) {
  std::vector<float> sdf((size_t)kN * kN * kN);
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const float x = (i + 0.5f) * kDx;
        sdf[h.idx(i, j, k)] = std::max(0.45f - x, x - 0.65f);
      }
  return sdf;
}

// A mesh view holding only the distance grid `sdf` over the whole grid.
MeshColliderView grid_view(const float* sdf) {
  MeshColliderView view = ww_test::no_mesh();
  view.active = 1;
  view.sdf = sdf;
  view.aabb[0] = view.aabb[2] = view.aabb[4] = 0.0f;
  view.aabb[1] = view.aabb[3] = view.aabb[5] = kN * kDx;
  return view;
}

class WhitewaterEmission : public ondrix_test::DeviceLayerTest {
 protected:
  void TearDown() override {
    solver.destroy();
    DeviceLayerTest::TearDown();
  }
  void init(const WhitewaterConfig& c) { solver.init(kN, kN, kN, kDx, -9.81f, 11u, c, nullptr); }
  int emit(const DeviceGrids& g, float dt, int frame, int substep, uint32_t closed = 0,
           const WwMeshColliders& meshes = WwMeshColliders{}) {
    MovingCollider hull{};
    return solver.emit_particles(dt, 0.0f, frame, substep, hull, RigidPose{}, g.view(), closed, meshes,
                                 ww_test::no_mesh(), false);
  }
  std::vector<int32_t> site_cells() const {
    return ww_test::get(solver.d_site_cell, (size_t)std::max(solver.last_emit_sites, 0));
  }
  WhitewaterSolver solver;
};

TEST_F(WhitewaterEmission, NothingToEmitLaunchesNothing) {
  const HostGrids h = rising_crest();
  const DeviceGrids g(h);
  struct Case {
    const char* name;
    float emission, bubbles, foam, spray;
    bool full;
  };
  const Case cases[] = {{"emission_scale 0", 0.0f, 1.0f, 1.0f, 1.0f, false},
                        {"all state scales 0", 1.0f, 0.0f, 0.0f, 0.0f, false},
                        {"full store", 1.0f, 1.0f, 1.0f, 1.0f, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WhitewaterConfig c = ww_test::enabled_config(1024);
    c.emission_scale = k.emission;
    c.bubbles_scale = k.bubbles;
    c.foam_scale = k.foam;
    c.spray_scale = k.spray;
    init(c);
    if (k.full) solver.live_count = solver.capacity;
    const int before = solver.live_count;
    EXPECT_EQ(emit(g, 1.0f / 24.0f, 3, 0), 0);
    EXPECT_EQ(solver.live_count, before);
    EXPECT_EQ(solver.site_capacity, 0);  // no site buffer, so no counting kernel either
    EXPECT_EQ(solver.next_id, kWhitewaterFirstId);
  }
  // The same grids emit with the default scales.
  init(ww_test::enabled_config(1 << 16));
  EXPECT_GT(emit(g, 1.0f / 24.0f, 3, 0), 0);
}

TEST_F(WhitewaterEmission, ThinningProbability) {
  struct Case {
    int pass;
    int64_t free_slots, requested;
    int sites;
    double want;
  };
  const double wide = std::max(0.95, (8000.0 - 2.5 * std::sqrt(0.75 * 2500)) / 8000.0);
  const Case cases[] = {
      {0, 4000, 10000, 2500, 0.4},                 // at most 4096 free: no reserve
      {0, 8000, 20000, 2500, 0.4 * wide},          // more free: the reserve
      {0, 100000, 200000, 100000000, 0.5 * 0.95},  // the reserve is at most 5 %
      {1, 4000, 4400, 2500, 4000.0 / 4400 * 0.92},  // later passes: 8 % more off
      {2, 4000, 4100, 2500, 4000.0 / 4100 * 0.92},
      {0, 3, 1, 1, 1.0},  // p = free when at most one is requested, clamped to 1
  };
  for (const Case& k : cases) EXPECT_NEAR(ww_thinning_probability(k.pass, k.free_slots, k.requested, k.sites), k.want, 1e-12);
}

TEST_F(WhitewaterEmission, ThinningCutsTenThousandToTheFourThousandFree) {
  WhitewaterConfig c = ww_test::enabled_config(1 << 16);
  init(c);
  solver.ensure_emit_site_buffers(4096);
  // 2500 hand-made sites in cell order with counts (1, 1, 2): 10000 requested.
  const int sites = 2500;
  std::vector<int32_t> cells(sites), totals(sites, 4);
  std::vector<ushort4> counts(sites, make_ushort4(1, 1, 2, 0));
  for (int s = 0; s < sites; ++s) cells[s] = 3 * s;
  ww_test::put(solver.d_site_cell, cells);
  ww_test::put(solver.d_site_total, totals);
  ww_test::put(solver.d_site_counts, counts);
  ASSERT_EQ(solver.scan_emit_sites(sites), 10000);
  const int64_t requested = solver.thin_emit_sites(sites, 10000, 4000, 12345u);
  EXPECT_LE(requested, 4000);
  EXPECT_GT(requested, 3300);  // p = 0.4, then 0.92 of the rest: about 3700 to 4000
  const std::vector<ushort4> thinned = ww_test::get(solver.d_site_counts, sites);
  const std::vector<int32_t> new_totals = ww_test::get(solver.d_site_total, sites);
  int64_t sum = 0;
  for (int s = 0; s < sites; ++s) {
    ASSERT_LE(thinned[s].x, 1);
    ASSERT_LE(thinned[s].y, 1);
    ASSERT_LE(thinned[s].z, 2);
    ASSERT_EQ(thinned[s].w, 0);
    ASSERT_EQ(new_totals[s], thinned[s].x + thinned[s].y + thinned[s].z);
    sum += new_totals[s];
  }
  EXPECT_EQ(sum, requested);

  // End to end: a store with 400 free slots takes at most 400 particles from a crest that asks
  // for more, and stays within its capacity.
  const HostGrids h = rising_crest();
  const DeviceGrids g(h);
  init(ww_test::enabled_config(1024));
  solver.live_count = 624;
  const int emitted = emit(g, 1.0f / 24.0f, 5, 0);
  EXPECT_GT(emitted, 300);
  EXPECT_LE(emitted, 400);
  EXPECT_EQ(solver.live_count, 624 + emitted);
}

TEST_F(WhitewaterEmission, MaskPointsOfWeightZeroSilenceTheCellsTheyReach) {
  const HostGrids h = sheared_sheet();
  const DeviceGrids g(h);
  init(ww_test::enabled_config(1 << 16));
  emit(g, 1.0f / 24.0f, 4, 0);
  const std::vector<int32_t> unmasked = site_cells();
  ASSERT_GT(unmasked.size(), 100u);

  // Points of weight 0 along the line x = 0.2, z = 0.2 (world origin at (10, 0, -5)).
  const float origin[3] = {10.0f, 0.0f, -5.0f};
  std::vector<float> pts;
  for (int j = 0; j < kN; ++j) pts.insert(pts.end(), {10.2f, (j + 0.5f) * kDx, -4.8f});
  const std::vector<float> weights(kN, 0.0f);
  solver.set_emit_mask_points(pts.data(), weights.data(), kN, origin);
  ASSERT_NE(solver.emit_mask_grid(), nullptr);
  const std::vector<float> mask = ww_test::get(solver.emit_mask_grid(), (size_t)kN * kN * kN);
  // The points sit on the corner of cells 3 and 4 in x and z; the dilation reaches four more.
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const int di = i < 3 ? 3 - i : (i > 4 ? i - 4 : 0), dk = k < 3 ? 3 - k : (k > 4 ? k - 4 : 0);
        ASSERT_EQ(mask[h.idx(i, j, k)], di + dk <= 4 ? 0.0f : 1.0f) << i << " " << j << " " << k;
      }
  emit(g, 1.0f / 24.0f, 4, 0);
  const std::vector<int32_t> masked = site_cells();
  std::vector<int32_t> expected;
  for (int32_t c : unmasked)
    if (mask[c] > 0.0f) expected.push_back(c);
  EXPECT_EQ(masked, expected);
  EXPECT_LT(masked.size(), unmasked.size());

  // Clearing the mask restores every site.
  solver.set_emit_mask_points(nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(solver.emit_mask_grid(), nullptr);
  emit(g, 1.0f / 24.0f, 4, 0);
  EXPECT_EQ(site_cells(), unmasked);
}

TEST_F(WhitewaterEmission, FirstFramesSkipSubmergedCellsNextToACollider) {
  // The streaming liquid past a static mesh slab.
  const HostGrids h = streaming_liquid();
  const DeviceGrids g(h);
  const std::vector<float> sdf = slab_distance(h);
  const ww_test::DeviceVec<float> dsdf(sdf);
  const MeshColliderView view = grid_view(dsdf.p);
  auto near_submerged = [&](const std::vector<int32_t>& cells) {
    int count = 0;
    for (int32_t c : cells)
      if (h.phi[c] < -0.1f * kDx && sdf[c] < 1.5f * kDx) ++count;
    return count;
  };
  init(ww_test::enabled_config(1 << 16));
  for (int frame : {0, 1}) {
    emit(g, 1.0f / 24.0f, frame, 0, 0, {view, {}});
    EXPECT_GT(solver.last_emit_sites, 0) << frame;
    EXPECT_EQ(near_submerged(site_cells()), 0) << frame;
  }
  emit(g, 1.0f / 24.0f, 2, 0, 0, {view, {}});
  EXPECT_GT(near_submerged(site_cells()), 10);
}

// The whitewater's own collider, a slab the liquid streams through split into two pieces
// (z below 0.5 and above): ww_find_liquid_in_own_collider marks a piece holding a particle
// more than 0.1 cell below the mesh's own surface (padding aside) or a liquid cell more than
// half a cell below it, and only that piece. A piece the liquid has not been found in makes
// contact as the liquid's collider does; a piece it runs through makes none: the cells inside
// the slab aside, the sites are those without a collider.
TEST_F(WhitewaterEmission, OwnColliderPiecesTheLiquidRunsThroughMakeNoContact) {
  const HostGrids h = streaming_liquid();
  const DeviceGrids g(h);
  const float pad = 1.5f * kDx;  // the padded view's offset
  const std::vector<float> sdf = slab_distance(h);
  std::vector<float> padded(sdf.size());
  std::vector<uint32_t> cell_tri(sdf.size());
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        padded[h.idx(i, j, k)] = sdf[h.idx(i, j, k)] - pad;
        cell_tri[h.idx(i, j, k)] = (k + 0.5f) * kDx < 0.5f ? 0u : 1u;
      }
  const ww_test::DeviceVec<float> dsdf(sdf), dpadded(padded);
  const ww_test::DeviceVec<uint32_t> dtri(cell_tri), dpiece(std::vector<uint32_t>{0, 1});
  const ww_test::DeviceVec<uint8_t> dpassed(std::vector<uint8_t>(3, 0));
  MeshColliderView slab = grid_view(dsdf.p);
  slab.box_min_x = slab.box_min_y = slab.box_min_z = 0;
  slab.box_max_x = slab.box_max_y = slab.box_max_z = kN - 1;
  slab.box_dim_x = slab.box_dim_y = slab.box_dim_z = kN;
  slab.cell_tri = dtri.p;
  slab.num_triangles = 2;
  WwOwnCollider own;
  own.view = slab;
  own.piece_of_triangle = dpiece.p;
  own.pieces = 2;
  own.piece_passed = dpassed.p;
  auto passed = [&] { return ww_test::get(dpassed.p, 3); };
  auto clear = [&] { ASSERT_EQ(cudaMemset(dpassed.p, 0, 3), cudaSuccess); };
  auto find = [&](const WwOwnCollider& o, const std::vector<float>& xyz, const std::vector<float>& phi) {
    std::vector<float> px, py, pz;
    for (size_t q = 0; q < xyz.size(); q += 3) px.push_back(xyz[q]), py.push_back(xyz[q + 1]), pz.push_back(xyz[q + 2]);
    const ww_test::DeviceVec<float> dx_(px), dy_(py), dz_(pz), dphi(phi);
    ww_find_liquid_in_own_collider(o, kN, kN, kN, kDx, dx_.p, dy_.p, dz_.p, (int)px.size(),
                                   phi.empty() ? nullptr : dphi.p, dpassed.p, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  };

  // Particles: two cells deep in the first piece; 0.04 cell inside the second; outside.
  find(own, {0.55f, 0.3f, 0.25f, 0.452f, 0.3f, 0.75f, 0.44f, 0.3f, 0.75f}, {});
  EXPECT_EQ(passed(), (std::vector<uint8_t>{1, 0, 0}));
  // Marks stay; a particle 1.3 cells inside the padded surface is still outside the mesh's.
  WwOwnCollider padded_own = own;
  padded_own.view.sdf = dpadded.p;
  padded_own.view.sdf_offset = pad;
  find(padded_own, {0.44f, 0.3f, 0.75f}, {});
  EXPECT_EQ(passed(), (std::vector<uint8_t>{1, 0, 0}));
  // A level set: the liquid below y = 0.6 fills both pieces; liquid only before the slab
  // (x < 0.45) fills none.
  clear();
  find(own, {}, h.phi);
  EXPECT_EQ(passed(), (std::vector<uint8_t>{1, 1, 0}));
  clear();
  std::vector<float> before(h.phi.size());
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) before[h.idx(i, j, k)] = std::max((i + 0.5f) * kDx - 0.45f, h.phi[h.idx(i, j, k)]);
  find(own, {}, before);
  EXPECT_EQ(passed(), (std::vector<uint8_t>{0, 0, 0}));

  // The emission's sites at frame 2.
  init(ww_test::enabled_config(1 << 16));
  auto sites = [&](const WwMeshColliders& meshes) {
    emit(g, 1.0f / 24.0f, 2, 0, 0, meshes);
    std::vector<int32_t> cells = site_cells();
    std::sort(cells.begin(), cells.end());
    return cells;
  };
  const std::vector<int32_t> liquid = sites({slab, {}}), none = sites({});
  ASSERT_NE(liquid, none);
  EXPECT_EQ(sites({MeshColliderView{}, own}), liquid);  // no piece passed
  ASSERT_EQ(cudaMemset(dpassed.p, 1, 3), cudaSuccess);
  std::vector<int32_t> outside;
  for (int32_t c : none)
    if (!(sdf[c] < -0.35f * kDx)) outside.push_back(c);
  EXPECT_EQ(sites({MeshColliderView{}, own}), outside);
}

struct Tally {
  int64_t slots = 0, live = 0;
};

// Particles emitted over one simulated second at `fps` with `substeps` per frame, impacts
// measured against the impact history (`history`) as a liquid solver's substeps are; the
// store is emptied after every substep so that capacity never thins the counts.
Tally emitted_per_second(WhitewaterSolver& solver, const DeviceGrids& g, int fps, int substeps, bool history = true) {
  Tally t;
  const float dt = 1.0f / (float)(fps * substeps);
  MovingCollider hull{};
  for (int f = 0; f < fps; ++f)
    for (int s = 0; s < substeps; ++s) {
      solver.live_count = 0;
      const int n = solver.emit_particles(dt, (f * substeps + s + 1) * dt, f, s, hull, RigidPose{}, g.view(), 0,
                                          WwMeshColliders{}, ww_test::no_mesh(), false, history);
      t.slots += n;
      const std::vector<float> life = ww_test::get(solver.d_life_left, (size_t)n);
      for (float l : life) t.live += l > 0.0f ? 1 : 0;
    }
  return t;
}

TEST_F(WhitewaterEmission, AmountPerSecondDoesNotDependOnFrameRateOrSubsteps) {
  struct Fixture {
    const char* name;
    HostGrids grids;
  };
  const Fixture fixtures[] = {{"rising crest", rising_crest()}, {"sheared sheet", sheared_sheet()}};
  const std::pair<int, int> runs[] = {{24, 2}, {24, 4}, {24, 8}, {30, 1}, {48, 1}};
  for (const Fixture& fx : fixtures) {
    SCOPED_TRACE(fx.name);
    const DeviceGrids g(fx.grids);
    init(ww_test::enabled_config(1 << 17));
    const Tally ref = emitted_per_second(solver, g, 24, 1);
    ASSERT_GT(ref.slots, 5000);
    for (const auto& [fps, substeps] : runs) {
      const Tally t = emitted_per_second(solver, g, fps, substeps);
      // Counts are drawn per cell and substep: within 3 % of each other (the noise of
      // about 1 / sqrt(N) is under 1 % here). The particles that survive their placement
      // tests agree as well.
      EXPECT_NEAR((double)t.slots / ref.slots, 1.0, 0.03) << fps << " fps, " << substeps << " substeps";
      EXPECT_NEAR((double)t.live / ref.live, 1.0, 0.03) << fps << " fps, " << substeps << " substeps";
    }
  }
}

// A pool (surface y = 0.5) whose liquid runs toward x = 1 m at 6 (1 - x) m/s and slows down
// as it goes: an acceleration of up to 36 m/s^2 against the flow. The grids' previous
// velocities differ from the current ones by 0.25 m/s along z everywhere, as the transfer
// noise across a liquid solver's pressure solve does, whatever the substep length.
HostGrids braking_pool() {
  HostGrids g(
      kN, kDx, [](float, float y, float) { return y - 0.5f; },
      [](float x, float, float, float a[3]) {
        a[0] = 6.0f * (1.0f - x);
        a[1] = 0.0f;
        a[2] = 0.0f;
      });
  for (float& w : g.w_old) w -= 0.25f;
  return g;
}

TEST_F(WhitewaterEmission, ImpactsWeighTheSameWhateverTheSubstep) {
  const DeviceGrids g(braking_pool());
  WhitewaterConfig c = ww_test::enabled_config(1 << 17);
  c.spray_enabled = 0;  // foam and bubbles: the impact potential enters both directly
  WhitewaterConfig no_impact = c;
  no_impact.impact_min = no_impact.impact_max = 1e6f;
  init(no_impact);
  const Tally without = emitted_per_second(solver, g, 24, 1);
  init(c);
  emitted_per_second(solver, g, 24, 1);  // the first substep has no history yet
  const Tally ref = emitted_per_second(solver, g, 24, 1);
  // The braking liquid counts as an impact.
  EXPECT_GT(ref.slots, 2 * without.slots + 1000) << without.slots;
  const std::pair<int, int> runs[] = {{48, 1}, {24, 4}, {48, 4}};
  for (const auto& [fps, substeps] : runs) {
    const Tally t = emitted_per_second(solver, g, fps, substeps);
    // The difference from the previous velocities no longer grows as 1 / dt: the same
    // amount per second within the counting noise.
    EXPECT_NEAR((double)t.slots / ref.slots, 1.0, 0.03) << fps << " fps, " << substeps << " substeps";
  }
}

TEST_F(WhitewaterEmission, SameSeedSameParticlesWhateverTheThreadOrder) {
  const HostGrids h = rising_crest();
  const DeviceGrids g(h);
  std::vector<std::vector<int32_t>> counted_order;  // sites in the order the threads counted them
  auto run = [&](uint32_t random_seed, cuda_host::testing::BlockOrder order) {
    cuda_host::testing::ExecutionOrder o;
    o.blocks = order;
    o.seed = 77;
    cuda_host::testing::set_execution_order(o);
    WhitewaterConfig c = ww_test::enabled_config(1 << 16);
    c.random_seed = random_seed;
    init(c);
    solver.next_id += 1000;  // a store that has emitted before
    // Identifiers come from the one block [first, first + n) of the step (frame 7, substep 1),
    // whatever the store handed out at earlier steps.
    const uint64_t first = ww_step_first_id(1 + 64 * 7 + 1);
    const int n = emit(g, 1.0f / 48.0f, 7, 1);
    counted_order.push_back(ww_test::get(solver.d_raw_cell, (size_t)solver.last_emit_sites));
    ww_test::Particles p = ww_test::download(solver);
    for (size_t i = 0; i < p.size(); ++i)
      if (p.life_left[i] > 0.0f) EXPECT_EQ(p.id(i), first + i);
    // The same step run again numbers on past them: no live id repeats.
    const int m = emit(g, 1.0f / 48.0f, 7, 1);
    EXPECT_GT(m, 0);
    const ww_test::Particles again = ww_test::download(solver);
    for (size_t i = (size_t)n; i < again.size(); ++i)
      if (again.life_left[i] > 0.0f) EXPECT_EQ(again.id(i), first + i);
    return p;
  };
  const ww_test::Particles a = run(0, cuda_host::testing::BlockOrder::Index);
  const ww_test::Particles b = run(0, cuda_host::testing::BlockOrder::Shuffle);
  const ww_test::Particles c = run(0, cuda_host::testing::BlockOrder::Reverse);
  cuda_host::testing::set_execution_order(cuda_host::testing::environment_execution_order());
  ASSERT_GT(a.size(), 300u);
  // The threads counted the sites in other orders; the particles still match slot by slot.
  EXPECT_NE(counted_order[0], counted_order[2]);
  for (const ww_test::Particles* q : {&b, &c}) {
    EXPECT_EQ(q->state, a.state);
    EXPECT_EQ(q->px, a.px);
    EXPECT_EQ(q->vy, a.vy);
    EXPECT_EQ(q->life_left, a.life_left);
    EXPECT_EQ(q->pscale, a.pscale);
    EXPECT_EQ(q->seed, a.seed);
    EXPECT_EQ(q->id_lo, a.id_lo);
  }
  // Another user seed gives another set of particles.
  const ww_test::Particles d = run(99, cuda_host::testing::BlockOrder::Index);
  std::set<std::tuple<float, float, float>> pa, pd;
  for (size_t i = 0; i < a.size(); ++i) pa.insert({a.px[i], a.py[i], a.pz[i]});
  for (size_t i = 0; i < d.size(); ++i) pd.insert({d.px[i], d.py[i], d.pz[i]});
  EXPECT_NE(pa, pd);
  EXPECT_NE(a.seed, d.seed);
}

TEST_F(WhitewaterEmission, EmittedParticlesAreWellFormed) {
  const HostGrids h = rising_crest();
  const DeviceGrids g(h);
  WhitewaterConfig c = ww_test::enabled_config(1 << 16);
  init(c);
  const int n = emit(g, 1.0f / 24.0f, 3, 0);
  ASSERT_GT(n, 1000);
  const ww_test::Particles p = ww_test::download(solver);
  const float r0 = std::min(c.particle_radius, 0.35f * kDx);
  int live = 0, per_state[3] = {0, 0, 0};
  for (size_t i = 0; i < p.size(); ++i) {
    ASSERT_LE(p.state[i], 2);
    if (!(p.life_left[i] > 0.0f)) {
      // A rejected candidate is a dead slot: zeros except its state and the base radius.
      ASSERT_EQ(p.life[i], 0.0f);
      ASSERT_EQ(p.px[i], 0.0f);
      ASSERT_EQ(p.pscale[i], r0);
      ASSERT_EQ(p.id_lo[i] | p.id_hi[i], 0u);
      continue;
    }
    ++live;
    ++per_state[p.state[i]];
    ASSERT_EQ(p.life_left[i], p.life[i]);
    ASSERT_GE(p.pscale[i], r0 * std::exp(0.45f * -2.2f - 0.25f) * 0.999f);
    ASSERT_LE(p.pscale[i], r0 * std::exp(0.45f * 2.4f - 0.25f) * 1.001f);
    for (float x : {p.px[i], p.py[i], p.pz[i], p.vx[i], p.vy[i], p.vz[i]}) ASSERT_TRUE(std::isfinite(x));
    const float lo[3] = {c.bubble_life_min, c.foam_life_min, c.spray_life_short_min};
    const float hi[3] = {c.bubble_life_max, c.foam_life_max, c.spray_life_long_max};
    const float density[3] = {0.3f, 0.5f, 0.15f};
    ASSERT_GE(p.life[i], lo[p.state[i]] - 1e-5f);
    ASSERT_LE(p.life[i], hi[p.state[i]] + 1e-5f);
    ASSERT_EQ(p.density[i], density[p.state[i]]);
  }
  EXPECT_GT(live, n / 4);
  EXPECT_GT(per_state[1], 0);  // foam along the crest
  EXPECT_GT(per_state[2], 0);  // spray off its top
  int spray = 0, foam = 0, bubble = 0;
  solver.count_states(spray, foam, bubble);
  EXPECT_EQ(spray, per_state[2]);
  EXPECT_EQ(foam, per_state[1]);
  EXPECT_EQ(bubble, per_state[0]);
}

TEST_F(WhitewaterEmission, PreviewWeights) {
  const HostGrids h = rising_crest();
  const DeviceGrids g(h);
  WhitewaterConfig c = ww_test::enabled_config();
  c.origin[0] = 1.0f, c.origin[1] = 2.0f, c.origin[2] = 3.0f;
  // Query points (world): the crest's flank, deep liquid, high above, outside the grid, not
  // finite.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> q = {1.375f, 2.525f, 3.5f, 1.5f, 2.1f, 3.5f, 1.5f, 2.95f, 3.5f,
                                -4.0f,  2.6f,   3.5f, nan,  2.6f, 3.5f};
  const int count = 5;
  const ww_test::DeviceVec<float> dq(q);
  const ww_test::DeviceVec<float> out(std::vector<float>(count, -1.0f));
  MovingCollider hull{};
  auto preview = [&](const float* weights, const float* mask) {
    ww_eval_emission_preview_gpu(kN, kN, kN, kDx, 1.0f / 24.0f, 0.0f, -9.81f, 1u, c, hull, RigidPose{},
                                 WwMeshColliders{}, ww_test::no_mesh(), false, g.view(), mask, 0, dq.p, nullptr,
                                 weights, count, out.p, nullptr);
    return ww_test::get(out.p, count);
  };
  const std::vector<float> w = preview(nullptr, nullptr);
  for (float x : w) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }
  EXPECT_GT(w[0], 0.2f);  // the crest's flank
  EXPECT_EQ(w[1], 0.0f);  // deep liquid
  EXPECT_EQ(w[2], 0.0f);  // high above the liquid
  EXPECT_EQ(w[3], 0.0f);  // outside the grid
  EXPECT_EQ(w[4], 0.0f);  // not finite

  // Weight-0 points, or a mask grid of zeros, silence it.
  const ww_test::DeviceVec<float> zero_weights(std::vector<float>(count, 0.0f));
  EXPECT_EQ(preview(zero_weights.p, nullptr)[0], 0.0f);
  const ww_test::DeviceVec<float> zero_mask(std::vector<float>((size_t)kN * kN * kN, 0.0f));
  EXPECT_EQ(preview(nullptr, zero_mask.p)[0], 0.0f);
  const ww_test::DeviceVec<float> half_weights(std::vector<float>(count, 0.5f));
  const float half = preview(half_weights.p, nullptr)[0];
  EXPECT_GT(half, 0.0f);
  EXPECT_LT(half, w[0]);
}

}  // namespace
