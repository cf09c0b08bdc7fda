// The frame-file engine: settings, the worker's first-in-first-out writes and its drain on
// shutdown, flush and failure reporting, waiting for frames in flight, the status counters
// and frame views. Ring slots are filled here the way a capture fills them: on the host, or
// by asynchronous copies on the engine's copy stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "core/cache/ondrix_cache.h"
#include "oxc_test_util.h"

using namespace oxc_test;
using namespace std::chrono_literals;

namespace {

// The descriptor points into `directory`, which must outlive it.
OndrixCacheDesc make_desc(const std::string& directory, const char* prefix = "ondrix", int ring_slots = 3,
                          int mode = ONDRIX_CACHE_MODE_WRITE) {
  OndrixCacheDesc d;
  std::memset(&d, 0, sizeof(d));
  d.struct_size = sizeof(OndrixCacheDesc);
  d.api_version = ONDRIX_API_VERSION;
  d.mode = mode;
  d.directory_utf8 = directory.c_str();
  d.prefix_utf8 = prefix;
  d.cache_flip = d.cache_ww = d.cache_mesh = 1;
  d.ring_slots = ring_slots;
  return d;
}

void configure_ok(OndrixOxcCacheEngine& engine, const OndrixCacheDesc& d) {
  std::string error;
  ASSERT_EQ(engine.configure(d, error), 0) << error;
}

int claim(OndrixOxcCacheEngine& engine, int frame_idx) {
  OndrixResult result = ONDRIX_OK;
  std::string error;
  const int index = engine.claim_slot(frame_idx, result, error);
  EXPECT_GE(index, 0) << error;
  return index;
}

// Fills a claimed slot with `n` FLIP particles on the host; px of every particle is `marker`.
void fill_flip(OndrixOxcCacheEngine& engine, int index, int64_t n, float marker) {
  OxcRingSlot& s = engine.slot(index);
  s.time = marker;
  s.dx = 0.1f;
  s.flags = oxc::OXC_HAS_FLIP;
  s.flip_count = n;
  const size_t bytes = static_cast<size_t>(n) * 4;
  PinnedHostSlab* slabs[] = {&s.flip_px, &s.flip_py, &s.flip_pz, &s.flip_vx, &s.flip_vy, &s.flip_vz, &s.flip_id_lo, &s.flip_id_hi};
  for (PinnedHostSlab* slab : slabs) {
    slab->ensure_growing(bytes, engine.use_pinned());
    if (bytes > 0) std::memset(slab->ptr, 0, bytes);
  }
  for (int64_t i = 0; i < n; ++i) s.flip_px.as<float>()[i] = marker;
}

void queue_flip_frame(OndrixOxcCacheEngine& engine, int frame_idx, int64_t n, float marker) {
  const int index = claim(engine, frame_idx);
  ASSERT_GE(index, 0);
  fill_flip(engine, index, n, marker);
  engine.queue_slot(index, 0.25);
}

template <class F>
bool finishes_within(std::future<F>& f, std::chrono::milliseconds d) {
  return f.wait_for(d) == std::future_status::ready;
}

class OxcEngine : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string folder = dir.str();  // outlives every descriptor that points at it
  OndrixOxcCacheEngine engine;
  OndrixCacheFrameView view{};
  std::string error;
};

}  // namespace

