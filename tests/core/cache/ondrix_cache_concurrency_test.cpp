// Caches used from several threads at once: two threads step their own fluid and write its
// frames into their own cache while a third reads back the frames already accepted by either
// cache and polls their status. Run under the thread sanitizer to check the locking of the
// registry, the engines and their workers.
#include <atomic>
#include <thread>

#include "cache_test_support.h"

using namespace ondrix_test;

namespace {

class CacheConcurrencyTest : public CacheTest {};

TEST_F(CacheConcurrencyTest, TwoWritersAndAReader) {
  constexpr int kFrames = 6;
  OndrixCacheDesc descs[2] = {cache_desc(), cache_desc()};
  descs[1].prefix_utf8 = "second";
  descs[1].ring_slots = 2;
  OndrixCacheHandle caches[2] = {};
  OndrixFluidHandle fluids[2] = {};
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(ondrix_create_cache(ctx, &descs[k], &caches[k]), ONDRIX_OK) << last_error();
    OndrixFlipSolverDesc d = small();
    d.narrow_band = k;  // one of each kind
    fluids[k] = create(&d);
  }
  std::atomic<int> accepted[2] = {{-1}, {-1}};  // last frame each writer has queued
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};

  auto writer = [&](int k) {
    for (int frame = 1; frame <= kFrames; ++frame) {
      if (ondrix_flip_step_frame(fluids[k], frame, 0.0f) != ONDRIX_OK ||
          ondrix_cache_write_frame(caches[k], fluids[k], nullptr, frame, float(frame) / 24.0f) != ONDRIX_OK) {
        ++failures;
        return;
      }
      accepted[k] = frame;
    }
  };
  std::thread writers[2] = {std::thread(writer, 0), std::thread(writer, 1)};
  std::thread reader([&] {
    OndrixCacheFrameView v{};
    OndrixCacheStatus st{};
    int reads = 0;
    while (writing || (reads == 0 && failures == 0)) {
      for (int k = 0; k < 2; ++k) {
        const int frame = accepted[k];
        if (frame < 1) continue;
        v.struct_size = sizeof(v);
        if (ondrix_cache_read_frame(caches[k], frame, &v) != ONDRIX_OK || v.frame_idx != frame || v.flip_count == 0 ||
            ondrix_cache_frame_exists(caches[k], frame) != 1) {
          ++failures;
        }
        st.struct_size = sizeof(st);
        if (ondrix_cache_poll_status(caches[k], &st) != ONDRIX_OK || st.failed != 0) ++failures;
        ++reads;
      }
      std::this_thread::yield();
    }
  });
  for (std::thread& t : writers) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);

  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(ondrix_cache_flush(caches[k]), ONDRIX_OK);
    const OndrixCacheStatus st = status(caches[k]);
    EXPECT_EQ(st.written, kFrames);
    EXPECT_EQ(st.failed, 0);
    const FluidState last = fluid_state(record(fluids[k]));
    read(caches[k], kFrames);
    expect_frame_holds(view, last);
  }
}

}  // namespace
