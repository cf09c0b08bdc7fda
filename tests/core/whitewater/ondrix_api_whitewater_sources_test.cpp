// Standalone whitewater: steps on external points and dense fields, host points, .oxc frames
// and a fluid's live token; the emission preview; the standalone reset; and the cap on the
// grids these calls size or take from a caller. The liquid is a coarse dam break (24 x 16 x 12
// cells of 8 cm), recorded once per run as the FLIP particles of frames 0..12.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "core/ondrix_cache_format.h"
#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

constexpr float kDx = 0.08f;
constexpr int kNx = 24, kNy = 16, kNz = 12;
constexpr float kOrigin[3] = {0.0f, 0.0f, 0.0f};
constexpr int kFrames = 12;
constexpr float kFrameDt = 1.0f / 24.0f;

// FLIP positions and velocities (xyz per particle) of the dam break's frames 0..12.
struct Liquid {
  std::vector<float> pos, vel;
  int32_t count() const { return static_cast<int32_t>(pos.size() / 3); }
};

// Every live particle of a full download. Two runs of the same steps agree on ids and states,
// and on positions up to the order of the device's floating-point sums.
struct Snapshot {
  std::vector<uint64_t> ids;
  std::vector<float> pos;
  std::vector<uint8_t> state;
  bool operator==(const Snapshot& o) const {
    if (ids != o.ids || state != o.state || pos.size() != o.pos.size()) return false;
    for (size_t i = 0; i < pos.size(); ++i)
      if (!(std::fabs(pos[i] - o.pos[i]) <= 1e-4f)) return false;
    return true;
  }
};

class WhitewaterSourcesTest : public WhitewaterObjectTest {
 protected:
  // Recorded in a context of its own the first time a test asks for it.
  static const std::vector<Liquid>& dam_break() {
    static const std::vector<Liquid> frames = [] {
      std::vector<Liquid> out;
      OndrixContextHandle c = nullptr;
      EXPECT_EQ(ondrix_create_context(nullptr, &c), ONDRIX_OK);
      const OndrixFlipSolverDesc d = dam_break_desc(kDx);
      OndrixFluidHandle f = nullptr;
      EXPECT_EQ(ondrix_create_flip_solver(c, &d, &f), ONDRIX_OK);
      OndrixViewportDownloadDesc r;
      ondrix_default_viewport_download_desc(&r);
      r.full_download = 1;
      r.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;
      for (int frame = 0; frame <= kFrames; ++frame) {
        EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK);
        OndrixHostParticleView v{};
        v.struct_size = sizeof(v);
        EXPECT_EQ(ondrix_download_viewport_thinned(f, &r, &v), ONDRIX_OK);
        out.push_back(Liquid{std::vector<float>(v.pos_xyz, v.pos_xyz + 3 * v.count),
                             std::vector<float>(v.vel_xyz, v.vel_xyz + 3 * v.count)});
      }
      ondrix_destroy_context(c);
      return out;
    }();
    return frames;
  }

  OndrixWhitewaterHandle standalone(const OndrixWhitewaterDesc& d = ww_desc(1)) {
    OndrixWhitewaterHandle w = nullptr;
    EXPECT_EQ(ondrix_ww_create(ctx, &d, &w), ONDRIX_OK) << last_error();
    return w;
  }

  // One external-points step on the dam break's frame `frame`.
  static OndrixResult step_points(OndrixWhitewaterHandle w, int frame, int substeps, float dx = kDx, int nx = kNx,
                                  float dt = 0.0f) {
    const Liquid& l = dam_break()[static_cast<size_t>(frame)];
    return ondrix_ww_step_external_points(w, l.pos.data(), l.vel.data(), l.count(), kOrigin, nx, kNy, kNz, dx, dt,
                                          substeps);
  }
  // Frames [first, last] with four substeps each.
  static void step_frames(OndrixWhitewaterHandle w, int first, int last) {
    for (int frame = first; frame <= last; ++frame)
      ASSERT_EQ(step_points(w, frame, 4), ONDRIX_OK) << frame << ": " << last_error();
  }

  static Snapshot snapshot(OndrixWhitewaterHandle w) {
    const OndrixViewportDownloadDesc r = full_request();
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_download_ww_viewport_thinned(w, &r, &v), ONDRIX_OK) << last_error();
    Snapshot s;
    s.ids.assign(v.ids, v.ids + v.count);
    s.pos.assign(v.pos_xyz, v.pos_xyz + 3 * v.count);
    s.state.assign(v.state, v.state + v.count);
    return s;
  }
  static OndrixHostParticleView out_view() {
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    return v;
  }
  static void write_frame(const std::string& path, oxc::OxcFrameData frame) {
    oxc::OxcWriteScratch scratch;
    std::string error;
    ASSERT_EQ(oxc::write_frame(path, frame, scratch, nullptr, error, false), 0) << error;
  }
  // A frame file of the dam break's frame `frame` on the dam break's grid.
  static void write_dam_break_frame(const std::string& path, int frame, int32_t frame_idx, float time) {
    const Liquid& l = dam_break()[static_cast<size_t>(frame)];
    std::vector<float> p[3], v[3];
    for (int32_t i = 0; i < l.count(); ++i) {
      for (int a = 0; a < 3; ++a) {
        p[a].push_back(l.pos[3 * i + a]);
        v[a].push_back(l.vel[3 * i + a]);
      }
    }
    oxc::OxcFrameData f;
    f.frame_idx = frame_idx;
    f.time = time;
    f.dx = kDx;
    f.nx = kNx, f.ny = kNy, f.nz = kNz;
    for (int a = 0; a < 3; ++a) {
      f.flip_p[a] = p[a].data();
      f.flip_v[a] = v[a].data();
    }
    f.extent[0] = kNx * kDx, f.extent[1] = kNy * kDx, f.extent[2] = kNz * kDx;
    f.flags = oxc::OXC_HAS_FLIP;
    f.flip_count = static_cast<uint64_t>(l.count());
    write_frame(path, f);
  }

  oxc_test::TempDir dir;
};