TEST_F(OxcEngine, NewEngineIsIdleAndEmpty) {
  OndrixCacheStatus st;
  std::memset(&st, 0x5A, sizeof(st));
  engine.fill_status(&st);
  OndrixCacheStatus zero{};
  zero.struct_size = 72;
  EXPECT_EQ(0, std::memcmp(&st, &zero, sizeof(st)));
  engine.fill_status(nullptr);
  EXPECT_EQ(engine.flush(), 0);
  EXPECT_EQ(engine.ring_size(), 0u);
  EXPECT_FALSE(engine.frame_exists(0));
  EXPECT_EQ(engine.read_frame(0, &view, error), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "OndrixCache directory is empty.");
  EXPECT_EQ(engine.read_frame(0, nullptr, error), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "out_view is NULL.");
  EXPECT_EQ(engine.read_frame(-1, &view, error), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "frame_idx must be >= 0.");
  OndrixResult result = ONDRIX_OK;
  EXPECT_EQ(engine.claim_slot(0, result, error), -1);
  EXPECT_EQ(result, ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "OndrixCache directory is empty.");
  EXPECT_EQ(engine.flush(), 0) << "a refused write changes nothing";
  EXPECT_FALSE(engine.check_write(0, 0.0f, nullptr, result, error));
  EXPECT_EQ(result, ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(error, "OndrixCache directory is empty.");
}

TEST_F(OxcEngine, ConfigureNormalisesAndRefusesPrefixesOutsideTheFolder) {
  struct Case {
    int ring_slots, mode;
    const char* prefix;
    int want_ring, want_mode;
    const char* want_name;
  };
  const Case cases[] = {
      {0, -5, nullptr, 3, 0, "ondrix_0007.oxc"}, {1, 9, "", 2, 3, "ondrix_0007.oxc"},
      {7, 2, "shot", 4, 2, "shot_0007.oxc"},     {3, 1, "a..b", 3, 1, "a..b_0007.oxc"},
  };
  for (const Case& c : cases) {
    OndrixCacheDesc d = make_desc(folder, c.prefix, c.ring_slots, c.mode);
    configure_ok(engine, d);
    EXPECT_EQ(engine.ring_slot_count(), c.want_ring);
    EXPECT_EQ(engine.mode(), c.want_mode);
    EXPECT_EQ(engine.build_frame_path(7), dir.file(c.want_name));
  }
  const std::string elsewhere = "/elsewhere";
  for (const char* bad : {"../up", "sub/dir", "/abs", "win\\dir", ".."}) {
    OndrixCacheDesc d = make_desc(elsewhere, bad, 2, 0);
    EXPECT_EQ(engine.configure(d, error), ONDRIX_ERR_INVALID_ARG) << bad;
    EXPECT_EQ(error, "OndrixCacheDesc: prefix_utf8 must be a file name without path separators or \"..\".");
    EXPECT_EQ(engine.build_frame_path(7), dir.file("a..b_0007.oxc")) << "settings unchanged";
    EXPECT_EQ(engine.mode(), 1);
  }
  OndrixCacheDesc d = make_desc(folder);
  d.cache_flip = 0;
  d.cache_mesh = 5;
  configure_ok(engine, d);
  EXPECT_FALSE(engine.cache_flip_enabled());
  EXPECT_TRUE(engine.cache_ww_enabled());
  EXPECT_TRUE(engine.cache_mesh_enabled());
}

// Identical settings return at once; a change waits for frames in flight; a new folder or
// prefix resets the written-frame counters but not the failures; the ring follows its size.
TEST_F(OxcEngine, ReconfigurationWaitsForFramesInFlightAndResetsCountersOnNewLocation) {
  configure_ok(engine, make_desc(folder, "a", 3));
  std::filesystem::create_directories(dir.file("a_0009.oxc"));  // makes frame 9 fail
  queue_flip_frame(engine, 9, 4, 1.0f);
  queue_flip_frame(engine, 1, 4, 1.0f);
  EXPECT_EQ(engine.flush(), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(engine.ring_size(), 3u);

  const int index = claim(engine, 2);  // a capture in progress
  auto same = std::async(std::launch::async, [&] {
    std::string e;
    return engine.configure(make_desc(folder, "a", 3), e);
  });
  ASSERT_TRUE(finishes_within(same, 2000ms)) << "identical settings must not wait";
  EXPECT_EQ(same.get(), 0);
  OndrixCacheDesc ww_off = make_desc(folder, "a", 2);
  ww_off.cache_ww = 0;
  auto changed = std::async(std::launch::async, [&] {
    std::string e;
    return engine.configure(ww_off, e);
  });
  EXPECT_FALSE(finishes_within(changed, 200ms)) << "a change waits for the capture in progress";
  fill_flip(engine, index, 4, 2.0f);
  engine.queue_slot(index, 0.5);
  ASSERT_TRUE(finishes_within(changed, 5000ms));
  EXPECT_EQ(changed.get(), 0);
  EXPECT_FALSE(engine.cache_ww_enabled());
  EXPECT_EQ(engine.ring_size(), 2u);

  OndrixCacheStatus st;
  engine.fill_status(&st);
  EXPECT_EQ(st.written, 2);
  EXPECT_EQ(st.failed, 1);
  EXPECT_GT(st.total_bytes, 0u);

  configure_ok(engine, make_desc(folder, "b", 4));
  engine.fill_status(&st);
  EXPECT_EQ(st.written, 0);
  EXPECT_EQ(st.oxc_written, 0);
  EXPECT_EQ(st.last_result, 0);
  EXPECT_EQ(st.last_frame_bytes, 0u);
  EXPECT_EQ(st.total_bytes, 0u);
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(engine.ring_size(), 4u);
  queue_flip_frame(engine, 3, 4, 3.0f);
  EXPECT_EQ(engine.flush(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("b_0003.oxc")));
}

// The worker writes in the order frames were queued, whatever their slot indices.
TEST_F(OxcEngine, WorkerWritesFirstInFirstOut) {
  configure_ok(engine, make_desc(folder, "ondrix", 4));
  int slots[3];
  for (int k = 0; k < 3; ++k) slots[k] = claim(engine, 4);  // one frame, three versions
  const int order[3] = {2, 0, 1};
  for (int k = 0; k < 3; ++k) {
    fill_flip(engine, slots[order[k]], 3, float(order[k]));
    engine.queue_slot(slots[order[k]], 0.0);
  }
  ASSERT_EQ(engine.flush(), 0);
  ASSERT_EQ(engine.read_frame(4, &view, error), 0) << error;
  EXPECT_EQ(view.time, 1.0f) << "the version queued last is written last";
  EXPECT_EQ(view.flip_px[0], 1.0f);
  OndrixCacheStatus st;
  engine.fill_status(&st);
  EXPECT_EQ(st.written, 3);
}

// With every slot taken, a further capture waits until the worker frees one.
TEST_F(OxcEngine, FullRingMakesTheNextCaptureWait) {
  configure_ok(engine, make_desc(folder, "ondrix", 2));
  const int a = claim(engine, 0);
  const int b = claim(engine, 1);
  auto third = std::async(std::launch::async, [&] { return claim(engine, 2); });
  EXPECT_FALSE(finishes_within(third, 200ms));
  fill_flip(engine, a, 2, 0.0f);
  engine.queue_slot(a, 0.0);
  ASSERT_TRUE(finishes_within(third, 5000ms));
  const int c = third.get();
  EXPECT_EQ(c, a) << "the freed slot is reused";
  fill_flip(engine, b, 2, 1.0f);
  engine.queue_slot(b, 0.0);
  fill_flip(engine, c, 2, 2.0f);
  engine.queue_slot(c, 0.0);
  EXPECT_EQ(engine.flush(), 0);
  for (int f = 0; f < 3; ++f) EXPECT_TRUE(engine.frame_exists(f)) << f;
}

// A failed frame stays visible to the next flush even when a later frame succeeded; the
// status keeps the last job's result and the failure count.
TEST_F(OxcEngine, FlushReportsAFailureFollowedByASuccess) {
  configure_ok(engine, make_desc(folder));
  std::filesystem::create_directories(dir.file("ondrix_0001.oxc"));
  queue_flip_frame(engine, 1, 8, 1.0f);
  queue_flip_frame(engine, 2, 8, 2.0f);
  EXPECT_EQ(engine.flush(), ONDRIX_ERR_IO_FAILURE);
  OndrixCacheStatus st;
  engine.fill_status(&st);
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.written, 1);
  EXPECT_EQ(st.last_result, 0);
  EXPECT_EQ(engine.flush(), 0) << "reported once";
  const std::string renaming = "Failed renaming .oxc file into place: " + dir.file("ondrix_0001.oxc") + " (Is a directory)";
  EXPECT_EQ(engine.last_write_error(), renaming);

  // A capture that failed after claiming its slot: pending back to 0, flush reports it until
  // a later write succeeds.
  const int index = claim(engine, 3);
  engine.abandon_slot(index, ONDRIX_ERR_CUDA_FAILURE, "copy failed");
  engine.fill_status(&st);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(st.failed, 1) << "a failed capture is not a failed write";
  std::string text;
  EXPECT_EQ(engine.flush(&text), ONDRIX_ERR_CUDA_FAILURE);
  EXPECT_EQ(text, "copy failed");
  EXPECT_EQ(engine.flush(), ONDRIX_ERR_CUDA_FAILURE);
  queue_flip_frame(engine, 3, 8, 3.0f);
  EXPECT_EQ(engine.flush(&text), 0);
  EXPECT_EQ(text, "");

  // Failures between two flushes: the first is returned with its text, once.
  queue_flip_frame(engine, 4, 8, 4.0f);
  queue_flip_frame(engine, 1, 8, 1.0f);
  std::filesystem::create_directories(dir.file("ondrix_0005.oxc/inner"));
  queue_flip_frame(engine, 5, 8, 5.0f);
  queue_flip_frame(engine, 6, 8, 6.0f);
  EXPECT_EQ(engine.flush(&text), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(text, renaming);
  engine.fill_status(&st);
  EXPECT_EQ(st.failed, 3);
  EXPECT_EQ(engine.flush(&text), 0);
}

// Temporary files that an interrupted writer left behind go when the engine is set up to
// write in their folder; finished frames, other prefixes, other files and the temporary files
// of a running writer stay, and an engine that only reads removes nothing. (Which temporary
// files count as abandoned: oxc_writers_test.)
TEST_F(OxcEngine, SetUpToWriteRemovesStaleTemporariesOfItsPrefix) {
  const std::string running = std::to_string(::getpid());
  const std::vector<std::string> stale = {u8"кадр_0003.oxc.tmp", u8"кадр_12345.oxc.tmp",
                                          u8"кадр_0004.oxc.999999999-0123abcd.tmp"};
  const std::vector<std::string> kept = {u8"кадр_0003.oxc",      u8"кадр_mesh_0003.oxc.tmp",
                                         u8"кадр_0003.oxc.tmp.1", u8"кадр_.oxc.tmp",
                                         "ondrix_0003.oxc.tmp",   "notes.tmp",
                                         u8"кадр_0005.oxc." + running + "-0123abcd.tmp"};
  for (const auto* names : {&stale, &kept}) {
    for (const std::string& name : *names) write_bytes(dir.file(name), {1});
  }
  configure_ok(engine, make_desc(folder, u8"кадр", 3, ONDRIX_CACHE_MODE_READ));
  for (const std::string& name : stale) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  configure_ok(engine, make_desc(folder, u8"кадр", 3, ONDRIX_CACHE_MODE_AUTO));
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
}

TEST_F(OxcEngine, FrameExistsWaitsForAFrameInFlight) {
  configure_ok(engine, make_desc(folder));
  EXPECT_FALSE(engine.frame_exists(-1));
  const int index = claim(engine, 5);
  auto exists = std::async(std::launch::async, [&] { return engine.frame_exists(5); });
  EXPECT_FALSE(finishes_within(exists, 200ms));
  EXPECT_TRUE(engine.frame_exists(6) == false) << "other frames do not wait";
  fill_flip(engine, index, 100, 5.0f);
  engine.queue_slot(index, 0.0);
  ASSERT_TRUE(finishes_within(exists, 5000ms));
  EXPECT_TRUE(exists.get());

  // A frame whose write fails does not exist.
  std::filesystem::create_directories(dir.file("ondrix_0008.oxc"));
  const int bad = claim(engine, 8);
  auto missing = std::async(std::launch::async, [&] { return engine.frame_exists(8); });
  fill_flip(engine, bad, 1, 8.0f);
  engine.queue_slot(bad, 0.0);
  ASSERT_TRUE(finishes_within(missing, 5000ms));
  EXPECT_FALSE(missing.get());

  // A short file under a frame's name does not count and does not read.
  write_bytes(dir.file("ondrix_0011.oxc"), std::vector<uint8_t>(100, 0));
  EXPECT_FALSE(engine.frame_exists(11));
  EXPECT_EQ(engine.read_frame(11, &view, error), ONDRIX_ERR_IO_FAILURE);
  EXPECT_EQ(error, "Invalid or truncated .oxc file: " + dir.file("ondrix_0011.oxc"));
}

TEST_F(OxcEngine, StatusCountsWritesAndReads) {
  configure_ok(engine, make_desc(folder));
  const int index = claim(engine, 0);
  OndrixCacheStatus st;
  engine.fill_status(&st);
  EXPECT_EQ(st.queued, 1);
  EXPECT_EQ(st.oxc_queued, 1);
  fill_flip(engine, index, 10, 0.0f);
  engine.queue_slot(index, 1.5);
  queue_flip_frame(engine, 1, 20, 1.0f);
  ASSERT_EQ(engine.flush(), 0);
  engine.fill_status(&st);
  const uint64_t size0 = oxc::align8(168 + 10 * 32);
  const uint64_t size1 = oxc::align8(168 + 20 * 32);
  EXPECT_EQ(st.queued, 0);
  EXPECT_EQ(st.written, 2);
  EXPECT_EQ(st.oxc_written, 2);
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.last_frame_bytes, size1);
  EXPECT_EQ(st.total_bytes, size0 + size1);
  EXPECT_GT(st.last_write_ms, 0.0);
  EXPECT_EQ(st.last_enqueue_ms, 0.25);
  EXPECT_EQ(engine.last_enqueue_ms(), 0.25);
  EXPECT_EQ(engine.last_write_ms(), st.last_write_ms);
  EXPECT_EQ(st.last_read_ms, 0.0);
  ASSERT_EQ(engine.read_frame(1, &view, error), 0) << error;
  engine.fill_status(&st);
  EXPECT_GT(st.last_read_ms, 0.0);
  EXPECT_EQ(st.last_read_ms, view.read_ms);
}

// Shutdown (and so the destructor) writes every queued frame before the worker ends.
TEST_F(OxcEngine, ShutdownDrainsTheQueue) {
  {
    OndrixOxcCacheEngine local;
    configure_ok(local, make_desc(folder, "ondrix", 4));
    for (int f = 0; f < 4; ++f) queue_flip_frame(local, f, 200000, float(f));
    local.shutdown();
    EXPECT_EQ(local.ring_size(), 0u);
    OndrixCacheStatus st;
    local.fill_status(&st);
    EXPECT_EQ(st.written, 4);
    // The engine works again after a shutdown; its destructor drains this frame.
    queue_flip_frame(local, 4, 200000, 4.0f);
  }
  for (int f = 0; f < 5; ++f) {
    ASSERT_EQ(engine.read_file_path(dir.file(oxc::frame_file_name("ondrix", f)), &view, error), 0) << error;
    EXPECT_EQ(view.flip_count, 200000u);
    EXPECT_EQ(view.flip_px[199999], float(f));
  }
}

// Device data reaches the file only after the slot's copies: the worker waits on the slot's
// event, also for a frame whose only device data is its level set.
TEST_F(OxcEngine, WorkerWaitsForTheSlotsDeviceCopies) {
  configure_ok(engine, make_desc(folder));
  const int n = 64;
  std::vector<float> host_px(n), host_phi(8);
  for (int i = 0; i < n; ++i) host_px[i] = 0.5f + float(i);
  for (int i = 0; i < 8; ++i) host_phi[i] = 0.01f * float(i) - 0.03f;
  float* d_px = nullptr;
  float* d_phi = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_px), n * 4), cudaSuccess);
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d_phi), 8 * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_px, host_px.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_phi, host_phi.data(), 8 * 4, cudaMemcpyHostToDevice), cudaSuccess);

  // FLIP particles copied on the copy stream.
  int index = claim(engine, 0);
  fill_flip(engine, index, n, 0.0f);
  OxcRingSlot& s = engine.slot(index);
  ASSERT_EQ(cudaMemcpyAsync(s.flip_px.ptr, d_px, n * 4, cudaMemcpyDeviceToHost, engine.copy_stream()), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(s.event, engine.copy_stream()), cudaSuccess);
  engine.queue_slot(index, 0.0);

  // A narrow-band frame without particles: only the level set comes from the device.
  index = claim(engine, 1);
  OxcRingSlot& p = engine.slot(index);
  p.dx = 0.01f;
  p.nx = p.ny = p.nz = 2;
  p.flags = oxc::OXC_HAS_FLIP | oxc::OXC_HAS_NB_PHI;
  p.narrow_band = true;
  p.has_phi = true;
  p.phi.ensure_growing(8 * 4, engine.use_pinned());
  std::memset(p.phi.ptr, 0, 8 * 4);
  ASSERT_EQ(cudaMemcpyAsync(p.phi.ptr, d_phi, 8 * 4, cudaMemcpyDeviceToHost, engine.copy_stream()), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(p.event, engine.copy_stream()), cudaSuccess);
  engine.queue_slot(index, 0.0);
  ASSERT_EQ(engine.flush(), 0);

  ASSERT_EQ(engine.read_frame(0, &view, error), 0) << error;
  ASSERT_EQ(view.flip_count, uint64_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(view.flip_px[i], host_px[i]) << i;
  ASSERT_EQ(engine.read_frame(1, &view, error), 0) << error;
  EXPECT_EQ(view.flip_count, 0u);
  ASSERT_EQ(engine.last_phi().size(), 8u);
  const float scale = 16.0f * 0.01f / 32767.0f;
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(engine.last_phi()[i], host_phi[i], scale) << i;
  EXPECT_TRUE(engine.last_narrow_band());
  engine.sync_copy_stream();
  cudaFree(d_px);
  cudaFree(d_phi);
}

