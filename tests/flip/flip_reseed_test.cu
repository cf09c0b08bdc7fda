// Tests of particle reseeding on small grids with a level set and face velocities written by
// the test: the closed-box count thresholds of the full-volume path (and the sink rule), the
// narrow-band closed-box hysteresis on reseed_net_added, the thinning probabilities, the
// workspace regions that must survive for the position push, the capacity limit of one
// thread's claim, and where new particles may land (domain margin, sinks, grid velocity).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "flip/flip_solver.cuh"
#include "core/fields/flip_solver_grid.cuh"
#include "flip/flip_solver_sink_shapes.cuh"
#include "flip_test_support.h"
#include "pressure/mg_pcg.cuh"

namespace {

using namespace flip_test;

constexpr float kDt = 1.0f / 48.0f;

// Cells (i, j, k) and how many particles each gets.
struct CellFill {
  int i, j, k, count;
};

// Particles spread over their cells by a fixed generator, each tagged with vx = index + 1
// (reseeded particles take the grid velocity, 0 in these tests, so tags tell them apart).
Particles place(const std::vector<CellFill>& cells, float dx) {
  Particles p;
  uint32_t state = 12345u;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return 0.1f + 0.8f * (float)(state >> 8) / 16777216.0f;
  };
  for (const CellFill& c : cells)
    for (int q = 0; q < c.count; ++q) {
      const float x = (c.i + next()) * dx, y = (c.j + next()) * dx, z = (c.k + next()) * dx;
      p.add(x, y, z, (float)(p.size() + 1));
    }
  return p;
}

void set_phi(FlipSolver& s, const std::function<float(int, int, int)>& f) {
  const int nx = s.config.nx, ny = s.config.ny, nz = s.config.nz;
  std::vector<float> phi((size_t)s.num_cells);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) phi[(size_t)((k * ny + j) * nx + i)] = f(i, j, k);
  ASSERT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(s.d_phi, phi.data(), phi.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
}

