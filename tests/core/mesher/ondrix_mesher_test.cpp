// Engine-level behaviour of the surface mesher: meshes of particle balls, blocks and sheets,
// the resolution budget and its refusals, settings clamps and the cached view.
#include <cstring>
#include <memory>
#include <string>

#include "mesher/mesher_test_support.h"

namespace ondrix_test {
namespace {

// Drives whole builds through the engine and checks shape, resource limits, error paths and the
// view handed back. Most tests upload particles, fill an input, call build and read both the
// copied mesh and the shared view, which always describes the latest build. Tests that need a
// small device release the engine's memory before they replace the device configuration, then
// upload the particles again. After a refused or failed build the same engine is used once more,
// to show that it recovers.
constexpr float kDx = 0.1f;

// A ball of particles (8 per cell) in the middle of a grid with 5 cells of margin (dx 0.1).
class BallTest : public MesherTest {
 protected:
  void TearDown() override {
    // The particles' device memory goes back before the base class takes the device layer down.
    device.reset();
    MesherTest::TearDown();
  }
  // Particles are uploaded after the device layer's reset (and again after a reconfiguration).
  void make_ball(int radius_cells) {
    // A radius of 10 cells gives 30 cells per axis: a ball of radius 1.0 centred at 1.5, with 0.5
    // left free on every side.
    cells = 2 * radius_cells + 10;
    centre = {0.5f * cells * kDx, 0.5f * cells * kDx, 0.5f * cells * kDx};
    particles = ball_particles(kDx, centre, radius_cells * kDx);
    upload();
  }
  void upload() {
    // Frees the old buffers first. Assigning directly would build the new upload while the old one
    // still held its memory.
    device.reset();
    device = std::make_unique<DeviceParticles>(particles);
  }
  OndrixMesherInput input() const {
    OndrixMesherInput in = mesher_input({cells, cells, cells}, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(in, *device);
    return in;
  }
  int cells = 0;
  std::array<float, 3> centre{};
  Particles particles;
  std::unique_ptr<DeviceParticles> device;
};

TEST_F(BallTest, BallOfParticlesGivesOneClosedOutwardSphere) {
  make_ball(10);
  const Mesh m = build(input());
  expect_closed_sphere_like(m);
  ASSERT_EQ(m.nrm.size(), m.pos.size());
  for (size_t v = 0; v < m.vertices(); ++v) {
    double outward = 0.0;
    // The grid origin is zero here, so the world positions of the mesh can be compared with the
    // centre directly.
    for (int a = 0; a < 3; ++a) outward += m.nrm[3 * v + a] * (m.pos[3 * v + a] - centre[a]);
    ASSERT_GT(outward, 0.0) << "vertex " << v;
  }
  // The surface lies one support radius outside the outermost particles: 0.3 x 0.1 x 1.75 = 0.0525
  // beyond the ball's radius of 1.0.
  const double h = 0.75 * kDx, rs = 0.3 * kDx * 1.75, R = 10 * kDx;
  const double area_radius = std::sqrt(mesh_area(m) / (4 * kPi));
  const double volume = mesh_volume(m, {centre[0], centre[1], centre[2]});
  ASSERT_GT(volume, 0.0);
  const double volume_radius = std::cbrt(3 * volume / (4 * kPi));
  EXPECT_NEAR(area_radius, R + rs, h);
  EXPECT_NEAR(volume_radius, R + rs, h);
  // Dents and bumps add area without adding volume, so the two radii agree to half a cell only if
  // the surface is smooth.
  EXPECT_NEAR(area_radius, volume_radius, h / 2);
  EXPECT_EQ(view.struct_size, 96u);
  EXPECT_GT(view.gpu_ms, 0.0);
  EXPECT_EQ(view.oversampling_requested, 1.0f);
  EXPECT_EQ(view.oversampling_used, 1.0f);
  EXPECT_EQ(view.oversampling_clamped, 0);
}

// Distance from a point to the box [lo, hi] (0 inside).
double box_distance(const std::array<double, 3>& p, const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  double d2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    // Per axis only one of the two differences can be positive. For p = 0.2 and the range 0.5 to
    // 1.5 the terms are 0.3, 0 and -1.3, so the distance is 0.3.
    const double e = std::max({(double)lo[a] - p[a], 0.0, p[a] - (double)hi[a]});
    d2 += e * e;
  }
  return std::sqrt(d2);
}

TEST_F(MesherTest, BoxOfParticlesLiesSupportRadiusOutsideItsParticles) {
  const Particles p = lattice_particles(kDx, {0.5f, 0.5f, 0.5f}, {1.5f, 1.1f, 1.3f}, [](float, float, float) {
    return true;
  });
  // The bounds come from the particles themselves, since the outermost ones need not lie on the
  // limits passed to the lattice.
  std::array<float, 3> lo = {1e9f, 1e9f, 1e9f}, hi = {-1e9f, -1e9f, -1e9f};
  for (size_t i = 0; i < p.size(); ++i) {
    const float q[3] = {p.x[i], p.y[i], p.z[i]};
    for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], q[a]), hi[a] = std::max(hi[a], q[a]);
  }
  DeviceParticles d(p);
  OndrixMesherInput in = mesher_input({20, 16, 18}, kDx, {-3.0f, 2.0f, 0.25f});
  set_particles(in, d);
  Mesh m = build(in);
  expect_closed_sphere_like(m);
  const double h = 0.75 * kDx, rs = 0.3 * kDx * 1.75;
  for (size_t v = 0; v < m.vertices(); ++v) {
    auto q = m.vertex(v);
    // Back to grid coordinates, in which the particles and the box are given.
    for (int a = 0; a < 3; ++a) q[a] -= in.origin[a];
    ASSERT_NEAR(box_distance(q, lo, hi), rs, h) << "vertex " << v;
  }
}