// The frame view of a full frame, then of a frame without mesh: pointers of absent channels
// are null and the last-read state follows the file.
TEST_F(OxcEngine, FrameViewFollowsTheFileRead) {
  SampleFrame full(10, 3, 4, 2, true);
  std::vector<float> mask = {0.0f, 0.5f, 1.0f, 1.0f};
  oxc::OxcFrameData d = full.data();
  d.mesh_smooth_mask = mask.data();
  d.flags |= oxc::OXC_MESH_SMOOTH_MASK;
  oxc::OxcWriteScratch scratch;
  ASSERT_EQ(oxc::write_frame(dir.file("full.oxc"), d, scratch, nullptr, error), 0) << error;
  SampleFrame flip_only(3, 0, 0, 0, false);
  write_sample(dir.file("flip.oxc"), flip_only);

  std::memset(&view, 0x77, sizeof(view));
  ASSERT_EQ(engine.read_file_path(dir.file("full.oxc"), &view, error), 0) << error;
  EXPECT_EQ(view.struct_size, 320u);
  EXPECT_EQ(view.version, 1u);
  EXPECT_EQ(view.frame_idx, 42);
  EXPECT_EQ(view.time, 1.75f);
  EXPECT_EQ(view.nx, 2);
  EXPECT_EQ(view.origin[1], -2.0f);
  EXPECT_EQ(view.extent[2], 0.2f);
  EXPECT_EQ(view.particle_radius, 0.05f);
  EXPECT_EQ(view.file_size, 832u);  // the layout example plus a 16-byte smooth mask
  EXPECT_EQ(view.flip_count, 10u);
  EXPECT_NE(view.flip_age, nullptr);
  EXPECT_EQ(view.flip_pscale, nullptr);
  EXPECT_EQ(view.flip_id[3], 4u);
  EXPECT_EQ(view.ww_count, 3u);
  EXPECT_EQ(view.ww_state[2], 2u);
  EXPECT_NE(view.ww_density, nullptr);
  EXPECT_EQ(view.mesh_vertex_count, 4u);
  EXPECT_EQ(view.mesh_triangle_count, 2u);
  EXPECT_NE(view.mesh_normals_xyz, nullptr);
  EXPECT_EQ(view.mesh_velocities_xyz, nullptr);
  EXPECT_EQ(view.mesh_speeds, nullptr);
  EXPECT_EQ(view.mesh_tri_indices[5], 3u);
  EXPECT_EQ(engine.last_mesh_smooth_mask(), mask);
  EXPECT_EQ(engine.last_boundary_mask(), 21);
  EXPECT_TRUE(engine.last_narrow_band());
  EXPECT_EQ(engine.last_nb_outer_width(), 6.5f);
  EXPECT_EQ(engine.last_phi().size(), 8u);

  ASSERT_EQ(engine.read_file_path(dir.file("flip.oxc"), &view, error), 0) << error;
  EXPECT_EQ(view.flip_count, 3u);
  EXPECT_EQ(view.ww_count, 0u);
  EXPECT_EQ(view.ww_px, nullptr);
  EXPECT_EQ(view.ww_id, nullptr);
  EXPECT_EQ(view.mesh_vertex_count, 0u);
  EXPECT_EQ(view.mesh_triangle_count, 0u);
  EXPECT_EQ(view.mesh_positions_xyz, nullptr);
  EXPECT_EQ(view.mesh_normals_xyz, nullptr);
  EXPECT_EQ(view.mesh_tri_indices, nullptr);
  EXPECT_TRUE(engine.last_mesh_smooth_mask().empty());
  EXPECT_TRUE(engine.last_phi().empty());
}

TEST(PinnedHostSlab, GrowsToAtLeastOnePageAndFollowsItsKind) {
  PinnedHostSlab slab;
  slab.ensure_growing(0, true);
  EXPECT_EQ(slab.ptr, nullptr);
  slab.ensure_growing(100, true);
  EXPECT_EQ(slab.capacity, 4096u);
  EXPECT_TRUE(slab.pinned);
  void* first = slab.ptr;
  slab.ensure_growing(4096, true);
  EXPECT_EQ(slab.ptr, first);
  slab.ensure_growing(4000, false);
  EXPECT_FALSE(slab.pinned);
  EXPECT_EQ(slab.capacity, 4096u);
  slab.ensure_growing(10000, false);
  EXPECT_EQ(slab.capacity, 10000u);
}
