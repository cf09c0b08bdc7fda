// Shared pieces of the cache-family tests: a fixture with a live context and a scratch folder,
// cache creation in a chosen mode, a small fluid, and the fluid's solver state downloaded the
// way a frame stores it (positions in world space, 64-bit ids).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/ondrix_cache_object.h"
#include "fluid/fluid_test_support.h"
#include "oxc_test_util.h"

namespace ondrix_test {

// A device array's first `n` values, after the work queued on `stream`.
template <class T>
std::vector<T> download(const T* device, size_t n, cudaStream_t stream) {
  std::vector<T> host(n);
  if (n > 0 && device != nullptr) {
    EXPECT_EQ(cudaMemcpyAsync(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost, stream), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  return host;
}

// A fluid's particles as a frame holds them.
struct FluidState {
  std::vector<float> p[3], v[3], age, phi;
  std::vector<uint64_t> id;
};

inline FluidState fluid_state(const OndrixFluid_t* fluid) {
  const FlipSolver& s = fluid->solver;
  const size_t n = s.num_particles > 0 ? size_t(s.num_particles) : 0;
  FluidState out;
  const float* dp[3] = {s.d_pos_x, s.d_pos_y, s.d_pos_z};
  const float* dv[3] = {s.d_vel_x, s.d_vel_y, s.d_vel_z};
  for (int a = 0; a < 3; ++a) {
    out.p[a] = download(dp[a], n, s.stream);
    for (float& x : out.p[a]) x += fluid->desc.domain_min[a];
    out.v[a] = download(dv[a], n, s.stream);
  }
  if (s.d_age != nullptr) out.age = download(s.d_age, n, s.stream);
  const std::vector<uint32_t> lo = download(s.d_id_lo, n, s.stream), hi = download(s.d_id_hi, n, s.stream);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = uint64_t(lo[i]) | (uint64_t(hi[i]) << 32);
    out.id.push_back(id != 0 ? id : i + 1);
  }
  if (s.d_phi != nullptr) out.phi = download(s.d_phi, size_t(s.config.nx) * s.config.ny * s.config.nz, s.stream);
  return out;
}

// Particles of a frame view equal to a fluid state, bit for bit.
inline void expect_frame_holds(const OndrixCacheFrameView& view, const FluidState& state, const char* what = "") {
  ASSERT_EQ(view.flip_count, state.p[0].size()) << what;
  const float* p[3] = {view.flip_px, view.flip_py, view.flip_pz};
  const float* v[3] = {view.flip_vx, view.flip_vy, view.flip_vz};
  for (int a = 0; a < 3; ++a) {
    for (size_t i = 0; i < state.p[a].size(); ++i) {
      ASSERT_EQ(p[a][i], state.p[a][i]) << what << " axis " << a << " particle " << i;
      ASSERT_EQ(v[a][i], state.v[a][i]) << what << " axis " << a << " particle " << i;
    }
  }
  for (size_t i = 0; i < state.id.size(); ++i) ASSERT_EQ(view.flip_id[i], state.id[i]) << what << " " << i;
}

class CacheTest : public FluidTest {
 protected:
  void TearDown() override {
    ondrix_destroy_context(ctx);  // caches first: their queued frames are written
    ctx = nullptr;
    FluidTest::TearDown();
  }

  OndrixCacheDesc cache_desc(int mode = ONDRIX_CACHE_MODE_WRITE, int ring_slots = 3) const {
    OndrixCacheDesc d;
    ondrix_default_cache_desc(&d);
    d.mode = mode;
    d.directory_utf8 = folder.c_str();
    d.ring_slots = ring_slots;
    return d;
  }
  OndrixCacheHandle make_cache(int mode = ONDRIX_CACHE_MODE_WRITE, int ring_slots = 3,
                               OndrixContextHandle context = nullptr) {
    const OndrixCacheDesc d = cache_desc(mode, ring_slots);
    OndrixCacheHandle c = nullptr;
    EXPECT_EQ(ondrix_create_cache(context != nullptr ? context : ctx, &d, &c), ONDRIX_OK) << last_error();
    return c;
  }
  // A 16 x 12 x 8 box of 4 cm cells away from the world origin, so that frames run in
  // milliseconds and positions are shifted by a visible amount.
  OndrixFlipSolverDesc small() const {
    OndrixFlipSolverDesc d = defaults();
    const float lo[3] = {-0.3f, 0.1f, 2.0f};
    const float size[3] = {0.64f, 0.48f, 0.32f};
    for (int a = 0; a < 3; ++a) {
      d.domain_min[a] = lo[a];
      d.domain_max[a] = lo[a] + size[a];
    }
    d.voxel_size_dx = 0.04f;
    return d;
  }
  OndrixFluidHandle stepped(const OndrixFlipSolverDesc& d, int frames) {
    OndrixFluidHandle f = create(&d);
    for (int frame = 1; frame <= frames; ++frame) EXPECT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    return f;
  }
  OndrixCacheStatus status(OndrixCacheHandle c) {
    OndrixCacheStatus st{};
    st.struct_size = sizeof(st);
    EXPECT_EQ(ondrix_cache_get_status(c, &st), ONDRIX_OK) << last_error();
    return st;
  }
  // Reads frame `frame` of `c` into `view` (fails the test on error).
  void read(OndrixCacheHandle c, int frame) {
    view = OndrixCacheFrameView{};
    view.struct_size = sizeof(view);
    ASSERT_EQ(ondrix_cache_read_frame(c, frame, &view), ONDRIX_OK) << last_error();
  }

  oxc_test::TempDir dir;
  const std::string folder = dir.str();
  OndrixCacheFrameView view{};
};

}  // namespace ondrix_test