TEST_F(MesherTest, SheetTwoParticlesThickIsOneClosedSurface) {
  Particles p;
  for (float z = 0.5f; z < 1.5f; z += 0.5f * kDx)
    for (float x = 0.5f; x < 1.5f; x += 0.5f * kDx) {
      // The layers lie 0.05 apart, at y = 1.025 and 1.075. They have to merge into one closed
      // skin, with no second surface between them.
      p.add(x, 1.0f + 0.25f * kDx, z);
      p.add(x, 1.0f + 0.75f * kDx, z);
    }
  DeviceParticles d(p);
  OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, {0.0f, 0.0f, 0.0f});
  set_particles(in, d);
  expect_closed_sphere_like(build(in));
}

// ---- Budget and resolution ---------------------------------------------------------------------

TEST_F(MesherTest, OversamplingOverTheNodeLimitIsLowered) {
  // 2800 cells along x: oversampling 4 would need about 15,000 nodes on that axis.
  const Particles p = ball_particles(0.01f, {1.0f, 0.04f, 0.04f}, 0.03f);
  DeviceParticles d(p);
  OndrixMesherInput in = mesher_input({2800, 8, 8}, 0.01f, {0.0f, 0.0f, 0.0f});
  in.params.oversampling = 4.0f;
  set_particles(in, d);
  const Mesh m = build(in);
  EXPECT_EQ(view.oversampling_requested, 4.0f);
  EXPECT_LT(view.oversampling_used, 4.0f);
  EXPECT_GT(view.oversampling_used, 1.0f);
  EXPECT_EQ(view.oversampling_clamped, 1);
  const double h = 0.01 * 0.75 / view.oversampling_used;
  // At spacing h the 28 units along x need 28 / h nodes plus 7. To stay within 8192 the
  // oversampling has to drop to about 2.19 or less.
  EXPECT_LE(std::ceil(28.0 / h) + 7, 8192.0);
  expect_closed_sphere_like(m);
}