// Every face known with one velocity per axis.
void set_faces(FlipSolver& s, float u, float v, float w) {
  ASSERT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
  const int counts[3] = {s.num_u_faces, s.num_v_faces, s.num_w_faces};
  float* vals[3] = {s.d_u, s.d_v, s.d_w};
  uint8_t* flags[3] = {s.d_u_valid, s.d_v_valid, s.d_w_valid};
  const float val[3] = {u, v, w};
  for (int a = 0; a < 3; ++a) {
    std::vector<float> f((size_t)counts[a], val[a]);
    ASSERT_EQ(cudaMemcpy(vals[a], f.data(), f.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemset(flags[a], flip_grid::FACE_KNOWN, (size_t)counts[a]), cudaSuccess);
  }
}

// Fills the density-correction potential (first cell array of the workspace) and the
// pressure solver's level-0 diagonal with patterns and checks them byte for byte later.
class WorkspaceGuard {
 public:
  explicit WorkspaceGuard(FlipSolver& s) : s_(s) {
    const size_t n = (size_t)s.num_cells;
    potential_.resize(n);
    diag_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      potential_[i] = 0.25f + 1.5f * (float)i;
      diag_[i] = -3.0f - 0.5f * (float)i;
    }
    EXPECT_EQ(reinterpret_cast<uint8_t*>(s.mg->levels[0].diag), s.d_workspace + s.mg_workspace_offset);
    EXPECT_EQ(cudaStreamSynchronize(s.stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(s.d_workspace, potential_.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(s.mg->levels[0].diag, diag_.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
  }
  void expect_unchanged() const {
    const size_t n = potential_.size();
    std::vector<float> p(n), d(n);
    EXPECT_EQ(cudaStreamSynchronize(s_.stream), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p.data(), s_.d_workspace, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d.data(), s_.mg->levels[0].diag, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::memcmp(p.data(), potential_.data(), n * 4), 0) << "density-correction potential changed";
    EXPECT_EQ(std::memcmp(d.data(), diag_.data(), n * 4), 0) << "level-0 diagonal changed";
  }

 private:
  FlipSolver& s_;
  std::vector<float> potential_, diag_;
};

struct Result {
  int spawned = 0, removed = 0;
};

Result reseed(FlipSolver& s, bool last, int frame = 1, int substep = 0) {
  Result r;
  s.reseed_particles(frame, substep, 0.0f, kDt, last, r.spawned, r.removed);
  return r;
}

// Full volume on a 10^3 liquid box (ppc 8, thinning above 12, topping up below 4 in interior
// cells): a crowded cell, `singles` cells of one particle and filler cells of 8 or 9 make up
// exactly n particles.
std::vector<CellFill> full_volume_layout(int n, int crowd, int singles) {
  std::vector<CellFill> cells;
  if (crowd > 0) cells.push_back({2, 2, 2, crowd});
  for (int q = 0; q < singles; ++q) cells.push_back({1 + q % 8, 7, 1 + q / 8 * 2, 1});
  const int rest = n - crowd - singles;
  const int fillers = rest / 8;
  int extra = rest % 8;
  int placed = 0;
  for (int k = 3; k <= 8 && placed < fillers; ++k)
    for (int j = 3; j <= 6 && placed < fillers; ++j)
      for (int i = 1; i <= 8 && placed < fillers; ++i, ++placed) cells.push_back({i, j, k, 8 + (extra-- > 0 ? 1 : 0)});
  EXPECT_EQ(placed, fillers);
  return cells;
}

TEST(FlipReseed, FullVolumeCountThresholdsAndPreservedWorkspace) {
  // Closed box, reference 1000: the mark runs only above 1020 particles and the fill only
  // while the count after the mark is below 1060. With a sink (and no oversampling) the mark
  // runs only above the reference count and the fill (one particle per thin cell) always.
  struct Case {
    int n, crowd;
    bool sink;
    bool marks, fills;
  };
  const Case cases[] = {
      {1020, 200, false, false, true},  {1021, 200, false, true, true}, {1059, 0, false, false, true},
      {1060, 0, false, false, false},   {1100, 30, false, true, false}, {1080, 200, false, true, true},
      {1000, 200, true, false, true},   {1001, 200, true, true, true},
  };
  const int singles = 10;
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << "n " << cs.n << " crowd " << cs.crowd << " sink " << cs.sink);
    SimConfig c = empty_config(10, 0.1f);
    if (cs.sink) {  // a small sphere in an unused corner cell
      c.sinks.count = 1;
      c.sinks.items[0].shape = kShapeSphere;
      c.sinks.items[0].center[0] = c.sinks.items[0].center[1] = c.sinks.items[0].center[2] = 0.05f;
      c.sinks.items[0].half_extents[0] = 0.01f;
    }
    FlipSolver s;
    s.init(c);
    set_phi(s, [](int, int, int) { return -0.5f; });
    set_faces(s, 0.0f, 0.0f, 0.0f);
    upload(s, place(full_volume_layout(cs.n, cs.crowd, singles), 0.1f));
    ASSERT_EQ(s.num_particles, cs.n);
    s.reference_particle_count = 1000;
    const WorkspaceGuard guard(s);
    const Result r = reseed(s, true);
    if (cs.marks) {
      EXPECT_GT(r.removed, 0);
    } else {
      EXPECT_EQ(r.removed, 0);
    }
    EXPECT_EQ(r.spawned, cs.fills ? (cs.sink ? 1 : 2) * singles : 0);
    EXPECT_EQ(s.num_particles, cs.n - r.removed + r.spawned);
    EXPECT_EQ(s.reseed_net_added, 0);  // only the narrow band keeps the running count
    guard.expect_unchanged();
  }
}

TEST(FlipReseed, FullVolumeWithoutParticlesCreatesNothing) {
  FlipSolver s;
  s.init(empty_config(8, 0.1f));
  set_phi(s, [](int, int, int) { return -0.3f; });
  set_faces(s, 0.0f, 0.0f, 0.0f);
  const Result r = reseed(s, true);
  EXPECT_EQ(r.spawned, 0);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(s.num_particles, 0);
}

TEST(FlipReseed, NarrowBandClosedBoxHysteresis) {
  // Liquid below y = 0.6 on an 8^3 grid of 0.1 m cells. Cells of rows 2..5 hold 8 particles;
  // a crowded cell (40) can be thinned, a thin cell (1) can be topped up by 2, an empty deep
  // cell is filled with 8 on every call and one particle below the band is culled on every
  // call. Neither of the last two enters reseed_net_added. Nominal count 10000: 2 % = 200,
  // 6 % = 600.
  struct Case {
    int64_t net;
    bool last;
    unsigned mask;
    bool thins, tops_up;
  };
  const Case cases[] = {
      {100, true, 63, false, true}, {200, true, 63, false, true}, {400, true, 63, true, true},
      {600, true, 63, true, false}, {900, true, 63, true, false}, {400, false, 63, false, false},
      {900, true, 62, true, true},  // an open wall makes the box sourced: both on the last substep
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << "net " << cs.net << " last " << cs.last << " mask " << cs.mask);
    SimConfig c = empty_config(8, 0.1f);
    c.narrow_band = 1;
    c.closed_boundaries_mask = cs.mask;
    FlipSolver s;
    s.init(c);
    set_phi(s, [](int, int j, int) { return (j + 0.5f) * 0.1f - 0.6f; });
    set_faces(s, 0.0f, 0.0f, 0.0f);
    std::vector<CellFill> cells;
    for (int k = 0; k < 8; ++k)
      for (int j = 2; j <= 5; ++j)
        for (int i = 0; i < 8; ++i) {
          int count = 8;
          if (i == 3 && j == 3 && k == 3) count = 40;
          if (i == 4 && j == 3 && k == 4) count = 1;
          if (i == 5 && j == 3 && k == 5) count = 0;
          cells.push_back({i, j, k, count});
        }
    Particles p = place(cells, 0.1f);
    p.add(0.45f, 0.02f, 0.45f, 1e4f);  // phi -0.55 < -5 dx: below the particle band
    upload(s, p);
    const int n0 = s.num_particles;
    s.nominal_particle_count = 10000;
    s.reseed_net_added = cs.net;
    const WorkspaceGuard guard(s);
    const Result r = reseed(s, cs.last);
    const int thinned = r.removed - 1;
    if (cs.thins) {
      EXPECT_GT(thinned, 0);
    } else {
      EXPECT_EQ(thinned, 0);
    }
    EXPECT_EQ(r.spawned, 8 + (cs.tops_up ? 2 : 0));
    EXPECT_EQ(s.num_particles, n0 - r.removed + r.spawned);
    EXPECT_EQ(s.reseed_net_added, cs.net + (cs.tops_up ? 2 : 0) - thinned);
    guard.expect_unchanged();
  }
}

TEST(FlipReseed, ThinningProbabilities) {
  // Interior cells of an all-liquid 16^3 grid with threshold T = floor(8 * 1.5) = 12 hold T,
  // 2T or 4T particles: a particle of a cell with count c > T goes with probability
  // a (c - T) / c, so never at T, a/2 at 2T and 3a/4 at 4T. a = 0.25 in the closed-count
  // full volume, 0.65 in the narrow band with reseed_force_full.
  struct Case {
    bool narrow_band;
    float a;
  };
  for (const Case& cs : {Case{false, 0.25f}, Case{true, 0.65f}}) {
    SCOPED_TRACE(testing::Message() << "narrow band " << cs.narrow_band);
    SimConfig c = empty_config(16, 0.1f);
    c.narrow_band = cs.narrow_band ? 1 : 0;
    c.reseed_force_full = cs.narrow_band ? 1 : 0;
    FlipSolver s;
    s.init(c);
    set_phi(s, [](int, int, int) { return -0.2f; });
    set_faces(s, 0.0f, 0.0f, 0.0f);
    const int multiples[3] = {1, 2, 4};
    const int cells_of[3] = {300, 1000, 100};
    std::vector<CellFill> cells;
    std::vector<int> group_of_cell;
    int cell = 0;
    for (int g = 0; g < 3; ++g)
      for (int q = 0; q < cells_of[g]; ++q, ++cell) {
        cells.push_back({1 + cell % 14, 1 + (cell / 14) % 14, 1 + cell / 196, 12 * multiples[g]});
        group_of_cell.push_back(g);
      }
    const Particles p = place(cells, 0.1f);
    upload(s, p);
    ASSERT_EQ(s.num_particles, (int)p.size());
    s.reference_particle_count = 1000;
    std::vector<int> group_of_particle;
    for (size_t q = 0; q < cells.size(); ++q) group_of_particle.insert(group_of_particle.end(), cells[q].count, group_of_cell[q]);

    const Result r = reseed(s, true);
    ASSERT_GT(r.removed, 0);
    const Particles after = download(s);
    std::vector<int> survivors(3, 0);
    float last_tag = 0.0f;
    for (float tag : after.vx) {
      if (tag < 0.5f) continue;  // a new particle
      EXPECT_GT(tag, last_tag);  // survivors keep their order
      last_tag = tag;
      ++survivors[group_of_particle[(size_t)tag - 1]];
    }
    for (int g = 0; g < 3; ++g) {
      const double total = (double)cells_of[g] * 12 * multiples[g];
      const double removed = (total - survivors[g]) / total;
      const double expect = cs.a * (multiples[g] - 1) / multiples[g];
      const double sigma = std::sqrt(expect * (1.0 - expect) / total);
      EXPECT_NEAR(removed, expect, 4.0 * sigma + 1e-12) << "cells of " << 12 * multiples[g];
    }
  }
}

TEST(FlipReseed, OneThreadClaimsOnlyTheFreeSlots) {
  // Capacity 100 with 97 live particles (in air cells); the one liquid corner cell is empty
  // and gets 8 candidates at its octant centres in one claim: exactly the first 3 are written
  // with the next ids and age 0, and the counter ends at 105.
  SimConfig c = empty_config(8, 0.1f);
  c.narrow_band = 1;
  c.max_particles_set = 1;
  c.max_particles = 100;
  c.track_particle_ids = 1;
  c.jitter = 0.0f;
  FlipSolver s;
  s.init(c);
  ASSERT_EQ(s.capacity, 100);
  set_phi(s, [](int i, int j, int k) { return (i == 0 && j == 0 && k == 0) ? -0.1f : 0.001f; });
  set_faces(s, 0.0f, 0.0f, 0.0f);
  upload(s, place({{5, 5, 5, 97}}, 0.1f));
  ASSERT_EQ(s.num_particles, 97);
  uint64_t id0 = 0;
  ASSERT_EQ(cudaMemcpy(&id0, s.d_next_id, 8, cudaMemcpyDeviceToHost), cudaSuccess);

  const Result r = reseed(s, false);
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(r.spawned, 3);
  EXPECT_EQ(s.num_particles, 100);
  int counter = 0;
  uint64_t id1 = 0;
  ASSERT_EQ(cudaMemcpy(&counter, s.d_emit_counter, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&id1, s.d_next_id, 8, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(counter, 105);
  EXPECT_EQ(id1, id0 + 3);

  const Particles p = download(s);
  std::vector<uint32_t> lo(3), hi(3);
  std::vector<float> age(3, -1.0f);
  ASSERT_EQ(cudaMemcpy(lo.data(), s.d_id_lo + 97, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(hi.data(), s.d_id_hi + 97, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(age.data(), s.d_age + 97, 12, cudaMemcpyDeviceToHost), cudaSuccess);
  const float oct[2] = {0.025f, 0.075f};
  for (int q = 0; q < 3; ++q) {
    EXPECT_FLOAT_EQ(p.x[97 + q], oct[q & 1]);
    EXPECT_FLOAT_EQ(p.y[97 + q], oct[(q >> 1) & 1]);
    EXPECT_FLOAT_EQ(p.z[97 + q], oct[0]);
    EXPECT_EQ(((uint64_t)hi[q] << 32 | lo[q]), id0 + q);
    EXPECT_EQ(age[q], 0.0f);
  }
}

TEST(FlipReseed, NewParticlesStayInsideTheMarginOutOfSinksWithTheGridVelocity) {
  // Narrow band on an all-liquid grid without particles: every cell is empty and gets 8
  // candidates jittered over their whole octants (jitter 0.5 keeps them inside the cell, so a
  // particle's cell is the one that spawned it). None may lie within min(0.002, 0.1 dx) of a domain face, inside
  // the sphere sink, or in a cell whose centre lies less than 0.25 dx outside it; each takes
  // the grid velocity.
  SimConfig c = empty_config(8, 0.1f);
  c.narrow_band = 1;
  c.jitter = 0.5f;
  c.sinks.count = 1;
  SinkShape& k = c.sinks.items[0];
  k.shape = kShapeSphere;
  k.center[0] = k.center[1] = k.center[2] = 0.43f;
  k.half_extents[0] = 0.17f;
  FlipSolver s;
  s.init(c);
  set_phi(s, [](int, int, int) { return -0.1f; });
  set_faces(s, 1.0f, -2.0f, 0.5f);
  const Result r = reseed(s, false);
  ASSERT_GT(r.spawned, 1000);
  EXPECT_EQ(s.num_particles, r.spawned);

  const Particles p = download(s);
  const float m = 0.002f, L = 0.8f, dx = 0.1f;
  int at_margin = 0, near_sink = 0;
  for (size_t q = 0; q < p.size(); ++q) {
    const float pos[3] = {p.x[q], p.y[q], p.z[q]};
    for (float v : pos) {
      EXPECT_GE(v, m);
      EXPECT_LE(v, L - m);
      if (v == m || v == L - m) ++at_margin;
    }
    const float d = flip_sink::sink_distance(k, pos[0], pos[1], pos[2]);
    EXPECT_GT(d, 0.0f);
    if (d < dx) ++near_sink;
    const float cx = (std::floor(pos[0] / dx) + 0.5f) * dx, cy = (std::floor(pos[1] / dx) + 0.5f) * dx,
                cz = (std::floor(pos[2] / dx) + 0.5f) * dx;
    EXPECT_GE(flip_sink::sink_distance(k, cx, cy, cz), 0.25f * dx);
    EXPECT_NEAR(p.vx[q], 1.0f, 1e-6f);
    EXPECT_NEAR(p.vy[q], -2.0f, 1e-6f);
    EXPECT_NEAR(p.vz[q], 0.5f, 1e-6f);
  }
  EXPECT_GT(at_margin, 0);  // the clamp was needed
  EXPECT_GT(near_sink, 0);  // candidates came close to the sink
}

TEST(FlipReseed, NewParticlesKeepClearOfTheHull) {
  // An enabled hull in the middle of an all-liquid 16^3 grid of 0.4 m cells. The narrow band
  // fills its empty cells and pushes candidates out onto a skin of 0.08 dx; the generic full
  // volume (continuous emission) tops up cells of one particle and rejects candidates within
  // 0.75 dx of the hull.
  struct Case {
    bool narrow_band;
    float clearance;  // in cells
  };
  for (const Case& cs : {Case{true, 0.08f}, Case{false, 0.75f}}) {
    SCOPED_TRACE(testing::Message() << "narrow band " << cs.narrow_band);
    const float dx = 0.4f;
    SimConfig c = empty_config(16, dx);
    c.narrow_band = cs.narrow_band ? 1 : 0;
    c.emit_mode = cs.narrow_band ? 0 : 1;
    c.collider = default_moving_collider();
    c.collider.enabled = 1;
    c.collider.start_position[0] = c.collider.start_position[1] = c.collider.start_position[2] = 3.2f;
    FlipSolver s;
    s.init(c);
    set_phi(s, [](int, int, int) { return -0.4f; });
    set_faces(s, 0.0f, 0.0f, 0.0f);
    if (!cs.narrow_band) {
      std::vector<CellFill> cells;
      for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) cells.push_back({i, j, k, 1});
      upload(s, place(cells, dx));
    }
    const int n0 = s.num_particles;
    const Result r = reseed(s, true);
    ASSERT_GT(r.spawned, 100);
    const Particles p = download(s);
    const RigidPose pose = c.collider.eval_pose(0.0f);
    int close = 0, on_skin = 0;
    for (size_t q = (size_t)n0; q < p.size(); ++q) {
      const float d = c.collider.sdf_world_pose(p.x[q], p.y[q], p.z[q], pose);
      EXPECT_GE(d, cs.clearance * dx * (cs.narrow_band ? 0.999f : 1.0f));
      if (d < cs.clearance * dx + 0.5f * dx) ++close;
      if (std::fabs(d - cs.clearance * dx) < 1e-4f * dx) ++on_skin;
    }
    EXPECT_GT(close, 0);  // the hull was approached, not avoided wholesale
    if (cs.narrow_band) EXPECT_GT(on_skin, 0);  // candidates inside were pushed out onto the skin
  }
}

}  // namespace
