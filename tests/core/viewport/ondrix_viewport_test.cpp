// Thinned particle downloads: the default request, the record checks, full downloads in
// solver order, the seeded selection (same seed, same particles; about keep_ratio of them;
// the point cap), channel values (colour palettes, radii, life, ids) and the frame positions
// are read in while a structural change is pending.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "viewport/viewport_test_support.h"
#include "core/api/ondrix_viewport.cuh"

using namespace ondrix_test;

namespace {

OndrixViewportDownloadDesc request(float keep, int64_t cap = 0, uint32_t flags = 0x203, uint32_t seed = 0x13579BDFu) {
  OndrixViewportDownloadDesc r;
  ondrix_default_viewport_download_desc(&r);
  r.keep_ratio = keep;
  r.max_points = cap;
  r.channel_flags = flags;
  r.seed = seed;
  return r;
}

OndrixHostParticleView empty_view() {
  OndrixHostParticleView v;
  std::memset(&v, 0, sizeof(v));
  v.struct_size = sizeof(v);
  return v;
}

std::set<uint64_t> ids_of(const OndrixHostParticleView& v) {
  std::set<uint64_t> s;
  for (int64_t i = 0; i < v.count; ++i) s.insert(v.ids[i]);
  return s;
}

class ViewportTest : public SmallFluidTest {
 protected:
  OndrixHostParticleView download(const OndrixViewportDownloadDesc* r) {
    OndrixHostParticleView v = empty_view();
    EXPECT_EQ(ondrix_download_viewport_thinned(fluid, r, &v), ONDRIX_OK) << last_error();
    return v;
  }
  // Every particle's id, in solver order.
  std::vector<uint64_t> all_ids() {
    OndrixViewportDownloadDesc r = request(1.0f, 0, ONDRIX_VIEW_ID);
    OndrixHostParticleView v = download(&r);
    return std::vector<uint64_t>(v.ids, v.ids + v.count);
  }
};

TEST(ViewportDefaults, DefaultRequestByteForByte) {
  unsigned char got[40];
  std::memset(got, 0xCD, sizeof(got));
  ondrix_default_viewport_download_desc(reinterpret_cast<OndrixViewportDownloadDesc*>(got));
  unsigned char want[40] = {};
  const uint32_t size = 40, flags = 0x203, mask = 7, seed = 0x13579BDFu;
  const float keep = 0.1f, speed = 4.6f;
  std::memcpy(want + 0, &size, 4);
  std::memcpy(want + 4, &keep, 4);
  std::memcpy(want + 20, &flags, 4);
  std::memcpy(want + 24, &mask, 4);
  std::memcpy(want + 28, &seed, 4);
  std::memcpy(want + 32, &speed, 4);
  EXPECT_EQ(std::memcmp(got, want, 40), 0);
  ondrix_default_viewport_download_desc(nullptr);
}

TEST(ViewportSelectionRule, ThresholdAndCapacity) {
  // Everything kept: full downloads, keep >= 1 without a cap.
  EXPECT_TRUE(viewport_selection(1000, 0.0f, 0, true).full);
  EXPECT_TRUE(viewport_selection(1000, 1.5f, -1, false).full);
  // keep 1 with a cap that covers n: the thinning pass keeps all.
  ViewportSelection s = viewport_selection(1000, 1.0f, 1000, false);
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.threshold, kViewportKeepAll);
  EXPECT_EQ(s.capacity, 1000);
  // A cap lowers the keep fraction to cap / n and bounds the capacity.
  s = viewport_selection(1000000, 0.5f, 1000, false);
  EXPECT_EQ(s.threshold, static_cast<uint32_t>(16777216.0 * 0.001));
  EXPECT_EQ(s.capacity, 1000);
  // Capacity: expected count plus the slack (at least 4096), never above n.
  s = viewport_selection(1000000, 0.25f, 0, false);
  EXPECT_EQ(s.threshold, 1u << 22);
  const double sigma = std::sqrt(250000.0 * 0.75);
  EXPECT_EQ(s.capacity, 250000 + std::max<int64_t>(4096, (int64_t)std::ceil(12 * sigma) + 250000 / 16));
  EXPECT_EQ(viewport_selection(100, 0.25f, 0, false).capacity, 100);
  // Nothing: no particles, keep <= 0 or NaN, or a fraction below one hash step.
  EXPECT_EQ(viewport_selection(0, 0.5f, 0, false).threshold, 0u);
  EXPECT_EQ(viewport_selection(1000, 0.0f, 0, false).threshold, 0u);
  EXPECT_EQ(viewport_selection(1000, std::nanf(""), 0, false).threshold, 0u);
  EXPECT_EQ(viewport_selection(1000, 1e-8f, 0, false).threshold, 0u);
}