// A small device makes the surface-block estimate exceed the free memory less the reserve.
TEST_F(BallTest, ShortFreeMemoryLowersTheOversamplingUnlessTheQueryFails) {
  struct Case {
    bool query_fails;
    bool lowered;
  };
  // When the memory query fails there is no figure to budget with, so the requested oversampling
  // is kept and the build still has to succeed.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.query_fails ? "failing memory query" : "memory query");
    // The old upload is dropped before the device it belongs to is replaced.
    device.reset();
    auto cfg = ondrix_test::device("small", 0);
    cfg.total_memory = size_t(16) << 20;
    cuda_host::testing::configure_devices({cfg});
    make_ball(5);
    // Set only after the particles are uploaded and just before the build; cudaSuccess means no
    // failure.
    cuda_host::testing::fail_memory_info(c.query_fails ? cudaErrorUnknown : cudaSuccess);
    OndrixMesherInput in = input();
    in.params.oversampling = 4.0f;
    const Mesh m = build(in);
    EXPECT_EQ(view.oversampling_clamped, c.lowered ? 1 : 0);
    EXPECT_EQ(view.oversampling_used < 4.0f, c.lowered);
    EXPECT_GE(view.oversampling_used, 1.0f);
    expect_closed_sphere_like(m);
    // The next round installs a new device, so the engine must not hold on to memory from this
    // one.
    mesher.release();
  }
}

