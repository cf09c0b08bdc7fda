// A whitewater stepped on the solver's frame files is the whitewater of the live liquid: the
// frames carry the solver's own grids, which read back exactly as the solver held them, and a
// whitewater stepped on each file just written emits at the frames and in the numbers of its
// twin stepped on the live fluid through its token (the default dam break at 8 cm and 4 cm).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "core/cache/ondrix_cache_format.h"
#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

class WhitewaterSolverFilesTest : public WhitewaterObjectTest {
 protected:
  OndrixCacheHandle writing_cache() {
    OndrixCacheDesc cd;
    ondrix_default_cache_desc(&cd);
    cd.mode = ONDRIX_CACHE_MODE_WRITE;
    const std::string folder = dir.str();
    cd.directory_utf8 = folder.c_str();
    OndrixCacheHandle cache = nullptr;
    EXPECT_EQ(ondrix_create_cache(ctx, &cd, &cache), ONDRIX_OK) << last_error();
    return cache;
  }
  std::string frame_path(int frame) const {
    char name[32];
    std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", frame);
    return dir.file(name);
  }
  template <class T>
  static std::vector<T> device_array(const T* p, size_t n) {
    std::vector<T> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }

  oxc_test::TempDir dir;
};

// Per frame and state (spray, foam, bubble) counts of one whitewater.
struct Counts {
  std::vector<int64_t> total, state[3];
  explicit Counts(int frames) : total(frames + 1, 0) {
    for (auto& s : state) s.assign(frames + 1, 0);
  }
  void take(int frame, const OndrixTelemetryInfo& t) {
    total[frame] = t.ww_particle_count;
    state[0][frame] = t.ww_spray_count;
    state[1][frame] = t.ww_foam_count;
    state[2][frame] = t.ww_bubble_count;
  }
  int first() const {
    for (size_t f = 0; f < total.size(); ++f)
      if (total[f] > 0) return static_cast<int>(f);
    return static_cast<int>(total.size());
  }
};

int64_t sum(const std::vector<int64_t>& v, int from, int to) {
  int64_t s = 0;
  for (int f = from; f <= to; ++f) s += v[static_cast<size_t>(f)];
  return s;
}

// The grids a frame file carries are the solver's, bit for bit: velocities, their stash, the
// face flags as the solver set them, and its level set.
TEST_F(WhitewaterSolverFilesTest, AFrameCarriesTheSolversGridsExactly) {
  OndrixFluidHandle fluid = create_fluid(0.08f);
  OndrixCacheHandle cache = writing_cache();
  ASSERT_NE(cache, nullptr);
  step_fluid(fluid, 0, 6);
  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 6, 0.25f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);

  OndrixOxcCacheEngine reader;
  OndrixCacheFrameView view{};
  view.struct_size = sizeof(view);
  std::string error;
  ASSERT_EQ(reader.read_file_path(frame_path(6), &view, error), 0) << error;
  ASSERT_TRUE(reader.last_has_liquid());
  EXPECT_EQ(reader.last_liquid_gravity(), -9.81f);
  oxc::OxcDenseLiquid d;
  ASSERT_TRUE(reader.unpack_last_liquid(d));

  const FlipSolver& s = record_of<OndrixFluid_t>(fluid)->solver;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  uint64_t faces[3], cells = 0;
  oxc::liquid_face_counts(s.config.nx, s.config.ny, s.config.nz, faces, cells);
  const float* vel[3] = {s.d_u, s.d_v, s.d_w};
  const float* old[3] = {s.d_u_old, s.d_v_old, s.d_w_old};
  const uint8_t* flags[3] = {s.d_u_valid, s.d_v_valid, s.d_w_valid};
  size_t extrapolated_known = 0;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(d.vel[a], device_array(vel[a], faces[a])) << a;
    EXPECT_EQ(d.vel_old[a], device_array(old[a], faces[a])) << a;
    EXPECT_EQ(d.flags[a], device_array(flags[a], faces[a])) << a;
    for (uint8_t f : d.flags[a]) extrapolated_known += (f & 3) == 3;
  }
  EXPECT_GT(extrapolated_known, 0u);  // the reference is not empty
  EXPECT_EQ(d.phi, device_array(s.d_phi, cells));
  ondrix_destroy_cache(cache);
}