TEST_F(ViewportTest, RecordChecksComeFirstAndLeaveTheViewUntouched) {
  OndrixHostParticleView v = empty_view();
  EXPECT_EQ(ondrix_download_viewport_thinned(fluid, nullptr, nullptr), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(last_error(), "OndrixHostParticleView: descriptor pointer is NULL.");
  v.struct_size = 96;
  v.count = 77;
  EXPECT_EQ(ondrix_download_viewport_thinned(fluid, nullptr, &v), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(last_error(), "OndrixHostParticleView: struct_size mismatch (got 96, expected 120).");
  EXPECT_EQ(v.count, 77);
  v = empty_view();
  v.count = 77;
  OndrixViewportDownloadDesc r = request(0.5f);
  r.struct_size = 36;
  EXPECT_EQ(ondrix_download_viewport_thinned(fluid, &r, &v), ONDRIX_ERR_ABI_MISMATCH);
  EXPECT_EQ(last_error(), "OndrixViewportDownloadDesc: struct_size mismatch (got 36, expected 40).");
  EXPECT_EQ(ondrix_download_viewport_thinned(reinterpret_cast<OndrixFluidHandle>(&r), nullptr, &v),
            ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixFluidHandle.");
  EXPECT_EQ(v.count, 77);
}

TEST_F(ViewportTest, FullDownloadReturnsEveryParticleInSolverOrder) {
  const Particles p = particles();
  const int64_t n = static_cast<int64_t>(p.x.size());
  OndrixViewportDownloadDesc r = request(0.0f, 0, 0xFFFFu);
  r.full_download = 1;
  const OndrixHostParticleView v = download(&r);
  EXPECT_EQ(v.struct_size, 120u);
  EXPECT_EQ(v.channel_flags, 0xFFFFu);
  EXPECT_EQ(v.source_count, n);
  ASSERT_EQ(v.count, n);
  EXPECT_EQ(v.full_download, 1u);
  EXPECT_EQ(v.pinned, 1u);  // the context's default
  EXPECT_EQ(v.state, nullptr);
  EXPECT_EQ(v.density, nullptr);
  ASSERT_NE(v.vorticity_xyz, nullptr);
  ASSERT_NE(v.age, nullptr);
  EXPECT_GE(v.download_ms, 0.0);
  EXPECT_EQ(record(fluid)->last_viewport_ms, v.download_ms);
  const float r0 = 0.5f * 0.6f * 0.04f;
  std::set<uint64_t> ids;
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_FLOAT_EQ(v.pos_xyz[3 * i + 0], p.x[i] + 1.0f) << i;
    ASSERT_FLOAT_EQ(v.pos_xyz[3 * i + 1], p.y[i] - 2.0f) << i;
    ASSERT_FLOAT_EQ(v.pos_xyz[3 * i + 2], p.z[i] + 0.5f) << i;
    ASSERT_EQ(v.vel_xyz[3 * i + 1], p.vy[i]);
    ASSERT_EQ(v.life[i], -1.0f);
    ASSERT_FLOAT_EQ(v.pscale[i], r0);
    ids.insert(v.ids[i]);
  }
  EXPECT_EQ(static_cast<int64_t>(ids.size()), n);  // ids are distinct

  // keep >= 1 without a cap is the same full download.
  r = request(1.0f, 0, ONDRIX_VIEW_ID);
  const OndrixHostParticleView w = download(&r);
  EXPECT_EQ(w.full_download, 0u);
  ASSERT_EQ(w.count, n);
  EXPECT_EQ(ids_of(w), ids);
}

TEST_F(ViewportTest, TheSeedSelectsTheSameParticlesAndAboutKeepRatioOfThem) {
  const std::vector<uint64_t> all = all_ids();
  const int64_t n = static_cast<int64_t>(all.size());
  for (float keep : {0.1f, 0.5f}) {
    OndrixViewportDownloadDesc r = request(keep, 0, ONDRIX_VIEW_ID);
    const std::set<uint64_t> a = ids_of(download(&r));
    const std::set<uint64_t> b = ids_of(download(&r));
    EXPECT_EQ(a, b);
    // Exactly the particles whose hash passes.
    const uint32_t t = static_cast<uint32_t>(std::floor(16777216.0 * keep));
    std::set<uint64_t> want;
    for (uint64_t id : all)
      if (viewport_id_hash24(id, viewport_seed_hash(r.seed)) < t) want.insert(id);
    EXPECT_EQ(a, want);
    const double sigma = std::sqrt(n * keep * (1.0 - keep));
    EXPECT_NEAR(static_cast<double>(a.size()), n * keep, 5.0 * sigma + 1.0);

    r.seed = 12345;
    const std::set<uint64_t> c = ids_of(download(&r));
    EXPECT_NE(c, a);
    EXPECT_NEAR(static_cast<double>(c.size()), n * keep, 5.0 * sigma + 1.0);
  }
  // The default request: keep 0.1, positions, velocities and colours.
  OndrixHostParticleView v = download(nullptr);
  EXPECT_EQ(v.channel_flags, 0x203u);
  EXPECT_NE(v.color_rgb, nullptr);
  EXPECT_NE(v.vel_xyz, nullptr);
  EXPECT_EQ(v.ids, nullptr);
  EXPECT_NEAR(static_cast<double>(v.count), n * 0.1, 5.0 * std::sqrt(n * 0.09) + 1.0);
}

TEST_F(ViewportTest, MaxPointsCapsTheCount) {
  const std::vector<uint64_t> all = all_ids();
  const int64_t n = static_cast<int64_t>(all.size());
  const std::set<uint64_t> everything(all.begin(), all.end());
  struct Case {
    float keep;
    int64_t cap;
  };
  // The hash (with the keep fraction lowered to cap / n) selects the set; when it selects more
  // than the cap, the blocks that claim their output slots last lose their surplus, so which
  // of the selected particles are dropped depends on the order the blocks ran in. What does
  // not: the count, and that every particle returned is a selected one.
  for (const Case c : {Case{0.5f, 100}, Case{1.0f, 250}, Case{0.9f, n / 3}}) {
    SCOPED_TRACE(::testing::Message() << "keep " << c.keep << " cap " << c.cap);
    OndrixViewportDownloadDesc r = request(c.keep, c.cap, ONDRIX_VIEW_ID);
    const OndrixHostParticleView v = download(&r);
    const uint32_t t = viewport_selection(n, c.keep, c.cap, false).threshold;
    std::set<uint64_t> selected;
    for (uint64_t id : all)
      if (viewport_id_hash24(id, viewport_seed_hash(r.seed)) < t) selected.insert(id);
    EXPECT_EQ(v.count, std::min<int64_t>(static_cast<int64_t>(selected.size()), c.cap));
    EXPECT_GT(v.count, c.cap / 2);
    const std::set<uint64_t> got = ids_of(v);
    EXPECT_EQ(got.size(), static_cast<size_t>(v.count));
    EXPECT_TRUE(std::includes(selected.begin(), selected.end(), got.begin(), got.end()));
  }
  // A cap that covers every particle with keep 1: all of them through the thinning pass.
  OndrixViewportDownloadDesc r = request(1.0f, n, ONDRIX_VIEW_ID);
  const OndrixHostParticleView v = download(&r);
  EXPECT_EQ(v.count, n);
  EXPECT_EQ(ids_of(v), everything);
}

TEST_F(ViewportTest, NothingSelectedGivesAnEmptyView) {
  const int64_t n = solver().num_particles;
  for (float keep : {0.0f, -1.0f, 1e-9f}) {
    OndrixViewportDownloadDesc r = request(keep, 0, 0xFFFFu);
    const OndrixHostParticleView v = download(&r);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.source_count, n);
    EXPECT_EQ(v.pos_xyz, nullptr);
    EXPECT_EQ(v.ids, nullptr);
    EXPECT_EQ(v.channel_flags, 0xFFFFu);
  }
}

TEST_F(ViewportTest, ColoursFollowTheSpeedAndHeightPalettes) {
  const int n = solver().num_particles;
  // Speeds 0, 0.3 and 1 of the palette's maximum (2 m/s), then faster than it.
  const float speeds[4] = {0.0f, 0.6f, 2.0f, 7.0f};
  std::vector<float> vx(n, 0.0f);
  for (int i = 0; i < n; ++i) vx[i] = speeds[i % 4];
  upload(solver().d_vel_x, vx);
  std::vector<float> zeros(n, 0.0f);
  upload(solver().d_vel_y, zeros);
  upload(solver().d_vel_z, zeros);

  OndrixViewportDownloadDesc r = request(1.0f, 0, ONDRIX_VIEW_COLOR | ONDRIX_VIEW_VEL);
  r.color_speed_max = 2.0f;
  OndrixHostParticleView v = download(&r);
  ASSERT_EQ(v.count, n);
  const float want[4][3] = {{55, 48, 255}, {10, 145, 255}, {255, 255, 255}, {255, 255, 255}};
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(v.color_rgb[3 * i + c], want[i % 4][c] / 255.0f, 1e-5f) << i;

  // Height tint: at rest, c = 0.14 * clamp((y - L - 0.03) / 0.45, 0, 1) with L the domain's
  // bottom plus the hull's start height (here 0, with particles spread over the height).
  solver().config.collider.start_position[1] = 0.0f;
  std::vector<float> heights(n);
  for (int i = 0; i < n; ++i) heights[i] = 0.02f + 0.04f * static_cast<float>(i % 12);
  upload(solver().d_pos_y, heights);
  r.color_mode = 1;
  v = download(&r);
  const float ref = -2.0f + solver().config.collider.start_position[1];
  int tinted = 0;
  for (int i = 0; i < n; i += 4) {
    const float y = v.pos_xyz[3 * i + 1];
    const float c = 0.14f * std::min(1.0f, std::max(0.0f, (y - ref - 0.03f) / 0.45f));
    tinted += c > 0.0f;
    const float u = c / 0.3f;
    ASSERT_NEAR(v.color_rgb[3 * i + 0], (12 + 2 * u) / 255.0f, 1e-4f) << i;
    ASSERT_NEAR(v.color_rgb[3 * i + 1], (42 + 66 * u) / 255.0f, 1e-4f) << i;
    ASSERT_NEAR(v.color_rgb[3 * i + 2], (92 + 94 * u) / 255.0f, 1e-4f) << i;
  }
  EXPECT_GT(tinted, n / 8);
}

TEST_F(ViewportTest, RadiusAndVorticity) {
  // A set particle radius replaces the automatic one.
  OndrixFlipSolverDesc d = desc;
  d.particle_radius = 0.013f;
  ASSERT_EQ(ondrix_flip_update_params(fluid, &d), ONDRIX_OK) << last_error();
  OndrixViewportDownloadDesc r = request(1.0f, 0, ONDRIX_VIEW_PSCALE | ONDRIX_VIEW_VORTICITY);
  // Shear flow u = a * y: curl (0, 0, -a) away from the grid's top and bottom faces.
  const SimConfig& c = solver().config;
  const float a = 3.0f;
  std::vector<float> u(static_cast<size_t>(c.nx + 1) * c.ny * c.nz);
  for (int k = 0; k < c.nz; ++k)
    for (int j = 0; j < c.ny; ++j)
      for (int i = 0; i <= c.nx; ++i) u[(static_cast<size_t>(k) * c.ny + j) * (c.nx + 1) + i] = a * (j + 0.5f) * c.voxel_size_dx;
  upload(solver().d_u, u);
  std::vector<float> zv(static_cast<size_t>(c.nx) * (c.ny + 1) * c.nz, 0.0f);
  std::vector<float> zw(static_cast<size_t>(c.nx) * c.ny * (c.nz + 1), 0.0f);
  upload(solver().d_v, zv);
  upload(solver().d_w, zw);
  const OndrixHostParticleView v = download(&r);
  ASSERT_GT(v.count, 0);
  int checked = 0;
  for (int64_t i = 0; i < v.count; ++i) {
    ASSERT_FLOAT_EQ(v.pscale[i], 0.013f);
    const float gy = (v.pos_xyz[3 * i + 1] + 2.0f) / c.voxel_size_dx;
    if (gy < 2.0f || gy > c.ny - 2.0f) continue;
    ASSERT_NEAR(v.vorticity_xyz[3 * i + 0], 0.0f, 1e-4f);
    ASSERT_NEAR(v.vorticity_xyz[3 * i + 1], 0.0f, 1e-4f);
    ASSERT_NEAR(v.vorticity_xyz[3 * i + 2], -a, 1e-3f) << gy;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST_F(ViewportTest, OversampledSurfaceBandShrinksTheRadius) {
  // Oversampling 8 gives the band scale 1/2: surface particles get half the radius, deep
  // ones the full radius, with a linear ramp over half a cell.
  solver().config.reseed = 1;
  solver().config.surface_oversampling = 8.0f;
  solver().config.oversampling_bandwidth = 1.5f;
  const SimConfig& c = solver().config;
  const float dx = c.voxel_size_dx, r0 = 0.5f * c.particle_diameter_dx * dx;
  struct Case {
    float phi, radius;
  };
  for (const Case k : {Case{0.0f, 0.5f * r0}, Case{-10.0f * dx, r0}, Case{-1.5f * dx, 0.75f * r0}}) {
    upload(solver().d_phi, std::vector<float>(static_cast<size_t>(c.nx) * c.ny * c.nz, k.phi));
    OndrixViewportDownloadDesc r = request(1.0f, 0, ONDRIX_VIEW_PSCALE);
    const OndrixHostParticleView v = download(&r);
    ASSERT_GT(v.count, 0);
    for (int64_t i = 0; i < v.count; i += 13) ASSERT_NEAR(v.pscale[i], k.radius, 1e-6f) << k.phi;
  }
}

TEST_F(ViewportTest, PendingStructuralChangeKeepsTheSolversFrame) {
  const Particles p = particles();
  // Move the domain: structural, the solver is rebuilt at its next step.
  OndrixFlipSolverDesc d = desc;
  for (int a = 0; a < 3; ++a) {
    d.domain_min[a] += 10.0f;
    d.domain_max[a] += 10.0f;
  }
  d.voxel_size_dx = 0.08f;
  ASSERT_EQ(ondrix_flip_update_params(fluid, &d), ONDRIX_OK) << last_error();
  ASSERT_TRUE(record(fluid)->needs_reinit);

  OndrixViewportDownloadDesc r = request(1.0f, 0, ONDRIX_VIEW_POS);
  OndrixHostParticleView v = download(&r);
  ASSERT_EQ(v.count, static_cast<int64_t>(p.x.size()));
  for (int64_t i = 0; i < v.count; i += 97) {
    ASSERT_FLOAT_EQ(v.pos_xyz[3 * i + 0], p.x[i] + 1.0f);
    ASSERT_FLOAT_EQ(v.pos_xyz[3 * i + 1], p.y[i] - 2.0f);
  }
  // The step rebuilds in the new domain; downloads follow.
  ASSERT_EQ(ondrix_flip_step_frame(fluid, 1, 0.0f), ONDRIX_OK) << last_error();
  v = download(&r);
  ASSERT_GT(v.count, 0);
  for (int64_t i = 0; i < v.count; ++i) ASSERT_GE(v.pos_xyz[3 * i + 0], 11.0f - 1e-4f);
}

TEST_F(ViewportTest, PageableStagingWhenTheContextAsksForIt) {
  OndrixContextDesc cd;
  ondrix_default_context_desc(&cd);
  cd.use_pinned_host_memory = 0;
  OndrixContextHandle other = nullptr;
  ASSERT_EQ(ondrix_create_context(&cd, &other), ONDRIX_OK);
  OndrixFluidHandle f = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(other, &desc, &f), ONDRIX_OK);
  OndrixHostParticleView v = empty_view();
  ASSERT_EQ(ondrix_download_viewport_thinned(f, nullptr, &v), ONDRIX_OK) << last_error();  // initialises
  EXPECT_EQ(v.pinned, 0u);
  EXPECT_GT(v.count, 0);
  EXPECT_FALSE(record(f)->viewport.host_pos.pinned);
  ondrix_destroy_context(other);
}

}  // namespace