// Oversampling 1 is never lowered; what cannot fit is refused as out of device memory before
// it is allocated, and the engine builds again afterwards.
TEST_F(MesherTest, OversamplingOneThatCannotFitIsRefusedAsOutOfMemory) {
  struct Case {
    const char* name;
    std::array<int, 3> cells;
    size_t device_mib;
    int particles_per_axis;  // a block of particles in the grid's corner
    const char* message;
  };
  // Each case passes the checks before it and fails at a later stage. 11000 cells need about
  // 14,667 nodes on x. 1000 cells need about 1,334 per axis, which is allowed, but not the tables
  // for that volume. In the last case the grid is small and the 46,656 particles create too much
  // surface.
  const Case cases[] = {
      {"over 8192 nodes on an axis", {11000, 4, 4}, 8192, 2, "exceeds 8192 nodes per axis"},
      {"block tables beyond the free memory", {1000, 1000, 1000}, 64, 2, "mesh block tables need"},
      {"surface storage beyond the free memory", {40, 40, 40}, 3, 36, "mesh surface storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mesher.release();
    auto cfg = device("small", 0);
    cfg.total_memory = c.device_mib << 20;
    cuda_host::testing::configure_devices({cfg});
    Particles p;
    for (int k = 0; k < c.particles_per_axis; ++k)
      for (int j = 0; j < c.particles_per_axis; ++j)
        for (int i = 0; i < c.particles_per_axis; ++i) p.add(0.2f + 0.05f * i, 0.2f + 0.05f * j, 0.2f + 0.05f * k);
    DeviceParticles d(p);
    OndrixMesherInput in = mesher_input(c.cells, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(in, d);
    try {
      mesher.build_and_fetch(in, &view);
      // Reached only when the build did not throw.
      ADD_FAILURE() << "not refused";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("oversampling 1 cannot be lowered"), std::string::npos) << e.what();
      // The exception must also map to the public error code that callers of the C interface see.
      EXPECT_EQ(translate_exception(e), ONDRIX_ERR_OUT_OF_VRAM);
    }
    // A grid that fits builds on the same engine.
    Particles small;
    small.add(0.5f, 0.5f, 0.5f);
    DeviceParticles ds(small);
    OndrixMesherInput fits = mesher_input({10, 10, 10}, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(fits, ds);
    // A lone particle of this radius spans several mesh cells of 0.075, enough for a sphere-like
    // mesh.
    fits.particle_radius = 0.2f;
    expect_closed_sphere_like(build(fits));
  }
}

TEST_F(BallTest, FailedAllocationThrowsAndTheNextBuildSucceeds) {
  make_ball(5);
  // Lets the build get under way before an allocation fails, so that it has partial work to
  // abandon.
  cuda_host::testing::fail_allocation_after(4);
  try {
    mesher.build_and_fetch(input(), &view);
    ADD_FAILURE() << "no failure";
  } catch (const OndrixCudaError& e) {
    EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
  }
  OndrixMeshHostView cached{};
  mesher.fill_cached_view(&cached, 0.0, 0.0);
  // A failed build must not leave a half-finished mesh in the cache.
  EXPECT_EQ(cached.vertex_count, 0u);
  // Lifts the failure; without this the next build would not be a fair test of recovery.
  cuda_host::testing::fail_allocation_after(-1);
  expect_closed_sphere_like(build(input()));
}

// ---- Settings and the cached view ----------------------------------------------------------------

TEST_F(BallTest, OutOfRangeSettingsActAsTheirClamps) {
  make_ball(4);
  struct Case {
    const char* name;
    // One function sets either the raw value or the value it should be clamped to, so a case
    // cannot touch two different fields by mistake.
    void (*set)(OndrixMesherParams&, bool clamped);
  };
  const Case cases[] = {
      {"voxel_scale 3 -> 1.5", [](OndrixMesherParams& p, bool c) { p.voxel_scale = c ? 1.5f : 3.0f; }},
      {"voxel_scale 0 -> 0.75", [](OndrixMesherParams& p, bool c) { p.voxel_scale = c ? 0.75f : 0.0f; }},
      {"influence_scale 0 -> 1.75", [](OndrixMesherParams& p, bool c) { p.influence_scale = c ? 1.75f : 0.0f; }},
      {"influence_scale 9 -> 3.5", [](OndrixMesherParams& p, bool c) { p.influence_scale = c ? 3.5f : 9.0f; }},
      {"droplet_scale -1 -> 0.75", [](OndrixMesherParams& p, bool c) { p.droplet_scale = c ? 0.75f : -1.0f; }},
      {"smoothing_iters 9 -> 5", [](OndrixMesherParams& p, bool c) { p.smoothing_iters = c ? 5 : 9; }},
      {"oversampling NaN -> 1", [](OndrixMesherParams& p, bool c) { p.oversampling = c ? 1.0f : std::nanf(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OndrixMesherInput in = input();
    c.set(in.params, false);
    const OndrixMesherParams original = in.params;
    const Mesh raw = build(in);
    // Compared as bytes because one case holds a NaN, which is not equal to itself.
    EXPECT_EQ(std::memcmp(&in.params, &original, sizeof(original)), 0);  // the caller's record stays
    c.set(in.params, true);
    const Mesh clamped = build(in);
    EXPECT_EQ(raw.pos, clamped.pos);
    EXPECT_EQ(raw.tri, clamped.tri);
  }
}

TEST_F(BallTest, CachedViewReexposesTheLastBuild) {
  make_ball(5);
  OndrixMesherInput in = input();
  in.params.oversampling = 1.5f;
  const Mesh m = build(in);
  OndrixMeshHostView cached{};
  // The two times are made up, to show that they are taken from the arguments and not from the
  // last build.
  mesher.fill_cached_view(&cached, 12.5, 3.25);
  EXPECT_EQ(cached.struct_size, 96u);
  EXPECT_EQ(cached.vertex_count, view.vertex_count);
  EXPECT_EQ(cached.triangle_count, view.triangle_count);
  // Equal pointers, not equal contents: both views refer to the same host buffers of the mesher.
  EXPECT_EQ(cached.positions_xyz, view.positions_xyz);
  EXPECT_EQ(cached.normals_xyz, view.normals_xyz);
  EXPECT_EQ(cached.velocities_xyz, view.velocities_xyz);
  EXPECT_EQ(cached.speeds, view.speeds);
  EXPECT_EQ(cached.tri_indices, view.tri_indices);
  // No speed mask was asked for, so there is none to expose.
  EXPECT_EQ(cached.smooth_mask, nullptr);
  EXPECT_EQ(cached.gpu_ms, 12.5);
  EXPECT_EQ(cached.d2h_ms, 3.25);
  EXPECT_EQ(cached.oversampling_requested, 1.5f);
  EXPECT_EQ(cached.oversampling_used, 1.5f);
  EXPECT_GT(mesher.alloc_bytes(), 0u);

  // A build that finds no surface keeps the oversampling fields but no mesh.
  OndrixMesherInput far = input();
  far.params.oversampling = 2.0f;
  Particles none;
  // One particle with a NaN coordinate gives a count of 1, so the input is accepted and processed,
  // yet no surface results. That is a different path from an input with no particles.
  none.add(std::nanf(""), 0.0f, 0.0f);
  DeviceParticles d(none);
  set_particles(far, d);
  build(far);
  EXPECT_EQ(view.vertex_count, 0u);
  EXPECT_GT(view.gpu_ms, 0.0);
  EXPECT_EQ(view.d2h_ms, 0.0);
  mesher.fill_cached_view(&cached, 1.0, 2.0);
  EXPECT_EQ(cached.vertex_count, 0u);
  EXPECT_EQ(cached.triangle_count, 0u);
  EXPECT_EQ(cached.positions_xyz, nullptr);
  EXPECT_EQ(cached.tri_indices, nullptr);
  EXPECT_EQ(cached.oversampling_requested, 2.0f);
  // The cache must follow the latest build, even an empty one: 2.0 replaces the 1.5 of the build
  // before.
  EXPECT_EQ(cached.oversampling_used, 2.0f);
  EXPECT_EQ(mesher.smooth_mask_host_ptr(), nullptr);
  EXPECT_EQ(mesher.smooth_mask_vertex_count(), 0u);

  // Releasing frees everything and also puts the reported oversampling back to 1.
  mesher.release();
  EXPECT_EQ(mesher.alloc_bytes(), 0u);
  mesher.fill_cached_view(&cached, 0.0, 0.0);
  EXPECT_EQ(cached.oversampling_requested, 1.0f);
  EXPECT_EQ(cached.vertex_count, 0u);
}

TEST_F(MesherTest, UnusableInputGivesTheEmptyView) {
  Particles one;
  one.add(0.5f, 0.5f, 0.5f);
  DeviceParticles d(one);
  struct Case {
    const char* name;
    void (*edit)(OndrixMesherInput&);
  };
  const Case cases[] = {
      {"nx 0", [](OndrixMesherInput& in) { in.nx = 0; }},
      {"dx 0", [](OndrixMesherInput& in) { in.dx = 0.0f; }},
      {"dx NaN", [](OndrixMesherInput& in) { in.dx = std::nanf(""); }},
      {"no particles, no level set", [](OndrixMesherInput& in) { in.particle_count = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OndrixMesherInput in = mesher_input({10, 10, 10}, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(in, d);
    // The pinned flag is expected back in the view, while the oversampling of 3 is not: rejected
    // input reports 1 for both oversampling fields.
    in.pinned_host = 1;
    in.params.oversampling = 3.0f;
    c.edit(in);
    // Fills the view with a pattern, so that a field the mesher fails to write shows up in the
    // byte comparison.
    std::memset(&view, 0xAB, sizeof(view));
    mesher.build_and_fetch(in, &view);
    OndrixMeshHostView expected{};
    expected.struct_size = 96;
    expected.pinned = 1;
    expected.oversampling_requested = 1.0f;
    expected.oversampling_used = 1.0f;
    // This also requires both times to be exactly 0, unlike a build that ran and found no surface.
    EXPECT_EQ(std::memcmp(&view, &expected, sizeof(view)), 0);
  }
}

}  // namespace
}  // namespace ondrix_test