// The coarse dam break, a whitewater on the live fluid and its twin on the frame files just
// written (same descriptor, grid, walls, gravity, frames and times): the twin's first particle
// comes at most a frame later, its count summed over frames 6 to 13 is within 0.67 to 1.5 of
// the live one, and so is each state's (within a factor of 2) where the live one passes 100.
TEST_F(WhitewaterSolverFilesTest, FilesRaiseTheWhitewaterOfTheLiveLiquid) {
  struct Row {
    const char* name;
    float dx;
    float emission_scale;
  };
  constexpr int kLast = 13;
  for (const Row& row : {Row{"8 cm, emission scale 200", 0.08f, 200.0f}, Row{"4 cm, emission scale 1", 0.04f, 1.0f}}) {
    SCOPED_TRACE(row.name);
    OndrixFluidHandle fluid = create_fluid(row.dx);
    OndrixCacheHandle cache = writing_cache();
    ASSERT_NE(cache, nullptr);
    OndrixWhitewaterDesc wd = ww_desc(1, 2000000);
    wd.emission_scale = row.emission_scale;
    OndrixWhitewaterHandle live = nullptr, files = nullptr;
    ASSERT_EQ(ondrix_ww_create(ctx, &wd, &live), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_ww_create(ctx, &wd, &files), ONDRIX_OK) << last_error();
    uint64_t token = 0;
    ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
    Counts on_live(kLast), on_files(kLast);
    ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    for (int frame = 1; frame <= kLast; ++frame) {
      ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << last_error();
      const float time = static_cast<float>(fluid_telemetry(fluid).sim_time_s);
      ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, frame, time), ONDRIX_OK) << last_error();
      ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
      ASSERT_EQ(ondrix_ww_step_from_live_token(live, token, 1.0f / 24.0f, nullptr, nullptr), ONDRIX_OK)
          << last_error();
      ASSERT_EQ(ondrix_ww_step_from_oxc(files, frame_path(frame).c_str(), 1.0f / 24.0f, nullptr, nullptr), ONDRIX_OK)
          << last_error();
      on_live.take(frame, telemetry(live));
      on_files.take(frame, telemetry(files));
    }
    const int64_t live_sum = sum(on_live.total, 6, kLast), files_sum = sum(on_files.total, 6, kLast);
    std::printf("%s: first particle at frame %d live, %d on files; frames 6-13 summed %lld live, %lld on files "
                "(spray %lld / %lld, foam %lld / %lld, bubbles %lld / %lld)\n",
                row.name, on_live.first(), on_files.first(), (long long)live_sum, (long long)files_sum,
                (long long)sum(on_live.state[0], 6, kLast), (long long)sum(on_files.state[0], 6, kLast),
                (long long)sum(on_live.state[1], 6, kLast), (long long)sum(on_files.state[1], 6, kLast),
                (long long)sum(on_live.state[2], 6, kLast), (long long)sum(on_files.state[2], 6, kLast));
    ASSERT_GT(live_sum, 0);  // the reference is not empty
    EXPECT_LE(on_files.first(), on_live.first() + 1);
    EXPECT_GE(3 * files_sum, 2 * live_sum) << files_sum << " on files against " << live_sum << " live";
    EXPECT_LE(2 * files_sum, 3 * live_sum) << files_sum << " on files against " << live_sum << " live";
    const char* names[3] = {"spray", "foam", "bubbles"};
    for (int s = 0; s < 3; ++s) {
      const int64_t l = sum(on_live.state[s], 6, kLast), f = sum(on_files.state[s], 6, kLast);
      if (l <= 100) continue;
      EXPECT_GE(2 * f, l) << names[s] << ": " << f << " on files against " << l << " live";
      EXPECT_LE(f, 2 * l) << names[s] << ": " << f << " on files against " << l << " live";
    }
    ondrix_destroy_whitewater(live);
    ondrix_destroy_whitewater(files);
    ondrix_destroy_cache(cache);
    ondrix_destroy_flip_solver(fluid);
  }
}

}  // namespace
}  // namespace ondrix_test
