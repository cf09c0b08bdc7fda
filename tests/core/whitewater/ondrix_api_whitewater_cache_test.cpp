// Frame capture of whitewater objects by a cache: a bound whitewater goes into its fluid's
// frame, one alone writes a frame on its own grid, and one whose solver is not ready is
// left out (alone it is refused).
#include <set>
#include <string>

#include "cache/oxc_test_util.h"
#include "whitewater_object_support.h"

namespace ondrix_test {
namespace {

class WhitewaterCacheTest : public WhitewaterObjectTest {
 protected:
  void TearDown() override {
    ondrix_destroy_context(ctx);  // caches first: their queued frames are written
    ctx = nullptr;
    WhitewaterObjectTest::TearDown();
  }
  OndrixCacheHandle make_cache() {
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = ONDRIX_CACHE_MODE_WRITE;
    d.directory_utf8 = folder.c_str();
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(ctx, &d, &c), ONDRIX_OK) << last_error();
    return c;
  }
  OndrixCacheFrameView read(OndrixCacheHandle c, int frame) {
    OndrixCacheFrameView v{};
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_cache_read_frame(c, frame, &v), ONDRIX_OK) << last_error();
    return v;
  }

  oxc_test::TempDir dir;
  const std::string folder = dir.str();
};

TEST_F(WhitewaterCacheTest, BoundAndAloneWhitewaterFramesHoldTheLiveParticles) {
  OndrixCacheHandle cache = make_cache();
  OndrixWhitewaterHandle not_ready = create_ww(ww_desc());
  EXPECT_EQ(ondrix_cache_write_frame(cache, nullptr, not_ready, 1, 0.0f), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "Fluid or initialized Whitewater handle is required for ondrix_cache_write_frame.");

  OndrixFluidHandle fluid = create_fluid();
  OndrixWhitewaterHandle ww = create_ww(ww_desc());
  ASSERT_EQ(ondrix_whitewater_bind_fluid(ww, fluid, nullptr), ONDRIX_OK);
  step_fluid(fluid, 0, 12);
  const float far_lo[3] = {-1e9f, -1e9f, -1e9f}, far_hi[3] = {1e9f, 1e9f, 1e9f};
  const WwTally live = download_tally(ww, far_lo, far_hi);
  ASSERT_GT(live.count, 0);

  ASSERT_EQ(ondrix_cache_write_frame(cache, fluid, nullptr, 12, 0.5f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_write_frame(cache, nullptr, ww, 13, 0.5f), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_cache_flush(cache), ONDRIX_OK);
  for (int frame : {12, 13}) {
    SCOPED_TRACE(frame);
    const OndrixCacheFrameView v = read(cache, frame);
    ASSERT_EQ(static_cast<int64_t>(v.ww_count), live.count);
    const std::set<uint64_t> ids(v.ww_id, v.ww_id + v.ww_count);
    EXPECT_EQ(ids, live.ids);
  }
}

}  // namespace
}  // namespace ondrix_test
