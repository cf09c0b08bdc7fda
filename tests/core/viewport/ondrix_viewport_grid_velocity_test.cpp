// What the readers of a fluid's grid velocity (the viewport's vorticity channel, the speed
// slice) return after frame 0 depends only on the simulation, not on what the device memory
// held before the fluid was made: a fluid made in memory just freed by other work reads the
// same as one made in fresh memory.
#include <cmath>
#include <cstring>

#include "viewport/viewport_test_support.h"

namespace ondrix_test {
namespace {

class GridVelocityReadersTest : public FluidTest {
 protected:
  // Allocates and frees device memory filled with `byte`, so that the next allocations are
  // likely to reuse it.
  static void leave_freed_memory(int byte) {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) {
      void* p = nullptr;
      ASSERT_EQ(cudaMalloc(&p, 1 << 16), cudaSuccess);
      ASSERT_EQ(cudaMemset(p, byte, 1 << 16), cudaSuccess);
      blocks.push_back(p);
    }
    for (void* p : blocks) ASSERT_EQ(cudaFree(p), cudaSuccess);
  }
  // Frame 0 of a coarse dam break: the vorticity of every particle and a slice of speeds.
  std::vector<float> frame0_readings() {
    OndrixFlipSolverDesc d = small_box();
    d.max_substeps = 1;
    OndrixFluidHandle f = create(&d);
    std::vector<float> out;
    EXPECT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
    OndrixViewportDownloadDesc r;
    ondrix_default_viewport_download_desc(&r);
    r.full_download = 1;
    r.channel_flags = ONDRIX_VIEW_VORTICITY;
    OndrixHostParticleView v{};
    v.struct_size = sizeof(v);
    EXPECT_EQ(ondrix_download_viewport_thinned(f, &r, &v), ONDRIX_OK) << last_error();
    if (v.vorticity_xyz != nullptr) out.assign(v.vorticity_xyz, v.vorticity_xyz + 3 * v.count);
    for (uint32_t axis = 0; axis < 3; ++axis) {
      std::vector<float> slice(16 * 16);
      int32_t w = 0, h = 0;
      EXPECT_EQ(ondrix_download_field_slice(f, ONDRIX_FIELD_SPEED, axis, 3, slice.data(), slice.size(), &w, &h),
                ONDRIX_OK)
          << last_error();
      out.insert(out.end(), slice.begin(), slice.begin() + w * h);
    }
    ondrix_destroy_flip_solver(f);
    return out;
  }
};

TEST_F(GridVelocityReadersTest, Frame0ReadsTheSameWhateverTheMemoryHeld) {
  const std::vector<float> fresh = frame0_readings();
  ASSERT_GT(fresh.size(), 1000u);
  for (int byte : {0x00, 0x3f, 0x7f}) {
    leave_freed_memory(byte);
    const std::vector<float> reused = frame0_readings();
    ASSERT_EQ(reused.size(), fresh.size());
    size_t differ = 0;
    for (size_t i = 0; i < fresh.size(); ++i) differ += std::memcmp(&fresh[i], &reused[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "in memory freed with bytes " << byte;
  }
}

}  // namespace
}  // namespace ondrix_test
