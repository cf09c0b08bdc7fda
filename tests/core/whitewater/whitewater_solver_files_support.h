// A whitewater on the live fluid beside its twin on the frame files just written: the default
// dam break at a cell size, both whitewaters with one descriptor (emission scale given), the
// fluid's frames 1..last each written by a cache and stepped by both (same grid, walls,
// gravity, frames and times); per frame and state what each holds, and the checks that make
// the twin the same whitewater.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "whitewater_object_support.h"

namespace ondrix_test {

// Per frame and state (spray, foam, bubble) counts of one whitewater.
struct WwCounts {
  std::vector<int64_t> total, state[3];
  explicit WwCounts(int frames) : total(frames + 1, 0) {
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

inline int64_t summed(const std::vector<int64_t>& v, int from, int to) {
  int64_t s = 0;
  for (int f = from; f <= to; ++f) s += v[static_cast<size_t>(f)];
  return s;
}

class WhitewaterSolverFilesTest : public WhitewaterObjectTest {
 protected:
  std::string frame_path(int frame) const {
    char name[32];
    std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", frame);
    return dir.file(name);
  }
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

  // The twin on the files emits at the frames of the live one (its first particle at most a
  // frame later), its count summed over frames 6..last within 0.67 to 1.5 of the live one's,
  // and each state's within a factor of 2 where the live one's passes 100. Prints the row.
  void expect_files_raise_live_whitewater(const char* name, float dx, float emission_scale, int last) {
    SCOPED_TRACE(name);
    OndrixFluidHandle fluid = create_fluid(dx);
    OndrixCacheHandle cache = writing_cache();
    ASSERT_NE(cache, nullptr);
    OndrixWhitewaterDesc wd = ww_desc(1, 2000000);
    wd.emission_scale = emission_scale;
    OndrixWhitewaterHandle live = nullptr, files = nullptr;
    ASSERT_EQ(ondrix_ww_create(ctx, &wd, &live), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_ww_create(ctx, &wd, &files), ONDRIX_OK) << last_error();
    uint64_t token = 0;
    ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
    WwCounts on_live(last), on_files(last);
    ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
    for (int frame = 1; frame <= last; ++frame) {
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
    const int64_t live_sum = summed(on_live.total, 6, last), files_sum = summed(on_files.total, 6, last);
    std::printf("%s: first particle at frame %d live, %d on files; frames 6-%d summed %lld live, %lld on files "
                "(spray %lld / %lld, foam %lld / %lld, bubbles %lld / %lld)\n",
                name, on_live.first(), on_files.first(), last, (long long)live_sum, (long long)files_sum,
                (long long)summed(on_live.state[0], 6, last), (long long)summed(on_files.state[0], 6, last),
                (long long)summed(on_live.state[1], 6, last), (long long)summed(on_files.state[1], 6, last),
                (long long)summed(on_live.state[2], 6, last), (long long)summed(on_files.state[2], 6, last));
    ASSERT_GT(live_sum, 0);  // the reference is not empty
    EXPECT_LE(on_files.first(), on_live.first() + 1);
    EXPECT_GE(3 * files_sum, 2 * live_sum) << files_sum << " on files against " << live_sum << " live";
    EXPECT_LE(2 * files_sum, 3 * live_sum) << files_sum << " on files against " << live_sum << " live";
    const char* states[3] = {"spray", "foam", "bubbles"};
    for (int s = 0; s < 3; ++s) {
      const int64_t l = summed(on_live.state[s], 6, last), f = summed(on_files.state[s], 6, last);
      if (l <= 100) continue;
      EXPECT_GE(2 * f, l) << states[s] << ": " << f << " on files against " << l << " live";
      EXPECT_LE(f, 2 * l) << states[s] << ": " << f << " on files against " << l << " live";
    }
    ondrix_destroy_whitewater(live);
    ondrix_destroy_whitewater(files);
    ondrix_destroy_cache(cache);
    ondrix_destroy_flip_solver(fluid);
  }

  oxc_test::TempDir dir;
};

}  // namespace ondrix_test
