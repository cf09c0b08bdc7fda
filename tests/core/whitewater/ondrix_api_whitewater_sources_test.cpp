// Standalone whitewater: steps on external points and dense fields, host points, .oxc frames
// and a fluid's live token; the emission preview; the standalone reset; and the limits on the
// grids these calls size or take from a caller or a file. The liquid is a coarse dam break
// (24 x 16 x 12 cells of 8 cm), recorded once per run as the FLIP particles of frames 0..12.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "cache/oxc_test_util.h"
#include "cuda_host/test_api.h"
#include "core/cache/ondrix_cache_format.h"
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

  // A cache writing into `folder` (the default prefix where `prefix` is null); null, after a
  // failed expectation, where it cannot be made.
  OndrixCacheHandle writing_cache(const std::string& folder, const char* prefix = nullptr) {
    OndrixCacheDesc cd;
    ondrix_default_cache_desc(&cd);
    cd.mode = ONDRIX_CACHE_MODE_WRITE;
    cd.directory_utf8 = folder.c_str();
    if (prefix != nullptr) cd.prefix_utf8 = prefix;
    OndrixCacheHandle cache = nullptr;
    EXPECT_EQ(ondrix_create_cache(ctx, &cd, &cache), ONDRIX_OK) << last_error();
    return cache;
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
  // The particles in the order of their ids (the order of the store after a step depends on
  // the order its blocks ran in where many particles are born).
  static Snapshot by_id(const Snapshot& s) {
    std::vector<size_t> order(s.ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s.ids[a] < s.ids[b]; });
    Snapshot out;
    for (size_t i : order) {
      out.ids.push_back(s.ids[i]);
      out.state.push_back(s.state[i]);
      for (int a = 0; a < 3; ++a) out.pos.push_back(s.pos[3 * i + a]);
    }
    return out;
  }
  // Every live particle, exactly, read from the solver (a download would grow buffers whose
  // growth may be under test), and the frame.
  struct Particles {
    std::vector<float> c[8];
    std::vector<uint8_t> state;
    std::vector<uint32_t> seed;
    int32_t frame = 0;
    bool operator==(const Particles& o) const {
      for (int i = 0; i < 8; ++i)
        if (c[i] != o.c[i]) return false;
      return state == o.state && seed == o.seed && frame == o.frame;
    }
  };
  static Particles exact_particles(OndrixWhitewaterHandle ww) {
    const OndrixWW_t* w = record(ww);
    Particles p;
    w->solver.download_particles(p.c[0], p.c[1], p.c[2], p.c[3], p.c[4], p.c[5], p.c[6], p.c[7], p.state, p.seed);
    p.frame = w->frame;
    return p;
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

// Every refusal of the five steps, with its code and message; none changes the object.
TEST_F(WhitewaterSourcesTest, RefusalsCarryTheirCodeAndMessage) {
  OndrixWhitewaterHandle ww = standalone();
  OndrixWhitewaterHandle dead = standalone();
  ondrix_ww_destroy(dead);
  const float pts[6] = {0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f};
  const float phi[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  OndrixWhitewaterDesc short_desc = ww_desc(1);
  short_desc.struct_size = 295;
  OndrixHostParticleView bad_view{};
  bad_view.struct_size = 7;
  const std::string missing = dir.file("missing.oxc");
  const std::string invalid = "Invalid OndrixWhitewaterHandle.";
  const std::string view_size = "OndrixWhitewaterHostView: struct_size mismatch.";
  const std::string grid_points = "ondrix_ww_step_external_points: invalid grid dims or dx.";
  const std::string grid_fields = "ondrix_ww_step_external_fields: invalid grid dims or dx.";
  auto points = [&](OndrixWhitewaterHandle w, const float* p, int32_t count, int32_t nx, float dx) {
    return ondrix_ww_step_external_points(w, p, nullptr, count, nullptr, nx, 8, 8, dx, 0.0f, 1);
  };
  auto fields = [&](OndrixWhitewaterHandle w, const float* f, int32_t nz, float dx) {
    return ondrix_ww_step_external_fields(w, f, nullptr, nullptr, nullptr, nullptr, 2, 2, nz, dx, 0.0f, 1);
  };
  auto host = [&](OndrixWhitewaterHandle w, const float* p, uint64_t count, float dx, const OndrixWhitewaterDesc* d,
                  OndrixHostParticleView* v) {
    return ondrix_ww_step_from_host_points(w, p, nullptr, count, dx, nullptr, nullptr, 0.0f, d, v);
  };
  struct Case {
    const char* what;
    std::function<OndrixResult()> call;
    OndrixResult code;
    std::string message;  // the whole text, or (for the file) a part of it
  };
  const std::vector<Case> cases = {
      {"points, count < 0", [&] { return points(ww, pts, -1, 8, 0.1f); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_step_external_points: invalid count or pos_xyz."},
      {"points, null positions", [&] { return points(ww, nullptr, 2, 8, 0.1f); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_step_external_points: invalid count or pos_xyz."},
      {"points, one cell", [&] { return points(ww, pts, 2, 1, 0.1f); }, ONDRIX_ERR_INVALID_ARG, grid_points},
      {"points, dx 0", [&] { return points(ww, pts, 2, 8, 0.0f); }, ONDRIX_ERR_INVALID_ARG, grid_points},
      {"points, dx NaN", [&] { return points(ww, pts, 2, 8, std::nanf("")); }, ONDRIX_ERR_INVALID_ARG, grid_points},
      {"points, dead", [&] { return points(dead, pts, 2, 8, 0.1f); }, ONDRIX_ERR_INVALID_HANDLE, invalid},
      {"fields, null level set", [&] { return fields(ww, nullptr, 2, 0.1f); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_step_external_fields: phi_liquid must not be NULL."},
      {"fields, one cell", [&] { return fields(ww, phi, 1, 0.1f); }, ONDRIX_ERR_INVALID_ARG, grid_fields},
      {"fields, dx < 0", [&] { return fields(ww, phi, 2, -0.1f); }, ONDRIX_ERR_INVALID_ARG, grid_fields},
      {"fields, dead", [&] { return fields(dead, phi, 2, 0.1f); }, ONDRIX_ERR_INVALID_HANDLE, invalid},
      {"host, null positions", [&] { return host(ww, nullptr, 2, 0.1f, nullptr, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "positions_xyz is NULL while count > 0."},
      {"host, dx 0", [&] { return host(ww, pts, 2, 0.0f, nullptr, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "dx must be > 0."},
      {"host, short descriptor", [&] { return host(ww, pts, 2, 0.1f, &short_desc, nullptr); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixWhitewaterDesc: struct_size mismatch (got 295, expected 296)."},
      {"host, view size 7", [&] { return host(ww, pts, 2, 0.1f, nullptr, &bad_view); }, ONDRIX_ERR_ABI_MISMATCH,
       view_size},
      {"host, dead", [&] { return host(dead, pts, 2, 0.1f, nullptr, nullptr); }, ONDRIX_ERR_INVALID_HANDLE, invalid},
      {"file, null path", [&] { return ondrix_ww_step_from_oxc(ww, nullptr, 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty."},
      {"file, empty path", [&] { return ondrix_ww_step_from_oxc(ww, "", 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "oxc_path_utf8 is NULL or empty."},
      {"file, view size 7", [&] { return ondrix_ww_step_from_oxc(ww, missing.c_str(), 0.0f, nullptr, &bad_view); },
       ONDRIX_ERR_ABI_MISMATCH, view_size},
      {"file, dead", [&] { return ondrix_ww_step_from_oxc(dead, missing.c_str(), 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, invalid},
      {"file, missing", [&] { return ondrix_ww_step_from_oxc(ww, missing.c_str(), 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_IO_FAILURE, missing},
      {"token, view size 7", [&] { return ondrix_ww_step_from_live_token(ww, 1, 0.0f, nullptr, &bad_view); },
       ONDRIX_ERR_ABI_MISMATCH, view_size},
      {"token, short descriptor", [&] { return ondrix_ww_step_from_live_token(ww, 1, 0.0f, &short_desc, nullptr); },
       ONDRIX_ERR_ABI_MISMATCH, "OndrixWhitewaterDesc: struct_size mismatch (got 295, expected 296)."},
      {"token, dead", [&] { return ondrix_ww_step_from_live_token(dead, 1, 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_HANDLE, invalid},
      {"token 0", [&] { return ondrix_ww_step_from_live_token(ww, 0, 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_STALE_TOKEN, "Stale, destroyed, or invalid Ondrix live_token."},
      {"token never issued", [&] { return ondrix_ww_step_from_live_token(ww, (7ull << 20) | 3, 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_STALE_TOKEN, "Stale, destroyed, or invalid Ondrix live_token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ondrix_clear_last_error();
    EXPECT_EQ(c.call(), c.code);
    if (c.code == ONDRIX_ERR_IO_FAILURE) {
      EXPECT_NE(last_error().find(c.message), std::string::npos) << last_error();
    } else {
      EXPECT_EQ(last_error(), c.message);
    }
  }
  const OndrixWW_t* w = record(ww);
  EXPECT_FALSE(w->solver_ready);
  EXPECT_EQ(w->frame, 0);
  EXPECT_EQ(w->last_frame, -1);
  EXPECT_EQ(w->grid_nx, 0);
}

// The frame number and clock each source leaves, after two calls with dt 0.05 (or dt 0).
TEST_F(WhitewaterSourcesTest, FramesAndClocksPerSource) {
  OndrixFluidHandle fluid = create_fluid(kDx);
  step_fluid(fluid, 0, 3);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  const OndrixFluid_t* f = record_of<OndrixFluid_t>(fluid);

  // Frames 37 (at 1.5 s) and 40 (time 0) captured by a cache from the fluid.
  OndrixCacheHandle cache = writing_cache(dir.str());
  ASSERT_NE(cache, nullptr);
  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 37, 1.5f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 40, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  const std::string frame37 = dir.file("ondrix_0037.oxc"), frame40 = dir.file("ondrix_0040.oxc");

  const Liquid& l = dam_break()[5];
  std::vector<float> pool(kNx * kNy * kNz);
  for (int k = 0; k < kNz; ++k)
    for (int j = 0; j < kNy; ++j)
      for (int i = 0; i < kNx; ++i) pool[(k * kNy + j) * kNx + i] = (j + 0.5f) * kDx - 0.3f;
  OndrixHostParticleView view{};
  struct Case {
    const char* what;
    std::function<OndrixResult(OndrixWhitewaterHandle, int call, float dt)> step;
    float dt;
    int32_t frame;  // after the second call
    double time;
  };
  const std::vector<Case> cases = {
      {"external points",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         return ondrix_ww_step_external_points(w, l.pos.data(), l.vel.data(), l.count(), kOrigin, kNx, kNy, kNz, kDx,
                                               dt, 2);
       },
       0.05f, 2, 0.1},
      {"external points, dt 0",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         return ondrix_ww_step_external_points(w, l.pos.data(), nullptr, l.count(), nullptr, kNx, kNy, kNz, kDx, dt,
                                               1);
       },
       0.0f, 2, 2.0 * kFrameDt},
      {"external fields",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         return ondrix_ww_step_external_fields(w, pool.data(), nullptr, nullptr, nullptr, kOrigin, kNx, kNy, kNz, kDx,
                                               dt, 3);
       },
       0.05f, 2, 0.1},
      {"host points",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         view = out_view();
         return ondrix_ww_step_from_host_points(w, l.pos.data(), l.vel.data(), l.count(), kDx, nullptr, nullptr, dt,
                                                nullptr, &view);
       },
       0.05f, 2, 0.1},
      {"cached frames",
       [&](OndrixWhitewaterHandle w, int call, float dt) {
         view = out_view();
         return ondrix_ww_step_from_oxc(w, (call == 0 ? frame37 : frame40).c_str(), dt, nullptr, &view);
       },
       0.05f, 40, 40 * 0.05},
      {"cached frame at 1.5 s",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         return ondrix_ww_step_from_oxc(w, frame37.c_str(), dt, nullptr, nullptr);
       },
       0.05f, 37, 1.5},
      {"live token",
       [&](OndrixWhitewaterHandle w, int, float dt) {
         view = out_view();
         return ondrix_ww_step_from_live_token(w, token, dt, nullptr, &view);
       },
       0.05f, f->last_frame, f->sim_time_s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OndrixWhitewaterHandle w = standalone();
    for (int call = 0; call < 2; ++call) ASSERT_EQ(c.step(w, call, c.dt), ONDRIX_OK) << last_error();
    const OndrixTelemetryInfo t = telemetry(w);
    EXPECT_EQ(t.sim_frame, c.frame);
    EXPECT_EQ(record(w)->last_frame, c.frame);
    EXPECT_NEAR(t.sim_time_s, c.time, 1e-6);
    EXPECT_TRUE(record(w)->solver_ready);
    EXPECT_EQ(record(w)->live_token, std::string(c.what) == "live token" ? token : 0u);
    if (view.struct_size != 0) {  // the view of the last call holds every live particle
      EXPECT_EQ(view.count, t.ww_particle_count);
      EXPECT_NE(view.channel_flags & ONDRIX_VIEW_STATE, 0u);
    }
    view = OndrixHostParticleView{};
    ondrix_ww_destroy(w);
  }
}

// A frame without cell counts runs on cells from its extent (at least 8 per axis) from its
// origin, with its FLIP particles as the liquid. A header with dx 0 is refused by the frame
// reader with its code and message, and the object stays as it was.
TEST_F(WhitewaterSourcesTest, CachedFrameGridFromItsHeader) {
  std::vector<float> p[3] = {{1.1f, 1.2f}, {2.1f, 2.2f}, {3.05f, 3.06f}}, v[3] = {{0, 0}, {0, 0}, {0, 0}};
  oxc::OxcFrameData frame;
  frame.frame_idx = 5;
  frame.time = 0.25f;
  frame.dx = 0.02f;
  frame.origin[0] = 1.0f, frame.origin[1] = 2.0f, frame.origin[2] = 3.0f;
  frame.extent[0] = 0.5f, frame.extent[1] = 0.3f, frame.extent[2] = 0.1f;
  for (int a = 0; a < 3; ++a) frame.flip_p[a] = p[a].data(), frame.flip_v[a] = v[a].data();
  frame.flags = oxc::OXC_HAS_FLIP;
  frame.flip_count = 2;
  const std::string path = dir.file("no_cells.oxc");
  write_frame(path, frame);

  OndrixWhitewaterHandle ww = standalone();
  OndrixHostParticleView view{};  // struct_size 0 is accepted
  ASSERT_EQ(ondrix_ww_step_from_oxc(ww, path.c_str(), 0.0f, nullptr, &view), ONDRIX_OK) << last_error();
  const OndrixWW_t* w = record(ww);
  EXPECT_FLOAT_EQ(w->grid_dx, 0.02f);
  EXPECT_EQ(w->grid_nx, 25);
  EXPECT_EQ(w->grid_ny, 15);
  EXPECT_EQ(w->grid_nz, 8);
  EXPECT_EQ(std::vector<float>(w->domain_origin, w->domain_origin + 3), std::vector<float>({1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(w->reconstructor.num_particles(), 2);
  EXPECT_EQ(w->reconstructor.grid_nx(), 25);
  EXPECT_EQ(w->frame, 5);
  EXPECT_NEAR(w->sim_time, 0.25, 1e-7);
  EXPECT_EQ(view.struct_size, sizeof(OndrixHostParticleView));

  // The same file with dx 0 written into its header.
  std::vector<uint8_t> bytes = oxc_test::read_bytes(path);
  const float zero = 0.0f;
  std::memcpy(bytes.data() + offsetof(oxc::OxcHeader, dx), &zero, sizeof(zero));
  const std::string zero_dx = dir.file("zero_dx.oxc");
  oxc_test::write_bytes(zero_dx, bytes);
  EXPECT_EQ(ondrix_ww_step_from_oxc(ww, zero_dx.c_str(), 0.0f, nullptr, nullptr), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(last_error(), "Corrupt grid metadata in .oxc header: " + zero_dx);
  EXPECT_EQ(w->frame, 5);
  EXPECT_EQ(w->grid_nx, 25);
}

// A disabled whitewater moves its live particles on without emitting until none is left;
// then the external steps only count frames and time, and the single steps change neither.
TEST_F(WhitewaterSourcesTest, DisabledWhitewaterDrainsThenStandsStill) {
  OndrixWhitewaterDesc d = ww_desc(1);
  d.spray_life_short_min = d.spray_life_short_max = 0.3f;
  d.spray_life_long_min = d.spray_life_long_max = 0.3f;
  d.foam_life_min = d.foam_life_max = 0.3f;
  d.bubble_life_min = d.bubble_life_max = 0.3f;
  OndrixWhitewaterHandle ww = standalone(d);
  step_frames(ww, 1, 8);
  const Snapshot before = snapshot(ww);
  ASSERT_GT(before.ids.size(), 0u);
  d.enable = 0;
  ASSERT_EQ(ondrix_whitewater_update_params(ww, &d), ONDRIX_OK);

  int frame = 8, drain_steps = 0;
  while (record(ww)->solver.live_count > 0 && drain_steps < 48) {
    ASSERT_EQ(step_points(ww, 9, 4), ONDRIX_OK) << last_error();
    ++drain_steps;
    EXPECT_EQ(record(ww)->frame, ++frame);
    for (uint64_t id : snapshot(ww).ids)
      ASSERT_TRUE(std::find(before.ids.begin(), before.ids.end(), id) != before.ids.end()) << id;
  }
  EXPECT_GT(drain_steps, 0);
  ASSERT_EQ(telemetry(ww).ww_particle_count, 0);

  const double time = record(ww)->sim_time;
  ASSERT_EQ(step_points(ww, 9, 4, kDx, kNx, 0.05f), ONDRIX_OK);
  OndrixTelemetryInfo t = telemetry(ww);
  EXPECT_EQ(t.sim_frame, frame + 1);
  EXPECT_NEAR(t.sim_time_s, time + 0.05, 1e-9);
  EXPECT_EQ(t.ww_spray_count + t.ww_foam_count + t.ww_bubble_count, 0);
  EXPECT_EQ(t.step_wall_ms, 0.0);

  const Liquid& l = dam_break()[9];
  OndrixHostParticleView view = out_view();
  ASSERT_EQ(ondrix_ww_step_from_host_points(ww, l.pos.data(), l.vel.data(), l.count(), kDx, nullptr, nullptr, 0.05f,
                                            nullptr, &view),
            ONDRIX_OK);
  t = telemetry(ww);
  EXPECT_EQ(t.sim_frame, frame + 1);
  EXPECT_NEAR(t.sim_time_s, time + 0.05, 1e-9);
  EXPECT_EQ(view.count, 0);
}

// One outlier point, a corrupt frame header or a caller's cell counts cannot ask for a grid
// beyond the 32-bit index limits, beyond the cells along y or z that a launch covers, or beyond
// the free device memory: refused with the grid and the figures named, before anything is
// allocated.
TEST_F(WhitewaterSourcesTest, OversizedGridsAreRefusedBeforeAllocating) {
  ondrix_destroy_context(ctx);
  cuda_host::testing::configure_devices({device("4 GiB", 4)});
  ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK);
  const float outlier[6] = {0.0f, 0.0f, 0.0f, 1e4f, 1e4f, 1e4f};
  const float phi[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  oxc::OxcFrameData big;
  big.dx = 0.02f;
  big.nx = big.ny = big.nz = 100000;
  const std::string big_header = dir.file("big_header.oxc");
  write_frame(big_header, big);
  oxc::OxcFrameData far;
  far.dx = 0.02f;
  far.extent[0] = 1e6f, far.extent[1] = 0.1f, far.extent[2] = 0.1f;
  const std::string far_extent = dir.file("far_extent.oxc");
  write_frame(far_extent, far);
  float weights[2] = {-1.0f, -1.0f};

  const std::string index = " cells exceeds the 32-bit index limit of 2147483647 cells and faces.";
  const std::string memory = " bytes are available.";
  struct Case {
    const char* what;
    std::function<OndrixResult(OndrixWhitewaterHandle)> call;
    OndrixResult code;
    std::string message_start;
    std::string message_end;
  };
  const std::vector<Case> cases = {
      {"host point far out",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_step_from_host_points(w, outlier, nullptr, 2, 0.02f, nullptr, nullptr, 0.0f, nullptr,
                                                nullptr);
       },
       ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_from_host_points: the host-point grid of ", index},
      {"caller's point grid beyond the device memory",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_step_external_points(w, outlier, nullptr, 2, nullptr, 1024, 1024, 1024, 0.02f, 0.0f, 1);
       },
       ONDRIX_ERR_OUT_OF_VRAM,
       "ondrix_ww_step_external_points: the external-point grid of 1024 x 1024 x 1024 = 1073741824 cells needs "
       "79456894976 bytes of device memory, ",
       memory},
      {"caller's field grid beyond 32 bits",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_step_external_fields(w, phi, nullptr, nullptr, nullptr, nullptr, 65536, 65536, 2, 0.02f,
                                               0.0f, 1);
       },
       ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_external_fields: the external-field grid of 65536 x 65536 x 2 = ",
       index},
      {"caller's field grid past what a launch covers along y",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_step_external_fields(w, phi, nullptr, nullptr, nullptr, nullptr, 2, 262140, 2, 0.02f, 0.0f,
                                               1);
       },
       ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_step_external_fields: the external-field grid has 262140 cells along y, beyond the 262139 that a "
       "launch can cover.",
       ""},
      {"caller's point grid past what a launch covers along z",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_step_external_points(w, outlier, nullptr, 2, nullptr, 2, 2, 262140, 0.02f, 0.0f, 1);
       },
       ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_step_external_points: the external-point grid has 262140 cells along z, beyond the 262139 that a "
       "launch can cover.",
       ""},
      {"frame header's cell counts",
       [&](OndrixWhitewaterHandle w) { return ondrix_ww_step_from_oxc(w, big_header.c_str(), 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_from_oxc: the .oxc frame grid of 100000 x 100000 x 100000 = ", index},
      {"frame extent",
       [&](OndrixWhitewaterHandle w) { return ondrix_ww_step_from_oxc(w, far_extent.c_str(), 0.0f, nullptr, nullptr); },
       ONDRIX_ERR_INVALID_ARG, "ondrix_ww_step_from_oxc: the .oxc frame grid of ", index},
      {"preview around a far query point",
       [&](OndrixWhitewaterHandle w) {
         return ondrix_ww_eval_emission_preview(w, 0, outlier, nullptr, nullptr, 2, nullptr, 0, 0, 0, 0.02f, 0.0f,
                                                nullptr, nullptr, weights);
       },
       ONDRIX_ERR_INVALID_ARG, "ondrix_ww_eval_emission_preview: the preview grid of ", index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OndrixWhitewaterHandle w = standalone();
    const size_t allocations = cuda_host::testing::live_allocations();
    EXPECT_EQ(c.call(w), c.code);
    const std::string m = last_error();
    EXPECT_EQ(m.rfind(c.message_start, 0), 0u) << m;
    EXPECT_TRUE(m.size() >= c.message_end.size() &&
                m.compare(m.size() - c.message_end.size(), c.message_end.size(), c.message_end) == 0)
        << m;
    EXPECT_EQ(cuda_host::testing::live_allocations(), allocations);
    EXPECT_FALSE(record(w)->solver_ready);
    EXPECT_EQ(record(w)->grid_nx, 0);
    ondrix_ww_destroy(w);
  }
  EXPECT_EQ(weights[0], -1.0f);
}

// A frame the library writes for a 600 x 300 x 600 simulation runs whitewater from its cache
// when the device has the memory for its grid, and is refused with the figures when it has
// not. A disabled whitewater takes the grid without allocating it, so no particles are needed.
TEST_F(WhitewaterSourcesTest, LargeFrameGridsAreRefusedByDeviceMemoryOnly) {
  oxc::OxcFrameData frame;
  frame.dx = 0.02f;
  frame.nx = 600, frame.ny = 300, frame.nz = 600;
  const std::string path = dir.file("large_0001.oxc");
  write_frame(path, frame);
  OndrixWhitewaterDesc off = ww_desc(1);
  off.enable = 0;
  struct Case {
    size_t device_gib;
    OndrixResult code;
  };
  for (const Case c : {Case{16, ONDRIX_OK}, Case{4, ONDRIX_ERR_OUT_OF_VRAM}}) {
    SCOPED_TRACE(c.device_gib);
    ondrix_destroy_context(ctx);
    cuda_host::testing::configure_devices({device("GPU", c.device_gib)});
    ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK);
    OndrixWhitewaterHandle w = standalone(off);
    const size_t allocations = cuda_host::testing::live_allocations();
    EXPECT_EQ(ondrix_ww_step_from_oxc(w, path.c_str(), 0.0f, nullptr, nullptr), c.code) << last_error();
    if (c.code == ONDRIX_OK) {
      EXPECT_EQ(record(w)->grid_nx * 1000000ll + record(w)->grid_ny * 1000 + record(w)->grid_nz, 600300600ll);
    } else {
      EXPECT_EQ(last_error(),
                "ondrix_ww_step_from_oxc: the .oxc frame grid of 600 x 300 x 600 = 108000000 cells needs 7992000000 "
                "bytes of device memory, 4294967296 bytes are available.");
      EXPECT_EQ(cuda_host::testing::live_allocations(), allocations);
      EXPECT_EQ(record(w)->grid_nx, 0);
    }
    ondrix_ww_destroy(w);
  }
}

// The live-token step follows the fluid's frames and clock, steps nothing before its first
// frame, and refuses a stale token.
TEST_F(WhitewaterSourcesTest, LiveTokenStepsOnTheFluidsState) {
  OndrixFluidHandle fluid = create_fluid(kDx);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  OndrixWhitewaterHandle ww = standalone();
  const OndrixFluid_t* f = record_of<OndrixFluid_t>(fluid);
  OndrixHostParticleView view = out_view();
  ASSERT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, &view), ONDRIX_OK) << last_error();
  const OndrixWW_t* w = record(ww);
  EXPECT_TRUE(w->solver_ready);
  EXPECT_EQ(w->grid_nx * 10000 + w->grid_ny * 100 + w->grid_nz, kNx * 10000 + kNy * 100 + kNz);
  EXPECT_EQ(w->frame, f->last_frame);
  EXPECT_EQ(w->sim_time, f->sim_time_s);
  EXPECT_EQ(w->last_step_ms, 0.0);
  EXPECT_EQ(w->solver.live_count, 0);
  EXPECT_EQ(view.count, 0);

  int64_t most = 0;
  for (int frame = 0; frame <= kFrames; ++frame) {
    step_fluid(fluid, frame, frame);
    view = out_view();
    ASSERT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.01f, nullptr, &view), ONDRIX_OK) << last_error();
    EXPECT_EQ(w->frame, f->last_frame);
    EXPECT_EQ(w->sim_time, f->sim_time_s);
    EXPECT_EQ(view.count, telemetry(ww).ww_particle_count);
    most = std::max<int64_t>(most, view.count);
  }
  EXPECT_GT(most, 0);
  EXPECT_GT(w->last_step_ms, 0.0);
  EXPECT_EQ(w->live_token, token);
  // Downloads take the vorticity channel's velocities from the fluid.
  OndrixViewportDownloadDesc r = full_request();
  r.channel_flags |= ONDRIX_VIEW_VORTICITY;
  ASSERT_EQ(ondrix_download_ww_viewport_thinned(ww, &r, &view), ONDRIX_OK);
  EXPECT_EQ(w->view_u, f->solver.d_u);

  ondrix_destroy_flip_solver(fluid);
  EXPECT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, nullptr), ONDRIX_ERR_STALE_TOKEN);
  EXPECT_EQ(last_error(), "Stale, destroyed, or invalid Ondrix live_token.");
  ASSERT_EQ(step_points(ww, 3, 1), ONDRIX_OK);
  EXPECT_EQ(w->live_token, 0u);
}

// A step with an output view grows the buffers of its download after it has stepped, to the
// particles it returns: the device memory it takes beyond the same step without a view is that
// download's, not room for every particle the whitewater could hold. When one of those
// allocations fails (each in turn), the call says that the whitewater was reset (the frame has
// stepped, but its particles cannot be handed over), and the whitewater steps on from none.
// Host points and a fluid's live token; both runs on one thread, each call from the same
// execution order, one that is the same for every launch.
TEST_F(WhitewaterSourcesTest, AStepWithAViewGrowsItsDownloadToWhatItReturns) {
  namespace cht = cuda_host::testing;
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  // One run: a standalone whitewater and, for the live token, the fluid it reads.
  struct Run {
    OndrixWhitewaterHandle ww = nullptr;
    OndrixFluidHandle fluid = nullptr;
    uint64_t token = 0;
  };
  struct Source {
    const char* name;
    int frame;  // the frame whose step fails
    bool live;
  };
  const Source sources[] = {{"host points", 3, false}, {"live token", 5, true}};
  const auto particles = [](const Run& r) { return exact_particles(r.ww); };

  tbb::task_arena serial(1);
  serial.execute([&] {
    for (const Source& src : sources) {
      SCOPED_TRACE(src.name);
      const auto start = [&](Run& r) {
        // Born from slow liquid too, so that whitewater rises from the first frames.
        OndrixWhitewaterDesc d = ww_desc(1);
        d.emit_rate *= 20.0f;
        d.download_channels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;  // a download of few buffers
        d.potential_speed_min = d.impact_min = d.vorticity_min = d.crest_curvature_min = 0.0f;
        d.potential_speed_max = d.impact_max = d.vorticity_max = d.crest_curvature_max = 0.5f;
        r.ww = standalone(d);
        if (!src.live) return;
        OndrixFlipSolverDesc fd = dam_break_desc(kDx);
        fd.max_substeps = 1;  // cheap frames
        ASSERT_EQ(ondrix_create_flip_solver(ctx, &fd, &r.fluid), ONDRIX_OK) << last_error();
        ASSERT_EQ(ondrix_get_live_token(r.fluid, &r.token), ONDRIX_OK) << last_error();
      };
      // The liquid of frame `frame`: the fluid steps to it (host points need nothing).
      const auto advance = [&](const Run& r, int frame) {
        if (!src.live) return ONDRIX_OK;
        cht::set_execution_order(order);
        return ondrix_flip_step_frame(r.fluid, frame, 0.0f);
      };
      const auto step = [&](const Run& r, int frame, OndrixHostParticleView* view) {
        cht::set_execution_order(order);
        if (src.live) return ondrix_ww_step_from_live_token(r.ww, r.token, 0.0f, nullptr, view);
        // The liquid of the failing frame at every step, on the dam break's box: the grid and
        // the reconstructor's buffers stay as they are, so that a view's download is what
        // allocates.
        (void)frame;
        const Liquid& l = dam_break()[8];
        const float size[3] = {kNx * kDx, kNy * kDx, kNz * kDx};
        return ondrix_ww_step_from_host_points(r.ww, l.pos.data(), l.vel.data(), l.count(), kDx, kOrigin, size, 0.0f,
                                               nullptr, view);
      };
      const auto finish = [](Run& r) {
        ondrix_ww_destroy(r.ww);
        if (r.fluid != nullptr) ondrix_destroy_flip_solver(r.fluid);
      };
      // Up to the frame before the failing one, stepped without a view.
      const auto run_up_to_failing_frame = [&](Run& r) {
        start(r);
        for (int frame = 0; frame < src.frame; ++frame) {
          ASSERT_EQ(advance(r, frame), ONDRIX_OK) << frame << ": " << last_error();
          ASSERT_EQ(step(r, frame, nullptr), ONDRIX_OK) << frame << ": " << last_error();
        }
        ASSERT_EQ(advance(r, src.frame), ONDRIX_OK) << last_error();
      };

      // Without a failure: the failing frame's step with a view, whose allocations are the
      // download's only (the same step without a view allocates nothing), and what it leaves.
      // Device memory in use (the buffers only grow: after a call, its peak).
      const auto used = [] {
        size_t free_bytes = 0, total_bytes = 0;
        EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
        return static_cast<int64_t>(total_bytes - free_bytes);
      };
      Particles before, want;
      long long requests = 0;
      int64_t with_view = 0, without_view = 0, download = 0;
      {
        Run clean;
        run_up_to_failing_frame(clean);
        if (HasFatalFailure()) return;
        before = particles(clean);
        OndrixHostParticleView v = out_view();
        const long long first = cht::allocation_requests();
        const int64_t used_before = used();
        ASSERT_EQ(step(clean, src.frame, &v), ONDRIX_OK) << last_error();
        with_view = used() - used_before;
        requests = cht::allocation_requests() - first;
        want = particles(clean);
        EXPECT_EQ(v.count, static_cast<int64_t>(want.state.size()));
        // The download of the returned particles: each channel it holds and the kept counter,
        // each buffer at least 4096 bytes.
        const struct {
          uint32_t flag;
          int64_t bytes;
        } channels[] = {{ONDRIX_VIEW_POS, 12}, {ONDRIX_VIEW_COLOR, 12}, {ONDRIX_VIEW_VEL, 12},
                        {ONDRIX_VIEW_ID, 8},   {ONDRIX_VIEW_AGE, 4},    {ONDRIX_VIEW_LIFE, 4},
                        {ONDRIX_VIEW_PSCALE, 4}, {ONDRIX_VIEW_DENSITY, 4}, {ONDRIX_VIEW_VORTICITY, 12},
                        {ONDRIX_VIEW_STATE, 1}};
        download = 4096;
        for (const auto& c : channels)
          if (v.channel_flags & c.flag) download += std::max<int64_t>(4096, c.bytes * v.count);
        finish(clean);
      }
      {
        Run plain;
        run_up_to_failing_frame(plain);
        if (HasFatalFailure()) return;
        const long long first = cht::allocation_requests();
        const int64_t used_before = used();
        ASSERT_EQ(step(plain, src.frame, nullptr), ONDRIX_OK) << last_error();
        without_view = used() - used_before;
        EXPECT_EQ(cht::allocation_requests() - first, 0) << "the step itself allocates";
        EXPECT_TRUE(particles(plain) == want);
        finish(plain);
      }
      EXPECT_LE(with_view - without_view, download) << want.state.size() << " particles returned";
      ASSERT_GT(want.state.size(), 0u) << "no whitewater to step";
      ASSERT_FALSE(want == before) << "the failing frame changes nothing";
      ASSERT_GT(requests, 0);

      for (long long k = 0; k < requests; ++k) {
        SCOPED_TRACE("request " + std::to_string(k));
        Run r;
        run_up_to_failing_frame(r);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(particles(r) == before);  // as in the run without the failure
        OndrixHostParticleView v = out_view();
        cht::fail_allocation_after(k);
        const OndrixResult failed = step(r, src.frame, &v);
        cht::fail_allocation_after(-1);
        EXPECT_EQ(failed, ONDRIX_ERR_NOT_INITIALIZED) << ondrix_result_to_string(failed) << ": " << last_error();
        EXPECT_NE(last_error().find("The whitewater was reset"), std::string::npos) << last_error();
        EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
        EXPECT_EQ(v.count, 0);
        EXPECT_EQ(record(r.ww)->solver.live_count, 0) << "particles that could not be returned are kept";
        EXPECT_EQ(telemetry(r.ww).sim_frame, 0);
        // The whitewater steps on from none, and its next download is whole.
        ASSERT_EQ(advance(r, src.frame + 1), ONDRIX_OK) << last_error();
        v = out_view();
        ASSERT_EQ(step(r, src.frame + 1, &v), ONDRIX_OK) << last_error();
        EXPECT_EQ(v.count, static_cast<int64_t>(particles(r).state.size()));
        finish(r);
      }
    }
  });
}

// A whitewater that grows from none to its peak, its particles downloaded at every frame through
// the step's view or by a download after the step (as the plug-in does): the buffers of the
// download grow geometrically and are kept. Few frames allocate in all (about log2 of the
// growth), and a frame that returns no more particles than an earlier one allocates nothing and
// frees nothing, whatever the step around it does. With a view, device memory beyond the same
// steps without one stays within twice the download of the most particles returned so far.
TEST_F(WhitewaterSourcesTest, AGrowingWhitewatersDownloadsGrowGeometricallyAndAreKept) {
  namespace cht = cuda_host::testing;
  // Each call from the same execution order, one that is the same for every launch.
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  constexpr int kGrowthFrames = 24;
  enum class Download { None, StepView, AfterStep };
  // Per frame: the whitewater's calls' allocation requests and free waits, its live particles
  // and those the download returned, and the device memory in use afterwards.
  struct Frame {
    long long requests = 0;
    unsigned long long frees = 0;
    int64_t count = 0;     // live particles after the step
    int64_t returned = 0;  // particles of the download
    int64_t used = 0;
  };
  const auto used = [] {
    size_t free_bytes = 0, total_bytes = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    return static_cast<int64_t>(total_bytes - free_bytes);
  };
  const auto run = [&](Download how) {
    std::vector<Frame> frames;
    OndrixFlipSolverDesc fd = dam_break_desc(kDx);
    fd.max_substeps = 1;  // cheap frames
    OndrixFluidHandle fluid = nullptr;
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &fd, &fluid), ONDRIX_OK) << last_error();
    uint64_t token = 0;
    EXPECT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK) << last_error();
    // Born from slow liquid too, so that whitewater rises from the first frames.
    OndrixWhitewaterDesc d = ww_desc(1);
    d.emit_rate *= 20.0f;
    d.download_channels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;
    d.potential_speed_min = d.impact_min = d.vorticity_min = d.crest_curvature_min = 0.0f;
    d.potential_speed_max = d.impact_max = d.vorticity_max = d.crest_curvature_max = 0.5f;
    OndrixWhitewaterHandle ww = standalone(d);
    const int64_t start = used();
    const OndrixViewportDownloadDesc request = full_request();
    for (int frame = 0; frame < kGrowthFrames; ++frame) {
      cht::set_execution_order(order);
      EXPECT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << frame << ": " << last_error();
      OndrixHostParticleView v = out_view();
      Frame f;
      const long long first = cht::allocation_requests();
      const unsigned long long frees = cht::device_counts().free_syncs;
      EXPECT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, how == Download::StepView ? &v : nullptr),
                ONDRIX_OK)
          << frame << ": " << last_error();
      if (how == Download::AfterStep)
        EXPECT_EQ(ondrix_download_ww_viewport_thinned(ww, &request, &v), ONDRIX_OK) << frame << ": " << last_error();
      f.requests = cht::allocation_requests() - first;
      f.frees = cht::device_counts().free_syncs - frees;
      f.count = record(ww)->solver.live_count;
      f.returned = v.count;
      f.used = used() - start;
      frames.push_back(f);
    }
    ondrix_ww_destroy(ww);
    ondrix_destroy_flip_solver(fluid);
    return frames;
  };

  // On one thread, so that the runs with and without a download step the same particles.
  tbb::task_arena serial(1);
  const auto run_serial = [&](Download how) {
    std::vector<Frame> frames;
    serial.execute([&] { frames = run(how); });
    return frames;
  };
  const std::vector<Frame> plain = run_serial(Download::None);
  const struct {
    const char* name;
    Download how;
  } paths[] = {{"the step's view", Download::StepView}, {"a download after the step", Download::AfterStep}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const std::vector<Frame> frames = run_serial(path.how);
    ASSERT_EQ(frames.size(), plain.size());
    // What the download adds to each frame's step: its allocation requests and free waits.
    std::vector<long long> requests(frames.size()), frees(frames.size());
    int64_t first = 0, most = 0, most_returned = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      const Frame& f = frames[k];
      SCOPED_TRACE("frame " + std::to_string(k) + ": " + std::to_string(f.count) + " particles");
      ASSERT_EQ(f.count, plain[k].count) << "the download changes the whitewater";
      EXPECT_EQ(f.returned, f.count);
      requests[k] = f.requests - plain[k].requests;
      frees[k] = static_cast<long long>(f.frees) - static_cast<long long>(plain[k].frees);
      // A buffer is replaced only to grow: each free makes room for a larger one.
      EXPECT_LE(frees[k], requests[k]);
      if (f.count <= most) EXPECT_EQ(requests[k], 0) << "a download of no more particles than before allocates";
      if (first == 0) first = f.count;
      most = std::max(most, f.count);
      most_returned = std::max(most_returned, f.returned);
      // The download's buffers: one per channel of the view and the kept counter, on the device
      // (and as many on the host), each at least 4096 bytes.
      if (path.how == Download::StepView) {
        int64_t download = 4096;
        for (int bytes : {12, 12, 12, 1})  // position, colour, velocity, state
          download += std::max<int64_t>(4096, bytes * most_returned);
        EXPECT_LE(f.used - plain[k].used, 2 * download);
      }
    }
    ASSERT_GT(first, 0) << "no whitewater rose";
    ASSERT_GT(most, 64 * first) << "the whitewater hardly grew";
    // Every growth at least doubles a buffer: about log2 of the growth frames allocate in all,
    // and at most two once the whitewater holds half its peak.
    int allocating = 0, near_peak = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      if (requests[k] == 0 && frees[k] == 0) continue;
      ++allocating;
      if (2 * frames[k].count >= most) ++near_peak;
    }
    const int growths = static_cast<int>(std::ceil(std::log2(static_cast<double>(most) / first)));
    EXPECT_LE(allocating, growths + 1) << most << " particles at most, " << first << " at first";
    EXPECT_LE(near_peak, 2) << most << " particles at most";
  }
}

// A step on a new grid whose solver cannot be built records no grid: the whitewater reports
// the grid of its last solver until a step builds one on the new grid, each allocation of
// that build failing in turn.
TEST_F(WhitewaterSourcesTest, AFailedGridChangeRecordsNoGrid) {
  namespace cht = cuda_host::testing;
  OndrixWhitewaterHandle ww = standalone();
  ASSERT_EQ(step_points(ww, 2, 1), ONDRIX_OK) << last_error();
  ASSERT_EQ(telemetry(ww).grid_nx, kNx);
  const long long first = cht::allocation_requests();
  ASSERT_EQ(step_points(ww, 2, 1, kDx, kNx + 8), ONDRIX_OK) << last_error();
  const long long requests = cht::allocation_requests() - first;
  ASSERT_GT(requests, 0);
  for (long long k = 0; k < requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    ASSERT_EQ(step_points(ww, 2, 1), ONDRIX_OK) << last_error();  // back on the first grid
    cht::fail_allocation_after(k);
    const OndrixResult r = step_points(ww, 2, 1, kDx, kNx + 8);
    cht::fail_allocation_after(-1);
    if (r == ONDRIX_OK) continue;  // a request of the step itself, after the solver was built
    const OndrixWW_t* w = record(ww);
    if (w->solver_ready) continue;
    EXPECT_EQ(w->grid_nx, kNx) << ondrix_result_to_string(r) << ": " << last_error();
    EXPECT_EQ(telemetry(ww).grid_nx, kNx);
  }
  ASSERT_EQ(step_points(ww, 2, 1, kDx, kNx + 8), ONDRIX_OK) << last_error();
  EXPECT_EQ(telemetry(ww).grid_nx, kNx + 8);
}

// A fluid on another (virtual) CUDA device is refused by the live-token step and the preview.
TEST_F(WhitewaterSourcesTest, ATokenOfAFluidOnAnotherDeviceIsRefused) {
  ondrix_destroy_context(ctx);
  cuda_host::testing::configure_devices({device("first", 2), device("second", 2)});
  OndrixContextDesc cd;
  ondrix_default_context_desc(&cd);
  cd.cuda_device_id = 0;
  ASSERT_EQ(ondrix_create_context(&cd, &ctx), ONDRIX_OK);
  cd.cuda_device_id = 1;
  OndrixContextHandle second = nullptr;
  ASSERT_EQ(ondrix_create_context(&cd, &second), ONDRIX_OK);
  OndrixFluidHandle fluid = create_fluid(kDx, second);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  OndrixWhitewaterHandle ww = standalone();
  EXPECT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, nullptr), ONDRIX_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Live token belongs to a different CUDA device.");
  const float q[3] = {0.5f, 0.5f, 0.5f};
  float weight = -1.0f;
  EXPECT_EQ(ondrix_ww_eval_emission_preview(ww, token, q, nullptr, nullptr, 1, nullptr, 0, 0, 0, 0.0f, 0.0f, nullptr,
                                            nullptr, &weight),
            ONDRIX_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Live token belongs to a different CUDA device.");
  EXPECT_FALSE(record(ww)->solver_ready);
  ondrix_destroy_context(second);
}

// The standalone reset drops the particles and the liquid's velocity history: the sequence
// that follows is the one a new whitewater would run.
TEST_F(WhitewaterSourcesTest, StandaloneResetStartsTheSequenceAgain) {
  OndrixWhitewaterHandle fresh = standalone();
  step_frames(fresh, 1, 6);
  const Snapshot expected = snapshot(fresh);
  ASSERT_GT(expected.ids.size(), 0u);

  OndrixWhitewaterHandle ww = standalone();
  step_frames(ww, 4, 9);
  ASSERT_EQ(ondrix_ww_reset(ww, nullptr), ONDRIX_OK) << last_error();
  const OndrixWW_t* w = record(ww);
  EXPECT_FALSE(w->solver_ready);
  EXPECT_FALSE(w->reconstructor.has_mac_vel());
  EXPECT_EQ(w->frame, 0);
  EXPECT_EQ(w->last_frame, -1);
  EXPECT_EQ(w->sim_time, 0.0);
  EXPECT_EQ(telemetry(ww).ww_particle_count, 0);
  step_frames(ww, 1, 6);
  EXPECT_TRUE(snapshot(ww) == expected);
  EXPECT_EQ(w->frame, 6);
}

// Two threads step a standalone whitewater each in one context, side by side, and each ends
// where it ends alone.
TEST_F(WhitewaterSourcesTest, TwoThreadsStepTheirOwnStandaloneWhitewater) {
  OndrixWhitewaterHandle alone = standalone();
  step_frames(alone, 1, 8);
  const Snapshot expected = snapshot(alone);
  ASSERT_GT(expected.ids.size(), 0u);

  OndrixWhitewaterHandle wws[2] = {standalone(), standalone()};
  OndrixResult results[2] = {ONDRIX_OK, ONDRIX_OK};
  auto run = [&](int i) {
    for (int frame = 1; frame <= 8 && results[i] == ONDRIX_OK; ++frame) results[i] = step_points(wws[i], frame, 4);
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], ONDRIX_OK);
    EXPECT_TRUE(snapshot(wws[i]) == expected);
  }
}

TEST_F(WhitewaterPreviewTest, RefusalsAndTheEmptyQuery) {
  OndrixWhitewaterHandle ww = standalone();
  OndrixWhitewaterHandle dead = standalone();
  ondrix_ww_destroy(dead);
  int not_a_handle = 0;
  const auto bogus = reinterpret_cast<OndrixWhitewaterHandle>(&not_a_handle);
  const float q[3] = {0.5f, 0.5f, 0.5f};
  float weight = -1.0f;
  OndrixWhitewaterDesc short_desc = ww_desc(1);
  short_desc.struct_size = 8;
  OndrixWWEmitControlDesc short_gates{};
  short_gates.struct_size = 31;
  auto preview = [&](OndrixWhitewaterHandle w, uint64_t token, const float* pos, int32_t count, float* out,
                     const OndrixWhitewaterDesc* d = nullptr, const OndrixWWEmitControlDesc* g = nullptr) {
    return ondrix_ww_eval_emission_preview(w, token, pos, nullptr, nullptr, count, nullptr, 0, 0, 0, 0.0f, 0.0f, d, g,
                                           out);
  };
  struct Case {
    const char* what;
    std::function<OndrixResult()> call;
    OndrixResult code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"count < 0", [&] { return preview(ww, 0, q, -1, &weight); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_eval_emission_preview: query_count must be >= 0."},
      {"short descriptor", [&] { return preview(ww, 0, q, 1, &weight, &short_desc); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixWhitewaterDesc: struct_size mismatch (got 8, expected 296)."},
      {"short gates", [&] { return preview(ww, 0, q, 1, &weight, nullptr, &short_gates); }, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixWWEmitControlDesc: struct_size mismatch (got 31, expected 32)."},
      {"null queries", [&] { return preview(ww, 0, nullptr, 1, &weight); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_eval_emission_preview: query_pos_xyz and out_emit_weights must not be NULL."},
      {"null weights", [&] { return preview(ww, 0, q, 1, nullptr); }, ONDRIX_ERR_INVALID_ARG,
       "ondrix_ww_eval_emission_preview: query_pos_xyz and out_emit_weights must not be NULL."},
      {"dead whitewater", [&] { return preview(dead, 0, q, 1, &weight); }, ONDRIX_ERR_INVALID_HANDLE,
       "Invalid OndrixWhitewaterHandle."},
      {"stale token", [&] { return preview(nullptr, (5ull << 20) | 2, q, 1, &weight); }, ONDRIX_ERR_STALE_TOKEN,
       "Stale or invalid Ondrix live_token."},
      {"no source", [&] { return preview(nullptr, 0, q, 1, &weight); }, ONDRIX_ERR_INVALID_HANDLE,
       "ondrix_ww_eval_emission_preview requires optional_ww or optional_live_token."},
      // An empty query answers before any handle or array is looked at.
      {"empty query", [&] { return preview(bogus, (5ull << 20) | 2, nullptr, 0, nullptr); }, ONDRIX_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ondrix_clear_last_error();
    EXPECT_EQ(c.call(), c.code);
    EXPECT_EQ(last_error(), c.message);
  }
  EXPECT_EQ(weight, -1.0f);
}

// Weights in [0, 1] from a live fluid and from a whitewater alone; the preview steps nothing.
TEST_F(WhitewaterPreviewTest, WeightsComeFromTheFluidOrTheQueryPoints) {
  OndrixFluidHandle fluid = create_fluid(kDx);
  step_fluid(fluid, 0, 9);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  const Liquid& l = dam_break()[9];
  const int32_t n = l.count();
  auto check = [&](const std::vector<float>& w) {
    int positive = 0;
    for (float v : w) {
      EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
      positive += v > 0.0f ? 1 : 0;
    }
    return positive;
  };

  // A whitewater that steps on the dam break: the preview leaves its particles and books.
  OndrixWhitewaterHandle ww = standalone();
  step_frames(ww, 1, 8);
  const Snapshot before = snapshot(ww);
  const int32_t frame = record(ww)->frame;
  std::vector<float> from_fluid(n, -1.0f), from_points(n, -1.0f), alone(n, -1.0f);
  ASSERT_EQ(ondrix_ww_eval_emission_preview(ww, token, l.pos.data(), nullptr, nullptr, n, nullptr, 0, 0, 0, 0.0f,
                                            0.4f, nullptr, nullptr, from_fluid.data()),
            ONDRIX_OK)
      << last_error();
  // From query points the weights follow the recorded flow, whose float sums vary from run to
  // run on a threaded device; over the later frames of the collapse some are always positive.
  int positive_from_points = 0;
  for (int f = 5; f <= kFrames; ++f) {
    const Liquid& q = dam_break()[static_cast<size_t>(f)];
    from_points.assign(static_cast<size_t>(q.count()), -1.0f);
    ASSERT_EQ(ondrix_ww_eval_emission_preview(ww, 0, q.pos.data(), q.vel.data(), nullptr, q.count(), kOrigin, kNx,
                                              kNy, kNz, kDx, 0.4f, nullptr, nullptr, from_points.data()),
              ONDRIX_OK)
        << f << ": " << last_error();
    positive_from_points += check(from_points);
  }
  EXPECT_GT(check(from_fluid), 0);
  EXPECT_GT(positive_from_points, 0);
  EXPECT_TRUE(snapshot(ww) == before);
  EXPECT_EQ(record(ww)->frame, frame);

  // A whitewater never stepped sizes a grid around the query points and leaves its own alone.
  OndrixWhitewaterHandle never = standalone();
  ASSERT_EQ(ondrix_ww_eval_emission_preview(never, 0, l.pos.data(), l.vel.data(), nullptr, n, nullptr, 0, 0, 0, kDx,
                                            0.4f, nullptr, nullptr, alone.data()),
            ONDRIX_OK)
      << last_error();
  check(alone);
  const OndrixWW_t* w = record(never);
  EXPECT_FALSE(w->solver_ready);
  EXPECT_EQ(w->grid_nx, 0);
  EXPECT_EQ(w->frame, 0);
  EXPECT_EQ(w->reconstructor.num_particles(), n);
  EXPECT_GE(w->reconstructor.grid_nx(), 8);
}

// A column collapsing in a 1 x 0.5 x 0.2 m tank (cells of 2.5 cm, emission scale 50): the
// whitewater rebuilt from the liquid's .oxc frames and from its points (two substeps a frame,
// as the whitewater node steps points) starts within three frames of the whitewater bound to
// the liquid, with at least a tenth of its count at every frame once both have started, and
// the whitewater stepped once a frame on the live liquid through its token keeps within a
// factor of three of the bound one once both have started. The first frame of each holds
// whatever crossed the emission threshold first: usually a thousand particles or more, now
// and then a few, as the order of the device's floating-point sums falls.
TEST_F(WhitewaterSourcesTest, FilesAndPointsRaiseWhitewaterWithTheLiveLiquid) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  const float size[3] = {1.0f, 0.5f, 0.2f};
  for (int a = 0; a < 3; ++a) d.domain_min[a] = 0.0f, d.domain_max[a] = size[a];
  d.voxel_size_dx = 0.025f;
  OndrixFluidHandle fluid = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &d, &fluid), ONDRIX_OK) << last_error();
  OndrixSourceHandle source = nullptr;
  ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK);
  OndrixEmitterDesc column{};
  column.struct_size = sizeof(column);
  const float centre[3] = {0.125f, 0.175f, 0.1f}, half[3] = {0.125f, 0.175f, 0.1f};
  for (int a = 0; a < 3; ++a) column.center[a] = centre[a], column.half_extents[a] = half[a];
  column.end_frame = -1;
  ASSERT_EQ(ondrix_source_add_emitter(source, &column), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_set_sources(fluid, source), ONDRIX_OK) << last_error();
  OndrixWhitewaterDesc wd = ww_desc(0, 2000000);
  wd.emission_scale = 50.0f;
  OndrixWhitewaterHandle bound = create_ww(wd);
  ASSERT_EQ(ondrix_whitewater_bind_fluid(bound, fluid, nullptr), ONDRIX_OK) << last_error();
  wd.manual_stepping = 1;
  OndrixWhitewaterHandle live = standalone(wd), points = standalone(wd), files = standalone(wd);
  ASSERT_EQ(ondrix_ww_set_domain_boundaries(points, 0, 63), ONDRIX_OK);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  OndrixCacheHandle cache = writing_cache(dir.str(), "tank");
  ASSERT_NE(cache, nullptr);
  OndrixViewportDownloadDesc r;
  ondrix_default_viewport_download_desc(&r);
  r.full_download = 1;
  r.channel_flags = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL;

  constexpr int kLast = 14;
  std::vector<int64_t> counts[4];  // bound, live token, points, files; index = frame
  for (auto& c : counts) c.assign(kLast + 1, 0);
  for (int frame = 1; frame <= kLast; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, frame, 0.0f), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_ww_step_from_live_token(live, token, 0.0f, nullptr, nullptr), ONDRIX_OK) << last_error();
    OndrixHostParticleView v = out_view();
    ASSERT_EQ(ondrix_download_viewport_thinned(fluid, &r, &v), ONDRIX_OK) << last_error();
    const std::vector<float> pos(v.pos_xyz, v.pos_xyz + 3 * v.count), vel(v.vel_xyz, v.vel_xyz + 3 * v.count);
    ASSERT_EQ(ondrix_ww_step_external_points(points, pos.data(), vel.data(), static_cast<int32_t>(v.count), kOrigin, 40,
                                             20, 8, 0.025f, 0.0f, 2),
              ONDRIX_OK)
        << last_error();
    counts[0][frame] = telemetry(bound).ww_particle_count;
    counts[1][frame] = telemetry(live).ww_particle_count;
    counts[2][frame] = telemetry(points).ww_particle_count;
  }
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  for (int frame = 1; frame <= kLast; ++frame) {
    char name[32];
    std::snprintf(name, sizeof(name), "tank_%04d.oxc", frame);
    ASSERT_EQ(ondrix_ww_step_from_oxc(files, dir.file(name).c_str(), 0.0f, nullptr, nullptr), ONDRIX_OK)
        << last_error();
    counts[3][frame] = telemetry(files).ww_particle_count;
  }
  auto first = [&](const std::vector<int64_t>& c) {
    for (int frame = 1; frame <= kLast; ++frame)
      if (c[frame] > 0) return frame;
    return kLast + 1;
  };
  const int start = first(counts[0]);
  ASSERT_LE(start, kLast - 3);
  for (int s = 1; s <= 3; ++s) {
    SCOPED_TRACE(s);
    const int f = first(counts[s]);
    EXPECT_LE(f, start + 3);
    for (int frame = std::max(f, start) + 1; frame <= kLast; ++frame)
      EXPECT_GE(10 * counts[s][frame], counts[0][frame]) << frame;
  }
  for (int frame = std::max(start, first(counts[1])) + 1; frame <= kLast; ++frame) {
    EXPECT_GE(3 * counts[1][frame], counts[0][frame]) << frame;
    EXPECT_LE(counts[1][frame], 3 * counts[0][frame]) << frame;
  }
  ondrix_destroy_cache(cache);
}

}  // namespace
}  // namespace ondrix_test


namespace ondrix_test {
namespace {

namespace cht = cuda_host::testing;

// An external-points run fails each allocation request of each of its frames in turn. Buffers
// that substeps allocate on first use are reserved before the first substep, so a failed
// request leaves the particles as they were, and the retried frame and the frame after it
// match a run that never failed.
TEST_F(WhitewaterSourcesTest, AFailedFirstUseAllocationLeavesTheParticlesToStepOn) {
  Snapshot clean[kFrames + 1];
  long long requests[kFrames + 1] = {};
  {
    OndrixWhitewaterHandle w = standalone();
    for (int frame = 1; frame <= kFrames; ++frame) {
      const long long before = cht::allocation_requests();
      ASSERT_EQ(step_points(w, frame, 4), ONDRIX_OK) << last_error();
      requests[frame] = cht::allocation_requests() - before;
      clean[frame] = snapshot(w);
    }
    ASSERT_GT(clean[kFrames].ids.size(), 0u);
    ondrix_ww_destroy(w);
  }
  for (int frame = 1; frame < kFrames; ++frame) {
    for (long long k = 0; k < requests[frame]; ++k) {
      SCOPED_TRACE("frame " + std::to_string(frame) + ", request " + std::to_string(k));
      OndrixWhitewaterHandle w = standalone();
      step_frames(w, 1, frame - 1);
      const Snapshot before = snapshot(w);
      cht::fail_allocation_after(k);
      const OndrixResult failed = step_points(w, frame, 4);
      cht::fail_allocation_after(-1);
      if (failed != ONDRIX_OK) {
        EXPECT_TRUE(snapshot(w) == before);
        ASSERT_EQ(step_points(w, frame, 4), ONDRIX_OK) << last_error();
      }
      EXPECT_TRUE(snapshot(w) == clean[frame]);
      ASSERT_EQ(step_points(w, frame + 1, 4), ONDRIX_OK) << last_error();
      EXPECT_TRUE(snapshot(w) == clean[frame + 1]);
      ondrix_ww_destroy(w);
    }
  }
}

// A whitewater that emits hard soon outgrows its first foam table, inside a substep. A failed
// allocation there leaves particles neither of the last good step nor of this one: the step
// drops them and says that the whitewater was reset, naming the failure, and the next steps
// start again from no particles. A failure before the substeps keeps the particles for the
// retry. Explicit steps on a fluid: from its live token, and the manual step of a bound
// whitewater.
TEST_F(WhitewaterSourcesTest, AStepThatFailsPartWayDropsItsParticlesAndTheNextStepSaysSo) {
  struct Path {
    const char* name;
    bool bound;
  };
  const Path paths[] = {{"live token", false}, {"manual bound step", true}};
  OndrixWhitewaterDesc hard = ww_desc(1);
  hard.emit_rate *= 5.0f;
  hard.potential_speed_min = hard.impact_min = hard.vorticity_min = hard.crest_curvature_min = 0.0f;
  hard.potential_speed_max = hard.impact_max = hard.vorticity_max = hard.crest_curvature_max = 0.5f;
  struct Scene {
    OndrixFluidHandle fluid = nullptr;
    OndrixWhitewaterHandle ww = nullptr;
    uint64_t token = 0;
    ~Scene() {
      ondrix_destroy_whitewater(ww);
      ondrix_destroy_flip_solver(fluid);
    }
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    const auto build = [&](Scene& s) {
      // One substep a frame and two particles a cell keep the frames before the growth cheap.
      OndrixFlipSolverDesc d = dam_break_desc(0.08f);
      d.max_substeps = 1;
      d.particles_per_cell = 2;
      ASSERT_EQ(ondrix_create_flip_solver(ctx, &d, &s.fluid), ONDRIX_OK) << last_error();
      if (path.bound) {
        s.ww = create_ww(hard);
        ASSERT_EQ(ondrix_whitewater_bind_fluid(s.ww, s.fluid, nullptr), ONDRIX_OK) << last_error();
      } else {
        s.ww = standalone(hard);
      }
      ASSERT_EQ(ondrix_get_live_token(s.fluid, &s.token), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_flip_step_frame(s.fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    };
    const auto step_ww = [&](const Scene& s, int frame) {
      if (path.bound) return ondrix_whitewater_step_frame(s.ww, frame, 0.0f);
      return ondrix_ww_step_from_live_token(s.ww, s.token, 0.0f, nullptr, nullptr);
    };
    // Fluid frame, then the whitewater's step on it.
    const auto step = [&](const Scene& s, int frame) {
      EXPECT_EQ(ondrix_flip_step_frame(s.fluid, frame, 0.0f), ONDRIX_OK) << last_error();
      return step_ww(s, frame);
    };

    // The run without a failure: the first whitewater step that allocates while it holds
    // particles.
    int growth_frame = -1;
    long long requests = 0;
    {
      Scene clean;
      build(clean);
      for (int frame = 1; frame <= 30 && growth_frame < 0; ++frame) {
        ASSERT_EQ(ondrix_flip_step_frame(clean.fluid, frame, 0.0f), ONDRIX_OK) << last_error();
        const bool holds = !snapshot(clean.ww).ids.empty();
        const long long before = cht::allocation_requests();
        ASSERT_EQ(step_ww(clean, frame), ONDRIX_OK) << last_error();
        requests = cht::allocation_requests() - before;
        if (holds && requests > 0) growth_frame = frame;
      }
    }
    ASSERT_GT(growth_frame, 0) << "no step grew the whitewater's buffers";

    int lost = 0;
    for (long long k = 0; k < requests; ++k) {
      SCOPED_TRACE("request " + std::to_string(k));
      Scene s;
      build(s);
      for (int frame = 1; frame < growth_frame; ++frame) ASSERT_EQ(step(s, frame), ONDRIX_OK) << last_error();
      const Snapshot before = snapshot(s.ww);
      ASSERT_GT(before.ids.size(), 0u);
      ASSERT_EQ(ondrix_flip_step_frame(s.fluid, growth_frame, 0.0f), ONDRIX_OK) << last_error();
      cht::fail_allocation_after(k);
      const OndrixResult failed = step_ww(s, growth_frame);
      cht::fail_allocation_after(-1);
      const Snapshot after = snapshot(s.ww);
      if (failed == ONDRIX_ERR_OUT_OF_VRAM) {
        EXPECT_TRUE(after == before);
        EXPECT_EQ(step_ww(s, growth_frame), ONDRIX_OK) << last_error();
        continue;
      }
      ++lost;
      ASSERT_EQ(failed, ONDRIX_ERR_NOT_INITIALIZED) << last_error();
      EXPECT_NE(last_error().find("The whitewater was reset"), std::string::npos) << last_error();
      EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
      EXPECT_EQ(after.ids.size(), 0u) << "a half-done step's particles are dropped";
      EXPECT_EQ(telemetry(s.ww).sim_frame, 0);
      EXPECT_EQ(step(s, growth_frame + 1), ONDRIX_OK) << last_error();
      EXPECT_EQ(step(s, growth_frame + 2), ONDRIX_OK) << last_error();
      EXPECT_GT(snapshot(s.ww).ids.size(), 0u) << "the whitewater emits again";
    }
    EXPECT_GT(lost, 0) << "no request failed inside a substep";
  }
}

}  // namespace
}  // namespace ondrix_test

namespace ondrix_test {
namespace {

namespace cht = cuda_host::testing;

// A block of liquid in a small box (16 x 10 x 8 cells of 10 cm): still, or all of it moving at
// once, the sudden change a whitewater measures its impacts by.
constexpr float kImpactDx = 0.1f;
constexpr int kImpactN[3] = {16, 10, 8};
constexpr float kImpactBox[3] = {1.6f, 1.0f, 0.8f};
struct ImpactLiquid {
  std::vector<float> pos, vel;    // interleaved xyz, two points per cell along each axis
  std::vector<float> px[3], pv[3];  // the same per axis, as a frame file holds them
  std::vector<float> phi, cv[3];  // cell-centred level set and velocities
  int32_t count() const { return static_cast<int32_t>(pos.size() / 3); }
};
ImpactLiquid impact_liquid(bool moving) {
  const float lo[3] = {0.1f, 0.1f, 0.1f}, hi[3] = {0.9f, 0.5f, 0.7f};
  const float v[3] = {moving ? 2.0f : 0.0f, moving ? -1.5f : 0.0f, 0.0f};
  ImpactLiquid l;
  const float h = 0.5f * kImpactDx;
  for (float z = lo[2] + 0.5f * h; z < hi[2]; z += h)
    for (float y = lo[1] + 0.5f * h; y < hi[1]; y += h)
      for (float x = lo[0] + 0.5f * h; x < hi[0]; x += h) {
        const float p[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) {
          l.pos.push_back(p[a]);
          l.vel.push_back(v[a]);
          l.px[a].push_back(p[a]);
          l.pv[a].push_back(v[a]);
        }
      }
  for (int k = 0; k < kImpactN[2]; ++k)
    for (int j = 0; j < kImpactN[1]; ++j)
      for (int i = 0; i < kImpactN[0]; ++i) {
        const float c[3] = {(i + 0.5f) * kImpactDx, (j + 0.5f) * kImpactDx, (k + 0.5f) * kImpactDx};
        float outside = 0.0f, inside = -1e9f;
        for (int a = 0; a < 3; ++a) {
          const float d = std::max(lo[a] - c[a], c[a] - hi[a]);
          outside += d > 0.0f ? d * d : 0.0f;
          inside = std::max(inside, d);
        }
        l.phi.push_back(outside > 0.0f ? std::sqrt(outside) : inside);
        for (int a = 0; a < 3; ++a) l.cv[a].push_back(v[a]);
      }
  return l;
}

// A standalone step that fails before its substeps (each allocation request and each kernel
// launch of the step refused in turn) has not stepped: the whitewater and the liquid's velocity
// history are as they were, and the retry gives the whitewater of a run without the failure,
// bit for bit. The step follows a still frame with a sudden impact, which the whitewater
// measures against the history; growth that comes only with this step (a collider loaded
// after the first frame, an air field switched on) falls after the liquid's reconstruction.
// A failure inside the substeps says that the whitewater was reset.
TEST_F(WhitewaterSourcesTest, AFailureBeforeTheSubstepsKeepsTheLiquidsVelocityHistory) {
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  const ImpactLiquid still = impact_liquid(false), moving = impact_liquid(true);
  for (const auto* l : {&still, &moving}) {
    oxc::OxcFrameData f;
    f.frame_idx = l == &still ? 1 : 2;
    f.time = f.frame_idx * kFrameDt;
    f.dx = kImpactDx;
    f.nx = kImpactN[0], f.ny = kImpactN[1], f.nz = kImpactN[2];
    for (int a = 0; a < 3; ++a) {
      f.flip_p[a] = const_cast<float*>(l->px[a].data());
      f.flip_v[a] = l->pv[a].data();
      f.extent[a] = kImpactBox[a];
    }
    f.flags = oxc::OXC_HAS_FLIP;
    f.flip_count = static_cast<uint64_t>(l->count());
    write_frame(dir.file(l == &still ? "still.oxc" : "moving.oxc"), f);
  }
  // A ramp across the liquid's path (two triangles), for the whitewater's own collider.
  const float ramp[12] = {1.0f, 0.0f, 0.0f, 1.5f, 0.6f, 0.0f, 1.5f, 0.6f, 0.8f, 1.0f, 0.0f, 0.8f};
  const uint32_t ramp_tris[6] = {0, 1, 2, 0, 2, 3};
  OndrixColliderMeshDesc collider;
  ondrix_default_collider_mesh_desc(&collider);
  collider.num_vertices = 4;
  collider.num_triangles = 2;
  collider.pos_xyz = ramp;
  collider.tri_indices = ramp_tris;
  OndrixAirAdvectDesc air;
  ondrix_default_air_advect_desc(&air);
  air.enabled = 1;

  const float size[3] = {kImpactBox[0], kImpactBox[1], kImpactBox[2]};
  const auto points = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
    return ondrix_ww_step_external_points(w, l.pos.data(), l.vel.data(), l.count(), kOrigin, kImpactN[0],
                                          kImpactN[1], kImpactN[2], kImpactDx, 0.0f, 1);
  };
  const auto fields = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
    return ondrix_ww_step_external_fields(w, l.phi.data(), l.cv[0].data(), l.cv[1].data(), l.cv[2].data(), kOrigin,
                                          kImpactN[0], kImpactN[1], kImpactN[2], kImpactDx, 0.0f, 1);
  };
  const auto host_points = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
    return ondrix_ww_step_from_host_points(w, l.pos.data(), l.vel.data(), static_cast<uint64_t>(l.count()),
                                           kImpactDx, kOrigin, size, 0.0f, nullptr, nullptr);
  };
  const auto file = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
    return ondrix_ww_step_from_oxc(w, dir.file(&l == &still ? "still.oxc" : "moving.oxc").c_str(), 0.0f, nullptr,
                                   nullptr);
  };
  const auto load_collider = [&](OndrixWhitewaterHandle w) { return ondrix_ww_set_collider_mesh(w, &collider); };
  const auto air_on = [&](OndrixWhitewaterHandle w) { return ondrix_ww_set_air_advect_config(w, &air); };
  struct Source {
    const char* name;
    std::function<OndrixResult(OndrixWhitewaterHandle, const ImpactLiquid&)> step;
    std::function<OndrixResult(OndrixWhitewaterHandle)> before_impact;  // what the impact step grows
  };
  const Source sources[] = {{"external points, collider", points, load_collider},
                            {"external fields, collider", fields, load_collider},
                            {"host points, air field", host_points, air_on},
                            {".oxc frame, air field", file, air_on}};

  OndrixWhitewaterDesc d = ww_desc(1);
  d.emit_rate *= 20.0f;
  tbb::task_arena serial(1);
  serial.execute([&] {
    for (const Source& src : sources) {
      SCOPED_TRACE(src.name);
      const auto step = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
        cht::set_execution_order(order);
        return src.step(w, l);
      };
      // A whitewater after the still frame, ready for the impact.
      const auto before_impact = [&](const ImpactLiquid& first) {
        OndrixWhitewaterHandle w = standalone(d);
        EXPECT_EQ(step(w, first), ONDRIX_OK) << last_error();
        EXPECT_EQ(src.before_impact(w), ONDRIX_OK) << last_error();
        return w;
      };
      Particles before, want;
      long long requests = 0, launches = 0;
      {
        OndrixWhitewaterHandle w = before_impact(still);
        before = exact_particles(w);
        const long long r0 = cht::allocation_requests(), l0 = cht::launch_requests();
        ASSERT_EQ(step(w, moving), ONDRIX_OK) << last_error();
        requests = cht::allocation_requests() - r0;
        launches = cht::launch_requests() - l0;
        want = exact_particles(w);
        ondrix_ww_destroy(w);
      }
      {
        // Without the change of velocity the whitewater differs: the impact shows in it.
        OndrixWhitewaterHandle w = before_impact(moving);
        ASSERT_EQ(step(w, moving), ONDRIX_OK) << last_error();
        ASSERT_FALSE(exact_particles(w) == want) << "the impact makes no whitewater of its own";
        ondrix_ww_destroy(w);
      }
      ASSERT_GT(want.state.size(), 0u) << "no whitewater to compare";
      ASSERT_GT(requests, 0) << "the impact step grows nothing";

      int plain = 0;
      for (const bool launch : {false, true}) {
        for (long long k = 0; k < (launch ? launches : requests); ++k) {
          SCOPED_TRACE(std::string(launch ? "launch " : "allocation request ") + std::to_string(k));
          OndrixWhitewaterHandle w = before_impact(still);
          if (launch) cht::refuse_launch_after(k);
          else cht::fail_allocation_after(k);
          const OndrixResult failed = step(w, moving);
          cht::refuse_launch_after(-1);
          cht::fail_allocation_after(-1);
          if (failed == ONDRIX_ERR_NOT_INITIALIZED) {  // inside the substeps: reported as a reset
            EXPECT_NE(last_error().find("The whitewater was reset"), std::string::npos) << last_error();
            EXPECT_EQ(record(w)->solver.live_count, 0);
          } else {
            ASSERT_NE(failed, ONDRIX_OK) << "nothing failed";
            ++plain;
            const std::string failure = last_error();
            EXPECT_TRUE(exact_particles(w) == before) << ondrix_result_to_string(failed) << ": " << failure;
            ASSERT_EQ(step(w, moving), ONDRIX_OK) << last_error();
            EXPECT_TRUE(exact_particles(w) == want) << "the retry differs from a run without the failure: " << failure;
          }
          ondrix_ww_destroy(w);
        }
      }
      EXPECT_GT(plain, 0);
    }
  });
}

// ondrix_ww_set_liquid_before that fails part way (each allocation request and each kernel
// launch refused in turn), on the grid of the history or on another, larger or smaller, leaves
// the liquid's velocity history and the frame: the step after it is bit for bit the step of a
// whitewater that never saw the call, which measures the impact against the history.
TEST_F(WhitewaterSourcesTest, AFailedLiquidBeforeLeavesTheHistoryAndTheFrame) {
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  const ImpactLiquid still = impact_liquid(false), moving = impact_liquid(true);
  OndrixWhitewaterDesc d = ww_desc(1);
  d.emit_rate *= 20.0f;
  const auto step = [&](OndrixWhitewaterHandle w, const ImpactLiquid& l) {
    cht::set_execution_order(order);
    return ondrix_ww_step_external_points(w, l.pos.data(), l.vel.data(), l.count(), kOrigin, kImpactN[0],
                                          kImpactN[1], kImpactN[2], kImpactDx, 0.0f, 1);
  };
  struct Grid {
    const char* name;
    int n[3];
  };
  const Grid grids[] = {{"the history's grid", {kImpactN[0], kImpactN[1], kImpactN[2]}},
                        {"a larger grid", {kImpactN[0] + 8, kImpactN[1] + 6, kImpactN[2] + 4}},
                        {"a smaller grid", {kImpactN[0] - 4, kImpactN[1] - 2, kImpactN[2] - 2}}};
  const auto liquid_before = [&](OndrixWhitewaterHandle w, const Grid& g) {
    cht::set_execution_order(order);
    return ondrix_ww_set_liquid_before(w, moving.pos.data(), moving.vel.data(), moving.count(), kOrigin, g.n[0],
                                       g.n[1], g.n[2], kImpactDx, 7);
  };
  tbb::task_arena serial(1);
  serial.execute([&] {
    // The still frame, then the impact, which the whitewater measures against the history.
    const auto after_still = [&] {
      OndrixWhitewaterHandle w = standalone(d);
      EXPECT_EQ(step(w, still), ONDRIX_OK) << last_error();
      return w;
    };
    OndrixWhitewaterHandle twin = after_still();
    const Particles before = exact_particles(twin);
    ASSERT_EQ(step(twin, moving), ONDRIX_OK) << last_error();
    const Particles want = exact_particles(twin);
    ondrix_ww_destroy(twin);
    ASSERT_GT(want.state.size(), before.state.size()) << "the impact emits nothing";
    {
      // A history of the moving liquid measures no impact: the history shows in the step.
      OndrixWhitewaterHandle w = after_still();
      ASSERT_EQ(liquid_before(w, grids[0]), ONDRIX_OK) << last_error();
      ASSERT_EQ(step(w, moving), ONDRIX_OK) << last_error();
      ASSERT_FALSE(exact_particles(w) == want) << "the impact makes no whitewater of its own";
      ondrix_ww_destroy(w);
    }
    for (const Grid& g : grids) {
      SCOPED_TRACE(g.name);
      DeviceWork work;
      {
        OndrixWhitewaterHandle w = after_still();
        work = device_work_of([&] { EXPECT_EQ(liquid_before(w, g), ONDRIX_OK) << last_error(); });
        ondrix_ww_destroy(w);
      }
      ASSERT_GT(work.launches, 0);
      for_each_device_failure(work, [&](bool launch, long long k) {
        OndrixWhitewaterHandle w = after_still();
        const OndrixResult failed = refused(launch, k, [&] { return liquid_before(w, g); });
        EXPECT_NE(failed, ONDRIX_OK) << "nothing failed";
        EXPECT_TRUE(exact_particles(w) == before) << last_error();
        EXPECT_EQ(step(w, moving), ONDRIX_OK) << last_error();
        EXPECT_TRUE(exact_particles(w) == want) << "the step after the failed call differs from its twin's";
        ondrix_ww_destroy(w);
      });
    }
  });
}

}  // namespace
}  // namespace ondrix_test

namespace ondrix_test {
namespace {

namespace cht = cuda_host::testing;

// A whitewater stepped from a fluid's live token follows one run of that fluid: after the
// fluid's frame-0 restart, its reset or a frame lost part way (a launch refused inside its
// substeps), the whitewater starts over with the new run, step for step the whitewater of one
// created at the restart. A frame-0 restart keeps the token; a reset and a loss renew it.
TEST_F(WhitewaterSourcesTest, ALiveTokenWhitewaterStartsOverWithItsFluid) {
  cht::ExecutionOrder order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  const cht::DeviceLimits defaults = cht::device_limits(0);
  cht::DeviceLimits flat_grids = defaults;  // the cell kernels of a substep are refused
  flat_grids.max_grid_size[1] = 1;
  struct Event {
    const char* name;
    std::function<void(OndrixFluidHandle, int)> call;  // the fluid and its next frame
    bool keeps_token;
  };
  const Event events[] = {
      {"frame-0 restart",
       [](OndrixFluidHandle f, int) { ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error(); },
       true},
      {"reset", [](OndrixFluidHandle f, int) { ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK) << last_error(); },
       false},
      {"frame lost part way",
       [&](OndrixFluidHandle f, int next) {
         cht::set_device_limits(0, flat_grids);
         const OndrixResult r = ondrix_flip_step_frame(f, next, 0.0f);
         cht::set_device_limits(0, defaults);
         ASSERT_EQ(r, ONDRIX_ERR_CUDA_FAILURE) << last_error();
         ASSERT_NE(last_error().find("The fluid lost its simulation"), std::string::npos) << last_error();
       },
       false},
  };
  constexpr int kRun = 6;
  OndrixFlipSolverDesc fd = dam_break_desc(kDx);
  fd.max_substeps = 1;  // cheap frames
  fd.particles_per_cell = 2;
  OndrixWhitewaterDesc wd = ww_desc(1);
  wd.emit_rate *= 5.0f;
  wd.potential_speed_min = wd.impact_min = wd.vorticity_min = wd.crest_curvature_min = 0.0f;
  wd.potential_speed_max = wd.impact_max = wd.vorticity_max = wd.crest_curvature_max = 0.5f;
  tbb::task_arena serial(1);
  serial.execute([&] {
    for (const Event& e : events) {
      SCOPED_TRACE(e.name);
      cht::set_execution_order(order);
      OndrixFluidHandle fluid = nullptr;
      ASSERT_EQ(ondrix_create_flip_solver(ctx, &fd, &fluid), ONDRIX_OK) << last_error();
      uint64_t token = 0;
      ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK) << last_error();
      OndrixWhitewaterHandle ww = standalone(wd);
      for (int frame = 0; frame < kRun; ++frame) {
        step_fluid(fluid, frame, frame);
        ASSERT_EQ(ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, nullptr), ONDRIX_OK) << last_error();
      }
      ASSERT_GT(record(ww)->solver.live_count, 0) << "no whitewater of the first run";

      e.call(fluid, kRun);
      if (HasFatalFailure()) return;
      uint64_t renewed = 0;
      ASSERT_EQ(ondrix_get_live_token(fluid, &renewed), ONDRIX_OK) << last_error();
      EXPECT_EQ(renewed == token, e.keeps_token);
      EXPECT_EQ(ondrix_is_live_token_valid(token), e.keeps_token ? 1 : 0);
      // The run after the event, from frame 0, beside a whitewater that knows only this run.
      OndrixWhitewaterHandle fresh = standalone(wd);
      for (int frame = 0; frame < kRun; ++frame) {
        SCOPED_TRACE(frame);
        step_fluid(fluid, frame, frame);
        ASSERT_EQ(ondrix_ww_step_from_live_token(ww, renewed, 0.0f, nullptr, nullptr), ONDRIX_OK) << last_error();
        ASSERT_EQ(ondrix_ww_step_from_live_token(fresh, renewed, 0.0f, nullptr, nullptr), ONDRIX_OK) << last_error();
        EXPECT_TRUE(exact_particles(ww) == exact_particles(fresh)) << "a particle of the run before lives on";
      }
      EXPECT_GT(record(fresh)->solver.live_count, 0) << "no whitewater of the second run";
      ondrix_ww_destroy(fresh);
      ondrix_ww_destroy(ww);
      ondrix_destroy_flip_solver(fluid);
    }
  });
}

// A whitewater loaded from a frame of a cache holds that frame: its particles with their ids
// and states and the random seeds they were born with, and its frame number; stepped on, it
// goes on as the run that stepped there: the same liquid steps the same particles to the same
// places, within what only a step measures and the file does not hold (the liquid's velocity
// history). Given that history too, the step after the load is the run's: the same particles,
// ids and places, though the particles born last (rejected candidates, short-lived spray)
// died before the loaded frame. A refused call, a missing frame and a failed allocation leave
// the whitewater as it was.
TEST_F(WhitewaterSourcesTest, ALoadedCacheFrameGoesOnAsTheRunSteppedOn) {
  oxc_test::TempDir dir;
  OndrixCacheHandle cache = writing_cache(dir.str());
  ASSERT_NE(cache, nullptr);

  // The frame loaded: the first from 8 on at which the particles born last have died (the
  // liquid's last bits, and so which particles live, differ from process to process).
  OndrixWhitewaterHandle run = standalone();
  step_frames(run, 1, 7);
  int k = 8;
  for (; k < kFrames; ++k) {
    step_frames(run, k, k);
    const Snapshot s = snapshot(run);
    if (!s.ids.empty() && *std::max_element(s.ids.begin(), s.ids.end()) + 1 < record(run)->solver.next_id) break;
  }
  ASSERT_LT(k, kFrames) << "the particles born last live on at every frame";
  SCOPED_TRACE("loaded frame " + std::to_string(k));
  const Snapshot atK = snapshot(run);
  const Particles exactK = exact_particles(run);
  ASSERT_GT(atK.ids.size(), 20u) << "no whitewater to load";
  ASSERT_EQ(ondrix_cache_write_frame(cache, nullptr, run, record(run)->frame, static_cast<float>(record(run)->sim_time)),
            ONDRIX_OK)
      << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  const uint64_t largest = *std::max_element(atK.ids.begin(), atK.ids.end());
  step_frames(run, k + 1, k + 1);
  const Snapshot on = snapshot(run);

  // Refusals and failures first, on a whitewater that holds frames of its own.
  OndrixWhitewaterHandle loaded = standalone();
  step_frames(loaded, 1, 3);
  const Particles before = exact_particles(loaded);
  EXPECT_EQ(ondrix_ww_load_cache_frame(loaded, cache, -1), ONDRIX_ERR_INVALID_ARG);
  EXPECT_LT(ondrix_ww_load_cache_frame(loaded, cache, 99), 0) << "a frame the cache does not hold";
  EXPECT_EQ(ondrix_ww_load_cache_frame(loaded, nullptr, 8), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_TRUE(exact_particles(loaded) == before);
  for (long long allowed : {0LL, 1LL, 5LL, 12LL}) {
    cuda_host::testing::fail_allocation_after(allowed);
    const OndrixResult r = ondrix_ww_load_cache_frame(loaded, cache, k);
    cuda_host::testing::fail_allocation_after(-1);
    if (r == ONDRIX_OK) break;
    EXPECT_TRUE(exact_particles(loaded) == before) << "a load failing after " << allowed << " allocations";
  }

  // The frame as held, then the step after it.
  ASSERT_EQ(ondrix_ww_load_cache_frame(loaded, cache, k), ONDRIX_OK) << last_error();
  const Snapshot held = snapshot(loaded);
  EXPECT_EQ(held.ids, atK.ids);
  EXPECT_EQ(held.state, atK.state);
  EXPECT_EQ(exact_particles(loaded).seed, exactK.seed) << "the particles' own random seeds";
  ASSERT_EQ(held.pos.size(), atK.pos.size());
  for (size_t i = 0; i < held.pos.size(); ++i) ASSERT_NEAR(held.pos[i], atK.pos[i], 1e-5f) << i;
  EXPECT_EQ(record(loaded)->frame, record(run)->frame - 1);
  step_frames(loaded, k + 1, k + 1);
  const Snapshot after = snapshot(loaded);
  // The particles both keep, near one another; new ones are numbered past the loaded ones.
  size_t common = 0, near = 0;
  for (size_t i = 0; i < after.ids.size(); ++i) {
    const auto it = std::find(on.ids.begin(), on.ids.end(), after.ids[i]);
    if (it == on.ids.end()) continue;
    const size_t j = static_cast<size_t>(it - on.ids.begin());
    ++common;
    float d2 = 0.0f;
    for (int a = 0; a < 3; ++a) d2 += (after.pos[3 * i + a] - on.pos[3 * j + a]) * (after.pos[3 * i + a] - on.pos[3 * j + a]);
    if (d2 <= kDx * kDx) ++near;
  }
  EXPECT_GE(common, atK.ids.size() * 8 / 10) << "the loaded particles did not go on";
  EXPECT_GE(near, common * 9 / 10) << "the loaded particles went elsewhere";
  for (uint64_t id : after.ids)
    if (std::find(atK.ids.begin(), atK.ids.end(), id) == atK.ids.end()) EXPECT_GT(id, largest);

  // Given the liquid the run stepped from at frame k and that frame's number among the run's
  // steps, the step after the load measures the liquid's change of velocity as the run did (the
  // load alone emits none there) and numbers its frame as the run did: the run's particles, born
  // with the run's ids and so with its seeds, at the run's places. The frame is loaded from a
  // cache that numbers it as a scene whose whitewater starts at frame 5 does, 4 past the steps.
  oxc_test::TempDir sceneDir;
  OndrixCacheHandle scene = writing_cache(sceneDir.str());
  ASSERT_NE(scene, nullptr);
  {
    OndrixWhitewaterHandle atSceneFrame = standalone();
    ASSERT_EQ(ondrix_ww_load_cache_frame(atSceneFrame, cache, k), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_cache_write_frame(scene, nullptr, atSceneFrame, k + 4, static_cast<float>(record(atSceneFrame)->sim_time)),
              ONDRIX_OK)
        << last_error();
    ASSERT_EQ(ondrix_cache_flush(scene), ONDRIX_OK);
    ondrix_ww_destroy(atSceneFrame);
  }
  OndrixWhitewaterHandle primed = standalone();
  ASSERT_EQ(ondrix_ww_load_cache_frame(primed, scene, k + 4), ONDRIX_OK) << last_error();
  const Liquid& lK = dam_break()[static_cast<size_t>(k)];
  for (const auto& [count, before] : {std::pair{-1, k}, std::pair{lK.count(), -1}}) {
    EXPECT_EQ(ondrix_ww_set_liquid_before(primed, lK.pos.data(), lK.vel.data(), count, kOrigin, kNx, kNy, kNz, kDx,
                                          before),
              ONDRIX_ERR_INVALID_ARG);
    EXPECT_EQ(record(primed)->frame, k + 4) << "a refused call moved the frame";
  }
  ASSERT_EQ(ondrix_ww_set_liquid_before(primed, lK.pos.data(), lK.vel.data(), lK.count(), kOrigin, kNx, kNy, kNz, kDx,
                                        k),
            ONDRIX_OK)
      << last_error();
  EXPECT_EQ(record(primed)->frame, k) << "the frame before is not numbered as the run's";
  step_frames(primed, k + 1, k + 1);
  const Snapshot stepped = snapshot(primed);
  EXPECT_EQ(stepped.ids.size(), on.ids.size()) << "the first step did not emit and keep what the run did";
  EXPECT_EQ(stepped.ids, on.ids) << "the particles born after the load are numbered otherwise than the run's";
  EXPECT_EQ(stepped.state, on.state);
  EXPECT_TRUE(stepped == on) << "the particles are not at the run's places";
  ondrix_ww_destroy(primed);
  ondrix_ww_destroy(loaded);
  ondrix_ww_destroy(run);
  ondrix_destroy_cache(scene);
  ondrix_destroy_cache(cache);
}

// A whitewater loaded back from frame k-1 of a live fluid's run measures the impacts of its first
// step from the liquid kept at k-1: given the fluid's liquid at every frame up to k-1 (as the node
// gives it while it shows the cached frames), the step at k is the run's; loaded without it, the
// step misses that frame's impact whitewater. The whitewater steps 1/30 s a frame, so that the
// impact history is a running mean over frames and the kept one must go on as the steps' did.
// Every other whitewater is given the liquid at k too (the node showed frame k from its cache
// before making it again): the load of k-1 takes the liquid kept at k-1 back.
TEST_F(WhitewaterSourcesTest, ALiveRunTakenUpFromItsCacheMeasuresImpactsFromTheKeptLiquid) {
  oxc_test::TempDir dir;
  OndrixCacheHandle cache = writing_cache(dir.str());
  ASSERT_NE(cache, nullptr);
  OndrixFlipSolverDesc fd = dam_break_desc(kDx);
  fd.max_substeps = 1;
  fd.particles_per_cell = 2;
  OndrixWhitewaterDesc wd = ww_desc(1);
  wd.emit_rate *= 5.0f;
  wd.potential_speed_min = wd.impact_min = wd.vorticity_min = wd.crest_curvature_min = 0.0f;
  wd.potential_speed_max = wd.impact_max = wd.vorticity_max = wd.crest_curvature_max = 0.5f;
  constexpr float kDt = 1.0f / 30.0f;
  constexpr int kFirst = 4, kLast = 11;
  OndrixFluidHandle fluid = nullptr;
  ASSERT_EQ(ondrix_create_flip_solver(ctx, &fd, &fluid), ONDRIX_OK) << last_error();
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK) << last_error();
  OndrixWhitewaterHandle run = standalone(wd);
  // One whitewater a frame taken up: it is given the liquid at every frame before.
  std::vector<OndrixWhitewaterHandle> keepers;
  for (int k = kFirst; k <= kLast; ++k) keepers.push_back(standalone(wd));
  int missed = 0;
  for (int frame = 0; frame <= kLast; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    step_fluid(fluid, frame, frame);
    const int before = record(run)->solver.live_count;
    ASSERT_EQ(ondrix_ww_step_from_live_token(run, token, kDt, nullptr, nullptr), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_cache_write_frame(cache, nullptr, run, record(run)->frame, static_cast<float>(record(run)->sim_time)),
              ONDRIX_OK)
        << last_error();
    ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
    for (int k = kFirst; k <= kLast; ++k) {
      OndrixWhitewaterHandle keeper = keepers[static_cast<size_t>(k - kFirst)];
      if (frame < k) {
        ASSERT_EQ(ondrix_ww_keep_live_liquid(keeper, token, frame, kDt, nullptr), ONDRIX_OK) << last_error();
        continue;
      }
      if (frame > k) continue;
      ASSERT_GT(record(run)->solver.live_count, before) << "the run emits nothing at the frame taken up";
      const Snapshot want = by_id(snapshot(run));
      if (k % 2 == 1) ASSERT_EQ(ondrix_ww_keep_live_liquid(keeper, token, k, kDt, nullptr), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_ww_load_cache_frame(keeper, cache, k - 1), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_ww_step_from_live_token(keeper, token, kDt, nullptr, nullptr), ONDRIX_OK) << last_error();
      const Snapshot got = by_id(snapshot(keeper));
      EXPECT_EQ(got.ids, want.ids) << "the step after the load emitted otherwise than the run";
      EXPECT_TRUE(got == want) << "the particles are not at the run's places";
      EXPECT_EQ(record(keeper)->kept_liquid.history.ptr, nullptr) << "the kept liquid outlived its step";
      // Without the kept liquid: the same load and step.
      OndrixWhitewaterHandle bare = standalone(wd);
      ASSERT_EQ(ondrix_ww_load_cache_frame(bare, cache, k - 1), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_ww_step_from_live_token(bare, token, kDt, nullptr, nullptr), ONDRIX_OK) << last_error();
      if (snapshot(bare).ids.size() < want.ids.size()) ++missed;
      ondrix_ww_destroy(bare);
    }
  }
  EXPECT_GT(missed, 0) << "no frame's impacts depend on the liquid before: the fixture shows nothing";
  for (OndrixWhitewaterHandle w : keepers) ondrix_ww_destroy(w);
  ondrix_ww_destroy(run);
  ondrix_destroy_flip_solver(fluid);
  ondrix_destroy_cache(cache);
}

}  // namespace
}  // namespace ondrix_test

namespace ondrix_test {
namespace {

// A whitewater numbers its frames up to 67108862, past 2^25 (where 64 frame leaves 31 bits)
// and up to 2^26 - 2: a step at each of those frames emits from random streams of its own
// (other particle seeds) into its own block of ids. The last frame has no next one: the steps
// that would number it refuse, as every call refuses a frame past the last from the caller, a
// fluid or a file, and change nothing.
TEST_F(WhitewaterSourcesTest, FramesPast2To25StepOnStreamsAndIdsOfTheirOwn) {
  constexpr int32_t kLast = kWhitewaterLastFrame;
  ASSERT_EQ(kLast, (1 << 26) - 2);
  // A block of liquid set moving all at once: the step measures the impact against the still
  // liquid before it and emits.
  const ImpactLiquid still = impact_liquid(false), moving = impact_liquid(true);
  OndrixWhitewaterDesc d = ww_desc(1);
  d.emit_rate *= 20.0f;
  const auto step = [&](OndrixWhitewaterHandle w) {
    return ondrix_ww_step_external_points(w, moving.pos.data(), moving.vel.data(), moving.count(), kOrigin,
                                          kImpactN[0], kImpactN[1], kImpactN[2], kImpactDx, 0.0f, 1);
  };
  std::vector<std::vector<uint32_t>> seeds;
  OndrixWhitewaterHandle last = nullptr;
  for (const int32_t frame : {8, (1 << 25) - 1, 1 << 25, (1 << 25) + 1, kLast}) {
    SCOPED_TRACE(frame);
    OndrixWhitewaterHandle w = standalone(d);
    ASSERT_EQ(ondrix_ww_set_liquid_before(w, still.pos.data(), still.vel.data(), still.count(), kOrigin, kImpactN[0],
                                          kImpactN[1], kImpactN[2], kImpactDx, frame - 1),
              ONDRIX_OK)
        << last_error();
    ASSERT_EQ(step(w), ONDRIX_OK) << last_error();
    EXPECT_EQ(record(w)->frame, frame);
    const Snapshot got = snapshot(w);
    ASSERT_GT(got.ids.size(), 0u) << "the step emitted nothing";
    const uint64_t first = ww_step_first_id(ww_step_index(frame, 0));
    for (const uint64_t id : got.ids) {
      EXPECT_GE(id, first);
      EXPECT_LT(id, first + kWhitewaterIdStride);
    }
    const std::vector<uint32_t> seed = exact_particles(w).seed;
    for (const std::vector<uint32_t>& other : seeds) EXPECT_NE(seed, other) << "the streams of another frame";
    seeds.push_back(seed);
    if (frame == kLast) last = w;
    else ondrix_ww_destroy(w);
  }

  // Past the last frame.
  const std::string past = std::to_string(int64_t{kLast} + 1);
  const std::string outside = " is outside 0 to 67108862, the frames a whitewater numbers.";
  const Particles held = exact_particles(last);

  OndrixFluidHandle fluid = create_fluid(kDx);
  ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_step_frame(fluid, kLast + 1, 0.0f), ONDRIX_OK) << "a fluid steps any frame: " << last_error();
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  write_dam_break_frame(dir.file("past.oxc"), 8, kLast + 1, 1.0f);
  write_dam_break_frame(dir.file("negative.oxc"), 8, -7, 1.0f);
  struct Case {
    const char* what;
    std::function<OndrixResult()> call;
    std::string message;
  };
  const Case cases[] = {
      {"external points", [&] { return step(last); },
       "ondrix_ww_step_external_points: the next frame " + past + outside},
      {"external fields",
       [&] {
         return ondrix_ww_step_external_fields(last, moving.phi.data(), nullptr, nullptr, nullptr, kOrigin, kImpactN[0],
                                               kImpactN[1], kImpactN[2], kImpactDx, 0.0f, 1);
       },
       "ondrix_ww_step_external_fields: the next frame " + past + outside},
      {"host points",
       [&] {
         return ondrix_ww_step_from_host_points(last, moving.pos.data(), moving.vel.data(), moving.count(), kImpactDx,
                                                nullptr, nullptr, 0.0f, nullptr, nullptr);
       },
       "ondrix_ww_step_from_host_points: the next frame " + past + outside},
      {"the liquid before",
       [&] {
         return ondrix_ww_set_liquid_before(last, moving.pos.data(), moving.vel.data(), moving.count(), kOrigin,
                                            kImpactN[0], kImpactN[1], kImpactN[2], kImpactDx, kLast + 1);
       },
       "ondrix_ww_set_liquid_before: frame_before " + past + outside},
      {"a fluid past it", [&] { return ondrix_ww_step_from_live_token(last, token, 0.0f, nullptr, nullptr); },
       "ondrix_ww_step_from_live_token: the fluid's frame " + past + outside},
      {"a file past it", [&] { return ondrix_ww_step_from_oxc(last, dir.file("past.oxc").c_str(), 0.0f, nullptr, nullptr); },
       "ondrix_ww_step_from_oxc: the file's frame " + past + outside},
      {"a file before frame 0",
       [&] { return ondrix_ww_step_from_oxc(last, dir.file("negative.oxc").c_str(), 0.0f, nullptr, nullptr); },
       "ondrix_ww_step_from_oxc: the file's frame -7" + outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ONDRIX_ERR_INVALID_ARG);
    EXPECT_EQ(last_error(), c.message);
    EXPECT_TRUE(exact_particles(last) == held) << "a refused call changed the whitewater";
  }
  ondrix_destroy_flip_solver(fluid);
  ondrix_ww_destroy(last);
}

// The whitewater particles of a frame file, in world space.
struct FileParticles {
  std::vector<uint64_t> ids;
  std::vector<float> pos;  // xyz per particle
  float origin[3] = {0.0f, 0.0f, 0.0f};
};
FileParticles read_file_particles(OndrixCacheHandle cache, int32_t frame) {
  OndrixCacheFrameView v{};
  v.struct_size = sizeof(v);
  EXPECT_EQ(ondrix_cache_read_frame(cache, frame, &v), ONDRIX_OK) << last_error();
  FileParticles f;
  for (uint64_t i = 0; i < v.ww_count; ++i) {
    f.ids.push_back(v.ww_id[i]);
    for (const float* c : {v.ww_px, v.ww_py, v.ww_pz}) f.pos.push_back(c[i]);
  }
  for (int a = 0; a < 3; ++a) f.origin[a] = v.origin[a];
  return f;
}

// A load takes a frame file as the whitewater's frame only when it is one: a file of another
// frame (renamed, or holding a negative frame), a cache without a whitewater channel (a mesh or
// a fluid cache), ids that repeat or pass the ids a whitewater numbers, a grid whose corner
// float positions cannot resolve and a frame past the last are refused with their message,
// and the whitewater, stepped on, is that of a twin that never saw the call. Taken, it is the
// file's: downloaded, and written again right after the load, its particles are where the file
// has them, also when the whitewater held the same cells at another origin; stepped on from
// ids just below the end, the next ids go on past them.
TEST_F(WhitewaterSourcesTest, ALoadTakesAFrameFileOnlyAsTheWhitewaterOfItsFrame) {
  OndrixCacheHandle cache = writing_cache(dir.str());
  ASSERT_NE(cache, nullptr);
  constexpr int kFrame = 8;
  {
    OndrixWhitewaterHandle run = standalone();
    step_frames(run, 1, kFrame);
    ASSERT_EQ(record(run)->frame, kFrame);
    ASSERT_EQ(ondrix_cache_write_frame(cache, nullptr, run, kFrame, static_cast<float>(record(run)->sim_time)),
              ONDRIX_OK)
        << last_error();
    ondrix_ww_destroy(run);
  }
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK) << last_error();
  const FileParticles file = read_file_particles(cache, kFrame);
  const size_t n = file.ids.size();
  ASSERT_GT(n, 2u) << "no whitewater to load";
  ASSERT_TRUE(std::is_sorted(file.ids.begin(), file.ids.end())) << "a store's ids out of their order";

  // Variants of the file, each under the name of the frame it claims (`frame`) but for the
  // renamed ones.
  const std::vector<uint8_t> bytes = oxc_test::read_bytes(dir.file("ondrix_0008.oxc"));
  const uint64_t id_at = oxc_test::get<uint64_t>(bytes, offsetof(oxc::OxcHeader, ww_offset)) + 33 * n;
  const auto variant = [&](int32_t name, int32_t frame, const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::vector<uint8_t> b = bytes;
    oxc_test::put<int32_t>(b, offsetof(oxc::OxcHeader, frame_idx), frame);
    edit(b);
    oxc_test::write_bytes(dir.file(oxc::frame_file_name("ondrix", name)), b);
  };
  const auto ids = [&](uint64_t first, uint64_t second) {
    return [=](std::vector<uint8_t>& b) {
      oxc_test::put<uint64_t>(b, id_at, first);
      oxc_test::put<uint64_t>(b, id_at + 8, second);
    };
  };
  const auto last_id = [&](uint64_t id) {
    return [=](std::vector<uint8_t>& b) { oxc_test::put<uint64_t>(b, id_at + 8 * (n - 1), id); };
  };
  const auto origin_x = [&](float x) {
    return [=](std::vector<uint8_t>& b) { oxc_test::put<float>(b, offsetof(oxc::OxcHeader, origin), x); };
  };
  const auto as_is = [](std::vector<uint8_t>&) {};
  variant(20, kFrame, as_is);                          // frame 8 renamed as frame 20
  variant(21, -7, as_is);                              // a negative frame, named 21
  variant(22, 22, ids(file.ids[1], file.ids[1]));      // an id twice
  variant(23, 23, ids(kWhitewaterIdEnd, file.ids[1]));  // past the ids a whitewater numbers
  variant(24, 24, ids(~0ull, file.ids[1]));             // the next id would wrap
  variant(25, 25, origin_x(1e30f));                    // a corner no float position resolves
  variant(26, 26, origin_x(-4.0e5f));                  // past 2^22 cells of 8 cm
  variant(29, 29, last_id(kWhitewaterIdEnd));             // the same, in the order a store holds ids
  variant(30, 30, ids(kWhitewaterIdEnd - 1, file.ids[1]));  // the last id a whitewater numbers
  write_dam_break_frame(dir.file("ondrix_0027.oxc"), 5, 27, 1.0f);  // the FLIP particles only
  {
    oxc::OxcFrameData mesh;  // a mesh only
    mesh.frame_idx = 28;
    mesh.dx = kDx;
    mesh.nx = kNx, mesh.ny = kNy, mesh.nz = kNz;
    const float corners[9] = {0.1f, 0.1f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f, 0.5f, 0.1f};
    const uint32_t triangle[3] = {0, 1, 2};
    mesh.flags = oxc::OXC_HAS_MESH;
    mesh.mesh_vertex_count = 3;
    mesh.mesh_triangle_count = 1;
    mesh.mesh_positions = corners;
    mesh.mesh_triangles = triangle;
    write_frame(dir.file("ondrix_0028.oxc"), mesh);
  }

  // The twin: the whitewater the refused loads must leave, stepped on.
  OndrixWhitewaterHandle twin = standalone();
  step_frames(twin, 1, 4);
  const Snapshot twin_after = by_id(snapshot(twin));
  ASSERT_GT(twin_after.ids.size(), 0u);
  ondrix_ww_destroy(twin);

  const std::string load = "ondrix_ww_load_cache_frame: ";
  struct Refused {
    const char* what;
    int32_t frame;
    std::string message;  // its start
  };
  const Refused refused[] = {
      {"a renamed file", 20, load + "the file of frame 20 holds frame 8."},
      {"a negative frame", 21, load + "the file of frame 21 holds frame -7."},
      {"an id twice", 22, load + "frame 22 holds whitewater id " + std::to_string(file.ids[1]) + " twice."},
      {"an id past the end", 23, load + "frame 23 holds whitewater id " + std::to_string(kWhitewaterIdEnd) + ", past"},
      {"an id that wraps", 24, load + "frame 24 holds whitewater id 18446744073709551615, past"},
      {"the last id past the end", 29, load + "frame 29 holds whitewater id " + std::to_string(kWhitewaterIdEnd) + ", past"},
      {"a corner far past float reach", 25, load + "the .oxc frame grid has a corner at 1e+30 along x, beyond"},
      {"a corner past 2^22 cells", 26, load + "the .oxc frame grid has a corner at -400000 along x, beyond"},
      {"a fluid cache", 27, load + "frame 27 holds no whitewater channel (flags 0x1)."},
      {"a mesh cache", 28, load + "frame 28 holds no whitewater channel (flags 0x4)."},
      {"a frame past the last", kWhitewaterLastFrame + 1,
       load + "frame_idx 67108863 is outside 0 to 67108862, the frames a whitewater numbers."},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    OndrixWhitewaterHandle w = standalone();
    step_frames(w, 1, 3);
    const Particles before = exact_particles(w);
    EXPECT_EQ(ondrix_ww_load_cache_frame(w, cache, r.frame), ONDRIX_ERR_INVALID_ARG);
    EXPECT_EQ(last_error().rfind(r.message, 0), 0u) << last_error();
    EXPECT_TRUE(exact_particles(w) == before);
    step_frames(w, 4, 4);
    EXPECT_TRUE(by_id(snapshot(w)) == twin_after) << "stepped on, it is not its twin";
    ondrix_ww_destroy(w);
  }

  // Taken on the same cells at another origin: the download and a frame written right after
  // the load hold the file's positions, and the frame the file's origin.
  const float other[3] = {5.0f, 0.0f, 0.0f};
  OndrixWhitewaterHandle w = standalone();
  {
    const Liquid& l = dam_break()[3];
    std::vector<float> moved = l.pos;
    for (size_t i = 0; i < moved.size(); i += 3) moved[i] += other[0];
    ASSERT_EQ(ondrix_ww_step_external_points(w, moved.data(), l.vel.data(), l.count(), other, kNx, kNy, kNz, kDx, 0.0f,
                                             1),
              ONDRIX_OK)
        << last_error();
  }
  ASSERT_EQ(ondrix_ww_load_cache_frame(w, cache, kFrame), ONDRIX_OK) << last_error();
  for (int a = 0; a < 3; ++a) EXPECT_EQ(record(w)->domain_origin[a], file.origin[a]);
  const auto at_file_positions = [&](const std::vector<uint64_t>& got_ids, const std::vector<float>& got_pos) {
    ASSERT_EQ(got_ids, file.ids);
    ASSERT_EQ(got_pos.size(), file.pos.size());
    for (size_t i = 0; i < got_pos.size(); ++i) ASSERT_NEAR(got_pos[i], file.pos[i], 1e-5f) << i;
  };
  const Snapshot downloaded = snapshot(w);
  at_file_positions(downloaded.ids, downloaded.pos);
  oxc_test::TempDir again;
  OndrixCacheHandle rewritten = writing_cache(again.str());
  ASSERT_NE(rewritten, nullptr);
  ASSERT_EQ(ondrix_cache_write_frame(rewritten, nullptr, w, kFrame, static_cast<float>(record(w)->sim_time)),
            ONDRIX_OK)
      << last_error();
  ASSERT_EQ(ondrix_cache_flush(rewritten), ONDRIX_OK) << last_error();
  const FileParticles written = read_file_particles(rewritten, kFrame);
  at_file_positions(written.ids, written.pos);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(written.origin[a], file.origin[a]);
  ondrix_destroy_cache(rewritten);

  // Ids up to the last a whitewater numbers: taken, and the next ones go on past them.
  ASSERT_EQ(ondrix_ww_load_cache_frame(w, cache, 30), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_ww_set_liquid_before(w, dam_break()[kFrame].pos.data(), dam_break()[kFrame].vel.data(),
                                        dam_break()[kFrame].count(), kOrigin, kNx, kNy, kNz, kDx, kFrame),
            ONDRIX_OK)
      << last_error();
  step_frames(w, kFrame + 1, kFrame + 1);
  const Snapshot on = snapshot(w);
  std::vector<uint64_t> sorted = on.ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an id twice";
  size_t born = 0;
  for (const uint64_t id : on.ids) {
    if (std::find(file.ids.begin(), file.ids.end(), id) != file.ids.end() || id == kWhitewaterIdEnd - 1) continue;
    ++born;
    EXPECT_GE(id, kWhitewaterIdEnd) << "a new id below the loaded ones";
  }
  EXPECT_GT(born, 0u) << "the step emitted nothing";
  ondrix_ww_destroy(w);
  ondrix_destroy_cache(cache);
}

}  // namespace
}  // namespace ondrix_test