using WhitewaterPreviewTest = WhitewaterSourcesTest;

// External points: no points is a valid liquid; substeps are clamped to 1..4; the same grid
// (dx within 1e-6) keeps the particles, another dx or cell count starts again without them.
TEST_F(WhitewaterSourcesTest, ExternalPointsSubstepsAndGrids) {
  OndrixWhitewaterHandle empty = standalone();
  ASSERT_EQ(ondrix_ww_step_external_points(empty, nullptr, nullptr, 0, nullptr, kNx, kNy, kNz, kDx, 0.0f, 1),
            ONDRIX_OK)
      << last_error();
  const OndrixWW_t* e = record(empty);
  EXPECT_TRUE(e->solver_ready);
  EXPECT_EQ(e->grid_nx * 10000 + e->grid_ny * 100 + e->grid_nz, kNx * 10000 + kNy * 100 + kNz);
  EXPECT_EQ(e->frame, 1);
  EXPECT_DOUBLE_EQ(e->sim_time, static_cast<double>(kFrameDt));
  EXPECT_EQ(e->solver.live_count, 0);

  // Each frame of a run with `substeps` equals the run with the substeps it is clamped to.
  auto run = [&](int substeps) {
    OndrixWhitewaterHandle w = standalone();
    for (int frame = 1; frame <= 8; ++frame) EXPECT_EQ(step_points(w, frame, substeps), ONDRIX_OK) << last_error();
    Snapshot s = snapshot(w);
    ondrix_ww_destroy(w);
    return s;
  };
  const Snapshot one = run(1), four = run(4);
  ASSERT_GT(four.ids.size(), 0u);
  EXPECT_FALSE(one == four);
  const struct {
    int substeps;
    const Snapshot* as;
  } clamps[] = {{0, &one}, {-3, &one}, {9, &four}};
  for (const auto& c : clamps) EXPECT_TRUE(run(c.substeps) == *c.as) << c.substeps;

  // A step without liquid on the same grid moves the live particles on; another grid drops them.
  const struct {
    const char* what;
    float dx;
    int nx;
    bool keeps;
  } grids[] = {{"same grid", kDx, kNx, true},
               {"dx 4e-7 off", kDx + 4e-7f, kNx, true},
               {"dx 1e-5 off", kDx + 1e-5f, kNx, false},
               {"one more cell", kDx, kNx + 1, false}};
  for (const auto& g : grids) {
    SCOPED_TRACE(g.what);
    OndrixWhitewaterHandle w = standalone();
    step_frames(w, 1, 8);
    const Snapshot before = snapshot(w);
    ASSERT_GT(before.ids.size(), 0u);
    const float no_points[3] = {0.0f, 0.0f, 0.0f};
    ASSERT_EQ(ondrix_ww_step_external_points(w, no_points, nullptr, 0, kOrigin, g.nx, kNy, kNz, g.dx, 0.0f, 4),
              ONDRIX_OK)
        << last_error();
    const Snapshot after = snapshot(w);
    EXPECT_EQ(record(w)->frame, 9);
    if (g.keeps) {
      EXPECT_GT(after.ids.size(), 0u);
      for (uint64_t id : after.ids)
        EXPECT_TRUE(std::find(before.ids.begin(), before.ids.end(), id) != before.ids.end()) << id;
    } else {
      EXPECT_EQ(after.ids.size(), 0u);
      EXPECT_EQ(record(w)->solver.next_id, kWhitewaterFirstId);
    }
    ondrix_ww_destroy(w);
  }
}

}  // namespace
}  // namespace ondrix_test
