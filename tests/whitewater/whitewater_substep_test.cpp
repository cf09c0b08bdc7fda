// The whitewater substep on small analytic grids: its bookkeeping (disabled, no state,
// foam disallowed, deferred compaction, the profile line), free flight against the
// gravity-then-drag recursion and the continuous arc, the force set, the boundary modes and
// the sink, state changes (foam held on the surface, bubbles rising into foam, plunging
// spray, the scales' acceptance) and the foam relaxation pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/api/ondrix_core_internal.h"
#include "test_support.h"
#include "whitewater/whitewater_advect.cuh"
#include "whitewater/whitewater_random.cuh"
#include "whitewater/whitewater_solver.cuh"
#include "whitewater_test_support.h"

namespace {

using ww_test::DeviceGrids;
using ww_test::HostGrids;
using ww_test::Particles;

constexpr float kG = -9.81f;

// A grid whose level set is `level - y` away from the liquid (liquid below y = level), still.
HostGrids pool(int n, float dx, float level) {
  // Distance is y - level: negative in the liquid, positive above it. A level of -1 puts the
  // surface below the grid, and every cell is then dry with a distance of at least 1.
  return HostGrids(
      n, dx, [=](float, float y, float) { return y - level; },
      [](float, float, float, float a[3]) { a[0] = a[1] = a[2] = 0.0f; });
}

// Settings that let nothing but the tested rule act: no emission, turbulence, wander, air
// or foam looks. A state change needs a positive emission scale: tests of state changes use
// still liquid, where nothing is emitted, and set it back to 1.
WhitewaterConfig quiet_config(int capacity = 4096) {
  WhitewaterConfig c = ww_test::enabled_config(capacity);
  c.emission_scale = 0.0f;
  c.curl_turbulence = 0.0f;
  c.turbulence_amplitude = 0.0f;
  c.cellular_strength = 0.0f;
  c.foam_relaxation = 0.0f;
  c.erosion_rate = 0.0f;
  c.surface_lock_strength = 0.0f;
  return c;
}

// A death shows in these counts at different times: removed rises when compaction drops the slot,
// left when a particle goes out of the domain. A particle killed by the sink raises the first and
// not the second.
struct StepOut {
  int emitted = 0, removed = 0, left = 0;
};

// Fixture for whole substeps: a test picks a configuration, uploads hand-made particles, calls
// step and reads the store back. The solver is destroyed before the device layer's own teardown.
class WhitewaterSubstep : public ondrix_test::DeviceLayerTest {
 protected:
  void TearDown() override {
    solver.destroy();
    DeviceLayerTest::TearDown();
  }
  void init(const WhitewaterConfig& c, int n = 16, float dx = 0.05f, float gravity = kG) {
    solver.init(n, n, n, dx, gravity, 5u, c, nullptr);
  }
  StepOut step(const DeviceGrids& g, float dt, int frame = 3, int substep = 0, bool last = false,
               uint32_t closed = 0, const GpuForcesView* forces = nullptr,
               const MeshColliderView& sink = ww_test::no_mesh()) {
    WwSubstepArgs a;
    a.dt = dt;
    a.t = (float)frame * 0.04f + dt;
    a.frame = frame;
    a.substep = substep;
    a.last_substep = last;
    a.grids = g.view();
    a.closed_mask = closed;
    // The collider is absent in every step made here, so a mesh passed by a test acts as a sink
    // and as nothing else.
    a.collider_view = ww_test::no_mesh();
    a.sink_view = sink;
    a.sink_active = sink.active != 0;
    a.forces = forces;
    StepOut o;
    // Results come back through the out parameters, and the counts start at 0 so that a substep
    // that returns early still reports something defined.
    solver.step_substep(a, o.emitted, o.removed, &o.left, nullptr);
    return o;
  }
  WhitewaterSolver solver;
};

// `count` spray particles spread over the middle of the grid, the first `dead` of them dead.
Particles spread(int count, int dead, float L, uint8_t state = 2) {
  Particles p;
  for (int i = 0; i < count; ++i) {
    // Multiplying by 37 and 53 modulo the primes 101 and 97 scatters the points without a random
    // generator. Both coordinates stay between 0.3 L and 0.7 L, away from the side walls, and a
    // pair of coordinates repeats after 101 * 97 = 9797 particles.
    const float x = L * (0.3f + 0.4f * (float)((i * 37) % 101) / 101.0f);
    const float z = L * (0.3f + 0.4f * (float)((i * 53) % 97) / 97.0f);
    p.add(x, 0.8f * L, z, state, i < dead ? 0.0f : 50.0f, 1000 + (uint64_t)i);
    // The helper's default velocity is not zero, so it is cleared to keep the particles from
    // drifting out of the region under test.
    p.vx.back() = p.vy.back() = p.vz.back() = 0.0f;
  }
  return p;
}

TEST_F(WhitewaterSubstep, Bookkeeping) {
  const HostGrids h = pool(16, 0.05f, 0.2f);
  const DeviceGrids g(h);
  const float L = 0.8f;
  {
    SCOPED_TRACE("disabled configuration");
    WhitewaterConfig c = quiet_config();
    c.enabled = 0;
    init(c);
    const StepOut o = step(g, 0.01f);
    EXPECT_FALSE(solver.allocated());
    EXPECT_EQ(o.emitted + o.removed + o.left, 0);
  }
  {
    SCOPED_TRACE("no state allowed");
    init(quiet_config());
    ww_test::upload(solver, spread(50, 0, L));
    // The flags are cleared directly in the solver, past update_config, so the 50 particles are
    // still stored when the substep starts and it has to remove them itself.
    solver.config.spray_enabled = solver.config.foam_enabled = solver.config.bubble_enabled = 0;
    const StepOut o = step(g, 0.01f);
    EXPECT_EQ(o.removed, 50);
    EXPECT_EQ(solver.live_count, 0);
  }
  {
    SCOPED_TRACE("foam disallowed");
    WhitewaterConfig c = quiet_config();
    c.cellular_strength = 0.65f;  // the foam pass would run if foam were allowed
    init(c);
    Particles p = spread(40, 0, L);
    // Every second particle becomes foam, 20 of 40; the rest stay spray, which the final loop
    // checks by state 2.
    for (int i = 0; i < 40; i += 2) p.state[i] = 1;
    ww_test::upload(solver, p);
    solver.config.foam_enabled = 0;
    // Marked as the last substep, so the removed foam is compacted away and the download holds
    // survivors alone.
    const StepOut o = step(g, 0.01f, 3, 1, true);
    EXPECT_EQ(o.removed, 20);
    EXPECT_EQ(solver.foam_alloc_bytes, 0u);  // no hash was built
    const Particles q = ww_test::download(solver);
    for (uint8_t s : q.state) EXPECT_EQ(s, 2);
  }
  struct Deferral {
    const char* name;
    int capacity, live, dead;
    bool last, compacts;
  };
  // Compaction waits until it pays. Of 20000 particles, 3000 dead (15 %) are left in place and
  // 6000 (30 %) are not; the frame's last substep compacts regardless. With 100 dead of 3000 the
  // fill level decides: 3000 / 8192 is 37 %, 3000 / 3500 is 85.7 %.
  const Deferral cases[] = {
      {"20000 with 3000 dead, not last", 40000, 20000, 3000, false, false},
      {"20000 with 3000 dead, last", 40000, 20000, 3000, true, true},
      {"20000 with 6000 dead", 40000, 20000, 6000, false, true},
      {"3000 with 100 dead", 8192, 3000, 100, false, false},
      {"3000 with 100 dead above 85 % full", 3500, 3000, 100, false, true},
  };
  for (const Deferral& d : cases) {
    SCOPED_TRACE(d.name);
    init(quiet_config(d.capacity));
    ww_test::upload(solver, spread(d.live, d.dead, L));
    const StepOut o = step(g, 0.01f, 3, 0, d.last);
    // Dead particles stay part of live_count until they are compacted, so a deferred substep
    // reports 0 removed and an unchanged range.
    EXPECT_EQ(o.removed, d.compacts ? d.dead : 0);
    EXPECT_EQ(solver.live_count, d.compacts ? d.live - d.dead : d.live);
    // After a frame's last substep the range must hold no dead slot, as that is the state read
    // between frames.
    if (d.last) {
      for (float l : ww_test::download(solver).life_left) ASSERT_GT(l, 0.0f);
    }
  }
}

TEST_F(WhitewaterSubstep, ProfileLinePerFrame) {
  const HostGrids h = pool(16, 0.05f, 0.2f);
  const DeviceGrids g(h);
  ASSERT_EQ(setenv("ONDRIX_WW_PROFILE", "1", 1), 0);
  // The variable is read during init, so it can be unset straight afterwards, before any assertion
  // could end the test and leave it set.
  init(quiet_config());
  unsetenv("ONDRIX_WW_PROFILE");
  // Ten of the hundred start dead and are gone by the last substep at the latest, which is why the
  // line must say n=90.
  ww_test::upload(solver, spread(100, 10, 0.8f));
  testing::internal::CaptureStdout();
  for (int s = 0; s < 3; ++s) step(g, 0.01f, 7, s, s == 2);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::regex line(
      "\\[WW_PROF\\] f=7 subs=3 n=90 emit=\\d+\\.\\d\\d advect=\\d+\\.\\d\\d hash=\\d+\\.\\d\\d sph=\\d+\\.\\d\\d "
      "apply=\\d+\\.\\d\\d compact=\\d+\\.\\d\\d sum=\\d+\\.\\d\\d total_ev=\\d+\\.\\d\\d ms\n");
  // The whole captured text has to match, so a line printed for each of the three substeps, or any
  // other output, fails as well.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// Free flight of one spray drop: gravity f g dt, then the drag toward rest, then the
// position step (two half steps beyond half a cell), as the host recomputes it in float.
struct Flight {
  float p[3], v[3];
};

// Host reference for one drop. Gravity goes into the velocity first, the drag factor exp(-k dt)
// then scales the sum, and the position moves with the new velocity. Swapping the first two steps
// gives a different terminal speed.
Flight recurse(Flight s, float g, float f, float k, float dt, float dx, bool inside, int steps) {
  for (int n = 0; n < steps; ++n) {
    s.v[1] += f * g * dt;
    const float e = std::exp(-k * dt);
    // Both forms equal v * e in exact arithmetic and differ in rounding: inside the grid the
    // velocity is blended toward the resting air, outside it is scaled.
    for (float& v : s.v) v = inside ? v + (1.0f - e) * (0.0f - v) : v * e;
    const float speed = std::sqrt(s.v[0] * s.v[0] + s.v[1] * s.v[1] + s.v[2] * s.v[2]);
    // Speed in the cases below stays near or under 3.2, so a step covers about 3.2 / 96 = 0.033
    // units against half a cell of 0.25, and a single part is taken.
    const int parts = speed * dt > 0.5f * dx ? 2 : 1;
    for (int q = 0; q < parts; ++q)
      for (int a = 0; a < 3; ++a) s.p[a] += s.v[a] * (dt / (float)parts);
  }
  return s;
}

TEST_F(WhitewaterSubstep, FreeFlightFollowsTheGravityThenDragRecursion) {
  const int n = 16;
  const float dx = 0.5f, L = n * dx;  // a large dry grid: phi = 1 everywhere
  const HostGrids h = pool(n, dx, -1.0f);
  const DeviceGrids g(h);
  struct Case {
    const char* name;
    float pscale, mist_drag, y;
    float k, f;  // expected drag and gravity factor
  };
  // The formula gives 2.64 / 0.0576 = 45.8, so the cap of 22 is what applies. One step then keeps
  // exp(-22 / 96) = 0.795 of the velocity.
  const float strong = std::min(22.0f, 2.2f * 1.2f / (0.24f * 0.24f));
  const Case cases[] = {
      {"large drop above the grid", 0.009f, 1.2f, L + 0.5f, 0.2f, 1.0f},
      {"large drop in the dry grid", 0.009f, 1.2f, 0.5f * L, 0.2f, 1.0f},
      {"small drop above the grid", 0.0018f, 1.2f, L + 0.5f, strong, 0.48f},
      {"small drop in the dry grid", 0.0018f, 1.2f, 0.5f * L, strong, 0.48f},
      {"no drag: the parabola", 0.009f, 0.0f, L + 0.5f, 0.0f, 1.0f},
  };
  const float dt = 1.0f / 96.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhitewaterConfig cfg = quiet_config();
    cfg.mist_drag = c.mist_drag;
    init(cfg, n, dx);
    Particles p;
    p.add(0.3f * L, c.y, 0.5f * L, 2, 100.0f, 77);
    p.vx[0] = 1.0f, p.vy[0] = 3.0f, p.vz[0] = -0.5f;
    p.pscale[0] = c.pscale;
    ww_test::upload(solver, p);
    // Four substeps make a frame, so the 24 steps are six frames, or 0.25 s, each closed by a last
    // substep.
    for (int s = 0; s < 24; ++s) step(g, dt, 1 + s / 4, s % 4, s % 4 == 3);
    const Particles q = ww_test::download(solver);
    ASSERT_EQ(q.size(), 1u);
    // A single inside flag is enough for the whole flight: no drop moves as much as half a unit
    // vertically, so each stays on the side of the grid's top where it started.
    const Flight want =
        recurse({{p.px[0], p.py[0], p.pz[0]}, {1.0f, 3.0f, -0.5f}}, kG, c.f, c.k, dt, dx, c.y < L, 24);
    const float got_v[3] = {q.vx[0], q.vy[0], q.vz[0]}, got_p[3] = {q.px[0], q.py[0], q.pz[0]};
    for (int a = 0; a < 3; ++a) {
      // The tolerance grows with the value, since rounding error does too, and the added 1 keeps
      // it from vanishing for components near zero.
      EXPECT_NEAR(got_v[a], want.v[a], 2e-5f * (1.0f + std::fabs(want.v[a]))) << a;
      EXPECT_NEAR(got_p[a], want.p[a], 2e-5f * (1.0f + std::fabs(want.p[a]))) << a;
    }
    // A check that does not lean on recurse: without drag the velocity is 3 - 9.81 * 0.25 = 0.5475
    // after the 24 steps.
    if (c.mist_drag == 0.0f) EXPECT_NEAR(q.vy[0], 3.0f + kG * 24 * dt, 1e-4f);
  }
}

TEST_F(WhitewaterSubstep, FreeFlightErrorIsFirstOrderInTheSubstep) {
  const int n = 16;
  const float dx = 0.5f, L = n * dx;
  const DeviceGrids g(pool(n, dx, -1.0f));
  // Half a second at 24 fps with 1, 4 and 16 substeps; the small drop's drag k = 22.
  const float k = std::min(22.0f, 2.2f * 1.2f / (0.24f * 0.24f)), f = 0.48f, v0 = 3.0f;
  double err[3];
  const int subs[3] = {1, 4, 16};
  for (int r = 0; r < 3; ++r) {
    init(quiet_config(), n, dx);
    Particles p;
    p.add(0.5f * L, L + 0.5f, 0.5f * L, 2, 100.0f, 3);
    p.vx[0] = p.vz[0] = 0.0f;
    p.vy[0] = v0;
    p.pscale[0] = 0.0018f;
    ww_test::upload(solver, p);
    const float dt = 1.0f / (24.0f * (float)subs[r]);
    // Twelve frames at 1/24 s give the same 0.5 s at each resolution, so the three errors are
    // measured at the same moment.
    for (int fr = 0; fr < 12; ++fr)
      for (int s = 0; s < subs[r]; ++s) step(g, dt, fr, s, s == subs[r] - 1);
    // By 0.5 s the factor exp(-11) has wiped out the start velocity, and what is compared is the
    // terminal speed. The recursion settles at f g dt e / (1 - e) with e = exp(-k dt): about
    // -0.131, -0.190 and -0.208 for 1, 4 and 16 substeps, against -0.214. The error ratios come to
    // about 3.5 and 3.9, near the 4 of a first-order method.
    const double vt = kG * f / k;  // terminal speed
    const double exact = vt + (v0 - vt) * std::exp(-k * 0.5);
    err[r] = std::fabs(ww_test::download(solver).vy[0] - exact);
  }
  // First order: a quarter of the step, about a quarter of the error.
  EXPECT_GT(err[0] / err[1], 3.0);
  EXPECT_LT(err[0] / err[1], 5.5);
  EXPECT_GT(err[1] / err[2], 3.0);
  EXPECT_LT(err[1] / err[2], 5.5);
  RecordProperty("velocity_error_1_4_16", std::to_string(err[0]) + " " + std::to_string(err[1]) + " " +
                                              std::to_string(err[2]));
}

TEST_F(WhitewaterSubstep, BoundaryModesAndTheSink) {
  const int n = 16;
  const float dx = 0.5f, L = n * dx, M = 20.0f;
  const float m0 = 0.002f, m1 = 0.06f;
  const DeviceGrids g(pool(n, dx, -1.0f));
  struct Case {
    const char* name;
    int mode;
    uint32_t closed;
    float p[3], v[3];
    bool survives;
  };
  const float c = 0.5f * L;
  // At speed 5 a step of 0.01 covers 0.05, so a start 0.01 short of a limit ends 0.04 beyond it.
  // The limit is the grid's face at L = 8, or the room's end at L + M = 28. In the collide cases
  // the drop travels 0.01 and lands on the face itself; bit 0 of the mask closes -x, so mask 2
  // leaves that face open.
  const Case cases[] = {
      {"closed box: clamped, outward motion stopped", 2, 0, {L - 0.01f, c, c}, {5, 0, 0}, true},
      {"kill", 4, 0, {L - 0.01f, c, c}, {5, 0, 0}, false},
      {"kill outflow: sideways", 1, 0, {L - 0.01f, c, c}, {5, 0, 0}, false},
      {"kill outflow: above the top", 1, 0, {c, L - 0.01f, c}, {0, 5, 0}, true},
      {"kill outflow: above the room", 1, 0, {c, L + M - 0.01f, c}, {0, 5, 0}, false},
      {"open: inside the room", 0, 0, {L + 1.0f, c, c}, {5, 0, 0}, true},
      {"open: beyond the room", 0, 0, {L + M - 0.01f, c, c}, {5, 0, 0}, false},
      {"collide: closed -x face", 3, 1, {0.01f, c, c}, {-1, 0, 0}, true},
      {"collide: open -x face", 3, 2, {0.01f, c, c}, {-1, 0, 0}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WhitewaterConfig cfg = quiet_config();
    cfg.mist_drag = 0.0f;
    cfg.boundary_mode = k.mode;
    init(cfg, n, dx, 0.0f);  // no gravity: straight lines
    Particles p;
    p.add(k.p[0], k.p[1], k.p[2], 2, 100.0f, 9);
    p.vx[0] = k.v[0], p.vy[0] = k.v[1], p.vz[0] = k.v[2];
    ww_test::upload(solver, p);
    // Passing last as true forces compaction, so live_count tells directly whether the particle
    // survived.
    const StepOut o = step(g, 0.01f, 3, 0, true, k.closed);
    EXPECT_EQ(solver.live_count, k.survives ? 1 : 0);
    EXPECT_EQ(o.left, k.survives ? 0 : 1);
    if (!k.survives) continue;
    const Particles q = ww_test::download(solver);
    if (k.mode == 2) {
      EXPECT_FLOAT_EQ(q.px[0], L - m0);
      // Outward motion is expected to become exactly zero, not merely small, so the comparison has
      // no tolerance.
      EXPECT_EQ(q.vx[0], 0.0f);
    }
    if (k.mode == 3 && k.closed == 1) {
      EXPECT_GE(q.px[0], m0);
      EXPECT_LE(q.px[0], m0 + m1);
      EXPECT_EQ(q.vx[0], 0.0f);
    }
    if (k.mode == 3 && k.closed == 2) EXPECT_NEAR(q.px[0], 0.0f, 1e-6f);
  }
  // A sink kills without counting as leaving the domain.
  std::vector<float> sdf((size_t)n * n * n, -1.0f);
  // The view keeps a bare pointer into this buffer, so the buffer has to outlive the step that
  // reads it.
  const ww_test::DeviceVec<float> dsdf(sdf);
  MeshColliderView sink = ww_test::no_mesh();
  sink.active = 1;
  sink.sdf = dsdf.p;
  sink.aabb[0] = sink.aabb[2] = sink.aabb[4] = 0.0f;
  // The box covers the whole grid and the distance is -1 throughout, so all ten particles are
  // inside the sink wherever spread puts them.
  sink.aabb[1] = sink.aabb[3] = sink.aabb[5] = L;
  init(quiet_config(), n, dx);
  ww_test::upload(solver, spread(10, 0, L));
  const StepOut o = step(g, 0.01f, 3, 0, true, 0, nullptr, sink);
  EXPECT_EQ(solver.live_count, 0);
  EXPECT_EQ(o.removed, 10);
  EXPECT_EQ(o.left, 0);
}

// Foam flown out of the grid ages at the foam rate whether or not the relaxation pass runs:
// that pass ages only the foam it hashes, the foam inside the grid.
TEST_F(WhitewaterSubstep, FoamOutsideTheGridAgesWithOrWithoutTheRelaxationPass) {
  const int n = 16;
  const float dx = 0.5f, L = n * dx, dt = 0.01f, life = 4.0f;
  const DeviceGrids g(pool(n, dx, -1.0f));
  for (const bool relaxation : {false, true}) {
    SCOPED_TRACE(relaxation ? "relaxation pass" : "no relaxation pass");
    WhitewaterConfig cfg = quiet_config();
    cfg.mist_drag = 0.0f;
    // A positive erosion rate alone is enough to switch the relaxation pass on, as the other foam
    // settings stay at zero.
    if (relaxation) cfg.erosion_rate = 0.75f;
    init(cfg, n, dx, 0.0f);
    Particles p;
    // At x = 9 the foam is outside the 8-unit grid but still in the domain, and with no velocity
    // or gravity it stays there.
    p.add(L + 1.0f, 0.5f * L, 0.5f * L, 1, life, 9);
    p.vx[0] = p.vy[0] = p.vz[0] = 0.0f;
    ww_test::upload(solver, p);
    step(g, dt, 3, 0, true);
    ASSERT_EQ(solver.live_count, 1);
    // Both runs must lose the same foam_age_rate * 0.01. Ageing in both passes would double the
    // loss, ageing in neither would leave 4.0, and erosion must not be added out here.
    EXPECT_NEAR(ww_test::download(solver).life_left[0], life - cfg.foam_age_rate * dt, 1e-5f);
  }
}

TEST_F(WhitewaterSubstep, ForceSetMovesFreeSprayOnlyWhenItActsOnWhitewater) {
  const int n = 16;
  const float dx = 0.5f, L = n * dx;
  const DeviceGrids g(pool(n, dx, -1.0f));
  GpuForcesView view{};
  view.apply_ww = 1;
  view.global_affect_ww = 1;
  view.global_ww_scale = 1.0f;
  view.wind_drag = 2.0f;
  view.wind_velocity[0] = 6.0f;
  for (int apply : {1, 0}) {
    SCOPED_TRACE(apply);
    // Just this switch differs between the two runs; the wind and its scales stay set, so a
    // velocity in the second run would mean the switch was ignored.
    view.apply_ww = (uint8_t)apply;
    WhitewaterConfig cfg = quiet_config();
    cfg.mist_drag = 0.0f;
    init(cfg, n, dx, 0.0f);
    Particles p;
    p.add(0.5f * L, L + 1.0f, 0.5f * L, 2, 100.0f, 4);
    p.vx[0] = p.vy[0] = p.vz[0] = 0.0f;
    ww_test::upload(solver, p);
    step(g, 0.01f, 3, 0, true, 0, &view);
    const Particles q = ww_test::download(solver);
    // Gravity, mist drag and the starting velocity are all zero, which leaves the wind as the one
    // source of motion and allows an exact zero when it is off.
    if (apply) EXPECT_GT(q.vx[0], 0.05f);
    else EXPECT_EQ(q.vx[0], 0.0f);
  }
}

TEST_F(WhitewaterSubstep, FoamStaysOnTheSurfaceAndBubblesRiseIntoFoam) {
  const int n = 20;
  const float dx = 0.05f, level = 0.6f;
  const DeviceGrids g(pool(n, dx, level));
  // The full enabled configuration is used here, not the quiet one, so the surface has to hold the
  // foam with the regular motion settings active.
  init(ww_test::enabled_config(), n, dx);
  Particles p;
  for (int i = 0; i < 40; ++i) {
    // Foam starts a tenth of a cell above the surface with ids 50 to 89. The bubbles start ten
    // cells below it, at y = 0.1, with ids from 500, so the id tells the two groups apart after
    // compaction has moved the slots.
    p.add(0.2f + 0.015f * i, level + 0.1f * dx, 0.3f + 0.01f * (i % 7), 1, 100.0f, 50 + (uint64_t)i);
    p.vx.back() = p.vy.back() = p.vz.back() = 0.0f;
  }
  for (int i = 0; i < 20; ++i) {
    p.add(0.3f + 0.02f * i, level - 10.0f * dx, 0.5f, 0, 100.0f, 500 + (uint64_t)i);
    p.vx.back() = p.vy.back() = p.vz.back() = 0.0f;
  }
  ww_test::upload(solver, p);
  const float dt = 1.0f / 48.0f;
  float worst = 0.0f;
  std::set<uint64_t> became_foam;  // bubbles seen as foam (lone foam erodes away soon after)
  // 3 s: the slowest bubbles rise at about 0.72 noise_speed / damping_rate_b.
  for (int s = 0; s < 144; ++s) {
    // Still liquid must emit nothing; an emitted particle would mix with the two groups being
    // followed.
    ASSERT_EQ(step(g, dt, s / 2, s % 2, s % 2 == 1).emitted, 0);
    const Particles q = ww_test::download(solver);
    for (size_t i = 0; i < q.size(); ++i) {
      if (q.id(i) >= 500) {
        // A dead slot can linger until the next compaction with its old state, so life is checked
        // before the state counts.
        if (q.life_left[i] > 0.0f && q.state[i] == 1) became_foam.insert(q.id(i));
        continue;
      }
      // Checked at every step, not just at the end, so foam that leaves the state and later
      // returns is caught too.
      ASSERT_EQ(q.state[i], 1) << "foam " << q.id(i) << " at step " << s;
      worst = std::max(worst, std::fabs(q.py[i] - level));
    }
  }
  // The lift is at most 0.44 dx; the surface held within half a cell.
  EXPECT_LT(worst, 0.5f * dx);
  RecordProperty("foam_worst_phi_over_dx", std::to_string(worst / dx));
  // The set collects ids over all steps, so each of the 20 bubbles must have been live foam at
  // some point, whether or not it lasted.
  EXPECT_EQ(became_foam.size(), 20u);
}

TEST_F(WhitewaterSubstep, PlungingSprayTurnsBubbleOnlyWhenAllowedAndLarge) {
  const int n = 20;
  const float dx = 0.05f, level = 0.8f;
  const DeviceGrids g(pool(n, dx, level));
  struct Case {
    const char* name;
    float pscale;
    bool bubbles;
    int want;  // state, -1: dead
  };
  // q = pscale / 0.009: 1 (large) and 0.6 (below 0.7: foam or death by the coin). At 0.8 dx
  // deep foam stays foam (it sinks into a bubble only below 1.35 dx).
  const Case cases[] = {
      {"large, bubbles allowed", 0.009f, true, 0},
      {"large, bubbles disallowed", 0.009f, false, 1},
      {"small, bubbles allowed", 0.0054f, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhitewaterConfig cfg = quiet_config();
    cfg.emission_scale = 1.0f;
    cfg.bubble_enabled = c.bubbles ? 1 : 0;
    // Mask and flag are changed together: bit 1 is the bubble state, so 7 allows all three and 6
    // leaves foam and spray.
    cfg.states_mask = c.bubbles ? 7 : 6;
    init(cfg, n, dx);
    Particles p;
    for (int i = 0; i < 64; ++i) {
      // Spray starts 0.8 cells under the surface. Falling at 3 for 1/480 s adds at most about
      // 0.00625, an eighth of a cell, so it ends near 0.925 dx, short of the 1.35 dx at which foam
      // would sink into a bubble.
      p.add(0.3f + 0.006f * i, level - 0.8f * dx, 0.5f, 2, 100.0f, 100 + (uint64_t)i);
      p.vx.back() = p.vz.back() = 0.0f;
      p.vy.back() = -3.0f;
      p.pscale.back() = c.pscale;
    }
    ww_test::upload(solver, p);
    // Not the last substep, so the dead are left in the store: the sum foam + dead = 64 below
    // needs their slots.
    ASSERT_EQ(step(g, 1.0f / 480.0f, 3, 0, false).emitted, 0);
    const Particles q = ww_test::download(solver);
    int bubbles = 0, foam = 0, dead = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      // Written as a negated comparison so that a NaN life is counted as dead too.
      if (!(q.life_left[i] > 0.0f)) ++dead;
      else if (q.state[i] == 0) ++bubbles;
      else if (q.state[i] == 1) ++foam;
    }
    if (c.want == 0) EXPECT_EQ(bubbles, 64);
    else {
      EXPECT_EQ(bubbles, 0);
      // The coin is tossed per particle, so the exact split is left open: some must become foam,
      // and the remainder must be dead, not still spray.
      EXPECT_GT(foam, 0);
      EXPECT_EQ(foam + dead, 64);
    }
  }
}

TEST_F(WhitewaterSubstep, HalfTheFoamScaleLetsHalfTheChangesThrough) {
  const int n = 20;
  const float dx = 0.05f, level = 0.8f;
  const DeviceGrids g(pool(n, dx, level));
  WhitewaterConfig cfg = quiet_config(8192);
  cfg.bubble_enabled = 0;
  cfg.states_mask = 6;
  cfg.emission_scale = 1.0f;
  // With spray at 1 and foam at 0.5, a change from spray to foam should be accepted half of the
  // time, which is the ratio under test.
  cfg.spray_scale = 1.0f;
  cfg.foam_scale = 0.5f;
  init(cfg, n, dx);
  Particles p;
  int candidates = 0;
  for (int i = 0; i < 4000; ++i) {
    p.add(0.1f + 0.8f * (float)((i * 37) % 211) / 211.0f, level - 0.5f * dx, 0.1f + 0.8f * (float)((i * 53) % 199) / 199.0f,
          2, 100.0f, 1 + (uint64_t)i);
    p.vx.back() = p.vy.back() = p.vz.back() = 0.0f;
    // The draw depends on the particle's seed alone, so the host can repeat it and count which
    // particles would turn to foam at full scale. A threshold of 0.6 gives about 2400 of 4000. The
    // constant and threshold must stay equal to those of the state change.
    if (ww_rng::particle_rand(p.seed.back() ^ 0x3C6EF372u) < 0.6f) ++candidates;
  }
  ww_test::upload(solver, p);
  ASSERT_EQ(step(g, 1.0f / 480.0f, 3, 0, false).emitted, 0);
  const Particles q = ww_test::download(solver);
  int foam = 0;
  for (size_t i = 0; i < q.size(); ++i)
    if (q.life_left[i] > 0.0f && q.state[i] == 1) ++foam;
  // Binomial(candidates, 0.5): within four standard deviations.
  const double mean = 0.5 * candidates, sd = std::sqrt(0.25 * candidates);
  // For 2400 candidates the mean is 1200 and the deviation sqrt(600) = 24.5, so the foam count may
  // be off by about 98. Accepting all or none of the changes lies far outside.
  EXPECT_NEAR(foam, mean, 4.0 * sd) << candidates << " candidates";
}

// The relaxation and apply passes alone, on foam lying on a flat still surface.
class FoamRelaxation : public WhitewaterSubstep {
 protected:
  // Sets up by hand the arguments a full substep would prepare, then calls the foam passes
  // directly, so no advection, emission or compaction moves or reorders the particles. init must
  // have run first, as the motion parameters and bounds come from the solver.
  Particles run(const DeviceGrids& g, const Particles& p, float dt) {
    ww_test::upload(solver, p);
    WwSubstepArgs a;
    a.dt = dt;
    a.t = 1.0f;
    a.grids = g.view();
    a.collider_view = ww_test::no_mesh();
    a.sink_view = ww_test::no_mesh();
    WwAdvectArgs A;
    A.motion = solver.motion_params(a);
    A.bounds = ww_state::make_bounds(solver.nx, solver.ny, solver.nz, solver.dx, 0, 0);
    A.sink = a.sink_view;
    A.n = solver.live_count;
    A.kill_counter = solver.d_kill_counter;
    // The counter on the device keeps its value between launches, so it is cleared before the
    // passes that are handed it.
    EXPECT_EQ(cudaMemset(solver.d_kill_counter, 0, 4), cudaSuccess);
    solver.run_foam_passes(A, 2, 0, 0);
    // Launches return before the device has finished, so the wait comes before the download and
    // also brings out any error raised in the kernels.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return ww_test::download(solver);
  }
};

TEST_F(FoamRelaxation, NeighboursMoveApartAlongTheSurfaceAndLoneFoamErodes) {
  const int n = 16;
  const float dx = 0.05f, level = 0.4f, dt = 1.0f / 48.0f;
  const DeviceGrids g(pool(n, dx, level));
  WhitewaterConfig cfg = quiet_config();
  cfg.foam_relaxation = 0.25f;
  cfg.cellular_strength = 0.65f;
  cfg.erosion_rate = 0.75f;
  init(cfg, n, dx);
  Particles p;
  // A close pair 0.15 dx apart, and a lone particle far from both.
  p.add(0.3f, level, 0.3f, 1, 4.0f, 1);
  // The pair is 0.0075 apart, while the third particle is about 0.42 away, more than eight cells,
  // and so has no neighbour.
  p.add(0.3f + 0.15f * dx, level, 0.3f, 1, 4.0f, 2);
  p.add(0.6f, level, 0.6f, 1, 4.0f, 3);
  for (size_t i = 0; i < 3; ++i) p.vx[i] = p.vy[i] = p.vz[i] = 0.0f, p.life[i] = 4.0f;
  const Particles q = run(g, p, dt);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_GT(q.px[1] - q.px[0], 0.15f * dx);  // apart
  for (size_t i = 0; i < 3; ++i) {
    // On a flat surface the normal is the y axis, so any push along it would show as a changed
    // height; the comparison is exact.
    EXPECT_EQ(q.py[i], level) << i;  // never along the normal
    const float d = std::hypot(q.px[i] - p.px[i], q.pz[i] - p.pz[i]);
    // One pass may shift a particle by at most 0.35 of a cell, here 0.0175, with a small allowance
    // for rounding.
    EXPECT_LE(d, 0.35f * dx + 1e-6f) << i;
  }
  EXPECT_EQ(q.density[2], 0.0f);
  // With zero density the lone particle erodes at the full rate: 1 + 8 * 0.75 = 7, so it loses
  // seven times the plain foam ageing in this step.
  EXPECT_NEAR(p.life_left[2] - q.life_left[2], cfg.foam_age_rate * (1.0f + 8.0f * cfg.erosion_rate) * dt, 1e-5f);

  // Without relaxation and cellular web only density and age change.
  WhitewaterConfig still = quiet_config();
  // Erosion alone keeps the passes running, so the density is still computed while both forces
  // that move foam are off.
  still.erosion_rate = 0.5f;
  init(still, n, dx);
  const Particles r = run(g, p, dt);
  for (size_t i = 0; i < 3; ++i) {
    // Positions must come back bit for bit, so a pass that rewrites them through a lossy round
    // trip fails even if no push was applied.
    EXPECT_EQ(r.px[i], p.px[i]);
    EXPECT_EQ(r.py[i], p.py[i]);
    EXPECT_EQ(r.pz[i], p.pz[i]);
    EXPECT_EQ(r.vx[i], 0.0f);
    EXPECT_LT(r.life_left[i], p.life_left[i]);
  }
  // The close pair still sees each other, which shows that the neighbour search ran and that the
  // unchanged positions are not the result of a skipped pass.
  EXPECT_GT(r.density[0], 0.0f);
}

}  // namespace
